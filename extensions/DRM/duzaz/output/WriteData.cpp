/*
 * Applies channel selection and mute to decoded stereo blocks and hands the result to the sound
 * device. The recording and the history take the block as it came in, before selection and mute.
 * InitInternal must run first, since it sets the block length and audio rate and sizes the
 * buffers.
 */
#include "extensions/DRM/duzaz/output/WriteData.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "extensions/DRM/duzaz/util/SplitModules.h"

namespace {
void put_le(unsigned char *p, unsigned v, int n) {
    for (int i = 0; i < n; i++) p[i] = (unsigned char) (v >> (8 * i));
}
short Clip(float v) { return short(std::clamp(v, -32767.0f, 32767.0f)); }
}  // namespace

// Both size fields stay zero until the first PatchSizes. On failure pFile is null, which turns
// later writes into no-ops.
bool CWaveFile::Open(const std::string &name, int iRate) {
    Close();
    unsigned char h[44];
    std::memcpy(h, "RIFF\0\0\0\0WAVEfmt ", 16);
    put_le(h + 16, 16, 4);
    put_le(h + 20, 1, 2);  // PCM
    put_le(h + 22, 2, 2);
    put_le(h + 24, unsigned(iRate), 4);
    put_le(h + 28, unsigned(iRate) * 4, 4);
    put_le(h + 32, 4, 2);
    put_le(h + 34, 16, 2);
    std::memcpy(h + 36, "data\0\0\0\0", 8);
    pFile = fopen(name.c_str(), "wb");
    if (!pFile) return false;
    fwrite(h, 1, 44, pFile);
    fflush(pFile);
    iBytesWritten = 44;
    return true;
}

// Needs an open file. After 1000 stereo frames iBytesWritten is 4044, so the fields become 4036
// (all but the first 8 bytes) and 4000 (samples alone).
void CWaveFile::PatchSizes() {
    unsigned char b[4];
    put_le(b, unsigned(iBytesWritten - 8), 4);
    fseek(pFile, 4, SEEK_SET);
    fwrite(b, 1, 4, pFile);
    put_le(b, unsigned(iBytesWritten - 44), 4);
    fseek(pFile, 40, SEEK_SET);
    fwrite(b, 1, 4, pFile);
    // Without this the next block would overwrite the samples right after the header.
    fseek(pFile, 0, SEEK_END);
    fflush(pFile);
}

// n counts single samples, not stereo frames.
void CWaveFile::Write(const CVector<short> &v, int n) {
    if (!pFile) return;
    std::vector<unsigned char> b(size_t(2 * n));
    for (int i = 0; i < n; i++) put_le(&b[size_t(2 * i)], unsigned(uint16_t(v[i])), 2);
    fwrite(b.data(), 1, b.size(), pFile);
    iBytesWritten += 4 * (n / 2);
    PatchSizes();
}

void CWaveFile::Close() {
    if (!pFile) return;
    PatchSizes();
    fclose(pFile);
    pFile = nullptr;
}

void CWriteData::CloseOutput() {
    if (pSound) pSound->Close();
    StopWaveRecording();
}

// While bRecording is set a further call opens nothing, even after a failed open;
// StopWaveRecording has to come first.
bool CWriteData::StartWaveRecording(const std::string &name, int iRate) {
    if (bRecording) return WaveFile.IsOpen();
    bRecording = true;
    return WaveFile.Open(name, iRate > 0 ? iRate : iAudRate);
}

void CWriteData::StopWaveRecording() {
    WaveFile.Close();
    bRecording = false;
}

void CWriteData::InitInternal(CParameter &P) {
    iAudRate = P.GetAudSampleRate();
    // At 48000 Hz b is 1024 and k is ceil(23.44) = 24, so the history holds 49152 samples, 0.512 s
    // of stereo. If b comes out as 0, there is no history.
    const int b = iAudRate * 1024 / 48000;
    const int k = b > 0 ? int(std::ceil(0.5f * float(iAudRate) / float(b))) : 0;
    vecsHistory.Init(std::max(0, 2 * b * k));
    bBlocking = bBlockingRequested;
    iInBlockSize = StereoFrameSamples(P);
    if (pSound) pSound->Init(iAudRate, iInBlockSize, bBlocking);
    vecsOut.Init(iInBlockSize);
}

void CWriteData::ProcessBlock(CParameter &P) {
    const int n = iInBlockSize;
    const CVectorEx<short> &in = *pInputVector;
    // A selection nobody knows plays both channels, never the last block again.
    const int sel = eOutChanSel >= CS_BOTH_BOTH && eOutChanSel <= CS_RIGHT_MIX ? eOutChanSel : CS_BOTH_BOTH;
    for (int i = 0; i + 1 < n; i += 2) {
        const short l = in[i], r = in[i + 1];
        // Two full-scale channels would give about 46340, past 16 bits, hence the clip.
        const short mix = Clip((float(l) + float(r)) * MIX);
        short ol = l, orr = r;
        switch (sel) {
            case CS_LEFT_LEFT: orr = 0; break;
            case CS_RIGHT_RIGHT: ol = 0; break;
            case CS_LEFT_MIX: ol = mix, orr = 0; break;
            case CS_RIGHT_MIX: ol = 0, orr = mix; break;
            default: break;
        }
        if (bMuteAudio) ol = orr = 0;
        vecsOut[i] = ol;
        vecsOut[i + 1] = orr;
    }
    // Write reports failure as true; having no device counts as a failure too.
    const bool bFailed = pSound ? pSound->Write(vecsOut) : true;
    P.OutputStatus.SetStatus(bFailed ? DATA_ERROR : RX_OK);
    // Blocks of nothing but zeros are left out, so a recording can be shorter than the time it
    // ran.
    if (bRecording && std::any_of(in.begin(), in.begin() + n, [](short s) { return s != 0; })) WaveFile.Write(in, n);
    const int h = vecsHistory.Size();
    if (h > 0) {
        // A block longer than the history replaces all of it with the block's newest samples.
        const int m = std::min(n, h);
        std::memmove(&vecsHistory[0], &vecsHistory[m], size_t(h - m) * sizeof(short));
        for (int i = 0; i < m; i++) vecsHistory[h - m + i] = in[n - m + i];
    }
}
