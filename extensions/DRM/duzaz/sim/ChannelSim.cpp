/*
 * Passes transmitter samples through up to four delayed, fading paths, adds noise and demodulates
 * the result next to noise-free references. CChannelSim sums the paths, each weighted by its
 * CTapGain, and writes one record per sample; COFDMSimDemod transforms the record fields into
 * per-carrier values. The channel's InitInternal has to run before the demodulator's, which reads
 * the path count and delays it stores in the parameter record. Fading and noise draw from one
 * generator, so changing the order of draws changes what a seed produces.
 */
#include "extensions/DRM/duzaz/sim/ChannelSim.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "extensions/DRM/duzaz/Parameter.h"

namespace {
struct CPath {
    float ms, gain, shift, spread;
};
// Delay ms / gain / Doppler shift Hz / Doppler spread Hz; a negative value stands for P.
struct CModel {
    int n;
    CPath p[4];
};
// Entry 0 is empty so that the model number is the index. Models 8, 11 and 12 take their spread
// from the parameter, model 10 its shift.
const CModel kModels[13] = {
    {0, {}},
    {1, {{0, 1, 0, 0}}},
    {2, {{0, 1, 0, 0}, {1, 0.5f, 0, 0.1f}}},
    {4, {{0, 1, 0.1f, 0.1f}, {0.7f, 0.7f, 0.2f, 0.5f}, {1.5f, 0.5f, 0.5f, 1}, {2.2f, 0.25f, 1, 2}}},
    {2, {{0, 1, 0, 1}, {2, 1, 0, 1}}},
    {2, {{0, 1, 0, 2}, {4, 1, 0, 2}}},
    {4, {{0, 0.5f, 0, 0.1f}, {2, 1, 1.2f, 2.4f}, {4, 0.25f, 2.4f, 4.8f}, {6, 0.0625f, 3.6f, 7.2f}}},
    {4, {{0, 1, 0, 0}, {0.7f, 0.7f, 0, 0}, {1.5f, 0.5f, 0, 0}, {2.2f, 0.25f, 0, 0}}},
    {1, {{0, 1, 0, -1}}},
    {2, {{0, 1, 0, 1}, {0.7f, 1, 0, 1}}},
    {1, {{0, 1, -1, 0}}},
    {2, {{0, 1, 0, -1}, {4, 1, 0, -1}}},
    {1, {{0, 1, 0, -1}}},
};
}  // namespace

// Shapes white noise with a Gaussian filter set by the spread. New noise enters every m steps, and
// slow fading is filtered only once per t samples and interpolated between. A spread of 1 Hz at
// 48000 Hz gives l = 0.0000104, so m = 8 and t = 404, which lifts l just above 0.0042. Without a
// spread nothing is drawn from rng.
void CTapGain::Init(float rNewGain, float fd, int fs, CGaussRand &rng) {
    rGain = rNewGain;
    bSpread = fd > 0;
    if (!bSpread) return;
    double l = fd * 0.5 / fs;
    t = 0;
    if (l > 0.03) m = 1;
    else if (l > 0.017) m = 2;
    else if (l > 0.0084) m = 4;
    else {
        m = 8;
        if (l <= 0.0042) {
            t = int(0.0042 / l + 1);
            l *= t;
        }
    }
    // Only the entries for m = 1, 2, 4 and 8 are used. They grow with m because one output sums
    // just every m-th tap; the squares of those 24 taps then add up to about 1.
    static const double w[9] = {0, 5.0132565, 10.026513, 0, 20.053026, 0, 0, 0, 40.106052};
    vecH.Init(24 * m);
    for (int k = -12 * m; k < 12 * m; k++)
        vecH[k + 12 * m] = float(std::sqrt(w[m] * l) * std::exp(-4.0 * M_PI * M_PI * (l * k) * (l * k)));
    for (auto &r : ring) r = rng.CGauss();
    iPhase = 0;
    iTCount = 0;
    cPrev = cNext = FirOut();
}

// Raising iPhase slides the filter by one tap, and the shift of ring in Update carries on where
// the last phase ended.
std::complex<float> CTapGain::FirOut() const {
    std::complex<float> s = 0;
    for (int i = 0; i < 24; i++) s += ring[i] * vecH[i * m + (m - 1 - iPhase)];
    return s;
}

std::complex<float> CTapGain::Update(CGaussRand &rng) {
    if (!bSpread) return rGain;
    auto step = [&]() {
        if (++iPhase == m) {
            iPhase = 0;
            for (int i = 0; i < 23; i++) ring[i] = ring[i + 1];
            ring[23] = rng.CGauss();
        }
        return FirOut();
    };
    std::complex<float> g;
    if (t > 0) {
        // The old end point becomes the new start, so the interpolated gain has no jump.
        if (iTCount == 0) {
            cPrev = cNext;
            cNext = step();
        }
        g = cPrev + (cNext - cPrev) * (float(iTCount) / float(t));
        if (++iTCount == t) iTCount = 0;
    } else {
        g = step();
    }
    return g * rGain * 0.70710677f;
}

void CChannelSim::InitChannel(CParameter &P, int iModel, float rParam, float rSNRdB, uint32_t uSeed) {
    Rng = CGaussRand(uSeed);
    const int fs = P.iSigSampleRate;
    if (iModel >= 1 && iModel <= 12) {
        const CModel &m = kModels[iModel];
        iNumPaths = m.n;
        for (int p = 0; p < m.n; p++) {
            // Truncated to whole samples: 0.7 ms at 48000 Hz is 33.6, stored as 33.
            iDelay[p] = int(float(fs) * m.p[p].ms * 0.001f);
            rGain[p] = m.p[p].gain;
            rShiftHz[p] = m.p[p].shift < 0 ? rParam : m.p[p].shift;
            rSpreadHz[p] = m.p[p].spread < 0 ? rParam : m.p[p].spread;
        }
    }
    float sum = 0;
    iMaxDelay = 0;
    for (int p = 0; p < iNumPaths; p++) {
        sum += rGain[p] * rGain[p];
        if (iDelay[p] > iMaxDelay) iMaxDelay = iDelay[p];
        Tap[p].Init(rGain[p], rSpreadHz[p], fs, Rng);
        const double w = 2 * M_PI * rShiftHz[p] / fs;
        cDopplerStep[p] = {float(std::cos(w)), float(std::sin(w))};
        cDoppler[p] = 1.0f;
    }
    // A faded tap carries half the path's power per component (0.7071 each): together the
    // paths keep the signal's power.
    rNormFactor = sum > 0 ? 1.0f / std::sqrt(sum) : 1.0f;
    const CCellMappingTable &t = P.CellMappingTable;
    // Noise over the whole sampled band whose share inside the carriers is SNR below the signal.
    const double ps = t.avgSymbolPower;  // mean power of a modulator sample
    const double inBand = double(t.numCarriers) / double(t.fftSize);
    // With carriers in a quarter of the bins and an SNR of 10 dB, var is ps / 10 / 0.25 = 0.4 ps,
    // half of it for each component.
    const double var = ps / std::pow(10.0, rSNRdB / 10.0) / inBand;
    rNoiseStd = float(std::sqrt(var / 2));
    vecHistory.Init(iMaxDelay);
    P.iNumTaps = iNumPaths;
    P.iPathDelay = iNumPaths > 0 ? iDelay[iNumPaths - 1] : 0;
}

// out needs at least as many records as in has samples.
void CChannelSim::Process(const CVector<std::complex<float>> &in, CVector<CChanSimData> &out) {
    const int n = in.Size();
    vecRxNoisy.Init(n);
    vecRxClean.Init(n);
    for (int i = 0; i < n; i++) {
        std::complex<float> y = 0;
        CChanSimData &r = out[i];
        for (int p = 0; p < iNumPaths; p++) {
            const int j = i - iDelay[p];
            // Samples from before the block come from the history: with a delay of 33 and a
            // longest delay of 105, i = 0 reads index 72.
            const std::complex<float> x = j >= 0 ? in[j] : vecHistory[iMaxDelay + j];
            std::complex<float> g = Tap[p].Update(Rng);
            if (rShiftHz[p] != 0) {
                g *= cDoppler[p];
                cDoppler[p] *= cDopplerStep[p];
            }
            g *= rNormFactor;
            y += g * x;
            r.r[3 + 2 * p] = g.real();
            r.r[4 + 2 * p] = g.imag();
        }
        const std::complex<float> noise{Rng.Gauss() * rNoiseStd, Rng.Gauss() * rNoiseStd};
        vecRxClean[i] = y;
        vecRxNoisy[i] = y + noise;
        r.r[0] = 2 * in[i].real();
        // The real form's positive band takes noise from both halves of the spectrum: a
        // 1/sqrt(2) share keeps its in-band SNR the asked one, as for the complex form.
        r.r[1] = 2 * y.real() + 1.4142135f * noise.real();
        r.r[2] = 2 * y.real();
    }
    // Repeated float products drift away from magnitude 1, which would slowly change the path's
    // gain.
    for (int p = 0; p < iNumPaths; p++) cDoppler[p] /= std::abs(cDoppler[p]);
    // Keep the last iMaxDelay input samples for the next block.
    if (iMaxDelay > 0) {
        CVector<std::complex<float>> h(iMaxDelay);
        for (int k = 0; k < iMaxDelay; k++) {
            // A block shorter than iMaxDelay keeps the newest part of the old history in front of
            // its own samples.
            const int j = n - iMaxDelay + k;
            h[k] = j >= 0 ? in[j] : vecHistory[iMaxDelay + j];
        }
        vecHistory = h;
    }
}

COFDMSimDemod::~COFDMSimDemod() {
    if (plan) fftwf_destroy_plan(plan);
    if (pIn) fftwf_free(pIn);
    if (pOut) fftwf_free(pOut);
}

void COFDMSimDemod::InitDemod(CParameter &P, int iPaths, const int *piDelays) {
    const CCellMappingTable &t = P.CellMappingTable;
    iNumCarrier = t.numCarriers;
    iKminBin = t.kMinBin;
    iNumPaths = std::clamp(iPaths, 0, 4);
    int longest = 0;
    for (int p = 0; p < iNumPaths; p++) longest = std::max(longest, piDelays[p]);
    // Any start from the longest delay up to the guard's end avoids the previous symbol, and the
    // middle is taken: guard 256 and delay 96 give start 176 and offset 80. The cap keeps the
    // window inside the symbol when a delay exceeds the guard.
    iStartPos = std::min(t.guardLength, (t.guardLength + longest) / 2);
    iDelayOffset = t.guardLength - iStartPos;
    // The plan is tied to these two buffers, so all three are replaced together.
    if (iDFTSize != t.fftSize || !plan) {
        if (plan) fftwf_destroy_plan(plan);
        if (pIn) fftwf_free(pIn);
        if (pOut) fftwf_free(pOut);
        iDFTSize = t.fftSize;
        pIn = fftwf_alloc_complex(size_t(iDFTSize));
        pOut = fftwf_alloc_complex(size_t(iDFTSize));
        plan = fftwf_plan_dft_1d(iDFTSize, pIn, pOut, FFTW_FORWARD, FFTW_ESTIMATE);
    }
    for (auto &v : vecSpec) v.assign(size_t(iDFTSize), 0.0f);
}

void COFDMSimDemod::Fft(const CVector<CChanSimData> &in, int field, bool real) {
    for (int i = 0; i < iDFTSize; i++) {
        const CChanSimData &r = in[iStartPos + i];
        pIn[i][0] = r.r[field];
        pIn[i][1] = real ? 0.0f : r.r[field + 1];
    }
    fftwf_execute(plan);
}

void COFDMSimDemod::Demodulate(const CVector<CChanSimData> &in, CVector<std::complex<float>> &out,
                                      CVector<CChanSimRef> &ref) {
    // With this scale a constant path gain of 0.5 appears as 0.5 in bin 0.
    const float s = 1.0f / float(iDFTSize);
    for (int f = 0; f < 3; f++) {
        Fft(in, f, true);
        for (int i = 0; i < iDFTSize; i++) vecSpec[f][size_t(i)] = {pOut[i][0] * s, pOut[i][1] * s};
    }
    for (int p = 0; p < iNumPaths; p++) {
        Fft(in, 3 + 2 * p, false);
        for (int i = 0; i < iDFTSize; i++) vecSpec[3 + p][size_t(i)] = {pOut[i][0] * s, pOut[i][1] * s};
    }
    for (int c = 0; c < iNumCarrier; c++) {
        const size_t b = size_t(iKminBin + c);
        CChanSimRef &r = ref[c];
        for (int f = 0; f < 3; f++) r.c[f] = vecSpec[f][b];
        for (int p = 0; p < 4; p++) {
            // The two bins lie on either side of zero frequency, where a slowly varying gain has
            // its energy: c = 0 gives frequencies 0 and -1.
            r.c[3 + p] = p < iNumPaths ? vecSpec[3 + p][size_t(c)] : 0.0f;
            r.c[7 + p] = p < iNumPaths ? vecSpec[3 + p][size_t(iDFTSize - 1 - c)] : 0.0f;
        }
        out[c] = r.c[1];
    }
}

void CDRMChannel::InitInternal(CParameter &P) {
    // Without a set seed each initialisation takes a new one; with one, it restarts the same
    // sequence.
    if (!bSeeded) uSeed = uint32_t(std::chrono::steady_clock::now().time_since_epoch().count());
    InitChannel(P, int(P.iDRMChannelNum), float(P.iSpecChDoppler), P.rSysSimSNRdB, uSeed);
    for (int p = 0; p < 4; p++) P.iChanEstDelay[size_t(p)] = p < iNumPaths ? iDelay[p] : 0;
    // The records' path gains carry the normalisation already.
    P.rSimGainCorr = 1.0f;
    iInBlockSize = iOutBlockSize = P.CellMappingTable.symbolLength;
}

void COFDMDemodSimulation::InitInternal(CParameter &P) {
    InitDemod(P, P.iNumTaps, P.iChanEstDelay.data());
    P.iSimDelayOffset = iDelayOffset;
    iInBlockSize = P.CellMappingTable.symbolLength;
    iOutBlockSize = iOutBlockSize2 = P.CellMappingTable.numCarriers;
}
