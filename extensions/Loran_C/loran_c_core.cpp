/*
 * Folds signal power over a repetition interval, for two independent traces fed by the same
 * samples. process turns each sample into its power, and sample takes a running count modulo the
 * interval to pick the bucket that update averages it into. Bucket 0 marks the start of a
 * repetition, and only there are frames made and averages cleared. Setters therefore store their
 * value and mark a reset, which clears the old average at the next bucket 0. A trace ignores
 * samples until set_gri has accepted an interval.
 */
#include "extensions/Loran_C/loran_c_core.h"
#include "support/audio_rate.h"

#include <cmath>

namespace {
bool trace_ok(int i) { return i == 0 || i == 1; }

void update(loran_trace_t &t, int g, float v) {
    // A repetition covers the last bucket only in part, so it is left at 0: GRI 5930 at 12000 Hz
    // spans 711.6 samples, giving 712 buckets of which number 711 is not filled.
    if (g >= t.nbucket - 1) return;
    float &b = t.bucket[g];
    switch (t.avg_algo) {
        case 0: b = (v + t.sweeps * b) / (t.sweeps + 1); break;
        case 1: b += (v - b) / (float) (t.avg_iparam < 1 ? 1 : t.avg_iparam); break;
        case 2: {
            // Strong samples weigh more: with avg_param 1, a power of 32767 moves the bucket 63 %
            // of the way, a tenth of that power about 10 %.
            float e = expf((float) (-t.avg_param * v / 32767.0));
            b += (1 - e) * (v - b);
            break;
        }
    }
}
}  // namespace

float LoranC::init(double srate, int i_srate) {
    *this = LoranC();
    // Before the board's clock is known the nominal audio rate stands in for it.
    if (!(srate > 0) || !std::isfinite(srate)) srate = i_srate;
    srate_ = srate;
    i_srate_ = i_srate;
    float ms_per_bin = (float) (1000.0 / srate);
    if (i_srate > AUDIO_RATE_NOMINAL) ms_per_bin *= 2;
    return ms_per_bin;
}

bool LoranC::set_gri(int i, int gri) {
    if (!trace_ok(i) || gri <= 0 || !(srate_ > 0)) return false;
    double spg = gri * 1e-5 * srate_;
    double nb = floor(spg) + 1;
    if (nb > LORAN_MAX_BUCKET) {
        nb = (double) ((long long) nb >> 1);
        spg *= 0.5;
    }
    // Still too long after the one halving: the trace would not fit its frame.
    if (nb > LORAN_MAX_BUCKET || nb < 2) return false;
    loran_trace_t &t = tr_[i];
    t.gri = gri;
    t.samp_per_gri = spg;
    t.nbucket = (int) nb;
    if (t.offset >= t.nbucket) t.offset %= t.nbucket;
    changed_ = true;
    t.reset = true;
    return true;
}

bool LoranC::set_offset(int i, int bins) {
    if (!trace_ok(i) || tr_[i].nbucket <= 0) return false;
    loran_trace_t &t = tr_[i];
    // bins is a shift from the present offset. C++ keeps the sign in %, so with 712 buckets an
    // offset of 10 and bins of -30 give -20, then 692.
    long long o = ((long long) t.offset + bins) % t.nbucket;
    if (o < 0) o += t.nbucket;
    t.offset = (int) o;
    t.reset = true;
    return true;
}

bool LoranC::set_gain(int i, int value) {
    if (!trace_ok(i)) return false;
    tr_[i].gain = value == 0 ? 0 : expf(-value * 0.23025851f);
    tr_[i].reset = true;
    return true;
}

bool LoranC::set_avg_algo(int i, int algo) {
    if (!trace_ok(i) || algo < 0 || algo > 2) return false;
    tr_[i].avg_algo = algo;
    tr_[i].reset = true;
    return true;
}

bool LoranC::set_avg_param(int i, double v) {
    if (!trace_ok(i) || !std::isfinite(v) || v < 0 || v > 1e6) return false;
    tr_[i].avg_param = v;
    tr_[i].avg_iparam = (int) lround(v);
    tr_[i].reset = true;
    return true;
}

void LoranC::start() {
    for (loran_trace_t &t : tr_) t.reset = true;
    changed_ = true;
}

void LoranC::sample(loran_trace_t &t, int idx, float v, std::vector<loran_frame_t> &frames) {
    if (t.nbucket <= 0) return;
    // The unsigned difference wraps instead of going negative, so g is never below 0.
    int g = (int) fmod((double) (u32) (t.sample_count - (u32) t.offset), t.samp_per_gri);
    if (g != 0) {
        t.since_frame++;
        if (t.avg_algo == 0) t.k++;
        update(t, g, v);
        t.sample_count++;
        return;
    }
    // Tested before any clearing, so a finished average is sent before it is wiped. More than a
    // second of samples must have passed since the last frame.
    if (t.since_frame > i_srate_) {
        float mx = 0;
        if (t.gain == 0) {
            for (int i = 0; i < t.nbucket; i++) mx = t.bucket[i] > mx ? t.bucket[i] : mx;
        } else {
            mx = t.gain * 32767;
        }
        t.max = mx;
        loran_frame_t f{idx, (u1_t) changed_, std::vector<u1_t>(1 + t.nbucket, 0)};
        f.bytes[0] = (u1_t) idx;
        if (mx > 0)
            for (int i = 0; i < t.nbucket; i++) {
                float b = t.bucket[i] < 0 ? 0 : t.bucket[i] > mx ? mx : t.bucket[i];
                f.bytes[1 + i] = (u1_t) (int) (255 * b / mx);
            }
        frames.push_back(std::move(f));
        changed_ = false;
        t.since_frame = 0;
    }
    t.since_frame++;
    bool clear = false;
    if (t.avg_algo == 0) {
        // k counts the samples in the average: with avg_param 10 at 12000 Hz it starts over once
        // past 120000, at the next bucket 0.
        if (t.reset || t.k > i_srate_ * t.avg_param) {
            if (t.reset) t.since_frame = 0;
            t.reset = false;
            clear = true;
            t.k = 1;
            t.sweeps = 0;
        } else {
            t.k++;
            t.sweeps++;
        }
    } else if (t.reset) {
        t.reset = false;
        t.since_frame = 0;
        clear = true;
    }
    if (clear)
        for (float &b : t.bucket) b = 0;
    update(t, 0, v);
    t.sample_count++;
}

void LoranC::process(const TYPECPX *iq, int n, std::vector<loran_frame_t> &frames) {
    for (int i = 0; i < n; i++) {
        float v = iq[i].re * iq[i].re + iq[i].im * iq[i].im;
        sample(tr_[0], 0, v, frames);
        sample(tr_[1], 1, v, frames);
    }
}
