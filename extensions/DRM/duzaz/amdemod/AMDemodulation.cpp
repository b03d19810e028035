/*
 * Demodulates real input blocks to audio, with one mixer frequency shared by the band filter, the
 * mixer and the carrier loop. Setters used before initialisation mostly just store their values,
 * and InitInternal builds the filters from them; afterwards they redesign at once. In ProcessBlock
 * a finished carrier search retunes everything before the block is filtered, whereas the carrier
 * loop's correction reaches the mixer one block later. Filter states and the last FM sample
 * persist between blocks, so the signal continues without a seam.
 */
#include "extensions/DRM/duzaz/amdemod/AMDemodulation.h"

#include <algorithm>
#include <cmath>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/matlib/MatlibSigProToolbox.h"

namespace {
constexpr CReal kTwoPi = 6.2831855f;
constexpr CReal kPi = 3.1415927f;

CRealVector real_zeros(int n) {
    CRealVector v(n);
    for (int i = 0; i < n; i++) v[i] = 0;
    return v;
}
CComplexVector complex_zeros(int n) {
    CComplexVector v(n);
    for (int i = 0; i < n; i++) v[i] = 0;
    return v;
}
CRealVector coeffs(const float *p, int n) {
    CRealVector v(n);
    for (int i = 0; i < n; i++) v[i] = p[i];
    return v;
}
}  // namespace

void CAMDemodulation::SetDemodulationType(int eNewType) {
    eDemodType = eNewType;
    // Without a sample rate there is nothing to design yet; InitInternal does it later with the
    // stored type.
    if (iSigSampleRate != 0) DesignBandFilter(eDemodType, rBPNormBW, rMixerFreq);
}

void CAMDemodulation::SetFilterBandwidth(int iNewBWHz) {
    iFilterBWHz = iNewBWHz;
    if (iSigSampleRate != 0) DesignBandFilter(eDemodType, CReal(iNewBWHz) / CReal(iSigSampleRate), rMixerFreq);
}

void CAMDemodulation::SetNoiseReductionType(int eNewType) {
    eNoiRedType = eNewType;
    if (eNewType >= 1 && eNewType <= 3) NoiseReduction.SetDegree(eNewType);
    else if (eNewType == 4) NoiseReduction.SetDegree(iNoiRedDegree);
}

void CAMDemodulation::SetNoiseReductionCustomDegree(int iNewDegree) {
    iNoiRedDegree = iNewDegree;
    if (eNoiRedType == 4) NoiseReduction.SetDegree(iNewDegree);
}

void CAMDemodulation::SetCarrierFrequency(CReal rNormCarrier) {
    // The search takes a fraction of half the signal rate, the mixer one of the full rate: 0.5
    // becomes 0.25 in the branch below.
    if (bAutoFreqAcq) FreqOffsAcq.Start(rNormCarrier);
    else SetMixerFrequency(rNormCarrier / 2);
}

void CAMDemodulation::SetMixerFrequency(CReal rNewMixFreq) {
    if (iSigSampleRate == 0) {
        rMixerFreq = rNewMixFreq;
        return;
    }
    // For CW the mixer sits 1000 Hz below the carrier, so the carrier comes out as a 1 kHz tone.
    // Before initialisation the rate is 0 and cannot be divided by, so the raw value is stored
    // above and InitInternal takes off the offset.
    if (eDemodType == DT_CW) rNewMixFreq -= 1000.0f / CReal(iSigSampleRate);
    Retune(rNewMixFreq);
}

void CAMDemodulation::Retune(CReal rF) {
    rMixerFreq = rF;
    DesignBandFilter(eDemodType, rBPNormBW, rF);
    // Setting the reference also clears the loop's old correction and phase, which belonged to the
    // previous frequency.
    PLL.SetReferenceFrequency(rF);
    Mixer.SetFrequency(rF);
}

// Builds a real low-pass and multiplies its taps by a complex oscillation to move the pass band to
// fc. The real and imaginary taps are transformed separately, giving two real filters whose
// outputs together form the complex band signal.
void CAMDemodulation::DesignBandFilter(int eType, CReal rNormBW, CReal rCentre) {
    rBPNormBW = rNormBW;
    const int N = iHilFiltBlLen;
    if (N <= 0) return;
    const CRealVector h = FirLowPass(NuttallWindow(N), rNormBW);
    const CReal g = 100.0f / CReal(iSigSampleRate);
    CReal fc = rCentre;
    switch (eType) {
        // The sideband centre lies half a bandwidth plus 100 Hz from the carrier: with 5000 Hz,
        // that is 2600 Hz above it for USB and below it for LSB.
        case DT_USB: fc = rCentre + rNormBW / 2 + g; break;
        case DT_LSB: fc = rCentre - rNormBW / 2 - g; break;
        // Adds back the 1000 Hz taken off the mixer frequency, so the band stays centred on the
        // carrier itself.
        case DT_CW: fc = rCentre + 1000.0f / CReal(iSigSampleRate); break;
        default: break;
    }
    rBPNormCentOffs = fc;
    // The N taps are padded with zeros to 2N, the length the FFT plan is set to, leaving room for
    // block convolution.
    CRealVector hr = real_zeros(2 * N), hi = real_zeros(2 * N), he = real_zeros(2 * N);
    for (int k = 0; k < N; k++) {
        // Equals 2 pi fc (k - N/2), so the oscillation has phase 0 at the middle of the filter.
        const CReal a = kTwoPi * fc * CReal(k) - kPi * CReal(N) * fc;
        hr[k] = h[k] * cosf(a);
        hi[k] = h[k] * sinf(a);
        he[k] = h[k];
    }
    cvecBReal = RealFft(hr, FftPlansHilFilt);
    cvecBImag = RealFft(hi, FftPlansHilFilt);
    cvecBAMAfterDem = RealFft(he, FftPlansHilFilt);
}

void CAMDemodulation::InitInternal(CParameter &P) {
    const int N = P.CellMappingTable.symbolLength;
    iSymbolBlockSize = N;
    iAudSampleRate = P.GetAudSampleRate();
    iSigSampleRate = P.GetSigSampleRate();
    rBPNormBW = CReal(iFilterBWHz) / CReal(iSigSampleRate);

    rvecInpTmp = real_zeros(N);
    cvecHilbert = complex_zeros(N);
    cOldVal = CComplex(0, 0);

    NoiseReduction.Init(iSigSampleRate, N);
    FreqOffsAcq.Init(N);
    FreqOffsAcq.Start(0);

    AGC.Init(iSigSampleRate, N);

    Mixer.SetBlockSize(N);
    PLL.Init(N);

    iHilFiltBlLen = N;
    rvecZReal = real_zeros(N);
    rvecZImag = real_zeros(N);
    rvecZAMAfterDem = real_zeros(N);
    cvecBReal = complex_zeros(N + 1);
    cvecBImag = complex_zeros(N + 1);
    cvecBAMAfterDem = complex_zeros(N + 1);
    // Has to precede DesignBandFilter below, which transforms with this plan; the block length and
    // sample rate are needed there too.
    FftPlansHilFilt.Init(2 * N);

    rvecZDCRemov = real_zeros(2);
    const float bdc[2] = {1.0f, -1.0f}, adc[2] = {1.0f, -0.999f};
    rvecBDCRemov = coeffs(bdc, 2);
    rvecADCRemov = coeffs(adc, 2);
    rvecZFMLowPass = real_zeros(5);
    rvecBFMLowPass = coeffs(kFMLowPassB, 5);
    rvecAFMLowPass = coeffs(kFMLowPassA, 5);

    if (eDemodType == DT_CW) rMixerFreq -= 1000.0f / CReal(iSigSampleRate);
    DesignBandFilter(eDemodType, rBPNormBW, rMixerFreq);
    Mixer.SetFrequency(rMixerFreq);
    PLL.SetReferenceFrequency(rMixerFreq);

    iInBlockSize = N;
    // Counts interleaved values, so this is room for 0.4 s of stereo.
    iMaxOutBlockSize = int(CReal(iAudSampleRate) * 0.8f);
    iResOutBlockSize = int(CReal(N) * CReal(iAudSampleRate) / CReal(iSigSampleRate));
    iOutBlockSize = 2 * iResOutBlockSize;

    ResampleObj.InitWithRatio(N, CReal(iAudSampleRate) / CReal(iSigSampleRate));
    vecTempResBufIn = real_zeros(N);
    vecTempResBufOut = real_zeros(iResOutBlockSize);
}

void CAMDemodulation::ProcessBlock(CParameter &) {
    const int N = iSymbolBlockSize;
    const CVectorEx<float> &in = *pInputVector;
    for (int i = 0; i < N; i++) rvecInpTmp[i] = in[i];

    if (FreqOffsAcq.Run(rvecInpTmp)) {
        CReal f = FreqOffsAcq.rResult;
        if (eDemodType == DT_CW) f -= 1000.0f / CReal(iSigSampleRate);
        Retune(f);
    }

    const CRealVector re = FftFilter(cvecBReal, rvecInpTmp, rvecZReal, FftPlansHilFilt);
    const CRealVector im = FftFilter(cvecBImag, rvecInpTmp, rvecZImag, FftPlansHilFilt);
    for (int i = 0; i < N; i++) cvecHilbert[i] = CComplex(re[i], im[i]);

    // Runs even for AM, where the magnitude taken later does not depend on the shift.
    Mixer.Process(cvecHilbert);

    if (bPLLEnabled) {
        // The loop gets the unfiltered input. Only the mixer follows its frequency; the band
        // filter stays where the last design put it.
        PLL.Process(rvecInpTmp);
        rMixerFreq = PLL.GetCurrentFrequency();
        Mixer.SetFrequency(rMixerFreq);
    }

    switch (eDemodType) {
        case DT_AM: {
            CRealVector e(N);
            for (int i = 0; i < N; i++) e[i] = std::abs(cvecHilbert[i]);
            // The unshifted low-pass limits the envelope to the channel bandwidth, then a DC
            // blocker, y[n] = x[n] - x[n-1] + 0.999 y[n-1], removes the level of the carrier.
            e = FftFilter(cvecBAMAfterDem, e, rvecZAMAfterDem, FftPlansHilFilt);
            rvecInpTmp = Filter(rvecBDCRemov, rvecADCRemov, e, rvecZDCRemov);
            break;
        }
        case DT_LSB:
        case DT_USB:
        case DT_CW:
            // The one-sided band holds only half the amplitude of a real tone, so doubling the
            // real part restores it.
            for (int i = 0; i < N; i++) rvecInpTmp[i] = 2 * cvecHilbert[i].real();
            break;
        case DT_FM: {
            for (int i = 0; i < N; i++) {
                // The angle of this product is the phase step since the last sample, within -pi to
                // pi, so no unwrapping is needed. The largest step gives about 8192 after the
                // gain.
                const CComplex d = cvecHilbert[i] * std::conj(cOldVal);
                rvecInpTmp[i] = atan2f(d.imag(), d.real()) * kFMGain;
                cOldVal = cvecHilbert[i];
            }
            rvecInpTmp = Filter(rvecBFMLowPass, rvecAFMLowPass, rvecInpTmp, rvecZFMLowPass);
            break;
        }
        default: break;  // the raw input goes on
    }

    // Comes before the gain control, whose changing gain would otherwise disturb the tracked noise
    // floor.
    if (eNoiRedType != 0) NoiseReduction.Process(rvecInpTmp);
    AGC.Process(rvecInpTmp);

    for (int i = 0; i < N; i++) vecTempResBufIn[i] = rvecInpTmp[i];
    // Also keeps the element 0 references below from touching empty buffers.
    if (N > 0 && iResOutBlockSize > 0)
        ResampleObj.Resample(std::span<const float>(&vecTempResBufIn[0], N),
                             std::span<float>(&vecTempResBufOut[0], iResOutBlockSize));

    CVectorEx<short> &out = *pOutputVector;
    for (int j = 0; j < iResOutBlockSize; j++) {
        // Never -32768: the scale is symmetric. A NaN (which no conversion to short
        // survives defined) is silence.
        const CReal x = vecTempResBufOut[j];
        const CReal v = std::isnan(x) ? 0.0f : std::clamp(x, -32767.0f, 32767.0f);
        const short s = short(v);
        out[2 * j] = s;
        out[2 * j + 1] = s;
    }
    iOutBlockSize = 2 * iResOutBlockSize;
}
