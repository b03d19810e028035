/*
 * Interpolates the channel along time at the gain-pilot grid, and turns the receive road's state
 * into display curves. Both interpolators divide received pilots by their known values, keep a
 * history per grid column and combine it into an estimate for an older symbol. Init must come
 * first, as it sizes the histories and stores a pointer to the parameter's cell table, which
 * therefore has to outlive the interpolator. Estimate then expects consecutive symbols, because
 * the histories and timing shifts advance by one symbol per call. The read-outs change nothing in
 * the road and give empty vectors while it has no data.
 */
#include "extensions/DRM/duzaz/demodulation/ChannelEstimation.h"

#include <algorithm>
#include <cmath>

#include "extensions/DRM/duzaz/demodulation/ReceiveRoad.h"
#include "extensions/DRM/duzaz/matlib/MatlibSigProToolbox.h"

void CPilotModiClass::InitRotation(const CParameter &P) {
    kMinBin = P.CellMappingTable.kMinBin;
    rotationFactor = -6.2831855f / float(std::max(P.CellMappingTable.fftSize, 1));
}

// The angle is -2 pi times bin times shift over the FFT size: with size 1152, bin 288 and a shift
// of 1 sample the value turns by -90 degrees. The bin is the carrier index plus kMinBin, so it can
// be negative.
CCplxF CPilotModiClass::Rotate(CCplxF v, int iCarrier, int iShift) const {
    if (iShift == 0) return v;
    const float a = float(iCarrier + kMinBin) * float(iShift) * rotationFactor;
    return v * CCplxF(std::cos(a), std::sin(a));
}

void CChanEstTime::Geometry(const CParameter &P) {
    InitRotation(P);
    pTable = &P.CellMappingTable;
    numCarriers = pTable->numCarriers;
    x = std::max(pTable->gainPilotFreqSpacing, 1);
    y = std::max(pTable->gainPilotTimeSpacing, 1);
    // Every grid position up to the last carrier, whatever the table's own count says.
    Np = std::max(pTable->numFreqInterpPilots, numCarriers > 0 ? (numCarriers - 1) / x + 1 : 0);
}

// The caller must have checked that the cell is a gain pilot, since the known value is the
// divisor.
CCplxF CChanEstTime::PilotChannel(const std::vector<CCplxF> &in, int s, int t) const {
    return in[size_t(t)] / pTable->pilotValues[s][t];
}

int CTimeLinear::Init(const CParameter &P) {
    Geometry(P);
    history.assign(size_t(y + 1), std::vector<CCplxF>(size_t(Np), CCplxF(1, 0)));
    timingShifts.assign(size_t(y), 0);
    return y + 1;
}

// Row y is the newest symbol and row 0 the one put out, y symbols older. When a pilot arrives, the
// rows between it and the column's previous pilot, by then in row 0, are filled in, so they are
// complete before they reach the output.
float CTimeLinear::Estimate(const std::vector<CCplxF> &in, int s, int T, std::vector<CCplxF> &out, float snr) {
    std::rotate(history.begin(), history.begin() + 1, history.end());
    std::fill(history[size_t(y)].begin(), history[size_t(y)].end(), CCplxF(0, 0));
    for (int i = 0; i + 1 < y; i++) timingShifts[size_t(i)] = timingShifts[size_t(i + 1)];
    timingShifts[size_t(y - 1)] = 0;
    // After this, entry i holds the sum of the timing corrections made since the symbol in row i.
    for (int &v : timingShifts) v += T;
    const float inv = 1.0f / float(y);
    for (int t = 0; t < numCarriers; t++) {
        if (!(pTable->cellFlags[s][t] & CELL_GAIN_PILOT)) continue;
        const size_t B = size_t(t / x);
        history[size_t(y)][B] = PilotChannel(in, s, t);
        for (int i = 1; i < y; i++) {
            // Both pilots are first turned to the window position of row i; without that, a timing
            // correction between them would look like a channel change. With y = 4 and i = 1 the
            // result is 3/4 of the old pilot and 1/4 of the new one.
            const CCplxF a = Rotate(history[0][B], t, timingShifts[0] - timingShifts[size_t(i)]);
            const CCplxF b = Rotate(history[size_t(y)][B], t, -timingShifts[size_t(i)]);
            history[size_t(i)][B] = a + (b - a) * (float(i) * inv);
        }
    }
    out = history[0];
    return snr;
}

float CTimeWiener::DesignFilter(std::vector<float> &filter, int y, int start, int L, float snr, float sigma, float Ts) {
    filter.assign(size_t(std::max(L, 0)), 0.0f);
    if (L < 1) return 1.0f;
    // Gaussian Doppler spectrum: correlation exp(-2 pi^2 (sigma dt)^2).
    const float a = Ts * sigma * Ts * sigma * -19.73921f;
    CRealVector r(L), R(L);
    for (int m = 0; m < L; m++) {
        const float d = float(start + m * y), e = float(m * y);
        r[m] = std::exp(a * d * d);
        R[m] = std::exp(a * e * e);
    }
    // Pilot noise adds to the diagonal alone, as it is uncorrelated between pilots. This has to
    // follow the loop, which sets R[0] to 1.
    R[0] = 1.0f + 1.0f / snr;
    const CRealVector w = Levinson(R, r);
    float e = 1.0f;
    for (int m = 0; m < L; m++) filter[size_t(m)] = w[m], e -= w[m] * r[m];
    // What remains of the unit channel power after subtracting w times r is the mean square error;
    // a filter without taps therefore returns 1.
    return e;
}

float CTimeWiener::DesignFilters(float snr, float sigma) {
    float sum = 0;
    filters.resize(size_t(y));
    // Pilot m lies p + m y symbols before the newest symbol and the wanted one delay - 1 before
    // it, which makes the first distance p + 1 - delay.
    for (int p = 0; p < y; p++)
        sum += DesignFilter(filters[size_t(p)], y, p + 1 - delay, filterLength, snr, sigma, symbolDuration);
    return sum / float(y);
}

int CTimeWiener::Init(const CParameter &P) {
    Geometry(P);
    const CCellMappingTable &t = *pTable;
    updatePeriod = t.symbolsPerFrame;
    // The first symbol whose carrier 0 is a gain pilot; a table without one counts from 0.
    int f = 0;
    while (f < t.symbolsPerFrame && !(t.cellFlags[f][0] & CELL_GAIN_PILOT)) f++;
    if (f == t.symbolsPerFrame) f = 0;
    phaseTable.assign(size_t(numCarriers), std::vector<int>(size_t(t.symbolsPerFrame)));
    // Pilots move on by one symbol per grid position. With y = 3, 15 symbols, f = 0, position 1
    // and symbol 0, the phase is (3 - 16 % 3) % 3 = 2: the last pilot was two symbols ago. Adding
    // symbolsPerFrame keeps the remainder's operand positive.
    for (int B = 0; B < numCarriers; B++)
        for (int s = 0; s < t.symbolsPerFrame; s++)
            phaseTable[size_t(B)][size_t(s)] = (y - ((t.symbolsPerFrame + f + B - s) % y)) % y;
    static constexpr int kL[4] = {5, 7, 9, 9};
    static constexpr float kMax[4] = {0.8f, 1.35f, 2.85f, 2.25f};
    if (P.eRobustnessMode >= 0 && P.eRobustnessMode <= 3)
        filterLength = kL[P.eRobustnessMode], maxDoppler = kMax[P.eRobustnessMode];
    // Puts the wanted symbol near the middle of the pilots' span. For 7 taps and y = 3 this is 10
    // + 1 = 11, so the output lies 10 symbols back; at phase 1 the pilots lie 1 to 19 back,
    // centred on 10.
    delay = int(std::ceil((filterLength * y - y + 1) * 0.5)) + int(std::floor(y * 0.5));
    symbolDuration = float(t.symbolLength) / float(std::max(P.iSigSampleRate, 1));
    pilotHistory.assign(size_t(filterLength), std::vector<CCplxF>(size_t(numCarriers / x + 1), CCplxF(1, 0)));
    timeCorrelation.assign(size_t(std::min(filterLength, 3)), CCplxF(0, 0));
    // A time constant of 60 s for the pilot updates a second.
    correlationLambda = std::exp(-1.0f / (float(P.iSigSampleRate) / float(std::max(t.symbolLength, 1)) * 60.0f *
                                          float(std::max(Np / y, 1))));
    snrCount = 0, snrSum = 0, redesignCountdown = updatePeriod;
    timingShifts.assign(size_t(filterLength * y), 0);
    dopplerSpread = maxDoppler;
    mmse = DesignFilters(316.22775f, dopplerSpread);
    return delay;
}

float CTimeWiener::EstimateDopplerSpread() const {
    const int n = int(timeCorrelation.size());
    CRealVector u(n), v(n);
    for (int k = 0; k < n; k++) u[k] = float(k * y) * float(k * y), v[k] = std::log(std::abs(timeCorrelation[size_t(k)]));
    // For a Gaussian spectrum the log correlation falls linearly with the squared lag, at slope -2
    // pi^2 (sigma Ts)^2, which is solved for sigma here. A rising fit gives the root of a negative
    // number, NaN, which fails the comparison below and ends as the 0.05 Hz minimum.
    const float sigma = std::sqrt(-2 * RegressionSlope(u, v)) * 0.15915494f / symbolDuration;
    if (sigma > maxDoppler) return maxDoppler;
    return std::isnan(sigma) ? 0.05f : std::max(sigma, 0.05f);
}

float CTimeWiener::Estimate(const std::vector<CCplxF> &in, int s, int T, std::vector<CCplxF> &out, float snr) {
    const int LY = filterLength * y;
    // Runs from the old end down so that no entry is overwritten before it is moved. Entry i
    // becomes the sum of corrections since the symbol i back.
    for (int i = LY - 1; i > 0; i--) timingShifts[size_t(i)] = timingShifts[size_t(i - 1)] + T;
    timingShifts[0] = 0;
    out.resize(size_t(Np));
    const int nk = int(timeCorrelation.size());
    for (int B = 0, t = 0; t < numCarriers; B++, t = B * x) {
        const int f = pTable->cellFlags[s][t];
        if (f & CELL_GAIN_PILOT) {
            for (int m = filterLength - 1; m > 0; m--) pilotHistory[size_t(m)][size_t(B)] = pilotHistory[size_t(m - 1)][size_t(B)];
            pilotHistory[0][size_t(B)] = PilotChannel(in, s, t);
            for (int k = 0; k < nk; k++) {
                // The older pilot is turned to the newest one's window before they are compared,
                // so that timing corrections do not lower the measured correlation.
                const CCplxF c = Rotate(pilotHistory[size_t(k)][size_t(B)], t, timingShifts[size_t(k * y)]) *
                                 std::conj(pilotHistory[0][size_t(B)]);
                timeCorrelation[size_t(k)] = c + (timeCorrelation[size_t(k)] - c) * correlationLambda;
            }
        }
        if (f & CELL_DC) continue;
        const int p = phaseTable[size_t(B)][size_t(s)];
        CCplxF v = 0;
        for (int m = 0; m < filterLength; m++)
            v += filters[size_t(p)][size_t(m)] *
                 Rotate(pilotHistory[size_t(m)][size_t(B)], t, timingShifts[size_t(p + m * y)] - timingShifts[size_t(delay - 1)]);
        out[size_t(B)] = v;
    }
    if (!adaptive) return 1 / mmse;
    // With an updatePeriod of 15, fifteen calls gather the SNR and the sixteenth redesigns from
    // their mean. The new filters take effect with the next symbol, as this output is already
    // computed.
    if (redesignCountdown >= 1) {
        redesignCountdown--, snrSum += snr, snrCount++;
        return 1 / mmse;
    }
    dopplerSpread = EstimateDopplerSpread();
    // Designs for three times the measured spread, capped at the mode's limit: with a limit of 0.8
    // Hz, 0.2 gives 0.6 and 0.5 gives 0.8.
    const float design = maxDoppler > 3 * dopplerSpread ? 3 * dopplerSpread : maxDoppler;
    const float m = DesignFilters(snrCount ? snrSum / float(snrCount) : snr, design);
    snrCount = 0, snrSum = 0, redesignCountdown = updatePeriod;
    const float r = 1 / m;
    // A redesign does not report an SNR below the one passed in; mmse is set to match, so later
    // calls return the same figure.
    if (r < snr) {
        mmse = 1 / snr;
        return snr;
    }
    mmse = m;
    return r;
}

namespace {
// a / b, at least 1, and 1 when b is about zero.
float Guarded(float a, float b) {
    if (std::fabs(b) <= 1.1920929e-07f) return 1;
    const float q = a / b;
    return q >= 1 ? q : 1;
}
}  // namespace

void CChannelEstimation::GetTransferFunction(CVector<float> &vecMag, CVector<float> &vecGD, CVector<float> &vecCar) const {
    const std::vector<CCplxF> H = pRoad ? pRoad->vecLastH : std::vector<CCplxF>();
    const int n = int(H.size());
    vecMag.Init(n), vecGD.Init(n), vecCar.Init(n);
    if (n == 0) return;
    const float scale = float(pRoad->iFFT) / float(pRoad->iRate) * 1000.0f;
    for (int i = 0; i < n; i++) {
        const float p = std::norm(H[size_t(i)]) * 9.313794e-10f;
        vecMag[i] = p > 0 ? 10 * std::log10(p) : -200.0f;
        // The phase step to the neighbour (from the next one at carrier 0), brought within
        // one turn.
        float d = n < 2 ? 0 : i > 0 ? std::arg(H[size_t(i)]) - std::arg(H[size_t(i - 1)]) : std::arg(H[1]) - std::arg(H[0]);
        if (d > 4.0f) d -= 6.2831855f;
        if (d < -4.0f) d += 6.2831855f;
        vecGD[i] = d * scale;
        vecCar[i] = float(i);
    }
}

void CChannelEstimation::GetSNRProfile(CVector<float> &vecSNR, CVector<float> &vecCar) const {
    int n = 0;
    // The count must use the same non-zero test as the loop below, which fills exactly this many
    // entries. Skipped carriers leave gaps, hence the carrier index stored beside the SNR.
    if (pRoad)
        for (float s : pRoad->vecSigCarrier) n += s != 0;
    vecSNR.Init(n), vecCar.Init(n);
    if (n == 0) return;
    for (int c = 0, i = 0; c < int(pRoad->vecSigCarrier.size()); c++) {
        const float s = pRoad->vecSigCarrier[size_t(c)];
        if (s == 0) continue;
        const float v = Guarded(s, pRoad->vecNoiseCarrier[size_t(c)]);
        vecSNR[i] = v > 1 ? 10 * std::log10(v) : 0.0f;
        vecCar[i++] = float(c);
    }
}

void CChannelEstimation::GetPowerImpulseResponse(CVector<float> &vecPow, CVector<float> &vecDelay, float &rFloor,
                                                 float &rPeak, float &rTap0, float &rGuardEnd, float &rWinStart,
                                                 float &rWinEnd) const {
    rFloor = rPeak = -200, rTap0 = rGuardEnd = rWinStart = rWinEnd = 0;
    const int N = pRoad && pRoad->iProfileCount > 0 ? int(pRoad->vecProfile.size()) : 0;
    vecPow.Init(N), vecDelay.Init(N);
    if (N == 0) return;
    const float ms = 1000.0f / float(pRoad->iRate);
    // Negative delays (before the window's reference) first.
    const int h = N / 2;
    for (int i = 0; i < N; i++) {
        const int d = i - h;
        // Negative delays sit in the profile's upper half. With N = 1152, i = 0 is delay -576 and
        // reads bin 576, while i = 576 is delay 0 and reads bin 0.
        const float p = pRoad->vecProfile[size_t((d % N + N) % N)];
        vecPow[i] = p > 0 ? 10 * std::log10(p) : -200.0f;
        vecDelay[i] = float(d) * ms;
    }
    auto db = [](float v) { return v > 0 ? 10 * std::log10(v) : -200.0f; };
    rFloor = db(pRoad->rProfileFloor), rPeak = db(pRoad->rProfilePeak);
    rTap0 = float(-h) * ms;
    rGuardEnd = float(pRoad->iGuard) * ms;
    rWinStart = pRoad->rProfileFirst * ms, rWinEnd = pRoad->rProfileLast * ms;
}

// The road accumulates squared errors per carrier; dividing by the number of compared symbols
// gives the mean, or 0 before the first comparison.
void CIdealChanEst::GetErrorProfile(CVector<float> &vecErr) const {
    const int n = int(Road.vecIdealErrCarrier.size());
    vecErr.Init(n);
    for (int c = 0; c < n; c++)
        vecErr[c] = Road.iIdealSymbols > 0 ? float(Road.vecIdealErrCarrier[size_t(c)] / double(Road.iIdealSymbols)) : 0.0f;
}
