#include "extensions/DRM/duzaz/tx/TransmitData.h"

#include <cmath>

#include "extensions/DRM/duzaz/Parameter.h"

CTransmitData::~CTransmitData() {
    if (pFileTransmitter) std::fclose(pFileTransmitter);
}

void CTransmitData::InitInternal(CParameter &P) {
    const CCellMappingTable &t = P.CellMappingTable;
    iSymbolLen = t.symbolLength;
    iNumBlocks = t.symbolsPerFrame;
    iBlockCnt = 0;
    vecsDataOut.Init(2 * iSymbolLen * iNumBlocks);
    vecFilt.Init(iSymbolLen);
    if (pFileTransmitter) {
        std::fclose(pFileTransmitter);
        pFileTransmitter = nullptr;
    }
    if (!bUseSoundcard) {
        pFileTransmitter = std::fopen(strOutFileName.c_str(), "wb");
        if (!pFileTransmitter) throw CGenErr("The file " + strOutFileName + " cannot be created.");
    }
    BPFilter.Init(P.iSigSampleRate, iSymbolLen, P.eSpectOccup, rDefCarOffset, false);
    rNormFactor = 3000.0f / std::sqrt(t.avgSymbolPower);
    if (bAmplified) rNormFactor *= 4.0f;
    iInBlockSize = iSymbolLen;
}

void CTransmitData::ProcessBlock(CParameter &) {
    for (int i = 0; i < iSymbolLen; i++) vecFilt[i] = (*pInputVector)[i];
    BPFilter.Process(vecFilt);
    auto clip = [](float v) { return short(v > 32767.0f ? 32767 : v < -32767.0f ? -32767 : std::lround(v)); };
    const int base = 2 * iSymbolLen * iBlockCnt;
    for (int i = 0; i < iSymbolLen; i++) {
        const std::complex<float> s = vecFilt[i] * rNormFactor;
        short l = 0, r = 0;
        switch (eOutputFormat) {
        case OF_IQ_POS: l = clip(s.real()), r = clip(s.imag()); break;
        case OF_IQ_NEG: l = clip(s.imag()), r = clip(s.real()); break;
        case OF_EP: {
            // The envelope on the I/Q forms' 16-bit scale, full scale where it would overflow.
            const float p = s.real() * s.real() + s.imag() * s.imag();
            l = p > 32767.0f * 32767.0f ? 32767 : clip(std::sqrt(p));
            r = clip(std::atan2(s.imag(), s.real()) * 5000.0f);
            break;
        }
        default: l = r = clip(s.real()); break;
        }
        vecsDataOut[base + 2 * i] = l;
        vecsDataOut[base + 2 * i + 1] = r;
    }
    if (++iBlockCnt == iNumBlocks) Flush();
}

void CTransmitData::Flush() {
    iBlockCnt = 0;
    if (pFileTransmitter) {
        std::fwrite(&vecsDataOut[0], sizeof(short), size_t(vecsDataOut.Size()), pFileTransmitter);
        std::fflush(pFileTransmitter);
    }
}
