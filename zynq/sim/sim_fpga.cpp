/*
 * Answers the FPGA device commands in software, turning a scene of signals into receiver and
 * waterfall samples at the pace of the steady clock. The constructor reads the settings and the
 * scene. A start command then fixes a time origin, and a read works out from the elapsed time how
 * many samples are due, renders them into a stage buffer and copies bytes from there. Samples the
 * reader is too slow to take are skipped but still numbered, so the stream stays in step with
 * time. The receiver stream is under one mutex, each waterfall channel has its own, and the scene
 * is swapped atomically while reads go on.
 */
#include "zynq/sim/sim_fpga.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "support/board.h"
#include "support/log.h"
#include "zynq/clock.h"
#include "zynq/fpga.h"
#include "zynq/sim/scene.h"
#include "zynq/sim/si5351_sim.h"

namespace {
constexpr int SIM_FD = 1 << 20;        // the token the simulated device answers open with
constexpr int RX_CHUNK = 512;          // rows generated at a time
constexpr s64 RX_FIFO_ROWS = 8 * 512;  // backlog the FPGA holds before it drops rows
constexpr int WF_FIFO = 8192;          // waterfall samples the FPGA buffers
constexpr double WF_GAIN = 2.0;        // waterfall 16-bit units per receiver unit, undecimated
constexpr int CHANS_MAX = 15;          // 4-bit fields of the signature
// 2^48: a phase increment divided by this is the tuning as a fraction of the ADC clock.
constexpr double P48 = 281474976710656.0;

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Pulse-per-second edges come at the whole seconds of UTC, as from a GPS receiver.
s64 utc_second() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (s64) ts.tv_sec;
}

// Limits v to lo..hi first, so that the rounded value fits T; lrint takes a half to the even
// neighbour in the default rounding mode.
template <typename T>
T clamp_round(double v, double lo, double hi) {
    if (!(v > lo)) return (T) lo;  // also NaN
    if (v > hi) return (T) hi;
    return (T) std::lrint(v);
}

}  // namespace

// The waterfall's samples as the ADC's 16-bit pairs, as clamp_round does it, in vectors: the
// bits of v + 1.5 x 2^23 hold v rounded to even in their low part while |v| < 2^22. The range
// and NaN are told from the bits (as integers that order like the floats) and picked by
// masks, so that the loop has no branch.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default"), optimize("O3")))
#else
__attribute__((optimize("O3")))
#endif
void sim_wf_to_s16(const float *in, int n, int16_t *out) {
    constexpr s32 LO = (s32) 0xc7000000 ^ 0x7fffffff, HI = 0x46fffe00;  // -32768.0f, 32767.0f
    for (int i = 0; i < n; i++) {
        s32 b;
        memcpy(&b, &in[i], 4);
        // Flipping the magnitude bits of negative floats makes plain integer comparison follow the
        // order of the values.
        const s32 key = b ^ ((b >> 31) & 0x7fffffff);
        const s32 nan = -(s32) ((b & 0x7fffffff) > 0x7f800000);
        const s32 low = nan | -(s32) (key <= LO), high = ~nan & -(s32) (key > HI);
        // Values to be clamped become 0.0 here, so the addition below stays in the range where its
        // low bits are the rounded integer.
        const s32 cb = b & ~(low | high);
        float c;
        memcpy(&c, &cb, 4);
        const float m = c + 12582912.0f;
        s32 mb;
        memcpy(&mb, &m, 4);
        // The constant 12582912 has 0x400000 in its mantissa field, which is taken off again. For
        // c = -3 the field is 0x3ffffd and r = -3; 2.5 rounds to 2 in the addition.
        const s32 r = (mb & 0x7fffff) - 0x400000;
        out[i] = (int16_t) ((r & ~(low | high)) | (-32768 & low) | (32767 & high));
    }
}

namespace {

// phase_inc is atomic because tuning is set without rx_mutex_; the other members are used by
// rx_generate, which runs under that mutex.
struct RxChan {
    std::atomic<u64> phase_inc{0};
    sim::Noise noise;
    sim::RenderScratch scratch;
    std::vector<sim::cf32> buf;
};

// The mutex is held by the start, parameter and read commands for their whole work on a channel,
// and restart() relies on its caller holding it.
struct WfChan {
    std::mutex m;
    std::atomic<u64> phase_inc{0};
    std::atomic<u32> decim{1};
    bool started = false;
    double t_cap = 0;
    // The capture buffer: samples are numbered from the capture start; while it is full,
    // new ones are lost, so it holds runs of consecutive samples with gaps between them.
    s64 produced = 0;  // samples the down-converter has made so far (kept or lost)
    static constexpr int RUNS = 64;
    // Ring of runs, oldest at run_head: run_start is the number of a run's first sample still
    // held, run_len how many follow from there.
    s64 run_start[RUNS], run_len[RUNS];
    int run_head = 0, run_count = 0;
    s64 fill = 0;      // samples held in the runs
    void restart(double now) {
        t_cap = now;
        produced = 0;
        run_head = run_count = 0;
        fill = 0;
        stage_pos = stage_len = 0;
    }
    // Rendered bytes waiting for the reader; those from stage_pos up to stage_len are not
    // delivered yet.
    std::vector<u8> stage;
    size_t stage_pos = 0, stage_len = 0;
    sim::Noise noise;
    sim::RenderScratch scratch;
    std::vector<sim::cf32> buf;
};
}  // namespace

// Set by the constructor of each SimFpga, so the latest one made determines it, and it stays after
// that object is gone.
std::atomic<double> scene_epoch{0};

class SimFpga final : public FpgaDevice {
  public:
    // A nominal clock that is zero, negative or NaN falls back to the default. The epoch is taken
    // once and never moves, as sample numbers in the scene are counted from it.
    explicit SimFpga(double adc_nom) : adc_nom_(adc_nom > 0 ? adc_nom : 122880000.0) {
        epoch_ = now_s();
        scene_epoch = epoch_;
        load_settings();
        reload_scene();
    }

    int open() override {
        // Picks up a scene file changed since the last load without waiting for a read to notice
        // it.
        if (scene_file_stamp() != scene_stamp_) reload_scene();
        bitstream_ = read_bitstream();
        return SIM_FD;
    }
    void close() override {}

    int command(unsigned long req, uintptr_t arg, void *data) override {
        switch (req) {
            case FPGA_SET_ATTN: attn_.store((u32) arg); return 0;
            case FPGA_SET_VGA_MODE: vga_.store((u32) arg); return 0;
            case FPGA_SET_CLOCK: clock_sel_.store((u32) arg); return 0;
            case FPGA_GET_DNA: {
                u32 w[2] = {(u32) dna_, (u32) (dna_ >> 32)};
                memcpy((void *) arg, w, 8);
                return 0;
            }
            case FPGA_RX_START: return rx_start((u32) arg);
            case FPGA_RX_SET_FREQ: {
                fpga_rx_freq_t r;
                memcpy(&r, (void *) arg, sizeof r);
                if (r.rx_chan >= (u32) rx_chans_) return fail(EINVAL);
                // Takes effect with the next rendered chunk; rows already in the stage keep the
                // old tuning.
                rx_[r.rx_chan].phase_inc.store(r.phase_inc);
                return 0;
            }
            case FPGA_RX_READ: return rx_read((fpga_rx_read_t *) arg, (u8 *) data);
            case FPGA_SET_GPIO: gpio_.store((u32) arg); return 0;
            case FPGA_GET_GPIO: {
                u32 g = gpio_.load();
                memcpy((void *) arg, &g, 4);
                return 0;
            }
            case FPGA_GET_SIGNATURE: {
                // Receiver channels in the low byte, waterfall channels in the next: 8 and 2 give
                // 0x0208.
                u32 sig = (u32) rx_chans_ | ((u32) wf_chans_ << 8);
                memcpy((void *) arg, &sig, 4);
                return 0;
            }
            case FPGA_WF_START: return wf_start((u32) arg);
            case FPGA_WF_PARAMS: {
                fpga_wf_params_t p;
                memcpy(&p, (void *) arg, sizeof p);
                if (p.wf_chan >= wf_chans_ || p.decim == 0) return fail(EINVAL);
                WfChan &w = wf_[p.wf_chan];
                std::lock_guard<std::mutex> g(w.m);
                w.decim.store(p.decim);
                w.phase_inc.store(p.phase_inc);
                w.restart(now_s());  // buffered samples were taken with the old settings
                return 0;
            }
            case FPGA_WF_READ: return wf_read((fpga_wf_read_t *) arg, (u8 *) data);
            case FPGA_PPS_START:
                // The current second is the origin, and pps_t0_ = 0 means that counting was never
                // started.
                pps_t0_.store(utc_second());
                pps_seen_.store(0);
                return 0;
            case FPGA_PPS_READ: {
                s64 t0 = pps_t0_.load();
                if (t0 == 0) return fail(EBUSY);
                // Started during second 100, a read in second 101 sees one pulse and gets EBUSY.
                // In second 102 it gets a count, and a further read in that same second gets EBUSY
                // again.
                s64 pulses = utc_second() - t0;
                // A count needs two pulses; each is reported once.
                if (pulses < 2 || pulses <= pps_seen_.load()) return fail(EBUSY);
                pps_seen_.store(pulses);
                u32 ticks = (u32) std::llround(adc_clock());
                memcpy((void *) arg, &ticks, 4);
                return 0;
            }
            default: return fail(ENOTTY);
        }
    }

    sim_fpga_state_t state() {
        std::lock_guard<std::mutex> g(rx_mutex_);
        std::shared_ptr<const sim::Scene> s = scene_.load();
        // The values are positional and must keep the order of the fields in sim_fpga_state_t. The
        // lock keeps rx_rate_ from changing under the copy.
        return {rx_chans_,         wf_chans_,   dna_,         adc_clock(), attn_.load(),
                vga_.load(),       clock_sel_.load(), gpio_.load(), rx_started_.load(), rx_rate_,
                rx_rows_lost_.load(), bitstream_, scene_loads_.load(), s ? (int) s->sources.size() : 0};
    }

    void reload_scene() {
        std::lock_guard<std::mutex> g(scene_mutex_);
        std::string path = board_path("/sim/scene.json");
        // Taken before the file is read, so a change made during the read shows up as a new stamp
        // and leads to another load.
        scene_stamp_ = scene_file_stamp();
        bool present = scene_stamp_ != -1;
        auto sc = std::make_shared<sim::Scene>();
        if (present) {
            std::ifstream f(path);
            std::stringstream ss;
            ss << f.rdbuf();
            std::string err;
            std::vector<std::string> warnings;
            if (!sim::parse_scene(ss.str(), sc.get(), &err, &warnings)) {
                log_printf("sim: %s: %s; keeping the previous scene\n", path.c_str(), err.c_str());
                // The new stamp is already stored, so a bad file is not parsed and logged again
                // until it changes.
                if (scene_.load()) return;
                // A fresh empty scene, as parsing may have filled part of the other. After the
                // constructor scene_ is therefore never null, and the render functions dereference
                // it without a check.
                sc = std::make_shared<sim::Scene>();
            }
            for (const auto &w : warnings) log_printf("sim: %s: %s\n", path.c_str(), w.c_str());
        } else if (!scene_.load()) {
            log_printf("sim: no %s, noise floor only\n", path.c_str());
        }
        // Readers hold their own reference: the old scene goes with the last of them.
        scene_.store(std::move(sc));
        scene_loads_++;
    }

  private:
    // Follows the ioctl convention: the result is -1 and the reason is in errno.
    static int fail(int e) {
        errno = e;
        return -1;
    }

    // The ADC clock is synthesiser output 0 from a reference with the ppm error; until the
    // board code has programmed it near the nominal clock, the nominal clock with the error.
    double adc_clock() const {
        double err = 1.0 + ppm_ * 1e-6;
        double ref = clk.ref_clk > 0 ? clk.ref_clk : ADC_CLK_REF_DEFAULT;
        double f = si5351_sim_output_hz(0, ref);
        // Only a frequency within 0.1 % of nominal counts as programmed, which is 122.88 kHz
        // either way at 122.88 MHz. The ppm error is multiplied in afterwards, so it does not
        // affect this test.
        if (f > 0 && std::fabs(f / adc_nom_ - 1) < 1e-3) return f * err;
        return adc_nom_ * err;
    }
    // Half a decibel of amplitude per attenuator step: 40 steps are 20 dB, a factor of 0.1.
    double gain() const { return std::pow(10.0, -0.5 * (double) attn_.load() / 20.0); }

    void load_settings() {
        std::string path = board_path("/sim/fpga.json");
        std::ifstream f(path);
        using json = nlohmann::json;
        json v = json::object();
        if (f) {
            std::stringstream ss;
            ss << f.rdbuf();
            // With exceptions turned off a syntax error yields a discarded value, which is not an
            // object and so ends in the defaults below.
            v = json::parse(ss.str(), nullptr, false);
            if (!v.is_object()) {
                log_printf("sim: %s: %s; using the defaults\n", path.c_str(),
                           v.is_discarded() ? "not valid JSON" : "not an object");
                v = json::object();
            }
        }
        // A missing key and a value of the wrong type both give the default, without a message.
        auto number = [&](const char *key, double dflt) {
            auto it = v.find(key);
            return it != v.end() && it->is_number() ? it->get<double>() : dflt;
        };
        auto it = v.find("dna");
        std::string dna = it != v.end() && it->is_string() ? it->get<std::string>() : "0x5a5a0123456789ab";
        rx_chans_ = std::clamp((int) number("rx_chans", 8), 0, CHANS_MAX);
        wf_chans_ = std::clamp((int) number("wf_chans", 2), 0, CHANS_MAX);
        // Base 16 accepts the text with or without 0x; text with no hex digits gives 0.
        dna_ = strtoull(dna.c_str(), nullptr, 16);
        ppm_ = number("adc_ppm", 0);
        if (!std::isfinite(ppm_) || std::fabs(ppm_) > 1000) ppm_ = 0;
        gpio_.store((u32) number("gpio", 0));
        // The setting is in units of 1.0 = 32768 raw, so 0.02 becomes 655.36.
        dc_raw_ = number("dc_offset", 0.02) * 32768.0;
        if (!std::isfinite(dc_raw_)) dc_raw_ = 0;
        // Buffers get their largest size here for every possible channel, so the read paths never
        // resize them. Each channel has its own noise seed.
        for (int k = 0; k < CHANS_MAX; k++) {
            rx_[k].noise = sim::Noise(101 + k);
            rx_[k].buf.resize(RX_CHUNK);
            // FFT plans are made here, before the readers' tasks run.
            if (k < rx_chans_) rx_[k].scratch.prepare();
            if (k < wf_chans_) wf_[k].scratch.prepare();
            wf_[k].noise = sim::Noise(501 + k);
            wf_[k].buf.resize(WF_FIFO);
            wf_[k].stage.resize(WF_FIFO * 4);
        }
        // Room for a full chunk of rows at the highest channel count, with two s32 per channel.
        rx_stage_.resize((size_t) RX_CHUNK * CHANS_MAX * 8);
    }

    std::string read_bitstream() {
        std::ifstream f(board_path("/dev/xdevcfg"));
        std::string line;
        if (f) std::getline(f, line);
        return line;
    }

    // Modification time and size of the scene file; -1 when there is none.
    static s64 scene_file_stamp() {
        struct stat st{};
        if (stat(board_path("/sim/scene.json").c_str(), &st) != 0) return -1;
        return (s64) st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec + st.st_size;
    }

    // Once a second: has the scene file changed?
    void maybe_reload() {
        double t = now_s();
        double last = scene_checked_.load();
        // Several readers may arrive together; the exchange succeeds for just one of them, which
        // then looks at the file.
        if (t - last < 1.0 || !scene_checked_.compare_exchange_strong(last, t)) return;
        if (scene_file_stamp() != scene_stamp_) reload_scene();
    }

    int rx_start(u32 decim_div256) {
        if (decim_div256 == 0) return fail(EINVAL);
        std::lock_guard<std::mutex> g(rx_mutex_);
        // A divisor of 40 at 122.88 MHz gives 12000 rows per second. The rate then holds until the
        // next start, even if the synthesiser is reprogrammed meanwhile.
        rx_rate_ = adc_clock() / ((double) decim_div256 * 256.0);
        rx_resp_ = sim::Response::receiver(rx_rate_);
        rx_t0_ = now_s();
        // Number of the first row in scene time: a start 2 s after the epoch at 12000 rows/s
        // begins at row 24000, so a restart does not rewind the scene.
        rx_row0_ = (s64) std::llround((rx_t0_ - epoch_) * rx_rate_);
        rx_rows_ = 0;
        rx_stage_pos_ = rx_stage_len_ = 0;
        rx_started_.store(true);
        return 0;
    }

    // Fills the stage with the next rows and advances rx_rows_. The caller holds rx_mutex_, has
    // emptied the stage and asks for at most RX_CHUNK rows, the size of the buffers.
    void rx_generate(int rows) {
        std::shared_ptr<const sim::Scene> scene = scene_.load();
        const sim::Scene &sc = *scene;
        double g = gain();
        int nch = rx_chans_;
        s32 *out = (s32 *) rx_stage_.data();
        const u32 listened = fpga_rx_listened();
        for (int k = 0; k < nch; k++) {
            RxChan &c = rx_[k];
            std::fill(c.buf.begin(), c.buf.begin() + rows, sim::cf32(0, 0));
            // A channel nobody reads costs no rendering (its rows carry the DC offset alone).
            double fc = (double) c.phase_inc.load() / P48 * adc_clock();
            if (listened >> k & 1)
                sim::render(sc, fc, rx_resp_, rx_row0_ + rx_rows_, rows, g, c.noise, c.scratch, c.buf.data());
            for (int n = 0; n < rows; n++) {
                s32 *p = out + ((size_t) n * nch + k) * 2;
                p[0] = clamp_round<s32>(c.buf[n].real() * 32768.0 + dc_raw_, -2147483648.0, 2147483647.0);
                p[1] = clamp_round<s32>(c.buf[n].imag() * 32768.0 + dc_raw_, -2147483648.0, 2147483647.0);
            }
        }
        rx_rows_ += rows;
        rx_stage_pos_ = 0;
        rx_stage_len_ = (size_t) rows * nch * 8;
    }

    int rx_read(fpga_rx_read_t *rec, u8 *data) {
        // The record has to repeat the low 32 bits of the data pointer; a mismatch is refused
        // before anything is written.
        if (!rec || !data || rec->addr != (u32) (uintptr_t) data) return fail(EFAULT);
        if (!rx_started_.load()) return fail(EIO);
        maybe_reload();
        std::lock_guard<std::mutex> g(rx_mutex_);
        u32 done = 0;
        if (rx_chans_ > 0) {
            while (done < rec->wanted) {
                if (rx_stage_pos_ == rx_stage_len_) {
                    // Rows that should exist by now, less those already made or dropped.
                    s64 due = (s64) std::floor((now_s() - rx_t0_) * rx_rate_) - rx_rows_;
                    if (due > RX_FIFO_ROWS) {  // the reader fell behind: the oldest rows are gone
                        rx_rows_lost_ += (u64) (due - RX_FIFO_ROWS);
                        // Dropped rows still advance the count, so later rows keep their place in
                        // scene time. With 5000 due, 904 are lost and 4096 remain.
                        rx_rows_ += due - RX_FIFO_ROWS;
                        due = RX_FIFO_ROWS;
                    }
                    // Nothing more is due yet: the read returns 0 with a short delivered count and
                    // does not wait.
                    if (due <= 0) break;
                    rx_generate((int) std::min<s64>(due, RX_CHUNK));
                }
                // A read may end in the middle of a row; the rest stays in the stage and opens the
                // next read.
                size_t n = std::min<size_t>(rx_stage_len_ - rx_stage_pos_, rec->wanted - done);
                memcpy(data + done, rx_stage_.data() + rx_stage_pos_, n);
                rx_stage_pos_ += n;
                done += (u32) n;
            }
        }
        rec->delivered = done;
        return 0;
    }

    int wf_start(u32 ch) {
        if (ch >= (u32) wf_chans_) return fail(EINVAL);
        WfChan &w = wf_[ch];
        std::lock_guard<std::mutex> g(w.m);
        w.started = true;
        w.restart(now_s());
        return 0;
    }

    // Delivers what the capture buffer holds, oldest first, and stops short when it runs out. The
    // capture is brought up to date once, at the start, so samples falling due during the call
    // wait for the next one.
    int wf_read(fpga_wf_read_t *rec, u8 *data) {
        if (!rec || !data || rec->addr != (u32) (uintptr_t) data) return fail(EFAULT);
        if (rec->wf_chan >= wf_chans_) return fail(EINVAL);
        maybe_reload();
        WfChan &w = wf_[rec->wf_chan];
        std::lock_guard<std::mutex> g(w.m);
        if (!w.started) return fail(EIO);
        double fs = adc_clock() / w.decim.load();
        wf_capture(w, fs);
        u32 done = 0;
        while (done < rec->wanted) {
            if (w.stage_pos == w.stage_len) {
                if (w.run_count == 0) break;
                // Generate only what this read still needs (whole samples), from one run.
                s64 need = ((s64) (rec->wanted - done) + 3) / 4;
                int h = w.run_head;
                int n = (int) std::min(w.run_len[h], need);
                wf_generate(w, fs, w.run_start[h], n);
                // The run shrinks from its front, so its end still matches produced and wf_capture
                // can go on extending it.
                w.run_start[h] += n;
                w.run_len[h] -= n;
                w.fill -= n;
                if (w.run_len[h] == 0) {
                    w.run_head = (h + 1) % WfChan::RUNS;
                    w.run_count--;
                }
            }
            size_t n = std::min<size_t>(w.stage_len - w.stage_pos, rec->wanted - done);
            memcpy(data + done, w.stage.data() + w.stage_pos, n);
            w.stage_pos += n;
            done += (u32) n;
        }
        rec->delivered = done;
        return 0;
    }

    // Brings the capture buffer up to now: new samples join while there is room.
    static void wf_capture(WfChan &w, double fs) {
        s64 p = (s64) std::floor((now_s() - w.t_cap) * fs);
        s64 fresh = p - w.produced;
        // The count can also fall back when the clock is corrected downwards, as it is recomputed
        // from t_cap at the present rate. Nothing is added until it passes produced again.
        if (fresh <= 0) return;
        // Staged samples not yet delivered take up room as well; a partly delivered one no longer
        // counts.
        s64 held = w.fill + (s64) (w.stage_len - w.stage_pos) / 4;
        s64 take = std::min(fresh, (s64) WF_FIFO - held);
        if (take > 0) {
            int last = (w.run_head + w.run_count - 1 + WfChan::RUNS) % WfChan::RUNS;
            // The newest run grows only if no sample was lost since its end; otherwise a new run
            // begins. With all runs in use, new samples are lost even when there is room.
            if (w.run_count > 0 && w.run_start[last] + w.run_len[last] == w.produced) {
                w.run_len[last] += take;
                w.fill += take;
            } else if (w.run_count < WfChan::RUNS) {
                int i = (w.run_head + w.run_count) % WfChan::RUNS;
                w.run_start[i] = w.produced;
                w.run_len[i] = take;
                w.run_count++;
                w.fill += take;
            }
        }
        // Lost samples are numbered too, which makes the gap. With 8000 held and 500 fresh, 192
        // are kept, 308 are lost and the next run starts 500 further on.
        w.produced = p;
    }

    // Renders samples first to first + n - 1 of the capture into the stage, overwriting it, so it
    // must be empty. n is at most WF_FIFO, since a run cannot outgrow the capture buffer.
    void wf_generate(WfChan &w, double fs, s64 first, int n) {
        std::shared_ptr<const sim::Scene> scene = scene_.load();
        const sim::Scene &sc = *scene;
        sim::Response resp = sim::Response::waterfall(adc_clock(), (int) w.decim.load());
        // Rendering has to use the rate that numbered the samples in this read, even if the clock
        // has been reprogrammed since.
        resp.fs = fs;
        std::fill(w.buf.begin(), w.buf.begin() + n, sim::cf32(0, 0));
        double fc = (double) w.phase_inc.load() / P48 * adc_clock();
        // Turns a number counted from the capture start into one counted from the scene's epoch.
        s64 n0 = (s64) std::llround((w.t_cap - epoch_) * fs) + first;
        sim::render(sc, fc, resp, n0, n, gain() * WF_GAIN, w.noise, w.scratch, w.buf.data());
        sim_wf_to_s16(reinterpret_cast<const float *>(w.buf.data()), 2 * n, (int16_t *) w.stage.data());
        w.stage_pos = 0;
        w.stage_len = (size_t) n * 4;
    }

    const double adc_nom_;
    double epoch_;
    int rx_chans_ = 8, wf_chans_ = 2;
    u64 dna_ = 0;
    double ppm_ = 0;
    double dc_raw_ = 0;
    std::atomic<u32> attn_{0}, vga_{0}, clock_sel_{0}, gpio_{0};
    std::atomic<s64> pps_t0_{0};
    std::atomic<s64> pps_seen_{0};
    std::string bitstream_;

    std::mutex scene_mutex_;
    std::atomic<std::shared_ptr<const sim::Scene>> scene_;
    std::atomic<double> scene_checked_{0};
    // Stamp of the file last tried, whether or not it parsed; a differing stamp triggers a reload.
    std::atomic<s64> scene_stamp_{-1};
    std::atomic<int> scene_loads_{0};

    std::mutex rx_mutex_;  // one reader (the data pump) in practice
    std::atomic<bool> rx_started_{false};
    double rx_rate_ = 0, rx_t0_ = 0;
    sim::Response rx_resp_;
    // rx_row0_ places the start in scene time; rx_rows_ counts rows since then, dropped ones
    // included.
    s64 rx_row0_ = 0, rx_rows_ = 0;
    std::atomic<u64> rx_rows_lost_{0};
    std::vector<u8> rx_stage_;
    // Undelivered bytes lie between the two; equal values mean an empty stage.
    size_t rx_stage_pos_ = 0, rx_stage_len_ = 0;
    RxChan rx_[CHANS_MAX];
    WfChan wf_[CHANS_MAX];
};

double sim_scene_epoch() { return scene_epoch.load(); }
// The caller owns the object and ends it with sim_fpga_destroy.
SimFpga *sim_fpga_create(double adc_clock_nom) { return new SimFpga(adc_clock_nom); }
// The header only declares SimFpga, so its users cannot make this conversion to the base class
// themselves.
FpgaDevice *sim_fpga_device(SimFpga *f) { return f; }
void sim_fpga_destroy(SimFpga *f) { delete f; }
sim_fpga_state_t sim_fpga_state(SimFpga *f) { return f->state(); }
void sim_fpga_reload_scene(SimFpga *f) { f->reload_scene(); }
