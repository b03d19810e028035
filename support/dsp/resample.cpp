/*
 * Converts blocks of audio between sample rates by weighing 12 neighbouring input samples with one
 * of 10 sets of coefficients, picked by where the output sample falls between two inputs. Both
 * classes read the one table built at compile time and carry the end of each block into the next,
 * so blocks join without a break. An Init must run before Resample, because it sizes the history
 * and sets the read position.
 */
#include "support/dsp/resample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "support/log.h"

namespace {
constexpr int PHASES = 10, TAPS = 12;

// Phases 5..9 are phases 4..0 reversed.
constexpr float HALF[5][TAPS] = {
    {-0.001292f, 0.005616f, -0.013499f, 0.025412f, -0.042679f, 0.077245f, 0.966099f, -0.016418f, -0.004271f, 0.007262f,
     -0.005442f, 0.002667f},
    {-0.002079f, 0.008661f, -0.021620f, 0.043835f, -0.083025f, 0.187389f, 0.935243f, -0.090319f, 0.029095f, -0.008972f,
     0.001783f, 0.000106f},
    {-0.002875f, 0.011432f, -0.028891f, 0.060606f, -0.121528f, 0.309337f, 0.875395f, -0.142714f, 0.055170f, -0.022053f,
     0.007611f, -0.001877f},
    {-0.003541f, 0.013511f, -0.034337f, 0.073677f, -0.153980f, 0.437282f, 0.790139f, -0.173418f, 0.072638f, -0.031209f,
     0.011707f, -0.003193f},
    {-0.003918f, 0.014478f, -0.037017f, 0.081073f, -0.176062f, 0.564643f, 0.684515f, -0.183696f, 0.081117f, -0.036147f,
     0.013963f, -0.003846f},
};

// Phase 9 - p is phase p read backwards: COEF[9][0] is HALF[0][11], 0.002667.
constexpr std::array<std::array<float, TAPS>, PHASES> make_table() {
    std::array<std::array<float, TAPS>, PHASES> t{};
    for (int p = 0; p < 5; p++)
        for (int k = 0; k < TAPS; k++) {
            t[p][k] = HALF[p][k];
            t[PHASES - 1 - p][k] = HALF[p][TAPS - 1 - k];
        }
    return t;
}
constexpr auto COEF = make_table();
}  // namespace

float audio_resample_coef(int p, int k) { return COEF[p][k]; }

void CAudioResample::Init(int iNewOutputBlockSize, int inputRate, int outputRate) {
    // 1024 samples out at 48000 from 44100 need 940.8 in, so the block is 941 and the logged rate
    // is 44109 instead of 44100.
    double x = (double) iNewOutputBlockSize / outputRate * inputRate;
    iInputBlockSize = (int) lround(x);
    iOutputBlockSize = iNewOutputBlockSize;
    rRatio = (float) iOutputBlockSize / (float) iInputBlockSize;
    log_printf("CAudioResample::Init effective_srate=%.0f rRatio=%f iInputBlockSize=%d|%f iOutputBlockSize=%d\n",
               outputRate / rRatio, rRatio, iInputBlockSize, x, iOutputBlockSize);
    history.assign(iInputBlockSize + TAPS, 0.0f);
}

void CAudioResample::InitWithRatio(int iNewInputBlockSize, float ratio) {
    rRatio = ratio;
    iInputBlockSize = iNewInputBlockSize;
    iOutputBlockSize = (int) ((float) iNewInputBlockSize * ratio);
    history.assign(iInputBlockSize + TAPS, 0.0f);
}

void CAudioResample::Reset() { history.assign(iInputBlockSize + TAPS, 0.0f); }

void CAudioResample::Resample(std::span<const float> input, std::span<float> output) {
    int nin = std::min<int>(iInputBlockSize, (int) input.size());
    int nout = std::min<int>(iOutputBlockSize, (int) output.size());
    // Equal rates copy straight through and leave the history alone.
    if (rRatio == 1.0f) {
        std::copy_n(input.begin(), std::min(nin, nout), output.begin());
        return;
    }
    float *h = history.data();
    // Must come before the new block overwrites the tail. Source and target overlap when the block
    // is shorter than 12 samples, hence memmove.
    memmove(h, h + iInputBlockSize, TAPS * sizeof(float));
    std::copy_n(input.begin(), nin, h + TAPS);
    for (int j = 0; j < nout; j++) {
        // At ratio 4, output 3 lies at input 0.75: n is 0 and p is 30 / 4 = 7. The clamp keeps
        // float rounding from reading past the block.
        int n = std::min((int) ((float) j / rRatio), iInputBlockSize - 1);
        int p = ((int) ((float) (10 * j) / rRatio)) % PHASES;
        const float *c = COEF[p].data();
        const float *w = h + n + TAPS;
        float y = 0;
        for (int k = 0; k < TAPS; k++) y += c[k] * w[-k];
        output[j] = y;
    }
}

void CResample::Init(int iNewInputBlockSize) {
    iInputBlockSize = iNewInputBlockSize;
    iHistorySize = 13;
    history.assign(iInputBlockSize + 13, 0.0f);
    // Positions count tenths of an input sample. 120 is history[12], the first with a full window
    // behind it.
    rBlockDuration = 10.0f * float(iInputBlockSize + 12);
    rtOut = 120.0f;
}

int CResample::Resample(std::span<const float> input, std::span<float> output, float ratio) {
    const int n = iInputBlockSize;
    std::copy(history.end() - 13, history.end(), history.begin());
    std::copy(input.begin(), input.begin() + n, history.begin() + 13);
    rTStep = 10.0f / ratio;
    auto phase_sum = [&](int q) {
        const int p = q % 10, base = q / 10;
        float s = 0;
        for (int k = 0; k < TAPS; k++) s += COEF[p][k] * history[base - k];
        return s;
    };
    int written = 0;
    do {
        const int q = (int) rtOut;
        const float frac = rtOut - (float) q;
        // At ratio 4 the second output is at 122.5: halfway between phases 2 and 3 of sample 12.
        // After phase 9, q + 1 moves on to phase 0 of the next sample, at most index n + 12, which
        // is why 13 samples are carried and not 12.
        const float y0 = phase_sum(q), y1 = phase_sum(q + 1);
        // Samples beyond the output's room are dropped but still advance the position, so timing
        // holds.
        if (written < (int) output.size()) output[written] = y0 + frac * (y1 - y0);
        written++;
        rtOut += rTStep;
    } while (rtOut < rBlockDuration);
    // Rebases the position to the next block; it is at least 120 again.
    rtOut -= 10.0f * (float) n;
    return std::min(written, (int) output.size());
}
