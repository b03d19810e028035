#include "extensions/CW_skimmer/cws_core.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "support/audio_rate.h"
#include "support/fft_rigor.h"

namespace {
// The planner is not thread-safe and channels start their skimmers from their own tasks.
std::mutex plan_lock;

bool is_tei(char c) { return c == 'T' || c == 'E' || c == 'I' || c == ' '; }
}  // namespace

namespace {
// A lane's decoder takes its 5 ms blocks as each frame's new samples arrive, so its ring
// holds less than a block and a frame. Twice that, as a power of two (a mask wraps it), keeps
// the 128 rings small enough to stay in the cache between the task's wake-ups.
size_t lane_ring(int rate) {
    size_t n = 64;
    while (n < 2 * ((size_t) rate / 200 + CwSkimmer::N_FFT)) n *= 2;
    return n;
}
}  // namespace

CwSkimmer::lane_t::lane_t(int rate) : in(lane_ring(rate)), chars(32), dec((unsigned) rate, false), word(' ') {
    dec.set_reader(&in);
    dec.set_writer(&chars);
}

CwSkimmer::CwSkimmer() {
    for (int i = 0; i < N_FFT; i++) window_[i] = (float) (0.54 - 0.46 * cos(2 * M_PI * i / (N_FFT - 1)));
    memset(frame_, 0, sizeof(frame_));
    memset(mag_, 0, sizeof(mag_));
    memset(value_, 0, sizeof(value_));
}

CwSkimmer::~CwSkimmer() {
    std::lock_guard<std::mutex> g(plan_lock);
    if (plan_) fftwf_destroy_plan((fftwf_plan) plan_);
    fftwf_free(fft_in_);
    fftwf_free(spectrum_);
}

void CwSkimmer::start(int sample_rate) {
    if (sample_rate <= 0) sample_rate = AUDIO_RATE_NOMINAL;
    if (!plan_) {
        std::lock_guard<std::mutex> g(plan_lock);
        fft_in_ = (float *) fftwf_malloc(sizeof(float) * N_FFT);
        spectrum_ = (std::complex<float> *) fftwf_malloc(sizeof(fftwf_complex) * (N_FFT / 2 + 1));
        plan_ = fftwf_plan_dft_r2c_1d(N_FFT, fft_in_, (fftwf_complex *) spectrum_, fft_plan_rigor());
    }
    if (sample_rate != sample_rate_ || lanes_.empty()) {
        sample_rate_ = sample_rate;
        lanes_.clear();
        for (int k = 0; k < N_LANES; k++) lanes_.push_back(std::make_unique<lane_t>(sample_rate));
    }
    reset();
}

void CwSkimmer::reset() {
    for (auto &l : lanes_) {
        l->dec.reset();
        l->word = ' ';
        l->last = l->held = 0;
        l->lead = LEAD_START;
        l->open = false;
        std::fill(std::begin(l->hist), std::end(l->hist), 0.0f);
    }
    noise_ = 4.0f;
    gate_floor_ = 0;
    fill_ = 0;
}

void CwSkimmer::release() {
    std::vector<std::unique_ptr<lane_t>>().swap(lanes_);
    fill_ = 0;
}

size_t CwSkimmer::memory() const {
    size_t n = sizeof(*this) + sizeof(float) * N_FFT + sizeof(fftwf_complex) * (N_FFT / 2 + 1);
    for (auto &l : lanes_) n += sizeof(lane_t) + l->in.capacity() * sizeof(float) + l->chars.capacity();
    return n;
}

void CwSkimmer::process(const s2_t *samps, int n, cws_chars_t &out) {
    if (lanes_.empty()) return;
    for (int i = 0; i < n; i++) {
        frame_[fill_++] = samps[i] * (1.0f / 32768);
        if (fill_ == N_FFT) {
            process_frame(frame_, out, HOP);
            memmove(frame_, frame_ + HOP, sizeof(float) * (N_FFT - HOP));
            fill_ = N_FFT - HOP;
        }
    }
}

void CwSkimmer::process_frame(const float *frame, cws_chars_t &out, int fresh) {
    if (lanes_.empty()) return;
    fresh = std::clamp(fresh, 1, N_FFT);
    for (int i = 0; i < N_FFT; i++) fft_in_[i] = frame[i] * window_[i];
    fftwf_execute((fftwf_plan) plan_);
    for (int k = 0; k < N_LANES; k++) mag_[k] = std::abs(spectrum_[k]);
    if (sharpen_) {
        float m[N_LANES];
        for (int k = 0; k < N_LANES; k++) {
            float nb = k == 0 ? 0.5f * mag_[1] : k == N_LANES - 1 ? 0.5f * mag_[k - 1] : 0.25f * (mag_[k - 1] + mag_[k + 1]);
            m[k] = std::max(0.0f, mag_[k] - nb);
        }
        memcpy(mag_, m, sizeof(m));
    }

    // Noise floor: the mean of the most crowded log-magnitude buckets covering half the bins.
    int count[16] = {};
    float sum[16] = {};
    for (int k = 0; k < N_LANES; k++) {
        float m = mag_[k];
        int b = m > 0 ? (int) floorf(logf(m)) : -1;
        int bucket = b < 0 ? 0 : std::min(b + 1, 15);
        count[bucket]++;
        sum[bucket] += m;
    }
    bool used[16] = {};
    int bins = 0;
    float msum = 0;
    for (int taken = 0; taken < 16 && bins < N_LANES / 2; taken++) {
        int best = -1;
        for (int j = 0; j < 16; j++)
            if (!used[j] && (best < 0 || count[j] > count[best])) best = j;
        used[best] = true;
        bins += count[best];
        msum += sum[best];
    }
    float est = bins ? msum / bins : 0;
    noise_ += (est - noise_) * 85.333336f / sample_rate_;

    // The gate's own floor: the bins' median (most bins hold noise alone) as the mean of
    // Rayleigh-distributed noise magnitudes, smoothed. The floor above steps by e in its
    // buckets and reads up to half or twice the noise, depending on the level.
    float sorted[N_LANES];
    memcpy(sorted, mag_, sizeof(sorted));
    std::nth_element(sorted, sorted + N_LANES / 2, sorted + N_LANES);
    const float median = sorted[N_LANES / 2] * 1.0645f;
    gate_floor_ = gate_floor_ > 0 ? gate_floor_ + (median - gate_floor_) * 0.05f : median;
    const float inv = 1.0f / std::max(noise_, 1e-6f), ginv = 1.0f / std::max(gate_floor_, 1e-9f);
    const float decay = powf(0.5f, (float) fresh / sample_rate_ / 1.5f);
    const int slot = steps_++ % GATE_STEPS;
    for (int k = 0; k < N_LANES; k++) {
        lane_t &l = *lanes_[k];
        l.hist[slot] = mag_[k] * ginv;
        float mean = 0;
        for (float h : l.hist) mean += h;
        mean *= 1.0f / GATE_STEPS;
        l.held = std::max(mean, l.held * decay);
    }

    bool open_now[N_LANES];
    for (int k = 0; k < N_LANES; k++) {
        float m = mag_[k], v;
        if (mode_ == 1)
            v = std::max(0.0f, m - noise_);
        else if (mode_ == 2)
            v = m >= 6 * noise_ ? 1.0f : 0.0f;
        else
            v = std::max(1.0f, m * inv);
        value_[k] = v;
        lane_t &l = *lanes_[k];
        bool open = l.held >= OPEN_LEVEL;
        for (int j = std::max(0, k - OWN_SPAN); open && j <= std::min(N_LANES - 1, k + OWN_SPAN); j++) {
            if (j == k) continue;
            const lane_t &n = *lanes_[j];
            // Whoever was open keeps the signal unless the other holds HANDOVER times more;
            // pairwise one of two wins, so no two open lanes stand within OWN_SPAN.
            float mine = l.held * (l.open && !n.open ? HANDOVER : 1.0f);
            float theirs = n.held * (n.open && !l.open ? HANDOVER : 1.0f);
            if (theirs > mine || (theirs == mine && j < k)) open = false;
        }
        open_now[k] = open;
        if (!open) v = mode_ == 0 ? 1.0f : 0.0f;
        // The decoder keys on at 70 % of its level range and off at 50 %: on the lane's
        // amplitude that shortens marks by a third of the window, and a 30 ms dit keys on for
        // less than its 20 ms debounce. On the square root it keys on at about half the
        // amplitude and off at a quarter.
        else if (mode_ != 2)
            v = sqrtf(v);
        if (l.in.space() < (size_t) fresh) continue;
        // From the last step's value to this one, rises early and falls late by the lane's
        // lead: the decoder's 5 ms blocks see the edges where they fall, not at the steps.
        const float from = l.last, lead = v > from ? l.lead : -l.lead, inv_n = 1.0f / (float) fresh;
        for (int i = 0; i < fresh; i++)
            l.in.write_at(i) = from + (v - from) * std::clamp(((float) (i + 1) + lead) * inv_n, 0.0f, 1.0f);
        l.in.commit_write(fresh);
        l.last = v;
        while (l.dec.canProcess()) l.dec.process();
        // A dit as long as an element gap: the decoder's lengths (ms) tell how far the key
        // times stand off that. The lead moves a hundredth of the way at each step, as the
        // lengths follow only a quarter of the way at each element.
        if (open && !l.dec.learning()) {
            const float off = (float) (l.dec.gap_ms() - l.dec.dit_ms()) * (float) sample_rate_ / 4000.0f;
            l.lead = std::clamp(l.lead + 0.01f * off * (float) fresh / (float) HOP, -LEAD_MAX, LEAD_MAX);
        }
        size_t n = l.chars.available();
        if (n >= (size_t) MIN_CHARS) {
            for (size_t i = 0; i < n; i++) filter(k, (char) l.chars.read_at(i), out);
            l.chars.commit_read(n);
        }
    }
    for (int k = 0; k < N_LANES; k++) lanes_[k]->open = open_now[k];
}

void CwSkimmer::flush(cws_chars_t &out) {
    for (int k = 0; k < (int) lanes_.size(); k++) {
        lane_t &l = *lanes_[k];
        size_t n = l.chars.available();
        for (size_t i = 0; i < n; i++) filter(k, (char) l.chars.read_at(i), out);
        l.chars.commit_read(n);
    }
}

void CwSkimmer::emit(int k, char c, cws_chars_t &out) { out.push_back({lane_freq(k), c, (int) lanes_[k]->dec.wpm()}); }

void CwSkimmer::filter(int k, char c, cws_chars_t &out) {
    u32 &w = lanes_[k]->word;
    if (w == 0) {
        emit(k, c, out);
        if (c == ' ') w = ' ';
    } else if (w == ' ') {
        if (is_tei(c))
            w = (u1_t) c;
        else {
            emit(k, c, out);
            w = 0;
        }
    } else if (c == ' ') {
        // The held word had only T, E and I: it goes, or it would be shown before the next word.
        w = ' ';
    } else if (is_tei(c)) {
        w = (w << 8) | (u1_t) c;
    } else {
        for (int sh = 24; sh >= 0; sh -= 8) {
            char h = (char) ((w >> sh) & 0xff);
            if (h) emit(k, h, out);
        }
        emit(k, c, out);
        w = 0;
    }
}
