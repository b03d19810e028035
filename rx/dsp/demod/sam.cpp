/*
 * Demodulates AM-type signals by turning the complex input against a phase that a loop steers onto
 * the carrier. Each sample is rotated, split into sidebands where the mode asks for it, levelled
 * and freed of DC on request, and written out; then its phase error moves the loop. Loop and
 * filter state lives per channel in sam_state and carries over between blocks, while sam_globals
 * holds the rate's constants for all channels. configure derives the loop gains from that rate, so
 * a channel needs configuring again after sam_init_globals changes it.
 */
#include "rx/dsp/demod/sam.h"
#include "support/audio_rate.h"

#include <cmath>
#include <cstring>
#include <mutex>

sam_t sam_state[N_CHANS_MAX] = {};
sam_globals_t sam_globals;

namespace {
// No preset chosen yet on any channel; the shared constants for the start-up rate.
[[maybe_unused]] const bool sam_static_init = [] {
    // Zeroed state would read as preset 0; with -1 the first reset picks preset 1. The loop gains
    // are still zero here, so the loop stands still until configure or reset runs.
    for (sam_t &s : sam_state) s.pll_type = -1;
    sam_init_globals(AUDIO_RATE_NOMINAL);
    return true;
}();
}  // namespace

namespace {

// The ca chains get their input one sample later than the cb chains, and the 90 degrees depend on
// it. At a quarter of the sample rate z^-2 is -1, each section gives (c - 1) / (1 - c) = -1, and
// that delay alone makes the quarter turn.
constexpr float ca[7] = {-0.32820192f, -0.7441715f, -0.9230229f, -0.97849047f, -0.9941283f, -0.998459f, -0.9997903f};
constexpr float cb[7] = {-0.09912279f, -0.5656197f, -0.8574671f, -0.9591239f, -0.9887394f, -0.9969592f, -0.9992825f};

// One chain: input in m[0]; section j: y[n] = c (x[n] - y[n-2]) + x[n-2]; output m[21]; then shift.
inline float allpass(float *m, const float *c, float x) {
    m[0] = x;
    for (int j = 0; j < 7; j++) {
        int k = 3 * j;
        m[k + 3] = c[j] * (m[k] - m[k + 5]) + m[k + 2];
    }
    float y = m[21];
    memmove(m + 1, m, 23 * sizeof(float));
    return y;
}

inline TYPEMONO16 to16(float v) {
    // Clamped first, because converting an out-of-range float to a 16-bit integer is undefined.
    if (v > 32767.0f) v = 32767.0f;
    if (v < -32768.0f) v = -32768.0f;
    return (TYPEMONO16) v;
}

inline float dc_block(double &s_prev, float y) {
    // For a constant input y the sum s settles at 100 y, where s - s_prev is 0. The sum is kept in
    // double because the output is a small difference of large values.
    double s = y + 0.99 * s_prev;
    float out = (float) (s - s_prev);
    s_prev = s;
    return out;
}

}  // namespace

// Every audio stream's start calls it while other channels' audio reads the constants:
// they are written only when the rate they are made for changes.
void sam_init_globals(int audio_rate_hz) {
    static std::mutex made_lock;
    static int made_for = -1;
    std::lock_guard<std::mutex> g(made_lock);
    if (made_for == audio_rate_hz) return;
    made_for = audio_rate_hz;
    float r = (float) audio_rate_hz;
    sam_globals.rate = r;
    sam_globals.freq_min = -138230.08f / r;
    sam_globals.freq_max = 138230.08f / r;
    sam_globals.fade_a = expf(-50.0f / r);
    sam_globals.fade_b = 1 - sam_globals.fade_a;
    sam_globals.carrier_a = expf(-0.71428573f / r);
    sam_globals.carrier_b = 1 - sam_globals.carrier_a;
}

void sam_t::reset() {
    // Read before the memset wipes it. configure gets 0 to 2 from here, never -1, so the two
    // methods cannot keep calling each other.
    int prev = pll_type;
    memset(this, 0, sizeof(*this));
    configure((prev >= 0 && prev <= 2) ? prev : 1);
}

void sam_t::configure(int type) {
    if (type == -1) {
        reset();
        return;
    }
    sam_t *s = this;
    switch (type) {
        case 0: s->damping = 0.2f, s->nat_freq = 70; break;
        case 1: s->damping = 0.65f, s->nat_freq = 200; break;
        case 2: s->damping = 1.0f, s->nat_freq = 500; break;
        default: break;
    }
    double r = sam_globals.rate > 0 ? sam_globals.rate : AUDIO_RATE_NOMINAL, z = s->damping, w = s->nat_freq;
    // Preset 1 at 12000 Hz: 2 * 0.65 * 200 / 12000 = 0.0217, so loop_g1 is about 0.0214 and
    // loop_g2 about 0.000275.
    s->loop_g1 = (float) (1 - exp(-2 * z * w / r));
    s->loop_g2 = (float) (exp(-2 * z * w / r) - 1 + 2 * (1 - exp(-z * w / r) * cos(sqrt(fmax(0.0, 1 - z * z)) * w / r)));
    s->pll_type = type;
}

void sam_pll_set(int rx_chan, int type) {
    if (rx_chan < 0 || rx_chan >= N_CHANS_MAX) return;
    sam_state[rx_chan].configure(type);
}

float sam_get_carrier(int rx_chan) {
    return (rx_chan >= 0 && rx_chan < N_CHANS_MAX) ? sam_state[rx_chan].carrier : 0;
}

int sam_demod(int rx_chan, int mode, int sam_param, int n, TYPECPX *iq, TYPEMONO16 *audio) {
    if (rx_chan < 0 || rx_chan >= N_CHANS_MAX) return 0;
    return sam_state[rx_chan].execute(mode, sam_param, n, iq, audio);
}

int sam_t::execute(int mode, int sam_param, int n, TYPECPX *iq, TYPEMONO16 *audio) {
    sam_t *s = this;
    const sam_globals_t &g = sam_globals;
    int sel = mode == SAM_MODE_SAM ? (sam_param & SAM_PARAM_DIFF) : 0;
    bool fade = sam_param & SAM_PARAM_FADE, dc = sam_param & SAM_PARAM_DC;
    bool network = mode == SAM_MODE_SAU || mode == SAM_MODE_SAL || mode == SAM_MODE_SAS || sel != 0;
    bool two = mode == SAM_MODE_SAS || mode == SAM_MODE_QAM || sel != 0;
    float phase = s->phase, loop_out = s->loop_out, loop_int = s->loop_int;

    for (int i = 0; i < n; i++) {
        float I = iq[i].re, Q = iq[i].im;
        float sn, cs;
        sincosf(phase, &sn, &cs);
        float p1 = cs * I, p2 = sn * I, p3 = cs * Q, p4 = sn * Q;
        float u = p1 + p4, v = p3 - p2;
        float y1 = u, y2 = 0, yd = 0;

        if (network) {
            float h1 = allpass(s->ap[0], ca, s->prev_p1);
            float h2 = allpass(s->ap[1], cb, p2);
            float h4 = allpass(s->ap[2], ca, s->prev_p4);
            float h3 = allpass(s->ap[3], cb, p3);
            s->prev_p1 = p1;
            s->prev_p4 = p4;
            // h1 + h4 is the filtered u and h3 - h2 the filtered v: usb is their sum, lsb their
            // difference. One sideband adds up while the other cancels.
            float usb = (h1 - h2) + (h3 + h4), lsb = (h1 + h2) - (h3 - h4);
            switch (mode) {
                case SAM_MODE_SAU: y1 = usb; break;
                case SAM_MODE_SAL: y1 = lsb; break;
                case SAM_MODE_SAS: y1 = lsb, y2 = usb; break;
                default:  // "sam" with a difference selector
                    y1 = lsb, y2 = usb;
                    yd = sel == 1 ? 2 * (h2 - h3) : 2 * (h3 - h2);
                    break;
            }
        } else if (mode == SAM_MODE_QAM) {
            y1 = u + v;
            y2 = u - v;
        }

        if (fade) {
            s->fade_carrier = g.carrier_a * s->fade_carrier + g.carrier_b * u;
            s->fade_level = g.fade_a * s->fade_level + g.fade_b * y1;
            // Swaps the fast average of the output (20 ms) for the slow average of the carrier
            // (1.4 s), so short fades are evened out. This puts a DC level back, hence the DC
            // blocker comes afterwards.
            y1 = y1 + s->fade_carrier - s->fade_level;
            if (two) {
                s->fade_carrier2 = g.carrier_a * s->fade_carrier2 + g.carrier_b * u;
                s->fade_level2 = g.fade_a * s->fade_level2 + g.fade_b * y2;
                y2 = y2 + s->fade_carrier2 - s->fade_level2;
            }
        }
        if (dc) {
            y1 = dc_block(s->dc1, y1);
            if (two) y2 = dc_block(s->dc2, y2);
            if (sel) yd = dc_block(s->dcd, yd);
        }

        if (sel) {
            if (audio) audio[i] = to16(yd);
            iq[i].re = sel == 1 ? yd : 0;
            iq[i].im = sel == 1 ? 0 : yd;
        } else if (mode == SAM_MODE_SAS || mode == SAM_MODE_QAM) {
            iq[i].re = y1;
            iq[i].im = y2;
        } else if (audio) {
            audio[i] = to16(y1);
        }

        float det = atan2f(v, u);
        loop_int += s->loop_g2 * det;
        if (loop_int < g.freq_min) loop_int = g.freq_min;
        if (loop_int > g.freq_max) loop_int = g.freq_max;
        // Steps by the loop output of the sample before; the new error takes effect one sample
        // later.
        phase += loop_out;
        loop_out = loop_int + s->loop_g1 * det;
        if (phase > 2 * (float) M_PI) phase -= 2 * (float) M_PI;
        if (phase < 0) phase += 2 * (float) M_PI;
    }
    s->phase = phase, s->loop_out = loop_out, s->loop_int = loop_int;
    // 0.012732395 is 0.08 / (2 pi), so this is a running average in Hz: at 12000 Hz a loop_int of
    // 0.05236 adds 8 per call and settles at 100 Hz. It moves once per call, so its speed depends
    // on the block size.
    s->carrier = 0.92f * s->carrier + (g.rate * 0.012732395f) * loop_int;
    s->carrier2 = s->carrier;
    return sel ? 1 : 0;
}
