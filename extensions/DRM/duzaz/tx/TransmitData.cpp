/*
 * Turns OFDM symbols into scaled 16-bit stereo and hands them out a frame at a time. InitInternal
 * sizes the buffers and opens the file or sound output, so it has to run before the first block.
 * ProcessBlock then filters one symbol and writes it into its slot of the frame, and the last
 * symbol of a frame triggers the flush. The real-sample history carries over between symbols, so
 * they have to arrive in order.
 */
#include "extensions/DRM/duzaz/tx/TransmitData.h"

#include <cmath>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/matlib/MatlibSigProToolbox.h"

CSoundOutInterface *(*CTransmitData::pMakeSoundOut)() = nullptr;

namespace {
// An odd length gives a true centre tap at index 84. As 84 is even, odd offsets fall on odd
// indices, which the step of two in CorrectIQ relies on.
constexpr int kCorrTaps = 169, kCorrDelay = kCorrTaps / 2;

// Kaiser-windowed Hilbert transformer (beta 5: about 55 dB of image rejection with a
// transition of 2 % of the sample rate at either end, so the 1..11 kHz band of a 6 kHz IF
// passes at 24 and 48 kHz); only odd offsets from the centre carry taps.
const std::vector<float> &CorrTaps() {
    static const std::vector<float> g = [] {
        std::vector<float> v(kCorrTaps, 0.0f);
        const CRealVector w = KaiserWindow(kCorrTaps, 5.0f);
        for (int i = 0; i < kCorrTaps; i++) {
            const int m = i - kCorrDelay;
            if (m % 2 != 0) v[size_t(i)] = float(2.0 / (M_PI * m)) * w[i];
        }
        return v;
    }();
    return g;
}
}  // namespace

CTransmitData::~CTransmitData() {
    if (pFileTransmitter) std::fclose(pFileTransmitter);
    if (pSound) pSound->Close();
}

CSoundOutInterface *CTransmitData::SoundOut() {
    if (!pSound) {
        pSound.reset(pMakeSoundOut ? pMakeSoundOut() : new CSoundOutNull);
        if (!strSoundDevice.empty()) pSound->SetDeviceName(strSoundDevice);
    }
    return pSound.get();
}

void CTransmitData::SetSoundInterface(const std::string &strDevice) {
    strSoundDevice = strDevice;
    if (pSound) pSound->Close();
    pSound.reset();
    SoundOut();
}

void CTransmitData::ListDevices(std::vector<std::string> &names, std::vector<std::string> &descs) {
    SoundOut()->ListDevices(names, descs);
}

// The real part delayed to the filter's centre, the quadrature its Hilbert transform: a
// pure analytic pair whatever the band-pass left of the other side band.
void CTransmitData::CorrectIQ(CVector<std::complex<float>> &v) {
    const std::vector<float> &g = CorrTaps();
    const int n = v.Size(), H = kCorrTaps - 1;
    // The last 168 real samples go in front of the new ones, so the filter runs across symbol
    // borders without a break.
    std::vector<float> x(size_t(H + n));
    for (int i = 0; i < H; i++) x[size_t(i)] = vecrHist[i];
    for (int i = 0; i < n; i++) x[size_t(H + i)] = v[i].real();
    for (int i = 0; i < n; i++) {
        float q = 0;
        for (int k = 1; k < kCorrTaps; k += 2) q += g[size_t(k)] * x[size_t(H + i - k)];
        v[i] = {x[size_t(H + i - kCorrDelay)], q};
    }
    // Taken from the joined vector, so this also holds when a symbol is shorter than the history.
    for (int i = 0; i < H; i++) vecrHist[i] = x[size_t(n + i)];
}

void CTransmitData::InitInternal(CParameter &P) {
    const CCellMappingTable &t = P.CellMappingTable;
    iSymbolLen = t.symbolLength;
    iNumBlocks = t.symbolsPerFrame;
    iBlockCnt = 0;
    vecsDataOut.Init(2 * iSymbolLen * iNumBlocks);
    vecFilt.Init(iSymbolLen);
    // A repeated initialisation must close the old file first, or its handle would leak; opening
    // with "wb" then empties a file of the same name.
    if (pFileTransmitter) {
        std::fclose(pFileTransmitter);
        pFileTransmitter = nullptr;
    }
    if (!bUseSoundcard) {
        pFileTransmitter = std::fopen(strOutFileName.c_str(), "wb");
        if (!pFileTransmitter) throw CGenErr("The file " + strOutFileName + " cannot be created.");
    } else {
        SoundOut()->Init(P.iSigSampleRate, vecsDataOut.Size(), true);
    }
    vecrHist.Init(kCorrTaps - 1);
    for (int i = 0; i < vecrHist.Size(); i++) vecrHist[i] = 0;
    BPFilter.Init(P.iSigSampleRate, iSymbolLen, P.eSpectOccup, rDefCarOffset, false);
    // Scales the root of the average power to 3000: a power of 9 gives a factor of 1000. Amplified
    // output aims at 12000, which leaves less room below the clipping limit.
    rNormFactor = 3000.0f / std::sqrt(t.avgSymbolPower);
    if (bAmplified) rNormFactor *= 4.0f;
    iInBlockSize = iSymbolLen;
}

void CTransmitData::ProcessBlock(CParameter &) {
    // BPFilter works in place, so the symbol is copied and the input block stays untouched.
    for (int i = 0; i < iSymbolLen; i++) vecFilt[i] = (*pInputVector)[i];
    BPFilter.Process(vecFilt);
    if (bHighQualityIQ && eOutputFormat != OF_REAL_VAL) CorrectIQ(vecFilt);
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
            // Phase in radians times 5000: pi becomes 15708, well inside 16 bits.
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
    // Symbols not yet written are zeroed so that no samples of the previous frame remain; with a
    // full frame the loop does nothing.
    for (int i = 2 * iSymbolLen * iBlockCnt; i < vecsDataOut.Size(); i++) vecsDataOut[i] = 0;
    iBlockCnt = 0;
    // The open file decides before the flag, so a switch to the sound output takes effect at the
    // next InitInternal, which closes the file.
    if (pFileTransmitter) {
        std::fwrite(&vecsDataOut[0], sizeof(short), size_t(vecsDataOut.Size()), pFileTransmitter);
        std::fflush(pFileTransmitter);
    } else if (bUseSoundcard) {
        SoundOut()->Write(vecsDataOut);
    }
}
