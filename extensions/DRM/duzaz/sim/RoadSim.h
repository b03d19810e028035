/*
 * Runs one end-to-end trial: DRM super frames are generated, passed through the simulated channel,
 * optionally resampled to mimic a receiver clock error, then fed to the receive road in short
 * blocks. The case structure sets up both ends, while the result structure gathers what the road
 * reports beside the known truth. The payload is not kept from the transmitter but rebuilt from
 * the same seed, so bit errors can be counted after the run. In ideal runs two further signals,
 * noiseless and as sent, travel alongside the received one and must stay sample-aligned with it.
 */
#pragma once
// Our transmitter through the channel simulation (paths, fading, noise), a start delay and a
// receiver sample-rate offset, into the receive road; what it found against the truth.
#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <vector>

#include "extensions/DRM/duzaz/demodulation/ReceiveRoad.h"
#include "extensions/DRM/duzaz/sim/ChannelSim.h"
#include "extensions/DRM/duzaz/tx/DRMTransmitter.h"

struct CRoadSimCase {
    int mode = 1, occ = 3, msc = 1, pl = 1, depth = 1, model = 1, rate = 48000;
    int freqint = 2, timeint = 1;  // the road's channel estimation
    bool ideal = false;            // equalise with the simulation's true channel
    // delay counts in seconds, foff in Hz and sro in parts per million.
    float snr = 30, delay = 0, foff = 0, sro = 0, seconds = 10;
    uint32_t seed = 1;
};

struct CRoadSimResult {
    // Stays at -1 when the road never reports a first good block.
    double firstFAC = -1, firstSDC = -1;  // seconds after the signal's start
    int facOk = 0, facBad = 0, sdcOk = 0, sdcBad = 0, restarts = 0, frames = 0;
    long long bits = 0, bitErrors = 0;
    double carrierHz = 0, carrierTruth = 0, sroPpm = 0;
    float mer = 0, snrEst = 0, delayMs = 0, dopplerHz = 0;
    double estErrDb = 0;  // ideal runs: the practical estimate's error against the true channel
    int mode = -1, occ = -1;
};

// after, when given, sees the road once the signal has gone through.
inline CRoadSimResult RunRoadSim(const CRoadSimCase &c, const std::function<void(const CReceiveRoad &)> &after = {}) {
    CDRMTxConfig cfg;
    cfg.iMode = c.mode, cfg.iOccupancy = c.occ, cfg.iMSCScheme = c.msc, cfg.iProtection = c.pl;
    cfg.iInterleaverDepth = c.depth, cfg.iSampleRate = c.rate, cfg.rFreqOffsetHz = c.foff;
    cfg.uSeed = c.seed * 7919u + 1u;
    CDRMTransmitter T(cfg);
    // Rounds up to whole super frames of 1.2 s: 10 s gives ceil(8.33) = 9, hence 27 frames to
    // compare later.
    const int nsf = int(std::ceil(c.seconds / 1.2));
    std::vector<std::complex<float>> x(size_t(std::lround(c.delay * c.rate)), 0.0f);
    for (int i = 0; i < nsf; i++) T.GenerateSuperFrame(x);
    CChannelSim ch;
    ch.InitChannel(T.P, c.model, c.model == 6 ? 2.0f : 1.0f, c.snr, c.seed);
    const int L = 4096;
    CVector<std::complex<float>> in(L);
    CVector<CChanSimData> out(L);
    std::vector<float> y, yc, ys;  // received; without noise and as sent (ideal estimation)
    y.reserve(x.size());
    for (size_t b = 0; b < x.size(); b += size_t(L)) {
        // The last block is filled up with zeros; the loop below drops the matching outputs, so y
        // ends as long as x.
        for (int i = 0; i < L; i++) in[i] = b + size_t(i) < x.size() ? x[b + size_t(i)] : 0.0f;
        ch.Process(in, out);
        for (int i = 0; i < L && b + size_t(i) < x.size(); i++) {
            y.push_back(out[i].r[1] * 1000.0f);
            if (c.ideal) yc.push_back(out[i].r[2] * 1000.0f), ys.push_back(out[i].r[0] * 1000.0f);
        }
    }
    // A receiver clock faster by eps samples the signal at t = n / (1 + eps).
    auto resample = [&](std::vector<float> &y) {
        const double eps = c.sro * 1e-6;
        // Works on whichever signal is passed in, as the parameter hides the outer y. With 480000
        // samples and 100 ppm, n is 480048 - 16 = 480032.
        const size_t n = size_t(double(y.size()) * (1 + eps)) - 16;
        std::vector<float> r(n);
        for (size_t i = 0; i < n; i++) {
            const double t = double(i) / (1 + eps);
            const long i0 = long(std::floor(t));
            const double f = t - double(i0);
            double s = 0;
            // Sixteen taps of a sinc under a raised-cosine window that falls to zero at a distance
            // of 8. When f is 0 only k = 0 contributes, so the sample passes unchanged.
            for (int k = -7; k <= 8; k++) {
                const long j = i0 + k;
                if (j < 0 || j >= long(y.size())) continue;
                const double d = k - f;
                const double sinc = std::fabs(d) < 1e-12 ? 1.0 : std::sin(M_PI * d) / (M_PI * d);
                s += double(y[size_t(j)]) * sinc * (0.5 + 0.5 * std::cos(M_PI * d / 8));
            }
            r[i] = float(s);
        }
        y.swap(r);
    };
    if (c.sro != 0) {
        resample(y);
        if (c.ideal) resample(yc), resample(ys);
    }
    CParameter P;
    P.iSigSampleRate = c.rate;
    // The road starts from this mode and occupancy whatever the case transmits; P is read again at
    // the end for the result.
    P.SetModeAndOccupancy(RM_ROBUSTNESS_MODE_B, SO_3);
    CReceiveRoad road;
    road.iFreqInt = c.freqint, road.iTimeInt = c.timeint;
    road.Restart(P);
    std::vector<CVector<unsigned char>> frames;
    for (size_t i = 0; i < y.size(); i += 4800) {
        const int n = int(std::min<size_t>(4800, y.size() - i));
        if (c.ideal) road.ProcessIdeal(P, y.data() + i, yc.data() + i, ys.data() + i, n);
        else road.Process(P, y.data() + i, n);
        while (!road.MSCFrames.empty()) frames.push_back(road.MSCFrames.front()), road.MSCFrames.pop_front();
    }
    if (after) after(road);
    CRoadSimResult r;
    // The faster clock counts more samples during the delay: 1 s at 100 ppm lasts 1.0001 receiver
    // seconds.
    const double fs = c.rate, start = c.delay * (1 + c.sro * 1e-6);
    if (road.iFirstFAC >= 0) r.firstFAC = road.iFirstFAC / fs - start;
    if (road.iFirstSDC >= 0) r.firstSDC = road.iFirstSDC / fs - start;
    r.facOk = road.iFACOk, r.facBad = road.iFACBadAfterFirst, r.sdcOk = road.iSDCOk, r.sdcBad = road.iSDCBadAfterFirst;
    r.restarts = road.iRestarts;
    r.carrierHz = road.rCarrierHz;
    // A faster clock makes the carrier appear lower: 6000 Hz at 100 ppm reads about 5999.4 Hz.
    r.carrierTruth = (6000.0 + c.foff) / (1 + c.sro * 1e-6);
    r.sroPpm = road.rSROppm;
    r.mer = road.rMER, r.snrEst = road.rSNR, r.delayMs = road.rDelayMs, r.dopplerHz = road.rDopplerHz;
    // An error of a hundredth of the power gives -20 dB; the tiny addend keeps the logarithm
    // finite at zero error.
    r.estErrDb = road.rIdealPow > 0 ? 10 * std::log10(road.rIdealErr / road.rIdealPow + 1e-30) : 0;
    r.mode = P.eRobustnessMode, r.occ = P.eSpectOccup;
    // Bit errors against the payload, the frames aligned on the closest start.
    const int nb = T.P.iNumDecodedBitsMSC, sent = 3 * nsf;
    std::vector<unsigned char> pay(size_t(nb) * size_t(sent));
    // A 23-bit feedback shift register; zero would reproduce itself for ever, hence the 1. It must
    // stay in step with the transmitter's payload generator.
    uint32_t u = cfg.uSeed ? cfg.uSeed : 1;
    for (auto &v : pay) {
        const uint32_t b = ((u >> 22) ^ (u >> 17)) & 1u;
        u = ((u << 1) | b) & 0x7FFFFF;
        v = static_cast<unsigned char>(b);
    }
    if (!frames.empty() && frames[0].Size() == nb) {
        int k0 = 0;
        long long best = -1;
        // The first received frame is tried against each sent one, and the fewest errors win, the
        // earliest on a tie. If two frames passed before reception began, k0 becomes 2.
        for (int k = 0; k < sent; k++) {
            long long e = 0;
            for (int i = 0; i < nb; i++) e += frames[0][i] != pay[size_t(k) * size_t(nb) + size_t(i)];
            if (best < 0 || e < best) best = e, k0 = k;
        }
        for (size_t f = 0; f < frames.size() && k0 + int(f) < sent; f++) {
            for (int i = 0; i < nb; i++)
                r.bitErrors += frames[f][i] != pay[size_t(k0 + int(f)) * size_t(nb) + size_t(i)];
            r.bits += nb;
            r.frames++;
        }
    }
    return r;
}
