#include "extensions/DRM/duzaz/standin/StandinModules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "extensions/DRM/duzaz/util/SplitModules.h"

void CFreqSyncAcq::InitInternal(CParameter &P) {
    iInBlockSize = iOutBlockSize = P.CellMappingTable.symbolLength;
    iMaxOutBlockSize = 2 * iInBlockSize;
    iSymPerFrame = std::max(1, P.CellMappingTable.symbolsPerFrame);
}

void CFreqSyncAcq::ProcessBlock(CParameter &) {
    for (int i = 0; i < iInBlockSize; i++) (*pOutputVector)[i] = CCplx((*pInputVector)[i], 0.0f);
    iSymbolCounter = (iSymbolCounter + 1) % iSymPerFrame;
}

void CTimeSync::InitInternal(CParameter &P) {
    iInBlockSize = iOutBlockSize = P.CellMappingTable.symbolLength;
    iMaxOutBlockSize = 2 * iInBlockSize;
}

void CTimeSync::ProcessBlock(CParameter &) {
    for (int i = 0; i < iInBlockSize; i++) (*pOutputVector)[i] = (*pInputVector)[i];
}

void COFDMDemodulation::InitInternal(CParameter &P) {
    iInBlockSize = P.CellMappingTable.symbolLength;
    iOutBlockSize = 0;
}

#include <fdk-aac/aacenc_lib.h>

CAudioSourceEncoderImplementation::~CAudioSourceEncoderImplementation() { Close(); }

void CAudioSourceEncoderImplementation::Close() {
    if (hEncoder) {
        HANDLE_AACENCODER h = static_cast<HANDLE_AACENCODER>(hEncoder);
        aacEncClose(&h);
        hEncoder = nullptr;
    }
}

void CAudioSourceEncoderImplementation::InitForReceiver(CParameter &P, int *piIn, int *piOut) {
    Close();
    iAudRate = std::max(1, P.GetAudSampleRate());
    *piIn = StereoFrameSamples(P);
    *piOut = 8 * P.GetStreamLength(0);
    vecPending.clear();
    vecFrameBytes.clear();
    vecConfig.clear();
    const int iFrame = *piIn / 2;
    vecMono.assign(iFrame, 0.0f);
    vecAt12k.assign(std::max(1, int(std::lround(double(iFrame) * ENC_RATE / iAudRate))), 0.0f);
    Resample.Init(int(vecAt12k.size()), iAudRate, ENC_RATE);
    if (*piOut == 0) return;  // no stream to fill
    HANDLE_AACENCODER h = nullptr;
    if (aacEncOpen(&h, 0, 1) != AACENC_OK) return;
    // A block holds up to five frames: each gets a fifth of the super frame, within what
    // the encoder takes at 12 kHz mono.
    const int iBitRate = std::clamp(int(double(*piOut) / 5 * ENC_RATE / FRAME), 8000, 24000);
    const bool ok = aacEncoder_SetParam(h, AACENC_AOT, AOT_AAC_LC) == AACENC_OK &&
                    aacEncoder_SetParam(h, AACENC_SAMPLERATE, ENC_RATE) == AACENC_OK &&
                    aacEncoder_SetParam(h, AACENC_CHANNELMODE, MODE_1) == AACENC_OK &&
                    aacEncoder_SetParam(h, AACENC_TRANSMUX, TT_MP4_RAW) == AACENC_OK &&
                    aacEncoder_SetParam(h, AACENC_BITRATE, iBitRate) == AACENC_OK &&
                    aacEncEncode(h, nullptr, nullptr, nullptr, nullptr) == AACENC_OK;
    AACENC_InfoStruct info{};
    if (!ok || aacEncInfo(h, &info) != AACENC_OK) {
        aacEncClose(&h);
        return;
    }
    vecConfig.assign(info.confBuf, info.confBuf + info.confSize);
    hEncoder = h;
}

void CAudioSourceEncoderImplementation::ProcessBlock(CParameter &, CVectorEx<short> *pIn,
                                                     CVectorEx<unsigned char> *pOut, int *piIn, int *piOut) {
    for (int i = 0; i < *piOut; i++) (*pOut)[i] = 0;
    vecFrameBytes.clear();
    if (!hEncoder) return;
    const int n = std::min(*piIn / 2, int(vecMono.size()));
    for (int i = 0; i < n; i++) vecMono[i] = 0.5f * (float((*pIn)[2 * i]) + float((*pIn)[2 * i + 1]));
    if (iAudRate == ENC_RATE) vecAt12k.assign(vecMono.begin(), vecMono.begin() + n);
    else Resample.Resample(vecMono, vecAt12k);
    for (float v : vecAt12k) vecPending.push_back(short(std::clamp(v, -32768.0f, 32767.0f)));
    HANDLE_AACENCODER h = static_cast<HANDLE_AACENCODER>(hEncoder);
    int iBit = 0;
    unsigned char bytes[2048];
    size_t used = 0;
    while (vecPending.size() - used >= size_t(FRAME)) {
        void *inPtr = vecPending.data() + used, *outPtr = bytes;
        INT inId = IN_AUDIO_DATA, outId = OUT_BITSTREAM_DATA;
        INT inSize = FRAME * 2, inElSize = 2, outSize = sizeof(bytes), outElSize = 1;
        AACENC_BufDesc inDesc{1, &inPtr, &inId, &inSize, &inElSize};
        AACENC_BufDesc outDesc{1, &outPtr, &outId, &outSize, &outElSize};
        AACENC_InArgs inArgs{FRAME, 0};
        AACENC_OutArgs outArgs{};
        if (aacEncEncode(h, &inDesc, &outDesc, &inArgs, &outArgs) != AACENC_OK) break;
        used += size_t(outArgs.numInSamples > 0 ? outArgs.numInSamples : FRAME);
        if (outArgs.numOutBytes <= 0) continue;
        vecFrameBytes.push_back(outArgs.numOutBytes);
        for (int b = 0; b < outArgs.numOutBytes; b++)
            for (int k = 7; k >= 0 && iBit < *piOut; k--) (*pOut)[iBit++] = (bytes[b] >> k) & 1;
    }
    vecPending.erase(vecPending.begin(), vecPending.begin() + long(used));
}
