// SSTV decoder core: header, picture, identification and slant correction.
#include "extensions/SSTV/sstv_core.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>

#include "rx/dsp/dsp_prims.h"
#include "support/log.h"

namespace {

constexpr int WIN = 4096, HALF = 2048, WIN_CAP = 1 << 15;
constexpr int HANN_LEN[8] = {20, 48, 64, 96, 128, 256, 512, 1024};  // [0]: set per rate

// One plan per transform size for every channel, made once (the planner is not thread-safe).
struct plans_t {
    fftwf_plan p1024 = nullptr, p2048 = nullptr;
};
plans_t &plans() {
    static plans_t p;
    static std::once_flag once;
    std::call_once(once, [] {
        fft_planner_thread_safe();
        float *in = fftwf_alloc_real(2048);
        fftwf_complex *out = fftwf_alloc_complex(1025);
        p.p1024 = fftwf_plan_dft_r2c_1d(1024, in, out, FFTW_ESTIMATE);
        p.p2048 = fftwf_plan_dft_r2c_1d(2048, in, out, FFTW_ESTIMATE);
        fftwf_free(in);
        fftwf_free(out);
    });
    return p;
}

std::vector<float> hann(int L) {
    std::vector<float> w(std::max(L, 1));
    for (int n = 0; n < L; n++) w[n] = (float) ((1 - cos(2 * M_PI * n / (L - 1))) / 2);
    return w;
}

int parity(int v) { return __builtin_popcount((unsigned) v) & 1; }

}  // namespace

u1_t sstv_clamp_byte(double x) { return (u1_t) (x < 0 ? 0 : x > 255 ? 255 : lround(x)); }

u1_t sstv_luminance(double f, int shift) { return sstv_clamp_byte((f - (1500 + shift)) * 0.31875); }

SstvDecoder::SstvDecoder() {
    fin_ = fftwf_alloc_real(2048);
    fout_ = fftwf_alloc_complex(1025);
    pw_.assign(1025, 0);
    for (int i = 1; i < 8; i++) hann_[i] = hann(HANN_LEN[i]);
}

SstvDecoder::~SstvDecoder() {
    fftwf_free(fin_);
    fftwf_free(fout_);
}

void SstvDecoder::free_buffers() {
    std::vector<float>().swap(stored_f_);
    std::vector<u1_t>().swap(live_lum_);
    live_end_ = 0;
    sync_live_ = false;
    std::vector<u1_t>().swap(has_sync_);
    std::vector<u1_t>().swap(planes_);
    std::vector<u1_t>().swap(pic);
    audio_n_ = 0;
    pic_rows = 0;
}

bool SstvDecoder::advance(sstv_io_t &io, int n) {
    if (win_.size() != WIN_CAP) win_.assign(WIN_CAP, 0);
    s2_t buf[512];
    auto pull = [&](int k, float *dst) {
        while (k > 0) {
            int m = std::min(k, 512);
            if (stop || !io.read(buf, m)) return false;
            for (int i = 0; i < m; i++) dst[i] = buf[i] * (1.0f / 32768);
            dst += m;
            k -= m;
        }
        return true;
    };
    if (win_n_ == 0) {
        if (!pull(WIN, win_.data())) return false;
        win_n_ = WIN;
        win_cur_ = HALF;
        return true;
    }
    // The current sample moves on; the window reads what it needs to keep HALF samples ahead.
    win_cur_ += n;
    while (win_n_ < win_cur_ + HALF) {
        if (win_n_ == WIN_CAP) {
            // Keep the current sample's neighbourhood and start the buffer again with it.
            int from = win_cur_ - HALF;
            memmove(win_.data(), win_.data() + from, (size_t) (win_n_ - from) * sizeof(float));
            win_n_ -= from;
            win_cur_ -= from;
            continue;
        }
        int m = std::min(win_cur_ + HALF - win_n_, WIN_CAP - win_n_);
        if (!pull(m, win_.data() + win_n_)) return false;
        win_n_ += m;
    }
    return true;
}

// Power spectrum of nfft points of the L-sample window centred on sample `centre` of the
// stored picture audio (stored) or on the window's current sample; only bins klo..khi are
// written, the callers reading a band of it.
void SstvDecoder::power(int nfft, const float *w, int L, int centre, bool stored, float *out, int klo, int khi) {
    const int h = L / 2;
    if (stored) {
        for (int k = 0; k < L; k++) {
            long i = (long) centre - h + k;
            fin_[k] = i >= 0 && i < audio_n_ ? stored_f_[i] * w[k] : 0;
        }
    } else {
        for (int k = 0; k < L; k++) fin_[k] = at(k - h) * w[k];
    }
    memset(fin_ + L, 0, sizeof(float) * (nfft - L));
    fftwf_execute_dft_r2c(nfft == 1024 ? plans().p1024 : plans().p2048, fin_, (fftwf_complex *) fout_);
    const fftwf_complex *X = (const fftwf_complex *) fout_;
    for (int k = std::max(klo, 0), e = std::min(khi, nfft / 2); k <= e; k++) out[k] = X[k][0] * X[k][0] + X[k][1] * X[k][1];
}

// Strongest bin between lo and hi Hz, refined by Gaussian interpolation when inside the range.
double SstvDecoder::peak_hz(const float *p, int nfft, double fs, double lo, double hi, bool *inside) {
    const double bw = fs / nfft;
    int a = std::max(1, (int) lround(lo / bw)), b = std::min(nfft / 2 - 1, (int) lround(hi / bw));
    int k = a;
    for (int i = a; i <= b; i++)
        if (p[i] > p[k]) k = i;
    bool in = k > a && k < b;
    if (inside) *inside = in;
    double f = k;
    if (in && p[k - 1] > 0 && p[k + 1] > 0 && p[k] > 0) {
        double den = 2 * log(p[k] * (double) p[k] / (p[k - 1] * (double) p[k + 1]));
        if (den != 0 && std::isfinite(den)) f = k + log(p[k + 1] / (double) p[k - 1]) / den;
    }
    return f * bw;
}

int SstvDecoder::get_vis(sstv_io_t &io, double r) {
    // The picture's rate stays as it is: a redraw of the last picture may still read it.
    const double rate = r;
    io.msg("mode_name", "waiting for signal");
    log_printf("SSTV: Waiting for header\n");
    const int L = (int) (rate * 20 / 1000), step = (int) (rate * 10 / 1000);
    std::vector<float> w = hann(L);
    std::deque<double> tones;
    bool wide = false;
    for (;;) {
        if (!advance(io, step)) return -1;
        power(2048, w.data(), L, 0, false, pw_.data(), (int) (500 / (rate / 2048)) - 2, (int) (3300 / (rate / 2048)) + 2);
        tones.push_back(peak_hz(pw_.data(), 2048, rate, 500, 3300));
        if (tones.size() > 70) tones.pop_front();
        const int n = (int) tones.size();
        auto bit = [&](int i, double lead) {
            double t = tones[i];
            if (t > lead - 625 && t < lead - 575) return 0;
            if (t > lead - 825 && t < lead - 775) return 1;
            return -1;
        };
        auto is_sync = [&](int i, double lead) { return tones[i] > lead - 725 && tones[i] < lead - 675; };
        // A header whose leader's last 100 ms begin at b: its code, -1 when none is there,
        // -2 for an extended header not complete yet.
        auto read = [&](int b, bool ext, int *code2) {
            double lead = tones[b];
            for (int i = 0; i <= 9; i += 3)
                if (fabs(tones[b + i] - lead) > 25) return -1;
            if (!is_sync(b + 12, lead)) return -1;
            int code = 0;
            for (int j = 0; j < 8; j++) {
                int v = bit(b + 15 + 3 * j, lead);
                if (v < 0) return -1;
                code |= v << j;
            }
            if (!ext) {
                if (is_sync(b + 39, lead)) return code;
                return (code & 0x7f) == 0x23 ? -2 : -1;
            }
            if ((code & 0x7f) != 0x23 || b + 63 >= n) return -1;
            int c2 = 0;
            for (int j = 0; j < 8; j++) {
                int v = bit(b + 39 + 3 * j, lead);
                if (v < 0) return -1;
                c2 |= v << j;
            }
            if (!is_sync(b + 63, lead)) return -1;
            *code2 = c2;
            return code;
        };
        int found = -1, code2 = -1, base = -1;
        for (int i = 0; i < 3 && found < 0; i++) {
            if (n >= 45) {
                int c = read(n - 45 + i, false, &code2);
                if (c >= 0) found = c, base = n - 45 + i, code2 = -1;
                if (c == -2 && !wide) {
                    wide = true;
                    log_printf("SSTV: tone_win => 70\n");
                }
            }
            if (found < 0 && n >= 70) {
                int c = read(n - 70 + i, true, &code2);
                if (c >= 0) found = c, base = n - 70 + i;
            }
        }
        if (found < 0) continue;

        const double lead = tones[base];
        const int hdr_shift = (int) lround(lead - 1900);
        int &shift = vis_shift;
        shift = hdr_shift;
        int m = 0;
        const int code = found & 0x7f;
        if (code2 < 0) {
            log_printf("SSTV: STOP bit => VIS-8\n");
            bool par_ok = parity(found & 0xff) == 0;
            if (code == 0x06) par_ok = !par_ok;  // R12-BW sends the inverse parity
            log_printf("SSTV: VIS %d (0x%02x) @ %+d Hz\n", code, code, shift);
            if (!par_ok) {
                log_printf("SSTV: Parity fail\n");
            } else if (!(m = sstv_vis8_mode(code))) {
                log_printf("SSTV: Unknown VIS\n");
                char t[64];
                snprintf(t, sizeof(t), "unknown VIS-8 code 0x%02x", code);
                io.msg("status", t);
            }
        } else {
            log_printf("SSTV: STOP bit => VIS-16\n");
            int c2 = code2 & 0x7f;
            log_printf("SSTV: VISX %d|%d (0x%02x|0x%02x) @ %+d Hz\n", code, c2, code, c2, shift);
            if (parity(code2 & 0xff) != 0) {
                log_printf("SSTV: Parity2 fail\n");
            } else if (!(m = sstv_vis16_mode(c2))) {
                log_printf("SSTV: Unknown VISX\n");
                char t[64];
                snprintf(t, sizeof(t), "unknown VIS-16 code 0x%02x%02x", code, c2);
                io.msg("status", t);
            }
        }
        if (m) {
            const sstv_mode_t &md = sstv_modes[m];
            bool skipped = mmsstv_only && !(m >= 32 && m <= 44);
            log_printf("SSTV: \"%s\"%s %dx%d\n", md.name, skipped ? " (skipped)" : "", md.width, md.lines);
            char t[96];
            if (skipped) {
                snprintf(t, sizeof(t), "skipping %s", md.name);
                io.msg("status", t);
                m = 0;
            } else if (md.width < 320 || md.width > 640) {
                log_printf("SSTV: mode width %d not supported\n", md.width);
                snprintf(t, sizeof(t), "mode width %d not supported: %s", md.width, md.name);
                io.msg("status", t);
                m = 0;
            } else if (md.not_decodable) {
                log_printf("SSTV: mode not supported\n");
                snprintf(t, sizeof(t), "mode not supported: %s", md.name);
                io.msg("status", t);
                m = 0;
            } else {
                io.msg("mode_name", md.name);
                io.msg("fsk_id", "");
                this->shift = hdr_shift;
            }
        } else {
            log_printf("SSTV: No VIS found\n");
        }
        // The picture begins where the stop bit ends: the tone read mid-bit lies some steps
        // back, and the window still holds those samples.
        int stop_at = base + (code2 < 0 ? 39 : 63);
        win_cur_ -= std::clamp((n - 1 - stop_at) * step - (int) (rate * 20 / 1000), 0, HALF / 2);
        // Scottie modes send one sync pulse before their first line.
        if (m && sstv_modes[m].layout == 5 && !advance(io, (int) (sstv_modes[m].sync * rate))) return -1;
        return m;
    }
}

void SstvDecoder::video_init(int m, double r) {
    mode = m;
    rate = r;
    const sstv_mode_t &md = sstv_modes[m];
    const int scans = sstv_scans(md);
    fm_interval_ = std::max(1, (int) (rate * md.line / md.width * 0.75));
    free_buffers();
    stored_f_.assign((size_t) (rate + scans * md.line * rate), 0);
    has_sync_.assign((size_t) ((scans + 1) * (rate / 13 * md.line)) + 1, 0);
    planes_.assign((size_t) 4 * md.width * scans, 0);
    pic.assign((size_t) md.width * sstv_rows(md) * 3, 0);
    log_printf("SSTV: sstv_video_init rate=%.3f spp=%.1f fm_sample_interval=%d\n", rate, rate * md.pixel, fm_interval_);
}

void SstvDecoder::line_done(sstv_io_t &io, int y, bool redraw) {
    const sstv_mode_t &md = sstv_modes[mode];
    const int W = md.width, scans = sstv_scans(md), rows = sstv_rows(md);
    auto plane = [&](int c, int yy) { return &planes_[((size_t) c * scans + yy) * W]; };
    u1_t hdr[5] = {sstv_clamp_byte(snr_db + 128), (u1_t) (W >> 8), (u1_t) W, (u1_t) (rows >> 8), (u1_t) rows};
    for (int r = 0; r < md.line_height; r++) {
        int row = y * md.line_height + r;
        if (row >= rows) break;
        u1_t *out = &pic[(size_t) row * W * 3];
        const u1_t *Y = plane(md.layout == 4 && r == 1 ? 3 : 0, y);
        const u1_t *p1 = plane(1, y), *p2 = plane(2, y);
        // Robot 12/36 carry one chrominance a line: the other is the line before's.
        if (md.layout == 2) {
            if (y % 2 == 0) p2 = y > 0 ? plane(2, y - 1) : nullptr;
            else p1 = plane(1, y - 1);
        }
        for (int x = 0; x < W; x++) {
            int R, G, B;
            switch (md.colour) {
                case SSTV_GBR: G = Y[x], B = p1[x], R = p2[x]; break;
                case SSTV_RGB: R = Y[x], G = p1[x], B = p2[x]; break;
                case SSTV_YUV: {
                    double yy = Y[x], cr = p1 ? p1[x] : 128, cb = p2 ? p2[x] : 128;
                    R = sstv_clamp_byte((100 * yy + 140 * cr - 17850) / 100);
                    G = sstv_clamp_byte((100 * yy - 71 * cr - 33 * cb + 13260) / 100);
                    B = sstv_clamp_byte((100 * yy + 178 * cb - 22695) / 100);
                    break;
                }
                default: R = G = B = Y[x]; break;
            }
            out[3 * x] = (u1_t) R, out[3 * x + 1] = (u1_t) G, out[3 * x + 2] = (u1_t) B;
        }
        io.row(redraw ? 1 : 0, hdr, out, W * 3);
        pic_rows = std::max(pic_rows, row + 1);
    }
    if (redraw) io.sleep_ms(10);
}

void SstvDecoder::video_get(sstv_io_t &io, const char *reason, int sk, bool redraw) {
    const sstv_mode_t &md = sstv_modes[mode];
    const int W = md.width, scans = sstv_scans(md);
    log_printf("SSTV: sstv_video_get %s %.3f Hz (hdr %+d), skip %d smp (%.1f ms)\n", reason, rate, shift, sk,
               sk / rate * 1000);
    std::fill(pic.begin(), pic.end(), 0);
    std::fill(planes_.begin(), planes_.end(), 0);
    pic_rows = 0;
    if (!redraw && win_n_ == 0 && !advance(io, 0)) return;
    char t[64];
    if (redraw) {
        io.ext("redraw");
    } else {
        snprintf(t, sizeof(t), "img_size=%d,%d", W, sstv_rows(md));
        io.ext(t);
        io.msg("new_img", md.name);
    }
    const std::vector<float> &hf = mode == 11 ? hann_[2] : hann_[1];
    const std::vector<float> &hs = hann_[2], &hn = hann_[7];
    check(!hf.empty() && !hn.empty());

    // Channel starts and lengths within a scan.
    const double L = W * md.pixel, Sy = md.sync, Po = md.porch, Se = md.sep;
    struct chan_t {
        int plane;
        double start, len;
    };
    auto chans = [&](int y, chan_t *c) -> int {
        switch (md.layout) {
            case 1: c[0] = {0, Sy + Po, L}; return 1;
            case 2: c[0] = {0, Sy + Po, 2 * L}; c[1] = {y % 2 ? 2 : 1, Sy + Po + 2 * L + Se, L}; return 2;
            case 3:
                c[0] = {0, Sy + Po, 2 * L};
                c[1] = {1, Sy + Po + 2 * L + Se, L};
                c[2] = {2, c[1].start + L + Se, L};
                return 3;
            case 4:
                for (int i = 0; i < 4; i++) c[i] = {i == 3 ? 3 : i, Sy + Po + i * L, L};
                return 4;
            case 5:
                c[0] = {0, Se, L};
                c[1] = {1, 2 * Se + L, L};
                c[2] = {2, c[1].start + L + Sy + Po, L};
                return 3;
            default:
                c[0] = {0, Sy + Po, L};
                c[1] = {1, c[0].start + L + Se, L};
                c[2] = {2, c[1].start + L + Se, L};
                return 3;
        }
    };
    // The grid of one scan at a time, in sample order.
    struct px_t {
        long idx;
        u1_t *dst;
    };
    std::vector<px_t> grid;
    auto build = [&](int y) {
        grid.clear();
        chan_t c[4];
        int nc = chans(y, c);
        for (int i = 0; i < nc; i++) {
            // A pixel nearer a scan's end than half the estimate's window takes the estimate
            // whose window lies inside the scan: one that reached into the sync or the porch
            // beside it would give the picture's edges their tone's colour.
            const long h = (long) hf.size() / 2;
            long lo = lround((y * md.line + c[i].start) * rate) + sk + h;
            long hi = lround((y * md.line + c[i].start + c[i].len) * rate) + sk - h;
            if (lo > hi) lo = hi = (lo + hi) / 2;
            for (int x = 0; x < W; x++) {
                long idx = lround((y * md.line + c[i].start + (x + 0.5) * c[i].len / W) * rate) + sk;
                grid.push_back({std::clamp(idx, lo, hi), &planes_[((size_t) c[i].plane * scans + y) * W + x]});
            }
        }
        std::stable_sort(grid.begin(), grid.end(), [](const px_t &a, const px_t &b) { return a.idx < b.idx; });
    };
    int y = 0;
    size_t gi = 0;
    build(0);
    if (!redraw) log_printf("SSTV: FIRST PixelIdx=%ld\n", grid.empty() ? 0L : grid[0].idx);

    const double bw = rate / 1024;
    const int k_sync = (int) lround((1200 + shift) / bw);
    const int v_lo = (int) lround((1500 + shift) / bw), v_hi = (int) lround((2300 + shift) / bw);
    int n_lo[2] = {(int) lround(400 / bw), (int) lround(2700 / bw)}, n_hi[2] = {(int) lround(800 / bw), (int) lround(3400 / bw)};
    const int rx_lo = (int) lround(400 / bw), rx_hi = (int) lround(3400 / bw);
    const long end = (long) (scans * md.line * rate) + std::max(sk, 0);
    u1_t lum = 0;
    long lum_at = 0;  // the sample of the last estimate
    double freq = 1500 + shift;
    const bool reuse = redraw && live_end_ > 0 && rate == live_rate_ && shift == live_shift_;
    if (redraw && !reuse) sync_live_ = false;
    if (!redraw) {
        live_lum_.clear();
        live_end_ = 0;
        live_rate_ = rate;
        live_shift_ = shift;
        sync_live_ = false;
    }
    // An L-sample window centred on s within the audio the live pass had stored.
    auto live_window = [&](long s, size_t L) { return reuse && s - (long) L / 2 >= 0 && s - (long) L / 2 + (long) L <= live_end_; };
    for (long s = 0; s < end && !stop; s++) {
        if (redraw) {
            if (s >= (long) stored_f_.size()) break;
        } else {
            if (s > 0 && !advance(io, 1)) break;
            if (s < (long) stored_f_.size()) stored_f_[s] = at(0), audio_n_ = s + 1;
        }
        if (s % 13 == 0) {
            long si = s / 13;
            if (si >= (long) has_sync_.size()) {
                log_printf("SSTV: HasSync SET mode=%d SyncSampleNum=%ld HasSync_len=%zu\n", mode, si, has_sync_.size());
            } else if (!(sync_live_ && live_window(s, hs.size()))) {
                power(1024, hs.data(), (int) hs.size(), (int) s, redraw, pw_.data(), k_sync - 1, v_hi);
                double ps = (pw_[k_sync] + (pw_[k_sync - 1] + pw_[k_sync + 1]) / 2) / 2, pv = 0;
                for (int k = v_lo; k <= v_hi; k++) pv += pw_[k];
                pv /= (v_hi - v_lo + 1);
                has_sync_[si] = ps > 2 * pv;
            }
        }
        if (s % 256 == 0) {
            power(1024, hn.data(), (int) hn.size(), (int) s, redraw, pw_.data(), n_lo[0], n_hi[1]);
            double pv = 0, pn = 0;
            int bv = 0, bn = 0;
            for (int k = v_lo; k <= v_hi; k++) pv += pw_[k], bv++;
            for (int j = 0; j < 2; j++)
                for (int k = n_lo[j]; k <= n_hi[j]; k++) pn += pw_[k], bn++;
            int brx = rx_hi - rx_lo + 1;
            double S = pv - pn * bv / bn, N = pn * brx / bn;
            snr_db = N > 0 && S / N >= 0.01 ? 10 * log10(S / N) : -20;
        }
        if (s % fm_interval_ == 0) {
            const size_t li = (size_t) (s / fm_interval_);
            lum_at = s;
            if (live_window(s, hf.size()) && li < live_lum_.size()) {
                lum = live_lum_[li];
            } else {
                power(1024, hf.data(), (int) hf.size(), (int) s, redraw, pw_.data(), v_lo - 1, v_hi + 1);
                bool inside = false;
                freq = peak_hz(pw_.data(), 1024, rate, 1500 + shift, 2300 + shift, &inside);
                if (inside) lum = sstv_luminance(freq, shift);
                else lum = freq <= 1900 + shift ? 0 : 255;
            }
            if (!redraw && live_lum_.size() == li) live_lum_.push_back(lum);
        }
        // Each grid point takes the estimate nearest to it: the last one before it would
        // show every pixel up to an estimate's interval late.
        while (gi < grid.size() && grid[gi].idx <= lum_at + fm_interval_ / 2) *grid[gi++].dst = lum;
        if (gi == grid.size()) {
            line_done(io, y, redraw);
            if (++y >= scans) break;
            build(y);
            gi = 0;
        }
    }
    while (y < scans && !stop) {  // the audio ended before the picture did
        line_done(io, y, redraw);
        y++;
    }
    if (!redraw) {
        live_end_ = audio_n_;
        sync_live_ = true;
        // Samples after the picture for a redraw that starts later.
        for (int k = 1; k < HALF && audio_n_ < (long) stored_f_.size(); k++) stored_f_[audio_n_++] = at(k);
    }
}

std::string SstvDecoder::get_fsk(sstv_io_t &io) {
    const int L = (int) (rate * 22 / 1000), half_step = (int) (rate * 11 / 1000);
    std::vector<float> w = hann(L);
    const double bw = rate / 2048;
    auto band = [&](double lo, double hi) {
        double p = 0;
        for (int k = (int) floor(lo / bw); k <= (int) ceil(hi / bw); k++) p += pw_[k];
        return p;
    };
    auto decide = [&]() {
        power(2048, w.data(), L, 0, false, pw_.data(), (int) floor((1900 + shift) / bw), (int) ceil((2100 + shift) / bw));
        return band(2000 + shift, 2100 + shift) > band(1900 + shift, 2000 + shift) ? 1 : 0;
    };
    // Samples read here may still be wanted by a redraw that starts later.
    auto step = [&](int n) {
        if (!advance(io, n)) return false;
        for (int k = HALF - n; k < HALF; k++)
            if (audio_n_ < (long) stored_f_.size()) stored_f_[audio_n_++] = at(k);
        return true;
    };
    std::deque<int> d;
    std::string text;
    const int max_steps = (int) (3.0 * 1000 / 11);  // a few seconds after the picture
    bool synced = false;
    for (int i = 0; i < max_steps && !synced; i++) {
        if (!step(half_step)) return text;
        d.push_back(decide());
        if (d.size() > 24) d.pop_front();
        if (d.size() < 23) continue;
        for (int ph = 0; ph + 22 < (int) d.size() && !synced; ph++) {
            int a = 0, b = 0;
            for (int j = 0; j < 6; j++) a |= d[ph + 2 * j] << j, b |= d[ph + 12 + 2 * j] << j;
            if (a == 0x20 && b == 0x2a && ph + 22 == (int) d.size() - 1) synced = true;
        }
    }
    if (!synced) return text;
    for (int c = 0; c < 10; c++) {
        int v = 0;
        for (int j = 0; j < 6; j++) {
            if (!step(2 * half_step)) return text;
            v |= decide() << j;
        }
        if (v <= 12) break;
        text += (char) (v + 0x20);
    }
    return text;
}

const char *SstvDecoder::sync(sstv_io_t &io, double nominal) {
    const sstv_mode_t &md = sstv_modes[mode];
    const int N = sstv_scans(md);
    const double T = md.line;
    io.msg("status", "align image");
    // Four columns per sync pulse over a line.
    const int w = std::clamp((int) (4 * T / md.sync), 8, 700);
    const char *result = "no fix";
    std::vector<u1_t> img((size_t) N * w);
    std::vector<u2_t> acc((size_t) (w + 1) * 240);
    // The 240 angles' sines and cosines, once rather than for every flagged pixel.
    double sin_q[240], cos_q[240];
    for (int q = 0; q < 240; q++) {
        double a = (30 + q * 0.5) * M_PI / 180;
        sin_q[q] = sin(a), cos_q[q] = cos(a);
    }
    for (int tries = 0;; tries++) {
        for (int y = 0; y < N; y++)
            for (int x = 0; x < w; x++) {
                long i = (long) (rate / 13 * T * (y + (double) x / w));
                img[(size_t) y * w + x] = i >= 0 && i < (long) has_sync_.size() ? has_sync_[i] : 0;
            }
        std::fill(acc.begin(), acc.end(), 0);
        for (int y = 0; y < N; y++)
            for (int x = 0; x < w; x++) {
                if (!img[(size_t) y * w + x]) continue;
                for (int q = 0; q < 240; q++) {
                    int d = w + (int) lround(-x * sin_q[q] + y * cos_q[q]);
                    if (d > 0 && d < w && acc[(size_t) d * 240 + q] < 65535) acc[(size_t) d * 240 + q]++;
                }
            }
        int best_d = 0, best_q = 0, best = 0;
        for (int d = 0; d < w; d++)
            for (int q = 0; q < 240; q++)
                if (acc[(size_t) d * 240 + q] > best) best = acc[(size_t) d * 240 + q], best_d = d, best_q = q;
        double slant = 30 + best_q * 0.5;
        log_printf("SSTV: try #%d, slant %.1f deg (d=%d) @ %.1f Hz\n", tries, slant, best_d, rate);
        rate += tan((90 - slant) * M_PI / 180) / w * rate;
        if (slant > 89 && slant < 91) {
            log_printf("SSTV: slant OK\n");
            result = "slant ok";
            break;
        }
        if (tries >= 3 || stop) {
            log_printf("SSTV: still slanted; giving up\n");
            rate = nominal;
            log_printf("SSTV: -> %d\n", (int) nominal);
            break;
        }
        log_printf("SSTV: -> %.1f recalculating\n", rate);
        io.sleep_ms(1000);
    }

    // Where the sync pulses begin: the largest rising edge of the column sums of the flags.
    std::vector<int> xacc(700, 0);
    for (int y = 0; y < N; y++)
        for (int x = 0; x < 700; x++) {
            long i = (long) (rate / 13 * T * (y + x / 700.0));
            if (i >= 0 && i < (long) has_sync_.size()) xacc[x] += has_sync_[i];
        }
    // Round the line: a pulse that starts at the first columns shows its edge across the seam.
    int xmax = 0, maxconv = -1;
    for (int x = 0; x < 700; x++) {
        int conv = 0;
        for (int i = 0; i < 4; i++) conv += xacc[(x + 4 + i) % 700] - xacc[(x + i) % 700];
        if (conv > maxconv) maxconv = conv, xmax = (x + 4) % 700;
    }
    log_printf("SSTV: sync xmax %d/700 %.3f\n", xmax, xmax / 700.0);
    // The sync's place in the line: at its start, or (Scottie) before the red scan.
    const double at_sync = md.layout == 5 ? 2 * md.sep + 2 * md.width * md.pixel : 0;
    double s = T * xmax / 700 - at_sync;
    // A line start before the picture's first sample reads as a small negative skip.
    s = fmod(s, T);
    if (s > T / 2) s -= T;
    if (s < -T / 2) s += T;
    skip = (int) lround(rate * s);
    log_printf("SSTV: sync s %.3f %d samp\n", s, skip);
    // The sync image's columns are a few pixels wide and its angles half a degree apart: what
    // is left of the slant, and where the lines start, come from the pulses themselves.
    if (result[0] == 's') fit_sync_pulses(at_sync);
    log_printf("SSTV: sync returns %.1f\n", rate);
    char t[128];
    snprintf(t, sizeof(t), "%s, %s, %.1f Hz (hdr %+d), skip %d smp (%.1f ms)", md.short_name, result, rate, shift,
             skip, skip / rate * 1000);
    io.msg("status", t);
    return result;
}

// Fits a straight line through the centres of the picture's sync pulses, read from the
// stored audio to a fraction of a sample, and takes the rate and the skip from it. The line
// before (the Hough step and the column alignment) says where each pulse lies within a few
// ms. A pulse's centre is the middle of the two half-height points of the 1200 Hz level, a
// symmetric measure whatever tones stand beside the pulse; lines whose pulse is missing or
// far off the line through the rest are left out. Nothing changes when too few remain.
void SstvDecoder::fit_sync_pulses(double at_sync) {
    const sstv_mode_t &md = sstv_modes[mode];
    const int N = sstv_scans(md);
    const double T = md.line, R = rate;
    // A Hann window long enough to keep the porch's and black's 1500 Hz out of the level.
    const int L = std::max(16, (int) lround(R * 0.0085));
    std::vector<float> w = hann(L);
    const double om = 2 * M_PI * (1200 + shift) / R;
    std::vector<double> cs(L), sn(L);
    for (int k = 0; k < L; k++) cs[k] = w[k] * cos(om * k), sn[k] = w[k] * sin(om * k);
    auto level = [&](double c) {  // the 1200 Hz level of the window centred on sample c
        long first = (long) lround(c) - L / 2;
        if (first < 0 || first + L > audio_n_) return -1.0;
        double re = 0, im = 0;
        for (int k = 0; k < L; k++) re += stored_f_[first + k] * cs[k], im += stored_f_[first + k] * sn[k];
        return hypot(re, im);
    };
    const double half_w = md.sync * R / 2 + L + 0.02 * R;  // the pulse, the window and 20 ms
    const int step = 2;
    std::vector<double> ys, at, lv;
    std::vector<double> prof;
    for (int y = 0; y < N && !stop; y++) {
        const double p = (y * T + at_sync + md.sync / 2) * R + skip;
        const int n = (int) (2 * half_w / step) + 1;
        prof.assign(n, -1);
        int kmax = -1;
        for (int k = 0; k < n; k++) {
            prof[k] = level(p - half_w + k * step);
            if (prof[k] > 0 && (kmax < 0 || prof[k] > prof[kmax])) kmax = k;
        }
        if (kmax <= 0 || kmax >= n - 1) continue;
        const double h = prof[kmax] / 2;
        int a = kmax, b = kmax;
        while (a > 0 && prof[a] > h) a--;
        while (b < n - 1 && prof[b] > h) b++;
        if (prof[a] > h || prof[b] > h || prof[a] < 0 || prof[b] < 0) continue;
        // The half-height points between the grid's samples.
        const double xa = a + (h - prof[a]) / (prof[a + 1] - prof[a]);
        const double xb = b - (h - prof[b]) / (prof[b - 1] - prof[b]);
        ys.push_back(y);
        at.push_back(p - half_w + (xa + xb) / 2 * step);
        lv.push_back(prof[kmax]);
    }
    if ((int) ys.size() < std::max(8, N / 4)) return;
    // Pulses well below the usual level are noise or a fade.
    std::vector<double> sorted = lv;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double typical = sorted[sorted.size() / 2];
    std::vector<bool> use(ys.size());
    for (size_t i = 0; i < ys.size(); i++) use[i] = lv[i] > typical / 2;
    double a0 = 0, b0 = 0;
    for (int pass = 0; pass < 3; pass++) {
        double n = 0, my = 0, mc = 0, syy = 0, syc = 0;
        for (size_t i = 0; i < ys.size(); i++)
            if (use[i]) n++, my += ys[i], mc += at[i];
        if (n < std::max(8, N / 4)) return;
        my /= n, mc /= n;
        for (size_t i = 0; i < ys.size(); i++)
            if (use[i]) syy += (ys[i] - my) * (ys[i] - my), syc += (ys[i] - my) * (at[i] - mc);
        if (!(syy > 0)) return;
        b0 = syc / syy, a0 = mc - b0 * my;
        // Leave out what lies further off than a few times the typical distance.
        std::vector<double> dev;
        for (size_t i = 0; i < ys.size(); i++)
            if (use[i]) dev.push_back(fabs(at[i] - a0 - b0 * ys[i]));
        std::nth_element(dev.begin(), dev.begin() + dev.size() / 2, dev.end());
        const double lim = std::max(4 * dev[dev.size() / 2], 2.0);
        for (size_t i = 0; i < ys.size(); i++) use[i] = lv[i] > typical / 2 && fabs(at[i] - a0 - b0 * ys[i]) <= lim;
    }
    const double r2 = b0 / T;
    // Far from the step before it, the fit has followed something else.
    if (!std::isfinite(r2) || fabs(r2 / R - 1) > 0.001) return;
    rate = r2;
    skip = (int) lround(a0 - (at_sync + md.sync / 2) * r2);
    log_printf("SSTV: sync pulses %zu lines, %.3f Hz, skip %d samp\n", ys.size(), rate, skip);
}

bool SstvDecoder::manual_adjust(sstv_io_t &io, int x0, int y0, int x1, int y1, double nominal) {
    if (mode <= 0 || pic.empty()) return false;
    const sstv_mode_t &md = sstv_modes[mode];
    const double h = md.line_height, P = md.pixel, T = md.line, W = md.width;
    const double dx = (double) x1 - x0, dy = y1 / h - y0 / h;
    // Two points on one line give no slope.
    if (!(fabs(dy) >= 1e-9)) return false;
    double r2 = rate * dx * P / (h * T * dy) + rate;
    if (!std::isfinite(r2) || r2 < 0.75 * nominal || r2 > 1.25 * nominal) return false;
    rate = r2;
    double xic = fmod(x1 - y1 / h / dy * dx, W);
    log_printf("SSTV: manual adjust xic %.3f\n", xic);
    if (xic < 0) {
        xic += W;
        log_printf("SSTV: manual adjust xic < 0 %.3f\n", xic);
    }
    int old = skip;
    double xs = xic * rate * P;
    skip = (int) fmod(skip + xs, rate * T);
    log_printf("SSTV: manual adjust Skip %d = old %d + xic_samps %.1f\n", skip, old, xs);
    int half = (int) (W * rate * P / 2);
    if (skip > half) {
        skip -= (int) (W * rate * P);
        log_printf("SSTV: manual adjust (Skip > %d) => %d\n", half, skip);
    }
    log_printf("SSTV: manual adjust @ %.1f Hz, Skip %d\n", rate, skip);
    char t[128];
    snprintf(t, sizeof(t), "%s, man adj, %.1f Hz (hdr %+d), skip %d smp (%.1f ms)", md.short_name, rate, shift, skip,
             skip / rate * 1000);
    io.msg("status", t);
    video_get(io, "man-redraw", skip, true);
    return true;
}

int SstvDecoder::run(sstv_io_t &io, double r, bool adjust, bool mms) {
    mmsstv_only = mms;
    int m = get_vis(io, r);
    if (m <= 0) return m;
    video_init(m, r);
    video_get(io, "init-draw", 0, false);
    undo_rate = rate;
    fsk_id = get_fsk(io);
    log_printf("SSTV: FSK ID \"%s\"\n", fsk_id.c_str());
    if (!fsk_id.empty()) io.msg("fsk_id", fsk_id.c_str());
    if (adjust && !stop) {
        log_printf("SSTV: PRE-SYNC %.3f Hz (hdr %+d), skip %d smp (%.1f ms)\n", rate, shift, skip, skip / rate * 1000);
        sync(io, r);
        video_get(io, "sync-redraw", skip, true);
    } else {
        skip = 0;
    }
    return m;
}
