// Weather-fax decoder core.
#include "extensions/FAX/fax_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/log.h"
#include "support/utils.h"

namespace {

// The three rows have different sums, but the gain does not matter: demod scales each I/Q pair to
// unit length after filtering.
const float TAPS[3][17] = {
    {-7, -18, -15, 11, 56, 116, 177, 223, 240, 223, 177, 116, 56, 11, -15, -18, -7},
    {0, -18, -38, -39, 0, 83, 191, 284, 320, 284, 191, 83, 0, -39, -38, -18, 0},
    {6, 20, 7, -42, -74, -12, 159, 353, 440, 353, 159, -12, -74, -42, 7, 20, 6},
};

constexpr double START_HZ = 300, STOP_HZ = 450, START_S = 5;
// Line length in pixels of the 576 index of cooperation is 576 pi = 1809.56.
constexpr double VSTEP_PER_PIXEL = 0.0005526213;

u1_t clamp_byte(double v) { return (u1_t) (v < 0 ? 0 : v > 255 ? 255 : lround(v)); }

}  // namespace

void fax_fir_t::reset(int idx) {
    // Keeps the index inside the three rows of TAPS, whatever the configuration asks for.
    index = std::clamp(idx, 0, 2);
    memset(hist, 0, sizeof(hist));
    pos = 16;
}

float fax_fir_t::run(float x) {
    // The write position moves downwards through the 17 slots, so reading upwards from pos goes
    // from the newest sample to the oldest.
    hist[pos] = x;
    const float *t = TAPS[index];
    float s = 0;
    // The taps are symmetric: the history's order around pos does not matter.
    for (int k = 0, p = pos; k < 17; k++, p = p == 16 ? 0 : p + 1) s += hist[p] * t[k];
    pos = pos == 0 ? 16 : pos - 1;
    return s;
}

bool FaxDecoder::configure(const config_t &c, bool full_reset) {
    if (c.lpm <= 0 || c.width <= 0 || c.audio_rate <= 0) return false;
    // Samples per line: 12000 samples/s at 120 lpm gives 6000. A refusal comes before any member
    // changes, so the previous configuration stays usable.
    int size = (int) (c.audio_rate * 60 / c.lpm);
    // Shorter lines would leave output pixels without samples and the phasing search without a step.
    if (size < c.width) return false;
    // Compared before c_ is overwritten. An empty image, as release leaves it, also counts as a
    // change.
    bool width_changed = c.width != c_.width || image_.empty();
    c_ = c;
    fir_i_.reset(c.filter);
    fir_q_.reset(c.filter);
    i_prev_ = q_prev_ = 0;
    stop_ = false;
    vstep_ = c.width * VSTEP_PER_PIXEL;
    log_printf("FAX Configure lpm=%d car=%.3f dev=%.3f debug=%d\n", c.lpm, c.carrier, c.deviation, c.debug);
    // With the same line length and no full reset, the partly filled line, the phasing and, at
    // equal width, the picture all carry on.
    if (full_reset || size != size_) {
        double measured = c.measured_rate > 0 ? c.measured_rate : c.audio_rate;
        // Input step per stored sample. A clock measured at 12001.2 against a nominal 12000 steps
        // by 1.0001, so size_ stored samples still span one true line and the picture does not
        // slant.
        ratio_ = measured / c.audio_rate;
        prev_rate_ = measured;
        size_ = size;
        buf_.assign(size_, 0);
        pix_.assign(size_, 0);
        fill_ = 0;
        pos_ = 0;
        skip_ = 0;
        phasing_left_ = 0;
        phasing_skip_ = 0;
        phased_ = false;
        image_reset();
    } else if (width_changed) {
        image_reset();
    }
    return true;
}

void FaxDecoder::release() {
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<u1_t>().swap(image_);
    std::vector<u1_t>().swap(newrow_);
    decltype(buf_)().swap(buf_);
    decltype(pix_)().swap(pix_);
    size_ = 0;  // so that configure assigns the line buffers again
    capacity_ = 0;
    wr_row_ = 0;
    fill_ = 0;
}

void FaxDecoder::image_reset() {
    capacity_ = 256;
    // Uses c_.width, so configure must store the new configuration first. output_line doubles
    // these 256 rows as the picture grows.
    image_.assign((size_t) capacity_ * c_.width, 0);
    newrow_.assign(c_.width, 0);
    wr_row_ = 0;
    line_count_ = 0;
    rows_out_ = 0;
    acc_ = span_ = 0;
    hdr_kind_ = hdr_count_ = 0;
    autostopped_ = false;
}

void FaxDecoder::process(const s2_t *s, int n, float shift, double measured, fax_events_t &out) {
    if (stop_ || size_ <= 0) return;
    if (shift != 0 && std::isfinite(shift)) {
        // The shift is a fraction of a line: with 6000 samples 0.25 skips 1500, and -0.25 skips
        // 4500, since one can only move forward. The clamp catches a tiny negative shift that
        // rounds up to a whole line.
        double k = fmod(size_ * (double) shift, size_);
        skip_ = std::clamp((int) (k < 0 ? k + size_ : k), 0, size_ - 1);
    }
    // A skip longer than the block uses it up and continues in the next one.
    int start = std::min(skip_, n);
    skip_ -= start;
    double p = std::max(pos_, (double) start);
    for (; p < n; p += ratio_) {
        buf_[fill_++] = s[(int) p];
        if (fill_ == size_) {
            line(measured, out);
            fill_ = 0;
            // With n=512, p=100 and a skip of 1000, the 411 samples left are dropped here and 589
            // remain for later blocks.
            if (skip_ > 0) {
                // Phasing found the line start: drop the samples before it.
                int rest = n - (int) p - 1, take = std::min(skip_, std::max(rest, 0));
                skip_ -= take;
                p += take;
            }
        }
    }
    // Carries the fractional read position into the next block, so no sample is repeated or lost
    // at the border.
    pos_ = p - n;
}

void FaxDecoder::demod(double measured) {
    const double rate = measured > 0 ? measured : c_.audio_rate;
    // Negative because the mixing below makes the phase of I/Q turn backwards for tones above the
    // carrier; higher frequencies thus come out brighter.
    const double gain = c_.audio_rate / 8 / c_.deviation * -1.3 * 127.5;
    const double dp = c_.carrier / rate;
    double ph = 0, co = 1, si = 0;
    for (int k = 0; k < size_; k++) {
        float x = buf_[k] * (1.0f / 32768);
        float I = fir_i_.run((float) (x * co)), Q = fir_q_.run((float) (x * si));
        float mag = sqrtf(I * I + Q * Q);
        // Unit length makes the result independent of signal strength. Silence stays at zero and
        // gives mid grey, 128.
        if (mag > 0) I /= mag, Q /= mag;
        // The cross product of two successive unit vectors is the sine of the phase step between
        // them, which follows the frequency offset from the carrier.
        pix_[k] = clamp_byte(127.5 + (i_prev_ * Q - q_prev_ * I) * gain);
        i_prev_ = I, q_prev_ = Q;
        ph += dp;
        if (ph > 1) ph -= 1;
        co = cos(2 * M_PI * ph), si = sin(2 * M_PI * ph);
    }
}

int FaxDecoder::header_kind(const u1_t *pix) const {
    int m = std::min(size_, 3000);
    if (m <= 0) return 0;
    const double dt = 60.0 / ((double) c_.lpm * size_);
    // Correlates the pixel brightness with a single frequency. A sine of amplitude A gives about
    // A/2, so the limit of 5 needs a swing of about 10 grey levels either way.
    auto mag = [&](double f) {
        double re = 0, im = 0, w = 2 * M_PI * f * dt;
        for (int i = 0; i < m; i++) re += pix[i] * cos(w * i), im += pix[i] * sin(w * i);
        return hypot(re, im) / m;
    };
    if (mag(START_HZ) > 5) return 1;
    if (mag(STOP_HZ) > 5) return 2;
    return 0;
}

int FaxDecoder::header_threshold() const {
    // Rounded: at 90 lpm the plain value (3.5) is never met by a whole line count.
    return std::max(1, (int) lround(c_.lpm * START_S / 60 - 4));
}

int FaxDecoder::phasing_position() const {
    // Slides a triangular window, 7% of the line wide, and sums weighted darkness, so the minimum
    // is the centre of the white pulse. For 6000 samples and width 1024, h is 210 and step is 20.
    const int w = (int) (size_ * 0.07), h = w / 2, step = 4 * (size_ / c_.width);
    long best = -1;
    int best_t = 0;
    for (int t = 0; t < size_; t += step) {
        long sum = 0;
        for (int o = -h; o < h; o += 4) sum += (long) (h - abs(o)) * (255 - pix_[(t + h + o) % size_]);
        if (best < 0 || sum < best) best = sum, best_t = t;
    }
    // The coarse step is 3 to 4 output columns: the pulse's position to the sample, around it,
    // or every picture stays that far off its columns.
    const int coarse = best_t;
    best = -1;
    for (int t = coarse - step; t <= coarse + step; t++) {
        long sum = 0;
        // The double modulo is needed because t goes below zero when the coarse minimum lies near
        // the line start.
        for (int o = -h; o < h; o++) sum += (long) (h - abs(o)) * (255 - pix_[((t + h + o) % size_ + size_) % size_]);
        if (best < 0 || sum < best) best = sum, best_t = t;
    }
    return ((best_t + h) % size_ + size_) % size_;
}

void FaxDecoder::line(double measured, fax_events_t &out) {
    // The new rate is reported and used by demod, while ratio_ keeps the value that configure gave
    // it.
    if (measured > 0 && measured != prev_rate_) {
        out.ev.push_back({fax_event_t::SPS_CHANGED, 0, line_count_});
        prev_rate_ = measured;
    }
    demod(measured);
    if (c_.phasing || c_.autostop) {
        int kind = header_kind(pix_.data());
        if (kind != 0 && kind == hdr_kind_) {
            hdr_count_++;
        } else {
            // A line that breaks the run costs one count instead of clearing it, so a single noisy
            // line does not lose a tone.
            hdr_count_ = std::max(0, hdr_count_ - 1);
            hdr_kind_ = kind;
        }
        // Equality, not >=, so a tone that goes on beyond the threshold does not restart phasing
        // on every line.
        if (kind != 0 && hdr_count_ == header_threshold()) {
            if (kind == 1) {
                phasing_left_ = PHASING_LINES;
                phasing_skip_ = 0;
                phased_ = false;
                if (autostopped_) {
                    out.ev.push_back({fax_event_t::AUTOSTOPPED, 0, line_count_});
                    autostopped_ = false;
                }
            } else if (c_.autostop && !autostopped_) {
                out.ev.push_back({fax_event_t::AUTOSTOPPED, 1, line_count_});
                autostopped_ = true;
            }
        }
    }
    if (c_.phasing && phasing_left_ > 0) {
        // The line that triggered phasing is not measured, so slot 0 stays unused, and the median
        // below also leaves out slot 1.
        if (phasing_left_ < PHASING_LINES) positions_[PHASING_LINES - phasing_left_] = phasing_position();
        if (--phasing_left_ == 0) {
            int lo = 10, hi = 90;
            phasing_skip_ = median_i(positions_ + 2, PHASING_LINES - 2, &lo, &hi);
            log_printf("FAX L%d SET phasingSkipData=%d 10%%=%d 90%%=%d\n", line_count_, phasing_skip_, lo, hi);
            // Positions spread over more than a sixth of a line (1000 of 6000 samples) show no
            // steady pulse, so the picture is left unshifted.
            if (hi - lo > size_ / 6) phasing_skip_ = 0;
        }
    }
    output_line(out);
}

void FaxDecoder::output_line(fax_events_t &out) {
    if (wr_row_ == capacity_) {
        if (capacity_ < MAX_ROWS) {
            capacity_ *= 2;
            image_.resize((size_t) capacity_ * c_.width);
        } else {
            wr_row_ = 0;  // the oldest rows go: only the row above is read again
        }
    }
    // While autostopped no row is produced, but the line and row counters below still advance.
    if (!autostopped_) decode_image_line(pix_.data(), size_, &image_[(size_t) wr_row_ * c_.width], out);
    phasing_skip_ %= size_;
    if (phasing_skip_ != 0 && c_.phasing && !phased_) {
        // process drops these samples as soon as this line returns. phased_ keeps the skip from
        // being repeated on each following line until a new start tone.
        skip_ = phasing_skip_;
        phased_ = true;
        out.ev.push_back({fax_event_t::PHASED, phasing_skip_, line_count_});
    }
    line_count_++;
    wr_row_++;
}

void FaxDecoder::decode_image_line(const u1_t *pix, int n, u1_t *row, fax_events_t &out) {
    check(n == size_);
    const int W = c_.width;
    for (int x = 0; x < W; x++) {
        // Averages the samples that fall on each column: with 6000 samples and width 1024, column
        // 0 takes 0 to 4 and column 1 takes 5 to 10.
        int a = (int) ((long) x * n / W), b = (int) ((long) (x + 1) * n / W) - 1;
        if (b < a) b = a;
        int sum = 0;
        for (int i = a; i <= b; i++) sum += pix[i];
        row[x] = (u1_t) ((sum + (b - a + 1) / 2) / (b - a + 1));
    }
    const u1_t *emit = row;
    if (!c_.debug) {
        // Width 1024 adds about 0.566 per line, so some lines yield no row. The second line
        // reaches 1.132 and emits one, leaving 0.132.
        acc_ += vstep_;
        if (acc_ < 1) return;
        acc_ -= 1;
        if (rows_out_ > 0 && acc_ > 0) {
            // The row lies acc_ of a step before this line: weigh the line above by that much.
            const u1_t *prev = wr_row_ > 0 ? row - W : &image_[(size_t) (capacity_ - 1) * W];
            // At the fourth line acc_ is 0.264, so wn is 0.534: 53% of this line and 47% of the
            // one above.
            double wn = 1 - acc_ / vstep_;
            for (int x = 0; x < W; x++) newrow_[x] = clamp_byte(prev[x] * (1 - wn) + row[x] * wn);
            emit = newrow_.data();
        }
    }
    // Taken before the insert, the value is the row's offset in out.rows; an offset stays valid
    // when the vector reallocates.
    out.ev.push_back({fax_event_t::ROW, (int) out.rows.size(), line_count_});
    out.rows.insert(out.rows.end(), emit, emit + W);
    rows_out_++;
}
