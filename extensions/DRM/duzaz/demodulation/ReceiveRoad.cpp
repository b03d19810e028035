#include "extensions/DRM/duzaz/demodulation/ReceiveRoad.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "extensions/DRM/duzaz/mlc/Metric.h"

namespace {
constexpr double kTwoPi = 6.283185307179586;
constexpr double kIF = 6000.0;  // carrier 0's place in the demodulator's spectrum
// Useful length at 48 kHz and guard ratio of modes A..D.
constexpr int kFFT48[4] = {1152, 1024, 704, 448};
constexpr int kGNum[4] = {1, 1, 4, 11}, kGDen[4] = {9, 4, 11, 14};
// Frequency pilots lie 750, 2250 and 3000 Hz above carrier 0 in every mode: 128, 384 and 512
// bins of the acquisition FFT, whose bins are 750 / 128 Hz wide at every supported rate.
constexpr int kPilotBins[3] = {128, 384, 512};
constexpr int kAcqSpectra = 8;
constexpr float kAcqRatio = 4.0f;      // each pilot line over its neighbourhood's mean (two bins)
constexpr float kGuardMetric = 0.25f;  // guard correlation over energy for a mode
constexpr float kFrameMetric = 0.35f;  // time-pilot coherence for symbol 0

// Time Wiener filter length and design Doppler (Hz, Gaussian sigma) for modes A..D; the
// frequency Wiener filter's length; the output's delay behind the newest symbol.
constexpr int kTimeTaps[4] = {5, 7, 9, 9};
constexpr double kMaxDoppler[4] = {0.8, 1.35, 2.85, 2.25};
constexpr int kFreqTaps[4] = {6, 11, 11, 13};
constexpr double kTimeDesignSNR = 316.22775;  // 25 dB, until the pilots' SNR is measured

double Sinc(double u) { return std::fabs(u) < 1e-9 ? 1.0 : std::sin(M_PI * u) / (M_PI * u); }

// Solves the symmetric positive definite system A w = b (n x n, row major) in place (Cholesky).
void SolveSPD(std::vector<double> &A, std::vector<double> &b, int n) {
    for (int j = 0; j < n; j++) {
        double d = A[size_t(j * n + j)];
        for (int k = 0; k < j; k++) d -= A[size_t(j * n + k)] * A[size_t(j * n + k)];
        d = std::sqrt(std::max(d, 1e-12));
        A[size_t(j * n + j)] = d;
        for (int i = j + 1; i < n; i++) {
            double v = A[size_t(i * n + j)];
            for (int k = 0; k < j; k++) v -= A[size_t(i * n + k)] * A[size_t(j * n + k)];
            A[size_t(i * n + j)] = v / d;
        }
    }
    for (int i = 0; i < n; i++) {
        double v = b[size_t(i)];
        for (int k = 0; k < i; k++) v -= A[size_t(i * n + k)] * b[size_t(k)];
        b[size_t(i)] = v / A[size_t(i * n + i)];
    }
    for (int i = n - 1; i >= 0; i--) {
        double v = b[size_t(i)];
        for (int k = i + 1; k < n; k++) v -= A[size_t(k * n + i)] * b[size_t(k)];
        b[size_t(i)] = v / A[size_t(i * n + i)];
    }
}

float Nearest(float v, const float *tab, int n) {
    float best = tab[0], d = std::fabs(v - tab[0]);
    for (int i = 1; i < n; i++)
        if (std::fabs(v - tab[i]) < d) d = std::fabs(v - tab[i]), best = tab[i];
    return best;
}

CCplxF FACDecision(CCplxF v) {
    return {v.real() >= 0 ? 0.70710678f : -0.70710678f, v.imag() >= 0 ? 0.70710678f : -0.70710678f};
}

// The MSC point nearest to v, each axis decided alone.
CCplxF MSCDecision(int scheme, CCplxF v) {
    const float *tab = McTab16QAM;
    int nt = 4;
    if (scheme == CS_2_SM) tab = McTab64SM, nt = 8;
    else if (scheme == CS_3_HMSYM || scheme == CS_3_HMMIX) tab = McTab64HMsym, nt = 8;
    const float im = scheme == CS_3_HMMIX ? Nearest(v.imag(), McTab64SM, 8) : Nearest(v.imag(), tab, nt);
    return {Nearest(v.real(), tab, nt), im};
}
}  // namespace

bool DRMSampleRateSupported(int r) {
    if (r <= 0 || r % 12000 != 0) return false;
    const int d = r / 12000;
    return d == 2 || d == 4 || d == 8 || d == 16 || d == 32;
}

CReceiveRoad::~CReceiveRoad() {
    if (DftInv) fftwf_destroy_plan(DftInv);
    if (DftFwd) fftwf_destroy_plan(DftFwd);
    if (pDftA) fftwf_free(pDftA);
    if (pDftB) fftwf_free(pDftB);
    if (IRPlan) fftwf_destroy_plan(IRPlan);
    if (pIRBuf) fftwf_free(pIRBuf);
    if (AcqPlan) fftwf_destroy_plan(AcqPlan);
    if (pAcqBuf) fftwf_free(pAcqBuf);
    if (Plan) fftwf_destroy_plan(Plan);
    if (pBuf) fftwf_free(pBuf);
}

bool CReceiveRoad::Restart(CParameter &P) {
    if (!DRMSampleRateSupported(P.iSigSampleRate)) {
        strError = "DRM receiver: signal sample rate " + std::to_string(P.iSigSampleRate) +
                   " Hz not supported (24000, 48000, 96000, 192000 or 384000)";
        iRate = 0;
        return false;
    }
    strError.clear();
    if (iRate != P.iSigSampleRate) {
        iRate = P.iSigSampleRate;
        // Analytic signal: a Blackman-windowed Hilbert transformer, 2.6 ms long.
        const int D = (31 * iRate / 24000) | 1;
        vecHilbert.assign(size_t(2 * D + 1), 0.0f);
        for (int m = -D; m <= D; m++) {
            if ((m & 1) == 0) continue;
            const double w = 0.42 + 0.5 * std::cos(M_PI * m / (D + 1)) + 0.08 * std::cos(2 * M_PI * m / (D + 1));
            vecHilbert[size_t(m + D)] = float(2.0 / (M_PI * m) * w);
        }
        iAcqFFT = iRate * 128 / 750;
        if (AcqPlan) fftwf_destroy_plan(AcqPlan);
        if (pAcqBuf) fftwf_free(pAcqBuf);
        pAcqBuf = fftwf_alloc_complex(size_t(iAcqFFT));
        AcqPlan = fftwf_plan_dft_1d(iAcqFFT, pAcqBuf, pAcqBuf, FFTW_FORWARD, FFTW_ESTIMATE);
        vecAcqWin.resize(size_t(iAcqFFT));
        for (int i = 0; i < iAcqFFT; i++) vecAcqWin[size_t(i)] = float(0.5 - 0.5 * std::cos(kTwoPi * i / iAcqFFT));
    }
    Reset(P);
    iSamples = 0;
    iFirstFAC = iFirstSDC = iSyncSample = -1;
    iSyncFrame = -1;
    iFACOk = iFACBad = iSDCOk = iSDCBad = iMSCFrames = 0;
    iFACBadAfterFirst = iSDCBadAfterFirst = 0;
    iRestarts = 0;
    rCarrierHz = kIF;
    rSROppm = 0;
    rMER = rWMER = rMERFAC = rSNR = 0;
    for (CStream *S : {&In, &Clean, &Sent}) {
        S->vecReal.assign(vecHilbert.size() / 2, 0.0f);
        S->iRealBase = -long(vecHilbert.size() / 2);
        S->vecZ.clear();
        S->iZBase = 0;
    }
    bIdeal = false;
    rDopplerHz = rDelayMs = 0;
    iAcqNext = 0;
    MSCFrames.clear(), FACBlocks.clear(), SDCBlocks.clear();
    return true;
}

void CReceiveRoad::Reset(CParameter &P) {
    eState = ST_FREQ_ACQ;
    AcqSpectra.clear();
    iAcqCandidate = -10;
    iAcqNext = iZBase + long(vecZ.size());
    SymHist.clear(), SymPos.clear(), SymMetric.clear();
    Pending.clear();
    iFrame = -1;
    iSymInFrame = 0;
    bHavePrev = false;
    bSDCKnown = bMSCReady = bFACSeen = false;
    bSDCNew = false;
    iPendingFACId = -1;
    iMSCConfigKey.clear();
    rFreqAcc = rTimingAcc = 0;
    iTimingShift = 0;
    iLayoutMode = iLayoutOcc = -1;
    vecFAC.clear(), vecSDC.clear(), vecMSC.clear(), vecSDCPos.clear();
    P.TimeSyncStatus.SetStatus(NOT_PRESENT);
    P.FrameSyncStatus.SetStatus(NOT_PRESENT);
    P.iFrameIDReceiv = 0;
    P.rFreqOffsetAcqui = P.rFreqOffsetTrack = 0;
    P.rResampleOffset = 0;
    // The record's service descriptions belong to the signal that was lost.
    P.ResetServices();
}

void CReceiveRoad::Analytic(CStream &S, const float *x, int n) {
    S.vecReal.insert(S.vecReal.end(), x, x + n);
    const int D = int(vecHilbert.size() / 2);
    const long long have = S.iRealBase + long(S.vecReal.size());  // real samples [iRealBase, have)
    long long i = S.iZBase + long(S.vecZ.size());
    const float *h = vecHilbert.data();
    for (; i + D < have; i++) {
        const float *c = &S.vecReal[size_t(i - S.iRealBase)];
        float q = 0;
        for (int m = 1; m <= D; m += 2) q += h[D + m] * (c[-m] - c[m]);
        S.vecZ.push_back({c[0], q});
    }
    // Keep the 2D samples the next outputs look back on.
    const long long keep = i - D;
    if (keep - S.iRealBase > 8192) {
        S.vecReal.erase(S.vecReal.begin(), S.vecReal.begin() + (keep - S.iRealBase));
        S.iRealBase = keep;
    }
}

void CReceiveRoad::Process(CParameter &P, const float *x, int n) {
    if (iRate == 0 || n <= 0) return;
    Analytic(In, x, n);
    iSamples += n;
    Run(P);
}

void CReceiveRoad::ProcessIdeal(CParameter &P, const float *x, const float *clean, const float *sent, int n) {
    if (iRate == 0 || n <= 0) return;
    bIdeal = true;
    Analytic(In, x, n);
    Analytic(Clean, clean, n);
    Analytic(Sent, sent, n);
    iSamples += n;
    Run(P);
}

void CReceiveRoad::Run(CParameter &P) {
    for (int guard = 0; guard < 64; guard++) {
        const EState before = eState;
        const long long next = iNextSym;
        if (eState == ST_FREQ_ACQ) FreqAcquisition(P);
        if (eState == ST_TIME_ACQ) TimeAcquisition(P);
        if (eState == ST_FRAME_ACQ || eState == ST_TRACK) Symbols(P);
        if (eState == before && iNextSym == next) break;
    }
    Compact();
}

void CReceiveRoad::Compact() {
    const long long end = iZBase + long(vecZ.size());
    long long from = eState == ST_FRAME_ACQ || eState == ST_TRACK ? iNextSym - 64 : end - iRate;
    from = std::min(from, end);
    if (from - iZBase > 2 * iRate) {
        for (CStream *S : {&In, &Clean, &Sent}) {
            if (S != &In && !bIdeal) continue;
            S->vecZ.erase(S->vecZ.begin(), S->vecZ.begin() + std::min<long long>(from - S->iZBase, long(S->vecZ.size())));
            S->iZBase = from;
        }
        if (iAcqNext < iZBase) iAcqNext = iZBase;
    }
}

void CReceiveRoad::FreqAcquisition(CParameter &P) {
    const int NF = iAcqFFT;
    while (iAcqNext + NF <= iZBase + long(vecZ.size())) {
        const CCplxF *z = &vecZ[size_t(iAcqNext - iZBase)];
        for (int i = 0; i < NF; i++) {
            pAcqBuf[i][0] = z[i].real() * vecAcqWin[size_t(i)];
            pAcqBuf[i][1] = z[i].imag() * vecAcqWin[size_t(i)];
        }
        fftwf_execute(AcqPlan);
        std::vector<float> s(static_cast<size_t>(NF / 2));
        for (int b = 0; b < NF / 2; b++) s[size_t(b)] = pAcqBuf[b][0] * pAcqBuf[b][0] + pAcqBuf[b][1] * pAcqBuf[b][1];
        AcqSpectra.push_back(std::move(s));
        if (AcqSpectra.size() > size_t(kAcqSpectra)) AcqSpectra.pop_front();
        iAcqNext += NF / 2;
        if (AcqSpectra.size() < 4) continue;

        const int nb = NF / 2;
        std::vector<double> S(size_t(nb), 0.0), cum(size_t(nb) + 1, 0.0);
        for (const auto &a : AcqSpectra)
            for (int b = 0; b < nb; b++) S[size_t(b)] += a[size_t(b)];
        for (int b = 0; b < nb; b++) cum[size_t(b) + 1] = cum[size_t(b)] + S[size_t(b)];
        int lo = 1, hi = nb - kPilotBins[2] - 2;
        if (rSearchCentre >= 0 && rSearchWidth > 0) {
            const double bw = double(iRate) / NF;
            lo = std::max(lo, int((rSearchCentre - rSearchWidth / 2) / bw));
            hi = std::min(hi, int((rSearchCentre + rSearchWidth / 2) / bw));
        }
        double best = 0;
        int b0 = -1;
        // Each line against its own neighbourhood (+-40 bins, the line's bins left out), so that
        // a band edge or the passband's slope does not pass for a line.
        auto local = [&](int c) {
            const int a = std::max(0, c - 14), e = std::min(nb, c + 16);
            const int ia = std::max(0, c - 2), ie = std::min(nb, c + 4);
            const double n = (e - a) - (ie - ia);
            return n > 0 ? ((cum[size_t(e)] - cum[size_t(a)]) - (cum[size_t(ie)] - cum[size_t(ia)])) / n : 0.0;
        };
        // Two of the three lines suffice: a two-path channel can notch one of them out.
        for (int b = lo; b <= hi; b++) {
            double sum = 0;
            int strong = 0;
            for (int p : kPilotBins) {
                const double m = local(b + p);
                const double v = m > 0 ? (S[size_t(b + p)] + S[size_t(b + p + 1)]) / (2 * m) : 0.0;
                sum += v, strong += v >= kAcqRatio;
            }
            if (strong >= 2 && sum > best) best = sum, b0 = b;
        }
        // The same lines twice running: a chance triplet in noise or data does not repeat.
        if (b0 < 0 || std::abs(b0 - iAcqCandidate) > 1) {
            iAcqCandidate = b0;
            continue;
        }
        auto m1 = [&](int b) { return S[size_t(b + 128)] + S[size_t(b + 384)] + S[size_t(b + 512)]; };
        int bp = m1(b0 + 1) > m1(b0) ? b0 + 1 : b0;
        double d = 0;
        if (bp > 0 && bp + 513 < nb) {
            const double l = m1(bp - 1), c = m1(bp), r = m1(bp + 1), den = l - 2 * c + r;
            if (den < 0) d = std::clamp(0.5 * (l - r) / den, -0.5, 0.5);
        }
        rCarrierHz = (bp + d) * double(iRate) / NF;
        eState = ST_TIME_ACQ;
        return;
    }
    (void) P;
}

void CReceiveRoad::TimeAcquisition(CParameter &P) {
    const long long end = iZBase + long(vecZ.size());
    const long long W = std::min<long long>(end - iZBase, 4LL * iRate / 5);
    const long long w0 = end - W;
    const double om = kTwoPi * (rCarrierHz - kIF) / iRate;
    std::vector<CCplxF> y(static_cast<size_t>(W));
    for (long long i = 0; i < W; i++) {
        const double ph = -om * double(w0 + i);
        y[size_t(i)] = vecZ[size_t(w0 - iZBase + i)] * CCplxF(float(std::cos(ph)), float(std::sin(ph)));
    }
    int bestMode = -1, bestT = 0;
    float bestRho = 0;
    std::complex<double> bestA;
    for (int m = 0; m < 4; m++) {
        const int Tu = kFFT48[m] * iRate / 48000, Tg = Tu * kGNum[m] / kGDen[m], Ts = Tu + Tg;
        const long long npos = W - Tu - Tg;
        if (npos < 3 * Ts) continue;
        std::vector<std::complex<double>> A(static_cast<size_t>(Ts));
        std::vector<double> B(static_cast<size_t>(Ts));
        std::complex<double> c = 0;
        double e = 0;
        for (int i = 0; i < Tg; i++) {
            c += std::complex<double>(y[size_t(i)] * std::conj(y[size_t(i + Tu)]));
            e += std::norm(y[size_t(i)]) + std::norm(y[size_t(i + Tu)]);
        }
        for (long long t = 0; t < npos; t++) {
            A[size_t(t % Ts)] += c;
            B[size_t(t % Ts)] += e;
            const size_t o = size_t(t), nw = size_t(t + Tg);
            c += std::complex<double>(y[nw] * std::conj(y[nw + size_t(Tu)]) - y[o] * std::conj(y[o + size_t(Tu)]));
            e += std::norm(y[nw]) + std::norm(y[nw + size_t(Tu)]) - std::norm(y[o]) - std::norm(y[o + size_t(Tu)]);
        }
        for (int t = 0; t < Ts; t++) {
            if (B[size_t(t)] <= 1e-20) continue;
            const float rho = float(2 * std::abs(A[size_t(t)]) / B[size_t(t)]);
            if (rho > bestRho) bestRho = rho, bestMode = m, bestT = t, bestA = A[size_t(t)];
        }
    }
    if (bestMode < 0 || bestRho < kGuardMetric) {
        // No OFDM symbol structure at this carrier: search the spectrum again.
        Reset(P);
        return;
    }
    iMode = bestMode;
    iFFT = kFFT48[iMode] * iRate / 48000;
    iGuard = iFFT * kGNum[iMode] / kGDen[iMode];
    iSym = iFFT + iGuard;
    // The window starts half a guard early: timing keeps the paths' mean delay at the useful
    // part's start, so echoes up to half a guard either side of it stay free of the neighbours.
    iEarly = int(float(iGuard) * std::clamp(rEarlyGuards, 0.0f, 1.0f));
    rCarrierHz += -std::arg(bestA) * iRate / (kTwoPi * iFFT);
    rOmega = kTwoPi * (rCarrierHz - kIF) / iRate;
    P.rFreqOffsetAcqui = float((rCarrierHz - kIF) / iRate);
    P.SetModeAndOccupancy(iMode, P.eSpectOccup);
    if (iPlanSize != iFFT) {
        if (IRPlan) fftwf_destroy_plan(IRPlan);
        if (pIRBuf) fftwf_free(pIRBuf);
        IRPlan = nullptr, pIRBuf = nullptr;
        if (Plan) fftwf_destroy_plan(Plan);
        if (pBuf) fftwf_free(pBuf);
        pBuf = fftwf_alloc_complex(size_t(iFFT));
        Plan = fftwf_plan_dft_1d(iFFT, pBuf, pBuf, FFTW_FORWARD, FFTW_ESTIMATE);
        iPlanSize = iFFT;
    }
    iNextSym = w0 + bestT + iGuard - iEarly;
    rPhase = std::fmod(rOmega * double(iNextSym), kTwoPi);
    SymHist.clear(), SymPos.clear(), SymMetric.clear();
    iFrameAcqSymbols = 0;
    P.TimeSyncStatus.SetStatus(RX_OK);
    eState = ST_FRAME_ACQ;
}

void CReceiveRoad::Demodulate(const CStream &S, long long pos, std::vector<CCplxF> &out) {
    const CCellMappingTable &t = *pTable;
    const CCplxF *z = &S.vecZ[size_t(pos - S.iZBase)];
    const double step = -rOmega;
    CCplxF rot(float(std::cos(-rPhase)), float(std::sin(-rPhase)));
    const CCplxF st(float(std::cos(step)), float(std::sin(step)));
    for (int i = 0; i < iFFT; i++) {
        const CCplxF v = z[i] * rot;
        pBuf[i][0] = v.real(), pBuf[i][1] = v.imag();
        rot *= st;
        if ((i & 255) == 255) rot /= std::abs(rot);
    }
    fftwf_execute(Plan);
    out.resize(size_t(t.numCarriers));
    for (int c = 0; c < t.numCarriers; c++) {
        int b = t.kMinBin + c;
        if (b < 0) b += iFFT;
        out[size_t(c)] = CCplxF(pBuf[b][0], pBuf[b][1]) * vecComp[size_t(c)];
    }
}

float CReceiveRoad::TimePilotMetric(const CParameter &P, const std::vector<CCplxF> &X) const {
    const CCellMappingTable &t = P.CellMappingTable;
    std::complex<double> acc = 0;
    double norm = 0;
    int prev = -1;
    for (int c = 0; c < t.numCarriers; c++) {
        if (!(t.cellFlags[0][c] & CELL_TIME_PILOT)) continue;
        if (prev >= 0) {
            const std::complex<double> a = std::complex<double>(X[size_t(c)] * std::conj(X[size_t(prev)]));
            const std::complex<double> r = std::complex<double>(std::conj(t.pilotValues[0][c]) * t.pilotValues[0][prev]);
            acc += a * r;
            norm += std::abs(a) * std::abs(r);
        }
        prev = c;
    }
    return norm > 0 ? float(std::abs(acc) / norm) : 0.0f;
}

void CReceiveRoad::ConfigureLayout(CParameter &P) {
    const CCellMappingTable &t = P.CellMappingTable;
    pTable = &t;
    iLayoutMode = P.eRobustnessMode, iLayoutOcc = P.eSpectOccup;
    vecComp.resize(size_t(t.numCarriers));
    for (int c = 0; c < t.numCarriers; c++) {
        const double a = kTwoPi * double(t.kMinBin + c) * iEarly / iFFT;
        vecComp[size_t(c)] = CCplxF(float(std::cos(a) / iFFT), float(std::sin(a) / iFFT));
    }
    veciCol.clear();
    for (int c = 0; c < t.numCarriers; c++)
        for (int S = 0; S < t.symbolsPerFrame; S++)
            if (t.cellFlags[S][c] & CELL_GAIN_PILOT) {
                veciCol.push_back(c);
                break;
            }
    const size_t nc = veciCol.size();
    vecColH.assign(nc, {});
    vecColS.assign(nc, {});
    vecColN.assign(nc, 0);
    veciUsable.clear();
    for (size_t j = 0; j < nc; j++) {
        bool dc = false;
        for (int S = 0; S < t.symbolsPerFrame; S++) dc |= (t.cellFlags[S][veciCol[j]] & CELL_DC) != 0;
        if (!dc) veciUsable.push_back(int(j));
    }
    const int m = std::clamp(int(P.eRobustnessMode), 0, 3);
    const int y = t.gainPilotTimeSpacing;
    iPilotStep = y;
    iTimeTaps = kTimeTaps[m];
    rTimeSigma = kMaxDoppler[m];
    rTimeSNR = kTimeDesignSNR;
    rSymDur = double(iSym) / iRate;
    vecLastH.clear();
    vecSigCarrier.assign(size_t(t.numCarriers), 0.0f), vecNoiseCarrier.assign(size_t(t.numCarriers), 0.0f);
    TimeFilters.clear();
    iWienerDepth = (iTimeTaps * y - y + 2) / 2 + y / 2 - 1;
    iDepth = y - 1;
    iFreqTaps = std::min<int>(kFreqTaps[m], int(veciUsable.size()));
    rFreqDesignSNR = -1;
    cCorr1 = cCorr2 = cCorr1Avg = cCorr2Avg = 0;
    iCorrCount = 0;
    Pending.clear();
    vecFAC.clear(), vecSDCPos.clear(), vecMSC.clear();
    bCollect = false;
    bHavePrev = false;
    iProfileCount = 0;
    std::fill(vecProfile.begin(), vecProfile.end(), 0.0f);
    FACDec.Setup(P);
}

void CReceiveRoad::Symbols(CParameter &P) {
    while (eState == ST_FRAME_ACQ || eState == ST_TRACK) {
        if (LayoutChanged(P) || !pTable) ConfigureLayout(P);
        const CCellMappingTable &t = *pTable;
        const long long end = iZBase + long(vecZ.size());
        if (iNextSym < iZBase) iNextSym = iZBase;
        if (iNextSym + iFFT > end) break;
        const long long pos = iNextSym;
        std::vector<CCplxF> X;
        Demodulate(In, pos, X);
        // The clean and the sent signal through the same window and mixer phase.
        if (bIdeal && eState == ST_TRACK && pos >= Clean.iZBase && pos + iFFT <= Clean.iZBase + long(Clean.vecZ.size()) &&
            pos >= Sent.iZBase && pos + iFFT <= Sent.iZBase + long(Sent.vecZ.size())) {
            // The sent symbol through a window that lies inside it: where the window sits on the
            // paths, the sent signal's own symbol may have begun after it or end within it.
            Demodulate(Clean, pos, vecIdealC);
            const long long u = SentSymbolStart(pos);
            const long long sp = u >= 0 ? std::clamp(pos, u - iGuard, u) : -1;
            iIdealPos = -1;
            if (sp >= Sent.iZBase && sp + iFFT <= Sent.iZBase + long(Sent.vecZ.size())) {
                Demodulate(Sent, sp, vecIdealS);
                if (IdealChannel(sp, u, iSymInFrame)) iIdealPos = pos;
            }
        }
        iNextSym += iSym;
        rPhase = std::fmod(rPhase + rOmega * iSym, kTwoPi);
        if (eState == ST_TRACK) {
            TrackSymbol(P, X, pos);
            continue;
        }
        const int spf = t.symbolsPerFrame;
        SymHist.push_back(std::move(X));
        SymPos.push_back(pos);
        SymMetric.push_back(TimePilotMetric(P, SymHist.back()));
        while (int(SymHist.size()) > 2 * spf) SymHist.pop_front(), SymPos.pop_front(), SymMetric.pop_front();
        if (int(SymHist.size()) < spf + 1) continue;
        const int n = int(SymHist.size());
        int j = -1;
        float best = 0, second = 0;
        for (int i = n - spf; i < n; i++) {
            const float m = SymMetric[size_t(i)];
            if (m > best) second = best, best = m, j = i;
            else if (m > second) second = m;
        }
        if (j >= 0 && best >= kFrameMetric && best >= 1.6f * second) {
            eState = ST_TRACK;
            P.FrameSyncStatus.SetStatus(RX_OK);
            iTrackStart = SymPos[size_t(j)];
            iTimingShift = 0;
            iSROFrom = -1;
            rSROppm = 0;
            // The first symbol 0 the history holds.
            int j0 = j;
            while (j0 - spf >= 0) j0 -= spf;
            iSyncSample = SymPos[size_t(j0)] - iGuard + iEarly;
            iFramesSinceSync = 0;
            iBadFACRow = 0;
            iFrame = -1;
            std::deque<std::vector<CCplxF>> h;
            std::deque<long long> hp;
            h.swap(SymHist), hp.swap(SymPos);
            SymMetric.clear();
            for (int i = j0; i < n; i++) {
                iSymInFrame = (i - j0) % spf;
                TrackSymbol(P, h[size_t(i)], hp[size_t(i)]);
                if (eState != ST_TRACK) break;
            }
        } else if (++iFrameAcqSymbols > 4 * spf) {
            iRestarts++;
            Reset(P);
        }
    }
}

void CReceiveRoad::TrackSymbol(CParameter &P, std::vector<CCplxF> &X, long long pos) {
    if (LayoutChanged(P)) ConfigureLayout(P);
    const CCellMappingTable &t = *pTable;
    const int s = iSymInFrame;
    if (int(X.size()) != t.numCarriers) {
        // Demodulated under the layout before the last FAC changed it.
        iSymInFrame = (iSymInFrame + 1) % t.symbolsPerFrame;
        return;
    }
    // Frequency tracking on the continual pilots, symbol to symbol.
    std::vector<CCplxF> fp;
    for (int c = 0; c < t.numCarriers; c++)
        if (t.cellFlags[s][c] & CELL_FREQ_PILOT) fp.push_back(X[size_t(c)] / t.pilotValues[s][c]);
    if (bHavePrev && fp.size() == vecPrevFreqPilots.size()) {
        std::complex<double> r = 0;
        for (size_t i = 0; i < fp.size(); i++) r += std::complex<double>(fp[i] * std::conj(vecPrevFreqPilots[i]));
        if (std::abs(r) > 0) {
            const double df = std::arg(r) * iRate / (kTwoPi * iSym);
            const double g = 0.2;
            rOmega += kTwoPi * g * df / iRate;
            rFreqAcc += g * df;
        }
    }
    vecPrevFreqPilots = fp;
    bHavePrev = true;
    // The pilots sit 2000 Hz above carrier 0 on average; a sample-rate offset moves them that
    // much closer to it in the sampled spectrum.
    rCarrierHz = kIF + rOmega * iRate / kTwoPi + 2000.0 * rSROppm * 1e-6;
    P.rFreqOffsetTrack = float(rFreqAcc / iRate);

    // Gain pilots of this symbol into their columns.
    const long long sc = ++iSymCounter;
    for (size_t j = 0; j < veciCol.size(); j++) {
        const int c = veciCol[j];
        if (!(t.cellFlags[s][c] & CELL_GAIN_PILOT) || (t.cellFlags[s][c] & CELL_DC)) continue;
        const CCplxF pv = t.pilotValues[s][c];
        if (std::norm(pv) <= 0) continue;
        const CCplxF h = X[size_t(c)] / pv;
        auto &Hh = vecColH[j];
        auto &Sh = vecColS[j];
        int &N = vecColN[j];
        // Noise from the pilots: the middle of three in a column against their mean (1.5 times
        // the noise of one estimate while the channel changes slowly over them).
        if (N >= 2 && Sh[0] - Sh[1] == sc - Sh[0]) {
            const CCplxF e = Hh[0] - 0.5f * (Hh[1] + h);
            rNoiseAcc += double(std::norm(e)) * std::norm(pv) / 1.5;
            rSigAcc += double(std::norm(Hh[0]));
            iNoiseCount++;
        }
        // Doppler: the channel's correlation one and two pilot spacings apart (the pilots'
        // noise is independent across symbols, so it does not bias these lags).
        if (N >= 2 && sc - Sh[0] == iPilotStep && Sh[0] - Sh[1] == iPilotStep) {
            cCorr1 += std::complex<double>(h * std::conj(Hh[0]));
            cCorr2 += std::complex<double>(h * std::conj(Hh[1]));
            iCorrCount++;
        }
        for (int k = kHist - 1; k > 0; k--) Hh[size_t(k)] = Hh[size_t(k - 1)], Sh[size_t(k)] = Sh[size_t(k - 1)];
        Hh[0] = h, Sh[0] = sc;
        N = std::min(N + 1, kHist);
    }
    CSymRec r;
    if (iIdealPos == pos) r.Xc.swap(vecIdealC);
    r.X = std::move(X);
    r.S = s;
    r.pos = pos;
    Pending.push_back(std::move(r));
    iSymInFrame = (iSymInFrame + 1) % t.symbolsPerFrame;
    EstimateAndEqualise(P);
}

void CReceiveRoad::ShiftTiming(int d) {
    iNextSym += d;
    rPhase = std::fmod(rPhase + rOmega * d, kTwoPi);
    iTimingShift += d;
    rTimingAcc -= d;
    const CCellMappingTable &t = *pTable;
    auto rot = [&](int c) {
        const double a = kTwoPi * double(t.kMinBin + c) * d / iFFT;
        return CCplxF(float(std::cos(a)), float(std::sin(a)));
    };
    for (size_t j = 0; j < veciCol.size(); j++) {
        const CCplxF w = rot(veciCol[j]);
        for (auto &h : vecColH[j]) h *= w;
    }
    // The averaged delay profile stays on the paths: they now lie d samples earlier.
    if (!vecProfile.empty()) {
        const int N = int(vecProfile.size()), r = ((d % N) + N) % N;
        std::rotate(vecProfile.begin(), vecProfile.begin() + r, vecProfile.end());
    }
    for (auto &p : Pending)
        for (int c = 0; c < t.numCarriers; c++) {
            const CCplxF w = rot(c);
            p.X[size_t(c)] *= w;
            if (size_t(c) < p.Xc.size()) p.Xc[size_t(c)] *= w;  // the true channel moves with the window
        }
    bHavePrev = false;
}

const std::vector<float> &CReceiveRoad::TimeFilter(const long long *sym, int n, long long tc) {
    // Keyed by the pilots' offsets from the wanted symbol: a regular column repeats a few.
    uint64_t key = uint64_t(n);
    for (int m = 0; m < n; m++) key = key * 131u + uint64_t(sym[m] - tc + 64);
    auto it = TimeFilters.find(key);
    if (it != TimeFilters.end()) return it->second;
    if (TimeFilters.size() > 512) TimeFilters.clear();
    // Gaussian Doppler spectrum: correlation exp(-2 pi^2 (sigma dt)^2).
    const double a = -2 * M_PI * M_PI * rTimeSigma * rTimeSigma * rSymDur * rSymDur;
    std::vector<double> R(static_cast<size_t>(n * n)), r(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        const double di = double(sym[i] - tc);
        r[size_t(i)] = std::exp(a * di * di);
        for (int j = 0; j < n; j++) {
            const double d = double(sym[i] - sym[j]);
            R[size_t(i * n + j)] = std::exp(a * d * d) + (i == j ? 1 / rTimeSNR : 0);
        }
    }
    SolveSPD(R, r, n);
    std::vector<float> w(r.begin(), r.end());
    return TimeFilters.emplace(key, std::move(w)).first->second;
}

void CReceiveRoad::DesignFreqFilters(float snr) {
    const CCellMappingTable &t = *pTable;
    const int L = iFreqTaps, nu = int(veciUsable.size());
    rFreqDesignSNR = snr;
    veciFStart.assign(size_t(t.numCarriers), 0);
    vecFW.assign(size_t(t.numCarriers) * size_t(L), 0.0f);
    if (L <= 0) return;
    // A uniform delay power centred on the paths' mean (the slope is out), a guard either side
    // of it: the mean follows the paths slowly while they fade, so they stray from it. Below
    // the column grid's own limit.
    const double c = std::min(2.0 * iGuard / iFFT, 0.7 / t.gainPilotFreqSpacing);
    std::vector<double> R(static_cast<size_t>(L * L)), r(static_cast<size_t>(L));
    for (int k = 0; k < t.numCarriers; k++) {
        int q = 0;
        while (q + 1 < nu && veciCol[size_t(veciUsable[size_t(q + 1)])] <= k) q++;
        const int s0 = std::clamp(q - (L - 1) / 2, 0, nu - L);
        veciFStart[size_t(k)] = s0;
        for (int i = 0; i < L; i++) {
            const int ki = veciCol[size_t(veciUsable[size_t(s0 + i)])];
            r[size_t(i)] = Sinc(c * (k - ki));
            for (int j = 0; j < L; j++)
                R[size_t(i * L + j)] = Sinc(c * (ki - veciCol[size_t(veciUsable[size_t(s0 + j)])])) + (i == j ? 1.0 / snr : 0);
        }
        SolveSPD(R, r, L);
        for (int i = 0; i < L; i++) vecFW[size_t(k) * size_t(L) + size_t(i)] = float(r[size_t(i)]);
    }
}

void CReceiveRoad::FreqDFT(const std::vector<CCplxF> &G, std::vector<CCplxF> &H) {
    // G: the slope-free channel on the column grid, carriers kc0 + x p. Windowed, to the delay
    // domain, all but the taps within a guard of zero delay cut, and back at every carrier.
    const CCellMappingTable &t = *pTable;
    const int x = t.gainPilotFreqSpacing, kc0 = veciCol.front();
    const int Np = (veciCol.back() - kc0) / x + 1, M = Np * x;
    if (iDftNp != Np || iDftM != M) {
        if (DftInv) fftwf_destroy_plan(DftInv);
        if (DftFwd) fftwf_destroy_plan(DftFwd);
        if (pDftA) fftwf_free(pDftA);
        if (pDftB) fftwf_free(pDftB);
        pDftA = fftwf_alloc_complex(size_t(Np));
        pDftB = fftwf_alloc_complex(size_t(M));
        DftInv = fftwf_plan_dft_1d(Np, pDftA, pDftA, FFTW_BACKWARD, FFTW_ESTIMATE);
        DftFwd = fftwf_plan_dft_1d(M, pDftB, pDftB, FFTW_FORWARD, FFTW_ESTIMATE);
        iDftNp = Np, iDftM = M;
    }
    // Hamming windows: over the grid, and its reciprocal over the carriers.
    const int u = int(std::ceil(Np * 0.0414));
    auto ham = [](int i, int n) { return 0.54 - 0.46 * std::cos(kTwoPi * i / (n - 1)); };
    for (int p = 0; p < Np; p++) {
        const CCplxF v = G[size_t(p)] * float(ham(u + p, Np + 2 * u) / Np);
        pDftA[p][0] = v.real(), pDftA[p][1] = v.imag();
    }
    fftwf_execute(DftInv);
    const int Gt = std::min(Np / 2, int(std::ceil(double(Np) * x * iGuard / iFFT)));
    std::memset(pDftB, 0, sizeof(fftwf_complex) * size_t(M));
    for (int n = 0; n <= Gt; n++) pDftB[n][0] = pDftA[n][0], pDftB[n][1] = pDftA[n][1];
    for (int n = 1; n <= Gt; n++) pDftB[M - n][0] = pDftA[Np - n][0], pDftB[M - n][1] = pDftA[Np - n][1];
    // Back as a transform over the carriers: bins e^{-j 2 pi n k / M} for carrier kc0 + k.
    fftwf_execute(DftFwd);
    for (int c = 0; c < t.numCarriers; c++) {
        const int k = std::clamp(c - kc0, 0, M - 1);
        const double w = ham(u * x + k, M + 2 * u * x);
        H[size_t(c)] = CCplxF(pDftB[k][0], pDftB[k][1]) * float(1.0 / w);
    }
}

void CReceiveRoad::EstimateAndEqualise(CParameter &P) {
    const CCellMappingTable &t = *pTable;
    const int x = t.gainPilotFreqSpacing;
    const size_t nc = veciCol.size();
    std::vector<CCplxF> Hc(nc);
    std::vector<char> ok(nc);
    std::vector<CCplxF> H(size_t(t.numCarriers));
    std::vector<CEquSig> eq(size_t(t.numCarriers));
    // The Wiener filter in time spans half a second: it waits for the frequency tracking to
    // settle, which the first good FAC shows, and uses straight lines until then.
    const bool wiener = iTimeInt == 1 && bFACSeen;
    if (wiener) iDepth = iWienerDepth;
    while (int(Pending.size()) > iDepth) {
        const long long tc = iSymCounter - long(Pending.size()) + 1;
        CSymRec rec = std::move(Pending.front());
        Pending.pop_front();
        // Time interpolation in each pilot column.
        for (size_t j = 0; j < nc; j++) {
            const auto &Hh = vecColH[j];
            const auto &Sh = vecColS[j];
            const int N = vecColN[j];
            ok[j] = N > 0;
            if (N == 0) continue;
            if (wiener) {
                const int n = std::min(N, iTimeTaps);
                const std::vector<float> &w = TimeFilter(Sh.data(), n, tc);
                CCplxF v = 0;
                for (int m = 0; m < n; m++) v += Hh[size_t(m)] * w[size_t(m)];
                Hc[j] = v;
                continue;
            }
            // Linear: between the newest pilot at or before the symbol and the one after it.
            int m = 0;
            while (m + 1 < N && Sh[size_t(m)] > tc) m++;
            if (Sh[size_t(m)] > tc || m == 0) Hc[j] = Hh[size_t(m)];
            else {
                const float a = float(tc - Sh[size_t(m)]) / float(Sh[size_t(m - 1)] - Sh[size_t(m)]);
                Hc[j] = Hh[size_t(m)] * (1 - a) + Hh[size_t(m - 1)] * a;
            }
        }
        // The mean phase slope across the band (a timing offset) comes out before the
        // interpolation in frequency and goes back in after it.
        std::complex<double> sl = 0;
        for (size_t j = 0; j + 1 < nc; j++)
            if (ok[j] && ok[j + 1] && veciCol[j + 1] - veciCol[j] == x)
                sl += std::complex<double>(Hc[j + 1] * std::conj(Hc[j]));
        const double phi = std::abs(sl) > 0 ? std::arg(sl) / x : 0.0;
        bool all = true;
        for (int j : veciUsable) all &= ok[size_t(j)] != 0;
        // Straight lines follow each symbol's slope. The Wiener and DFT filters assume the
        // paths within half a guard of the tracked mean delay: the slope of the timing
        // filter's residual, not one symbol's, which a fade of one path would swing.
        const bool filt = all && iFreqInt != 0 && eState == ST_TRACK;
        const double phs = filt ? -kTwoPi * rTimingAcc / iFFT : phi;
        std::vector<int> kc;
        std::vector<CCplxF> G;
        for (size_t j = 0; j < nc; j++) {
            const double a = -phs * veciCol[j];
            Hc[j] *= CCplxF(float(std::cos(a)), float(std::sin(a)));
            if (ok[j]) kc.push_back(veciCol[j]), G.push_back(Hc[j]);
        }
        if (kc.empty()) continue;
        size_t q = 0;
        for (int c = 0; c < t.numCarriers; c++) {
            while (q + 1 < kc.size() && kc[q + 1] <= c) q++;
            if (c <= kc.front()) H[size_t(c)] = G.front();
            else if (q + 1 >= kc.size()) H[size_t(c)] = G.back();
            else {
                const float a = float(c - kc[q]) / float(kc[q + 1] - kc[q]);
                H[size_t(c)] = G[q] * (1 - a) + G[q + 1] * a;
            }
        }
        if (filt && iFreqInt == 2 && iFreqTaps > 0) {
            // Design SNR: the pilots' (boosted 3 dB over a cell) after the time filter's gain.
            const float gain = iTimeInt == 1 ? 0.5f * float(iTimeTaps) : 1.0f;
            const float snr = std::clamp(rSNR > 0 ? std::pow(10.0f, (rSNR + 3) / 10) * gain : 1000.0f, 1.0f, 10000.0f);
            if (rFreqDesignSNR < 0 || std::fabs(10 * std::log10(snr / rFreqDesignSNR)) > 1) DesignFreqFilters(snr);
            const int L = iFreqTaps;
            for (int c = 0; c < t.numCarriers; c++) {
                const float *w = &vecFW[size_t(c) * size_t(L)];
                const int *u = &veciUsable[size_t(veciFStart[size_t(c)])];
                CCplxF v = 0;
                for (int i = 0; i < L; i++) v += Hc[size_t(u[i])] * w[i];
                H[size_t(c)] = v;
            }
        } else if (filt && iFreqInt == 1) {
            // The grid from the columns, the DC carrier's gap from the linear estimate.
            const int kc0 = veciCol.front(), Np = (veciCol.back() - kc0) / x + 1;
            std::vector<CCplxF> grid(static_cast<size_t>(Np));
            for (int p = 0; p < Np; p++) grid[size_t(p)] = H[size_t(kc0 + p * x)];
            for (int j : veciUsable)
                if ((veciCol[size_t(j)] - kc0) % x == 0) grid[size_t((veciCol[size_t(j)] - kc0) / x)] = Hc[size_t(j)];
            FreqDFT(grid, H);
        }
        double pw = 0;
        for (int c = 0; c < t.numCarriers; c++) {
            const double a = phs * c;
            H[size_t(c)] *= CCplxF(float(std::cos(a)), float(std::sin(a)));
            pw += std::norm(H[size_t(c)]);
        }
        // Timing and the read-outs follow the estimate; the simulation's true channel, when
        // given, equalises.
        std::vector<CCplxF> Htrue;
        if (rec.Xc.size() == size_t(t.numCarriers)) {
            Htrue = rec.Xc;
        }
        const std::vector<CCplxF> &He = Htrue.empty() ? H : Htrue;
        if (!Htrue.empty()) {
            vecIdealErrCarrier.resize(size_t(t.numCarriers));
            iIdealSymbols++;
            for (int c = 0; c < t.numCarriers; c++)
                if (Htrue[size_t(c)] != 0.0f) {
                    const double e = std::norm(H[size_t(c)] - Htrue[size_t(c)]);
                    rIdealErr += e, rIdealPow += std::norm(Htrue[size_t(c)]);
                    vecIdealErrCarrier[size_t(c)] += e;
                }
        }
        vecLastH = H;
        pw /= t.numCarriers;
        for (int c = 0; c < t.numCarriers; c++) {
            const float p = std::norm(He[size_t(c)]);
            if (!(p > 1e-9 * pw) || !std::isfinite(p)) {
                eq[size_t(c)].cValue = 0, eq[size_t(c)].rChanWeight = 0;
                continue;
            }
            eq[size_t(c)].cValue = rec.X[size_t(c)] / He[size_t(c)];
            eq[size_t(c)].rChanWeight = float(p / pw);
        }
        CellDemapping(P, rec.S, eq, rec.pos);
        if (eState != ST_TRACK || LayoutChanged(P)) return;
        // Timing: the slope says how far the window sits from where it should (the mean delay).
        // Timing: the slope says how far the window sits from the paths' mean delay.
        const double eps = -phi * iFFT / kTwoPi;
        double centre = 0;
        if ((tc & 3) == 0) Profile(H, centre);
        rTimingAcc += 0.1 * (eps - rTimingAcc);
        if (std::fabs(rTimingAcc) >= 1.0) ShiftTiming(int(std::lround(rTimingAcc)));
        // Sample-rate offset: the window's drift between a point 3 s into tracking and now
        // (both see the same lag of the timing filter).
        const double total = double(iTimingShift) + rTimingAcc;
        if (iSROFrom < 0 && rec.pos - iTrackStart > 3LL * iRate) iSROFrom = rec.pos, rSROFromTotal = total;
        if (iSROFrom >= 0 && rec.pos - iSROFrom > 2LL * iRate)
            rSROppm = (total - rSROFromTotal) / double(rec.pos - iSROFrom) * 1e6;
        P.iTimingOffsTrack = int(iTimingShift);
        P.rResampleOffset = float(rSROppm * 1e-6 * iRate);
    }
}

long long CReceiveRoad::SentSymbolStart(long long pos) const {
    // Where the sent signal's guard repeats its end (it is free of noise and paths, so
    // exactly), nearest the window.
    const CCplxF *z = Sent.vecZ.data();
    const long long end = Sent.iZBase + long(Sent.vecZ.size());
    long long bestU = -1;
    double best = 0;
    for (long long u = std::max(pos - iGuard, Sent.iZBase + iGuard); u <= std::min<long long>(pos + iGuard, end - iFFT); u++) {
        double e = 0, p = 0;
        for (int i = 0; i < iGuard; i++) {
            const CCplxF a = z[size_t(u - iGuard + i - Sent.iZBase)], b = z[size_t(u - iGuard + i + iFFT - Sent.iZBase)];
            e += std::norm(a - b), p += std::norm(a) + std::norm(b);
        }
        const double m = p > 0 ? e / p : 1;
        if (bestU < 0 || m < best) best = m, bestU = u;
    }
    return bestU >= 0 && best <= 0.05 ? bestU : -1;
}

bool CReceiveRoad::IdealChannel(long long pos, long long bestU, int s) {
    const CCellMappingTable &t = *pTable;
    // What demodulation made of the sent cells: a delay ramp and one complex scale; the true
    // channel is the clean signal's cells over the sent ones times that. A window that starts
    // D samples before the useful part turns carrier k by -2 pi k D / N, and the early start
    // is compensated already. Its sign is not chosen from the pilots: they lie 6 carriers apart
    // in mode B, and a ramp of the wrong sign can match them as well as the right one.
    const double d = double(bestU - pos - iEarly);
    double pp = 0, ps = 0;
    for (int c = 0; c < t.numCarriers; c++) {
        ps += std::norm(vecIdealS[size_t(c)]);
        if (t.cellFlags[s][c] & CELL_GAIN_PILOT) pp += std::norm(t.pilotValues[s][c]);
    }
    if (pp <= 0) return false;
    // The guard's match is flat over a sample or two: the rest of the ramp from the pilots.
    auto ramp = [&](int c, double slope) {
        const double a = -kTwoPi * double(t.kMinBin + c) * d / iFFT + slope * c;
        return std::complex<double>(std::cos(a), std::sin(a));
    };
    std::complex<double> sl = 0, prev = 0;
    int pc = -1;
    for (int c = 0; c < t.numCarriers; c++) {
        if (!(t.cellFlags[s][c] & CELL_GAIN_PILOT) || std::norm(t.pilotValues[s][c]) <= 0) continue;
        const std::complex<double> v = std::complex<double>(vecIdealS[size_t(c)]) /
                                       (std::complex<double>(t.pilotValues[s][c]) * ramp(c, 0));
        if (pc >= 0) sl += std::pow(v * std::conj(prev), 1.0 / (c - pc));
        prev = v, pc = c;
    }
    const double slope = std::abs(sl) > 0 ? std::arg(sl) : 0.0;
    std::complex<double> k = 0;
    for (int c = 0; c < t.numCarriers; c++)
        if ((t.cellFlags[s][c] & CELL_GAIN_PILOT))
            k += std::complex<double>(vecIdealS[size_t(c)]) * std::conj(std::complex<double>(t.pilotValues[s][c]) * ramp(c, slope));
    k /= pp;
    ps /= t.numCarriers;
    for (int c = 0; c < t.numCarriers; c++) {
        const CCplxF xs = vecIdealS[size_t(c)];
        if (!(std::norm(xs) > 1e-6 * ps)) {
            vecIdealC[size_t(c)] = 0;
            continue;
        }
        vecIdealC[size_t(c)] = vecIdealC[size_t(c)] / xs * CCplxF(k * ramp(c, slope));
    }
    return true;
}

void CReceiveRoad::Doppler() {
    if (iCorrCount == 0) return;
    const std::complex<double> c1 = cCorr1 / double(iCorrCount), c2 = cCorr2 / double(iCorrCount);
    const bool first = cCorr1Avg == 0.0;
    cCorr1Avg += (first ? 1.0 : 0.25) * (c1 - cCorr1Avg);
    cCorr2Avg += (first ? 1.0 : 0.25) * (c2 - cCorr2Avg);
    cCorr1 = cCorr2 = 0;
    iCorrCount = 0;
    // Gaussian Doppler spectrum: ln rho(1 step) - ln rho(2 steps) = 2 pi^2 sigma^2 3 (y Ts)^2.
    // The spread reported is twice sigma.
    const double r = std::abs(cCorr1Avg) / std::max(std::abs(cCorr2Avg), 1e-30), dt = iPilotStep * rSymDur;
    const double sigma = r > 1 && dt > 0 ? std::sqrt(std::log(r) / (6 * M_PI * M_PI * dt * dt)) : 0.0;
    rDopplerHz = float(std::min(2 * sigma, 1 / dt));
}

bool CReceiveRoad::Profile(const std::vector<CCplxF> &H, double &err) {
    const CCellMappingTable &t = *pTable;
    if (!pIRBuf) {
        pIRBuf = fftwf_alloc_complex(size_t(iFFT));
        IRPlan = fftwf_plan_dft_1d(iFFT, pIRBuf, pIRBuf, FFTW_BACKWARD, FFTW_ESTIMATE);
        vecProfile.assign(size_t(iFFT), 0.0f);
        iProfileCount = 0;
    }
    std::memset(pIRBuf, 0, sizeof(fftwf_complex) * size_t(iFFT));
    // A Hamming window over the band keeps each path's sidelobes 40 dB down, so that weak
    // echoes stand out of the strong path's skirts.
    const int N = t.numCarriers;
    for (int c = 0; c < N; c++) {
        int b = t.kMinBin + c;
        if (b < 0) b += iFFT;
        const float w = float(0.54 - 0.46 * std::cos(kTwoPi * c / std::max(N - 1, 1)));
        pIRBuf[b][0] = w * H[size_t(c)].real(), pIRBuf[b][1] = w * H[size_t(c)].imag();
    }
    fftwf_execute(IRPlan);
    for (int n = 0; n < iFFT; n++) {
        const float p = pIRBuf[n][0] * pIRBuf[n][0] + pIRBuf[n][1] * pIRBuf[n][1];
        vecProfile[size_t(n)] += 0.25f * (p - vecProfile[size_t(n)]);
    }
    if (++iProfileCount < 4) return false;
    // Delays within a guard of the window's reference, and within half the useful part (mode
    // D's guard is longer), so that no tap counts twice; the rest holds only noise.
    auto at = [&](int n) { return vecProfile[size_t((n % iFFT + iFFT) % iFFT)]; };
    const int G = std::min(iGuard, iFFT / 2 - 1);
    float peak = 0, floor = 0;
    int nf = 0;
    for (int n = -G; n <= G; n++) peak = std::max(peak, at(n));
    for (int n = G + 1; n < iFFT - G; n++) floor += at(n), nf++;
    floor = nf ? floor / nf : 0;
    rProfileFloor = floor, rProfilePeak = peak;
    // The paths: the profile's local peaks within 20 dB of the strongest and above the noise,
    // each placed between taps by a parabola through its dB values. The spread runs from the
    // first to the last.
    const float thr = std::max(0.01f * peak, 6.0f * floor);
    double first = 1e9, last = -1e9;
    for (int n = -G; n <= G; n++) {
        const float m = at(n), l = at(n - 1), r = at(n + 1);
        if (!(m > thr && m >= l && m > r)) continue;
        const double dl = 10 * std::log10(std::max(l, 1e-30f) / m), dr = 10 * std::log10(std::max(r, 1e-30f) / m);
        const double den = dl + dr;
        const double pos = n + (den < 0 ? 0.5 * (dl - dr) / den : 0.0);
        first = std::min(first, pos), last = std::max(last, pos);
    }
    if (first > last) return false;
    rProfileFirst = float(first), rProfileLast = float(last);
    rDelayMs = float((last - first) * 1000.0 / iRate);
    err = 0.5 * (first + last) - (0.5 * iGuard - iEarly);
    return true;
}

void CReceiveRoad::CellDemapping(CParameter &P, int s, const std::vector<CEquSig> &eq, long long pos) {
    const CCellMappingTable &t = *pTable;
    if (s == 0) vecFAC.clear(), vecSDCPos.clear();
    const int S = iFrame >= 0 ? iFrame * t.symbolsPerFrame + s : s;
    int nMSC = 0;
    vecSigCarrier.resize(size_t(t.numCarriers)), vecNoiseCarrier.resize(size_t(t.numCarriers));
    const float lambda = float(std::exp(-rSymDur));
    for (int c = 0; c < t.numCarriers; c++) {
        const int f0 = t.cellFlags[s][c];
        // The SNR profile: the FAC's cells and, once the SDC told the mapping, the MSC's.
        const CEquSig &e = eq[size_t(c)];
        const bool msc = bSDCKnown && (t.cellFlags[S][c] & CELL_MSC);
        if (e.rChanWeight > 0 && ((f0 & CELL_FAC) || msc)) {
            const CCplxF id = msc ? MSCDecision(P.eMSCCodingScheme, e.cValue) : FACDecision(e.cValue);
            const float p = e.rChanWeight, d = std::norm(e.cValue - id) * p;
            vecSigCarrier[size_t(c)] = p + (vecSigCarrier[size_t(c)] - p) * lambda;
            vecNoiseCarrier[size_t(c)] = d + (vecNoiseCarrier[size_t(c)] - d) * lambda;
        }
        if (f0 & CELL_FAC) vecFAC.push_back(eq[size_t(c)]);
        if (f0 & CELL_SDC) vecSDCPos.push_back(eq[size_t(c)]);
        if (bCollect && (t.cellFlags[S][c] & CELL_MSC) && nMSC < t.mscCellsPerSymbol[S]) {
            vecMSC.push_back(eq[size_t(c)]);
            nMSC++;
        }
    }
    if (s == t.symbolsPerFrame - 1) FrameEnd(P, pos);
}

void CReceiveRoad::FrameEnd(CParameter &P, long long pos) {
    const CCellMappingTable &t = *pTable;
    int ended = iFrame;
    iFramesSinceSync++;
    bool ok = false;
    CVector<unsigned char> facBits;
    if (vecFAC.size() == 65) {
        CVector<CEquSig> in(65);
        for (int i = 0; i < 65; i++) in[i] = vecFAC[size_t(i)];
        CVector<unsigned char> bits(NUM_FAC_BITS_PER_BLOCK);
        FACDec.Decode(in, bits);
        float e = 0, sig = 0;
        for (const auto &c : vecFAC) {
            e += std::norm(c.cValue - FACDecision(c.cValue)), sig += 1;
        }
        rMERFAC = e > 0 ? 10 * std::log10(sig / e) : 99;
        P.rWMERFAC = rMERFAC;
        // A CRC-8 holds by chance once in 256 blocks of noise: before the first FAC is taken,
        // two blocks in a row must hold with consecutive frame indices.
        bool crc = P.lenient_RSCI;
        if (!crc) {
            CCRC c;
            c.Reset(8);
            bits.ResetBitPosition();
            for (int i = 0; i < 8; i++) c.AddByte(static_cast<uint8_t>(bits.ReadBits(8)));
            crc = c.CheckCRC(bits.ReadBits(8));
        }
        bits.ResetBitPosition();
        bits.ReadBits(1);
        const int id = int(bits.ReadBits(2)) % 3;
        if (!bFACSeen && crc && (iPendingFACId < 0 || (iPendingFACId + 1) % 3 != id)) {
            iPendingFACId = id;
            vecFAC.clear();
            if (ended >= 0) iFrame = (ended + 1) % 3;
            vecSDCPos.clear();
            return;
        }
        if (!crc) iPendingFACId = -1;
        ok = crc && FACRx.DecodeFAC(bits, P) == 1;
        if (ok) facBits = bits;
    }
    // A frame whose FAC cells were not all seen (the layout changed inside it) is no block.
    const bool bBlock = vecFAC.size() == 65;
    vecFAC.clear();
    if (!bBlock) {
    } else if (ok) {
        iFACOk++;
        iBadFACRow = 0;
        P.FACStatus.SetStatus(RX_OK);
        const int id = P.iFrameIDReceiv;
        if (id >= 0 && id < 3) vecFACBits[id] = facBits;
        if (!bFACSeen) {
            bFACSeen = true;
            iFirstFAC = pos + iFFT;
            iSyncFrame = ((id - (iFramesSinceSync - 1)) % 3 + 3) % 3;
        }
        if (ended >= 0 && id != ended) bCollect = false, vecMSC.clear();
        ended = id;
    } else {
        iFACBad++;
        if (bFACSeen) iFACBadAfterFirst++;
        P.FACStatus.SetStatus(CRC_ERROR);
        if (++iBadFACRow > (bFACSeen ? 30 : 8)) {
            iRestarts++;
            Reset(P);
            return;
        }
    }
    if (LayoutChanged(P)) return;  // the FAC changed the occupancy: the layout starts afresh
    if (ended == 0 && int(vecSDCPos.size()) == t.sdcCellsPerSuperFrame) {
        SDCDec.Setup(P);
        CVector<CEquSig> in(t.sdcCellsPerSuperFrame);
        for (int i = 0; i < t.sdcCellsPerSuperFrame; i++) in[i] = vecSDCPos[size_t(i)];
        CVector<unsigned char> bits(SDCDec.NumOutputBits());
        SDCDec.Decode(in, bits);
        const int r = SDCRx.DecodeSDC(bits, P);
        if (r == CSDCReceive::SR_OK) {
            iSDCOk++;
            if (iFirstSDC < 0) iFirstSDC = pos + iFFT;
            bSDCKnown = true;
            P.SDCStatus.SetStatus(RX_OK);
            vecSDCBits = bits;
            bSDCNew = true;
        } else {
            iSDCBad++;
            if (iFirstSDC >= 0) iSDCBadAfterFirst++;
            P.SDCStatus.SetStatus(r == CSDCReceive::SR_BAD_CRC ? CRC_ERROR : DATA_ERROR);
        }
    }
    vecSDCPos.clear();
    if (ended == 2 && bCollect) DecodeSuperFrame(P);
    iFrame = ended >= 0 ? (ended + 1) % 3 : -1;
    if (iFrame <= 0) vecMSC.clear();
    bCollect = iFrame == 0 || (bCollect && iFrame > 0);
}

void CReceiveRoad::DecodeSuperFrame(CParameter &P) {
    const CCellMappingTable &t = *pTable;
    const int N = t.mscCellsPerMuxFrame;
    if (int(vecMSC.size()) != 3 * N || !bSDCKnown) return;
    // MER of the MSC cells against the scheme's points.
    double es = 0, ee = 0, wes = 0, wee = 0;
    for (const auto &c : vecMSC) {
        if (c.rChanWeight <= 0) continue;
        const CCplxF id = MSCDecision(P.eMSCCodingScheme, c.cValue);
        const double e = std::norm(c.cValue - id), s = std::norm(id);
        es += s, ee += e, wes += s * c.rChanWeight, wee += e * c.rChanWeight;
    }
    rMER = ee > 0 ? float(10 * std::log10(es / ee)) : 99.0f;
    rWMER = wee > 0 ? float(10 * std::log10(wes / wee)) : 99.0f;
    // SNR: the channel's power on a mean cell (pilots included) over the pilots' noise.
    if (iNoiseCount > 0 && rNoiseAcc > 0) {
        int cells = 0;
        for (int c = 0; c < t.numCarriers; c++) cells += t.cellFlags[0][c] != CELL_DC;
        const double cellPower = t.avgSymbolPower / std::max(1, cells);
        rSNR = float(10 * std::log10(rSigAcc * cellPower / rNoiseAcc));
    } else {
        rSNR = rWMER;
    }
    rNoiseAcc = rSigAcc = 0;
    iNoiseCount = 0;
    Doppler();
    // The time filter follows what was measured: the pilots' SNR (boosted 3 dB over a cell)
    // and three times the Doppler sigma, within the mode's limit; redesigned when either
    // moves by more than a quarter.
    const double snr = std::clamp(std::pow(10.0, (rSNR + 3) / 10), 1.0, 1000.0);
    const double sigma = std::clamp(1.5 * rDopplerHz, 0.1, kMaxDoppler[std::clamp(int(P.eRobustnessMode), 0, 3)]);
    if (std::fabs(snr / rTimeSNR - 1) > 0.25 || std::fabs(sigma / rTimeSigma - 1) > 0.25) {
        rTimeSNR = snr, rTimeSigma = sigma;
        TimeFilters.clear();
    }
    P.rMER = rMER;
    P.rSigmaEstimate = rDopplerHz;
    P.rMinDelay = P.rMaxDelay = rDelayMs;
    P.rWMERMSC = rWMER;
    P.SetSNR(rSNR);
    vecLastMSCCells = vecMSC;

    // What the MSC decoder is set up for, compared whole: a hash of it could overflow or collide.
    std::vector<int> key = {P.eMSCCodingScheme, P.MSCPrLe[0], P.MSCPrLe[1], P.MSCPrLe[2], P.eSymbolInterlMode,
                            iLayoutMode, iLayoutOcc};
    for (int i = 0; i < 4; i++) key.push_back(P.Stream[size_t(i)].iLenPartA), key.push_back(P.Stream[size_t(i)].iLenPartB);
    if (key != iMSCConfigKey) {
        MSCDec.SetNumIterations(std::clamp(iMLCIterations, 0, 4));
        MSCDec.Setup(P);
        Deint.Configure(P);
        iMSCConfigKey = key;
        // Long interleaving: the frames before the fifth (the deinterleaver holds back the first)
        // still hold erased cells.
        iMSCWarmUp = P.eSymbolInterlMode == 0 ? 3 : 0;
    }
    CVector<CEquSig> in(N), out(N);
    for (int f = 0; f < 3; f++) {
        for (int i = 0; i < N; i++) in[i] = vecMSC[size_t(f * N + i)];
        if (Deint.Deinterleave(in, out) <= 0) continue;
        if (iMSCWarmUp > 0) {
            iMSCWarmUp--;
            continue;
        }
        CVector<unsigned char> bits(MSCDec.NumOutputBits());
        MSCDec.Decode(out, bits);
        MSCFrames.push_back(bits);
        FACBlocks.push_back(vecFACBits[f]);
        SDCBlocks.push_back(f == 0 && bSDCNew ? vecSDCBits : CVector<unsigned char>());
        if (f == 0) bSDCNew = false;
        // Readers that take only the multiplex frames leave these no longer than those.
        while (FACBlocks.size() > MSCFrames.size()) FACBlocks.pop_front();
        while (SDCBlocks.size() > MSCFrames.size()) SDCBlocks.pop_front();
        iMSCFrames++;
    }
}
