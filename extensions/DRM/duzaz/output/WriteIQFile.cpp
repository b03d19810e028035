/*
 * Turns each real input block into complex samples and appends them to a file while bRecord is
 * set. InitInternal prepares the two filter responses and clears their states. ProcessBlock first
 * brings the file into line with the flags and the frequency, then filters, mixes and writes.
 * Starting and stopping only set flags, so the file itself changes at the next block.
 */
#include "extensions/DRM/duzaz/output/WriteIQFile.h"

#include <algorithm>
#include <cmath>

#include "extensions/DRM/duzaz/matlib/MatlibSigProToolbox.h"

// The time is UTC; an iFrequency of 6095 at 48000 Hz ends the name in _06095000.iq48.
std::string CWriteIQFile::FileName(const CParameter &P, time_t t) {
    struct tm u {};
    gmtime_r(&t, &u);
    char buf[96];
    snprintf(buf, sizeof buf, "_%04d-%02d-%02d_%02d-%02d-%02d_%08d.iq%d", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday,
             u.tm_hour, u.tm_min, u.tm_sec, P.iFrequency * 1000, P.GetSigSampleRate() / 1000);
    return P.GetDataDirectory() + P.sReceiverID + buf;
}

void CWriteIQFile::InitInternal(CParameter &P) {
    const int n = P.CellMappingTable.symbolLength;
    iInBlockSize = n;
    iOutBlockSize = 0;
    vecrIn.Init(n);
    veccBlock.Init(n);
    vecrStateI.Init(n);
    vecrStateQ.Init(n);
    for (int i = 0; i < n; i++) vecrIn[i] = vecrStateI[i] = vecrStateQ[i] = 0, veccBlock[i] = 0;
    Mixer.SetBlockSize(n);
    if (n <= 0) return;
    // The double length leaves n zeros behind the n taps, so that a block's convolution tail does
    // not wrap round onto its start.
    Plans.Init(2 * n);
    const CRealVector h = FirLowPass(NuttallWindow(n), 0.4f);
    CRealVector ti(2 * n), tq(2 * n);
    for (int k = 0; k < 2 * n; k++) ti[k] = tq[k] = 0;
    for (int k = 0; k < n; k++) {
        // A quarter turn per tap, with phase zero at k = n / 2, moves the low-pass to a quarter of
        // the sample rate; cosine and sine set the two outputs 90 degrees apart.
        const float phi = float(-n) * 0.7853982f + float(k) * 1.5707964f;
        ti[k] = h[k] * std::cos(phi);
        tq[k] = h[k] * std::sin(phi);
    }
    veccRespI = RealFft(ti, Plans);
    veccRespQ = RealFft(tq, Plans);
}

void CWriteIQFile::CloseFile() {
    if (pFile) fclose(pFile);
    pFile = nullptr;
}

void CWriteIQFile::OpenFile(CParameter &P) {
    CloseFile();
    strFileName = FileName(P, pNow(nullptr));
    pFile = fopen(strFileName.c_str(), "wb");
}

void CWriteIQFile::ProcessBlock(CParameter &P) {
    // A start during a running recording also lands here and begins a new file.
    if (bChanged) {
        bChanged = false;
        CloseFile();
        if (!bRecord) return;
        iFrequency = P.iFrequency;
        OpenFile(P);
    } else {
        if (!bRecord) {
            CloseFile();
            return;
        }
        if (P.iFrequency != iFrequency) {
            iFrequency = P.iFrequency;
            OpenFile(P);
        } else if (!pFile) {
            // A failed open is tried again at each block, with the name made afresh from the
            // clock.
            OpenFile(P);
        }
    }
    const int n = iInBlockSize;
    if (n <= 0 || veccRespI.Size() == 0) return;
    for (int i = 0; i < n; i++) vecrIn[i] = (*pInputVector)[i];
    const CRealVector vi = FftFilter(veccRespI, vecrIn, vecrStateI, Plans);
    const CRealVector vq = FftFilter(veccRespQ, vecrIn, vecrStateQ, Plans);
    for (int i = 0; i < n; i++) veccBlock[i] = CComplex(vi[i], vq[i]);
    Mixer.SetFrequency(0.25f);
    Mixer.Process(veccBlock);
    // Checked only after filtering, so the filter states stay continuous while no file can be
    // opened.
    if (!pFile) return;
    std::vector<unsigned char> b(size_t(4 * n));
    for (int i = 0; i < n; i++) {
        // Saturated: a value past 16 bits would otherwise wrap to the other sign.
        const int re = int(std::clamp(veccBlock[i].real(), -32768.0f, 32767.0f));
        const int im = int(std::clamp(veccBlock[i].imag(), -32768.0f, 32767.0f));
        b[size_t(4 * i)] = (unsigned char) re, b[size_t(4 * i + 1)] = (unsigned char) (re >> 8);
        b[size_t(4 * i + 2)] = (unsigned char) im, b[size_t(4 * i + 3)] = (unsigned char) (im >> 8);
    }
    fwrite(b.data(), 1, b.size(), pFile);
}
