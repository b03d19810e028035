/*
 * Block-by-block signal stages that carry state from call to call, so blocks have to arrive in
 * order and with the length given at set-up. The carrier loop owns a mixer and retunes it after
 * each block, so a correction acts on the next one. The carrier search collects history, answers
 * once and then idles until restarted. Gain control and noise reduction overwrite their input, the
 * latter with a delay of half a block.
 */
#include "extensions/DRM/duzaz/amdemod/AMDemodBlocks.h"

#include <cmath>

#include "extensions/DRM/duzaz/matlib/MatlibSigProToolbox.h"

namespace {
constexpr CReal kTwoPi = 6.2831855f;
}

void CComplexMixer::SetFrequency(CReal rF) {
    const CReal a = kTwoPi * rF;
    // The minus sign makes a positive frequency shift the signal down. For rF = 0.25 the step is
    // (0, -1), a quarter turn backwards per sample.
    cStep = CComplex(cosf(a), -sinf(a));
}

void CComplexMixer::Process(CComplexVector &v) {
    CReal pr = cPhasor.real(), pi = cPhasor.imag();
    const CReal sr = cStep.real(), si = cStep.imag();
    for (int i = 0; i < iBlockSize; i++) {
        const CReal vr = v[i].real(), vi = v[i].imag();
        v[i] = CComplex(vr * pr - vi * pi, vr * pi + vi * pr);
        // The new real part waits in nr because the imaginary part below still needs the old pr.
        const CReal nr = sr * pr - si * pi;
        pi = si * pr + sr * pi;
        pr = nr;
    }
    cPhasor = CComplex(pr, pi);
}

void CAmPll::Init(int iN) {
    Mixer.SetBlockSize(iN);
    iBlockSize = iN;
    rvecInpTmp.Init(iN);
    rvecPhaseTmp.Init(iN);
    cvecWork.Init(iN);
    for (int i = 0; i < iN; i++) rvecInpTmp[i] = rvecPhaseTmp[i] = 0, cvecWork[i] = 0;
    rvecZI.Init(2), rvecZQ.Init(2), rvecA.Init(2), rvecB.Init(2);
    rvecZI[0] = rvecZI[1] = rvecZQ[0] = rvecZQ[1] = 0;
    rvecB[0] = 0.0f, rvecB[1] = -0.01f;
    rvecA[0] = 1.0f, rvecA[1] = -0.99f;
}

void CAmPll::Process(const CRealVector &x) {
    const int n = x.Size();
    if (cvecWork.Size() != n) cvecWork.Init(n);
    for (int i = 0; i < n; i++) cvecWork[i] = CComplex(x[i], 0);
    // The mixer runs over its own block size, not over n, so x needs at least the length given to
    // Init.
    Mixer.Process(cvecWork);
    rvecInpTmp = Filter(rvecB, rvecA, Real(cvecWork), rvecZI);
    rvecPhaseTmp = Filter(rvecB, rvecA, Imag(cvecWork), rvecZQ);
    CReal I = 0, Q = 0;
    for (int i = 0; i < rvecInpTmp.Size(); i++) I += rvecInpTmp[i];
    for (int i = 0; i < rvecPhaseTmp.Size(); i++) Q += rvecPhaseTmp[i];
    if (n > 0) I /= CReal(n), Q /= CReal(n);
    rPhase = atan2f(Q, I);
    // The correction is worked out afresh from the reference each time, not accumulated. I = 1000
    // gives 1e-4 cycles per sample, which is 4.8 Hz at 48 kHz.
    rFreqCorr = 1e-7f * I;
    Mixer.SetFrequency(rRefFreq + rFreqCorr);
}

void CCarrierAcquisition::Init(int iN) {
    iBlockSize = iN;
    iHistoryLen = 20 * iN;
    iBins = iHistoryLen / 2 + 1;
    vecrHistory.Init(iHistoryLen, 0.0f);
    vecrFFTInput.Init(iHistoryLen);
    for (int i = 0; i < iHistoryLen; i++) vecrFFTInput[i] = 0;
    vecrPSD.Init(iBins);
    for (int i = 0; i < iBins; i++) vecrPSD[i] = 0;
    FftPlan.Init(iHistoryLen);
}

void CCarrierAcquisition::Start(CReal rCarrier) {
    if (rCarrier == 0) {
        // Bin 0 is left out, so a constant offset in the input cannot win the search.
        iSearchWinStart = 1;
        iSearchWinEnd = iBins;
    } else {
        // The window reaches 5 % of the band to either side. With 1001 bins, a carrier of 0.5
        // gives bins 450 up to but excluding 550; the limits keep it off bin 0 and inside the
        // spectrum.
        const int ci = int(CReal(iBins) * rCarrier);
        const int d = int(CReal(iBins) * 0.05f);
        iSearchWinStart = std::max(ci - d, 1);
        iSearchWinEnd = std::min(ci + d, iBins);
    }
    bActive = true;
    // Samples are not collected while the search is idle, so the history may be stale here. Twenty
    // calls only fill it and the 21st transforms, by which time every old sample has been pushed
    // out.
    iCountDown = 20;
}

bool CCarrierAcquisition::Run(const CRealVector &x) {
    if (!bActive) return false;
    const int n = x.Size();
    const int keep = iHistoryLen - n;
    for (int i = 0; i < keep; i++) vecrHistory[i] = vecrHistory[i + n];
    for (int i = 0; i < n && keep + i >= 0; i++) vecrHistory[keep + i] = x[i];
    if (iCountDown > 0) {
        iCountDown--;
        return false;
    }
    for (int i = 0; i < iHistoryLen; i++) vecrFFTInput[i] = vecrHistory[i];
    const CComplexVector X = RealFft(vecrFFTInput, FftPlan);
    for (int k = 0; k < iBins && k < X.Size(); k++) vecrPSD[k] = std::norm(X[k]);
    // A window that wraps runs from its start to the top and on from bin 0.
    const int s = iSearchWinStart, e = iSearchWinEnd;
    const int len = s < e ? e - s : (iBins - s) + e;
    CReal best = 0;
    int k = 0;
    for (int i = 0; i < len; i++) {
        const CReal v = vecrPSD[(s + i) % iBins];
        // The first bin is taken unconditionally, so a silent window still yields a valid index;
        // on a tie the earlier bin stays.
        if (i == 0 || v > best) best = v, k = i;
    }
    bActive = false;
    // The result is in cycles per sample, while Start takes a fraction of half the rate; hence the
    // division by 2.
    rResult = CReal(s + k) / 2 / CReal(iBins);
    return true;
}

void CAmAgc::Init(int iNewSampleRate, int iN) {
    iSampleRate = iNewSampleRate;
    iBlockSize = iN;
    // The rates depend on the sample rate, so a type chosen before Init is only stored and takes
    // effect here.
    SetType(eType);
    rAvAmplEst = 1600.0f;
}

void CAmAgc::SetType(int eNewType) {
    eType = eNewType;
    const CReal fs = CReal(iSampleRate);
    if (fs <= 0) return;
    switch (eType) {
        case 1: rAttack = expf(-40.0f / fs), rDecay = expf(-0.25f / fs); break;
        // The numbers are inverse time constants in seconds: type 2 rises in 15 ms and falls in 2
        // s, type 1 takes 25 ms and 4 s, type 3 takes 5 ms and 200 ms.
        case 2: rAttack = expf(-66.66667f / fs), rDecay = expf(-0.5f / fs); break;
        case 3: rAttack = expf(-200.0f / fs), rDecay = expf(-5.0f / fs); break;
        default: break;
    }
}

void CAmAgc::Process(CRealVector &x) {
    if (eType == 0) {
        x *= 5.0f;
        return;
    }
    const int n = std::min(iBlockSize, x.Size());
    for (int i = 0; i < n; i++) {
        const CReal a = fabsf(x[i]);
        // One-pole average towards the magnitude a, using the quick attack when the signal exceeds
        // the estimate and the slow decay otherwise.
        rAvAmplEst = a + (a > rAvAmplEst ? rAttack : rDecay) * (rAvAmplEst - a);
        if (rAvAmplEst < 10.0f) {
            // At the floor of 10 both branches give the same gain, 8000 / 10 = 800, so the gain
            // does not jump. The starting estimate of 1600 gives a gain of 5.
            rAvAmplEst = 10.0f;
            x[i] *= 800.0f;
        } else {
            x[i] *= 8000.0f / rAvAmplEst;
        }
    }
}

namespace {
CRealVector zeros(int n) {
    CRealVector v(n);
    for (int i = 0; i < n; i++) v[i] = 0;
    return v;
}
}  // namespace

void CNoiseReduction::Init(int iSampleRate, int iN) {
    iBlockLen = iN;
    iHalfBlockLen = iN / 2;
    iFrameLen = 2 * iN;
    iFreqBlLen = iN + 1;
    // Number of blocks in 1.5 s: 48000 Hz and 1024 samples give 70. At least one is kept, since
    // the ring index is taken modulo this length.
    iMinimumStatHistLen = std::max(1, int(1.5f * CReal(iSampleRate) / CReal(std::max(iN, 1))));
    rLambda = expf(-CReal(iN) / CReal(std::max(iSampleRate, 1)));
    // The zeros hold the minimum, and with it the noise estimate, at 0 until the ring has been
    // filled once; during that time bins with power pass at gain 1.
    vecrHist.assign(size_t(iFreqBlLen) * size_t(iMinimumStatHistLen), 0.0f);
    iHistPos = 0;
    veccSigFreq.Init(iFreqBlLen);
    veccOptFilt.Init(iFreqBlLen);
    for (int k = 0; k < iFreqBlLen; k++) veccSigFreq[k] = veccOptFilt[k] = 0;
    vecrSqMagSigFreq = zeros(iFreqBlLen);
    vecrSigPowSmoothed = zeros(iFreqBlLen);
    vecrNoisePSD = zeros(iFreqBlLen);
    FftPlan.Init(iFrameLen);
    vecrOldInput = zeros(iN);
    vecrVeryOldInput = zeros(iN);
    vecrFrame = zeros(iFrameLen);
    vecrOldOutput = zeros(iHalfBlockLen);
    vecrOutput = zeros(iN);
    vecrTriangWin = TriangularWindow(iN);
}

void CNoiseReduction::TrackNoiseFloor(const CRealVector &P) {
    const CReal w = iDegree == 1 ? 0.4f : iDegree == 3 ? 2.0f : 1.0f;
    const int L = iMinimumStatHistLen;
    for (int k = 0; k < iFreqBlLen; k++) {
        vecrSigPowSmoothed[k] = rLambda * vecrSigPowSmoothed[k] + (1 - rLambda) * P[k];
        CReal *h = &vecrHist[size_t(k) * size_t(L)];
        h[iHistPos] = vecrSigPowSmoothed[k];  // replaces the oldest
        CReal m = h[0];
        for (int i = 1; i < L; i++) m = std::min(m, h[i]);
        vecrNoisePSD[k] = w * m;
    }
    // Advances only after the loop, because all bins share one ring position.
    iHistPos = (iHistPos + 1) % L;
}

CRealVector CNoiseReduction::WienerFilterBlock(const CComplexVector &X, const CRealVector &P) {
    for (int k = 0; k < iFreqBlLen; k++)
        veccOptFilt[k] = CComplex(P[k] > 0 ? std::max(1 - vecrNoisePSD[k] / P[k], 0.0f) : 0.0f, 0);
    // The gain per bin is 1 - noise / power, so power 4 over noise 1 gives 0.75. Its impulse
    // response is cut to one block before use: filtering a two-block frame then wraps around only
    // into the first half of the result, and the second half, which is returned, is valid.
    CRealVector g = RealIfft(veccOptFilt, FftPlan);
    for (int i = iBlockLen; i < g.Size(); i++) g[i] = 0;
    CComplexVector H = RealFft(g, FftPlan);
    for (int k = 0; k < H.Size() && k < X.Size(); k++) H[k] *= X[k];
    const CRealVector y = RealIfft(H, FftPlan);
    CRealVector r(iBlockLen);
    for (int i = 0; i < iBlockLen; i++) r[i] = y[iBlockLen + i];
    return r;
}

// Filters two frames that lie half a block apart and cross-fades them with the triangular window.
// The noise floor is updated from the first frame only and used for both. The output covers the
// second half of the previous block and the first half of this one.
void CNoiseReduction::Process(CRealVector &x) {
    const int B = iBlockLen, H = iHalfBlockLen;
    if (B == 0) return;
    vecrFrame = Concat(vecrOldInput, x);
    veccSigFreq = RealFft(vecrFrame, FftPlan);
    for (int k = 0; k < iFreqBlLen; k++) vecrSqMagSigFreq[k] = std::norm(veccSigFreq[k]);
    TrackNoiseFloor(vecrSqMagSigFreq);
    CRealVector y1 = WienerFilterBlock(veccSigFreq, vecrSqMagSigFreq);
    for (int i = 0; i < B; i++) y1[i] *= vecrTriangWin[i];
    for (int i = 0; i < H; i++) vecrOutput[i] = vecrOldOutput[i];
    for (int i = H; i < B; i++) vecrOutput[i] = y1[i - H];
    // Saved for the next call, and only after the old contents have gone into vecrOutput above.
    for (int i = 0; i < H; i++) vecrOldOutput[i] = y1[B - H + i];

    // The half-shifted frame: the second half of the block before the previous one, the
    // previous one and the first half of this one.
    int j = 0;
    for (int i = H; i < B; i++) vecrFrame[j++] = vecrVeryOldInput[i];
    for (int i = 0; i < B; i++) vecrFrame[j++] = vecrOldInput[i];
    for (int i = 0; j < iFrameLen; i++) vecrFrame[j++] = x[i];
    // The order matters: the previous block moves back before it is overwritten, and x is kept
    // before the output replaces it below.
    vecrVeryOldInput = vecrOldInput;
    vecrOldInput = x;
    veccSigFreq = RealFft(vecrFrame, FftPlan);
    for (int k = 0; k < iFreqBlLen; k++) vecrSqMagSigFreq[k] = std::norm(veccSigFreq[k]);
    CRealVector y2 = WienerFilterBlock(veccSigFreq, vecrSqMagSigFreq);
    for (int i = 0; i < B; i++) x[i] = y2[i] * vecrTriangWin[i] + vecrOutput[i];
}
