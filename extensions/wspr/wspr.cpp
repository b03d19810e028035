// WSPR extension glue: capture, spectrum lines, decode task, spot output, uploads, autorun.
#include "extensions/wspr/wspr.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rx/ext/ext.h"
#include "extensions/wspr/wspr_decode.h"
#include "init/cfg.h"
#include "init/globals.h"
#include "net/mqtt.h"
#include "net/services.h"
#include "rx/conn.h"
#include "rx/iconn.h"
#include "rx/rx_cfg.h"
#include "rx/send_msg.h"
#include "support/audio_rate.h"
#include "support/kstr.h"
#include "support/log.h"
#include "support/str.h"
#include "support/task.h"
#include "support/timer.h"
#include "support/utils.h"

namespace {

constexpr u1_t WSPR_DATA = 0;
constexpr int NPEAKS_SHOWN = WSPR_MAX_PEAKS;

// Centre frequencies in kHz. The settings count from 1, so 1 is LF and 23 is IWBP, while 0 means
// no band. The 9999 of the last row is a marker that wspr_autorun_start compares with, not a
// frequency to tune.
const wspr_band_t bands[23] = {
    {"LF", 137.5},        {"MF", 475.7},       {"160m", 1838.1},    {"80m_JA", 3570.1},  {"80m", 3594.1},
    {"60m", 5288.7},      {"60m_EU", 5366.2},  {"40m", 7040.1},     {"30m", 10140.2},    {"20m", 14097.1},
    {"17m", 18106.1},     {"15m", 21096.1},    {"12m", 24926.1},    {"10m", 28126.1},    {"8m", 40680},
    {"6m", 50294.5},      {"4m", 70092.5},     {"2m", 144490.5},    {"440", 432301.5},   {"1296", 1296501.5},
    {"ISM_6", 6781.5},    {"ISM_13", 13555.4}, {"IWBP", 9999},
};
// One band for each two-minute cycle, repeating every 20 minutes from the full hour: minute 6
// gives index 3, 7040.1 kHz.
const double iwbp_table[10] = {1838.1, 3570.1, 5288.7, 7040.1, 10140.2, 14097.1, 18106.1, 21096.1, 24926.1, 28126.1};

// One channel's session, shared by the audio hook, the two tasks and the command handlers. The
// hook fills one half and publishes its progress in fft_pos; the spectrum task turns the finished
// blocks into display lines and, after the last one needed, hands the half to the decode task
// through decode_half.
struct wspr_t {
    int rx_chan;
    bool tasks_created;
    int fill_half, decode_half;
    int capture;
    // 1 is idle, 2 waiting for an even minute, 3 capturing and 4 decoding. resume_status is what
    // the decode task goes back to once it is done.
    int status, resume_status;
    // Raised by the spectrum task when a line cannot be sent; the hook then removes itself and
    // ends the capture.
    std::atomic<bool> abort;
    int fft_task, decode_task;
    int debug;
    int bfo, stack_decoder;
    bool iwbp;
    bool autorun;
    int instance;
    conn_t *snd_conn, *ext_conn;
    double tune_cf_MHz, decode_cf_MHz;
    std::string stat_url;
    u32 stat_time;
    // An autorun starts with decoded_reported at -1, so its first finished decode reports a count
    // even if that is 0.
    int decoded_total, decoded_reported;
    int cycle_sec;
    // Lets a command ask for a restart while the counters are still reset by the hook, under
    // iq_lock, between two batches.
    std::atomic<bool> reset_request;
    // Blocks a second start within the same second 0. It is dropped again at block 3, long before
    // the next even minute, while cycle_synced keeps its value for the whole cycle.
    bool synced;
    int last_sec;
    int decim, decim_count;
    int sample_index, block_count;
    // Last completed block (bits 0-14), the cycle began at an even minute (bit 15), the half
    // (bit 16) and the cycle's serial number (bits 32-63).
    std::atomic<u64> fft_pos, fft_done;
    // Goes up with each start or reset, which is how the spectrum task tells block 0 of a new
    // cycle from a block it has already drawn.
    u32 cycle_serial;
    bool cycle_synced;
    int fft_wakeups;
    double dialfreq_MHz, centerfreq_MHz;  // double: a float is a hertz or more off above 8 MHz
    float cf_offset;
    char upload_reply[64];
    bool test;
    const u2_t *test_pos;
    int test_count;
    // Large areas (3.4 MB), made by a capture and given back when its user leaves; the
    // channel's audio task fills them under the lock.
    std::mutex iq_lock;
    std::unique_ptr<wspr_capture_t> half[2];
    std::unique_ptr<wspr_decoder_t> dec;   // the decode task's
    std::unique_ptr<wspr_decoder_t> spec;  // the spectrum task's (FFT, display normalisation)
    float display[WSPR_FFT], smspec[WSPR_NBINS], sortbuf[WSPR_NBINS];
    // The peak list as last sent; the decoder's events overwrite just the range they name.
    wspr_pk_t shown[WSPR_MAX_PEAKS];
    int npeaks;
};
wspr_t w[N_CHANS_MAX];

struct {
    char *callsign = nullptr;  // URL-encoded
    char grid[7] = "";
    // In radians once a grid is known, see wspr_set_grid; an unknown position keeps its marker
    // value.
    latLon_t pos{LATLON_UNKNOWN, LATLON_UNKNOWN};
    bool gps_update_grid, syslog, spot_log;
    int autorun_count;
    // Band settings as wspr_band takes them, with 0 for an unused instance; indexed by instance,
    // which need not equal the channel it ends up on.
    int autorun_band[N_CHANS_MAX], autorun_preempt[N_CHANS_MAX];
    internal_conn_t iconn[N_CHANS_MAX];
    std::string upload_host = "http://wsprnet.org";
    std::string call_url = "https://www.qrz.com/db/%s";
    std::string grid_url = "https://www.levinecentral.com/ham/grid_square.php?Grid=%s";
    ext_test_file_t test_file;
    bool test_file_ok;
} m;
std::mutex m_lock;  // the module settings, read by every channel's decode task
// Counts printed spots over all channels, to repeat the column heading every eighth line.
std::atomic<int> decode_lines;

// These four replace the clock, the connection set-up, the pause and the spot output. With a null
// pointer the code falls back on its own clock and set-up, and no sink is called.
std::atomic<wspr_clock_t> clock_fn{nullptr};
std::atomic<wspr_iconn_setup_t> iconn_setup_fn{nullptr};
std::atomic<u64> restart_pause_us{8000000};
std::atomic<void (*)(int, const char *)> publish_sink{nullptr};

int64_t now_ms() {
    wspr_clock_t f = clock_fn.load();
    if (f) return f();
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
struct tm utc_now(int64_t *ms = nullptr) {
    int64_t t = now_ms();
    if (ms) *ms = t;
    time_t s = (time_t) (t / 1000);
    struct tm tm;
    gmtime_r(&s, &tm);
    return tm;
}

const char *mode_name(const wspr_t &r) { return r.iwbp ? "IWBP" : "WSPR"; }

// The time goes out as seconds and milliseconds apart: 1234567 ms is sent as 1234=567.
void send_status(wspr_t &r, int status) {
    int64_t t = now_ms();
    ext_send_msg(r.rx_chan, false, "EXT WSPR_STATUS=%d WSPR_TIME_MSEC=%d=%d", status, (int) (t / 1000),
                 (int) (t % 1000));
}

// Requests whose answer nobody waits for, each on a thread of its own: a server that never
// answers must hold up neither the start-up, the statistics task nor the next request.
struct uploader_t {
    static constexpr int MAX_BUSY = 16;
    std::mutex mu;
    int busy = 0;
    // Returns without waiting for the answer. The slot is counted before the thread starts, so a
    // burst of calls cannot pass the limit, and the thread gives it back when the request ends.
    // With 16 still pending the new request is dropped and logged, not queued.
    void push(const std::string &url) {
        {
            std::lock_guard<std::mutex> g(mu);
            if (busy >= MAX_BUSY) {
                log_printf("WSPR: status upload dropped, %d still waiting for an answer\n", busy);
                return;
            }
            busy++;
        }
        // The URL is captured by value because the caller's string may change or go while the
        // request is under way.
        std::thread([this, url] {
            int st;
            kstr r = http_get_kstr(url.c_str(), 15, &st);
            kstr_free(r);
            std::lock_guard<std::mutex> g(mu);
            busy--;
        }).detach();
    }
};
uploader_t *uploader() {
    static uploader_t *u = new uploader_t;  // never destroyed: its threads may outlive main
    return u;
}

std::string enc(const char *s) {
    char *e = str_encode(s);
    std::string r = e;
    free(e);
    return r;
}

// Takes m_lock itself, so it must not be called with that lock held. Both frequency fields carry
// the tuned centre frequency in MHz.
std::string stat_url(double tune_MHz) {
    std::lock_guard<std::mutex> g(m_lock);
    char b[512];
    snprintf(b, sizeof(b), "%s/post?function=wsprstat&rcall=%s&rgrid=%s&rqrg=%.6f&tpct=0&tqrg=%.6f&dbm=0&version=Pelion",
             m.upload_host.c_str(), m.callsign ? m.callsign : "", enc(m.grid).c_str(), tune_MHz, tune_MHz);
    return b;
}

void status_upload(wspr_t &r) {
    r.stat_url = stat_url(r.tune_cf_MHz);
    uploader()->push(r.stat_url);
    // Set whatever becomes of the request: a failed upload is not repeated before the normal
    // interval has passed.
    r.stat_time = timer_sec();
}

// Runs in the decode task and waits for the server's reply. The settings are read and the URL
// built under m_lock, which is released before the request, so a slow server does not block the
// other channels.
void spot_upload(wspr_t &r, const wspr_spot_t &s, double rqrg) {
    bool spot_log;
    char url[768];
    {
        std::lock_guard<std::mutex> g(m_lock);
        spot_log = m.spot_log;
        if (!r.autorun && !spot_log) return;
        struct tm d = utc_now();
        // The spot's texts are encoded: a call may hold '/' and a grid comes from the air.
        snprintf(url, sizeof(url),
                 "%s/post?function=wspr&rcall=%s&rgrid=%s&rqrg=%.6f&date=%02d%02d%02d&time=%02d%02d&sig=%.0f&dt=%.1f"
                 "&drift=%d&tqrg=%.6f&tcall=%s&tgrid=%s&dbm=%s&version=Pelion",
                 m.upload_host.c_str(), m.callsign ? m.callsign : "", enc(m.grid).c_str(), rqrg, d.tm_year % 100,
                 d.tm_mon + 1, d.tm_mday, s.hour, s.min, (double) s.snr, (double) s.dt, (int) s.drift, s.freq,
                 enc(s.call).c_str(), enc(s.grid).c_str(), s.pwr);
    }
    int st = -1;
    kstr reply = http_get_kstr(url, 15, &st);
    // Counts the spots an autorun has submitted, whether or not the server took them; decode_task
    // shows the total in the connection's location text.
    if (r.autorun) r.decoded_total++;
    const char *txt = kstr_sp(reply);
    if (txt && *txt && st == 0 && spot_log) {
        snprintf(r.upload_reply, sizeof(r.upload_reply), "%s", txt);
        chan_printf(r.rx_chan, "%s UPLOAD: %s\n", mode_name(r), url);
        int n = 0, of = 0;
        // Skips two words and reads the counts after them: "a b 1 out of 2" gives n=1 and of=2. A
        // reply of another form is logged as it came.
        if (sscanf(r.upload_reply, "%*s%*s%d out of %d", &n, &of) == 2)
            chan_printf(r.rx_chan, "%s UPLOAD: spot server: %d out of %d spot(s) added\n", mode_name(r), n, of);
        else
            chan_printf(r.rx_chan, "%s UPLOAD: spot server: %s\n", mode_name(r), r.upload_reply);
    }
    kstr_free(reply);
}

// Also clears `autorun` and `iwbp`, so wspr_autorun_start calls it before sending the commands
// that set them again. The status, the frequencies and the sample counters are left alone.
void reset_run_state(wspr_t &r) {
    r.resume_status = 1;
    r.synced = false;
    r.capture = 0;
    r.abort = false;
    if (r.dec) r.dec->decode_limit = false;
    r.iwbp = false;
    r.autorun = false;
    r.last_sec = -1;
}

// Decoder events.
void send_peaks(wspr_t &r, const wspr_decoder_t *d, int from, int to) {
    // An empty range (from >= to) copies nothing but still sends the list again, cut to the
    // decoder's present number of peaks.
    if (from < to) {
        for (int i = from; i < to && i < NPEAKS_SHOWN; i++) r.shown[i] = d->peak[i];
    }
    r.npeaks = std::min(d->npeaks, NPEAKS_SHOWN);
    std::string s;
    char b[40];
    for (int i = 0; i < r.npeaks; i++) {
        // Each peak becomes "bin:label:", with its flags merged into the bin number.
        snprintf(b, sizeof(b), "%d:%s:", r.shown[i].bin | r.shown[i].flags, r.shown[i].label);
        s += b;
    }
    ext_send_msg_encoded(r.rx_chan, false, "EXT", "WSPR_PEAKS", "%s", s.c_str());
}
void ev_peaks(void *arg, const wspr_decoder_t *d, int from, int to) { send_peaks(*(wspr_t *) arg, d, from, to); }

// `fmt` must hold a single %s, which the encoded key replaces. `text` is passed separately so that
// it can carry the padding of the table's columns without the padding getting into the address.
std::string link(const std::string &fmt, const char *key, const char *text) {
    char href[256], b[512];
    snprintf(href, sizeof(href), fmt.c_str(), enc(key).c_str());
    snprintf(b, sizeof(b), "<a href=\"%s\" target=\"_blank\">%s</a>", href, text);
    return b;
}

// Builds each spot twice: `line` as plain text for the log and `html` with links for the browser.
// Types 1 and 3 show grid and distance, type 2 has neither. Any other type is ignored.
void print_decode(wspr_t &r, const wspr_spot_t &s) {
    if (s.type < 1 || s.type > 3) return;
    // From dBm to watts, then to the unit that keeps the number at 1 or more, down to pW: 37 dBm
    // is 5.01 W and prints as "5.0 W", 20 dBm is 0.1 W and prints as "100 mW".
    double watts = exp((s.dbm - 30) * 0.23025851), v;
    const char *unit;
    if (watts >= 1) v = watts, unit = "W";
    else if (watts >= 0.001) v = watts * 1e3, unit = "mW";
    else if (watts >= 1e-6) v = watts * 1e6, unit = "uW";
    else if (watts >= 1e-9) v = watts * 1e9, unit = "nW";
    else v = watts * 1e12, unit = "pW";
    char pwr[32];
    snprintf(pwr, sizeof(pwr), v < 10 ? "%.1f %s" : "%.0f %s", v, unit);

    std::string call_url, grid_url;
    int km;
    bool syslog;
    {
        std::lock_guard<std::mutex> g(m_lock);
        call_url = m.call_url, grid_url = m.grid_url, syslog = m.syslog;
        km = grid_to_distance_km(&m.pos, s.grid);
    }
    u4_t flags = LL_STDOUT | (syslog ? LL_SYSLOG : 0);
    if (decode_lines.fetch_add(1) % 8 == 0)
        chan_printf_flags(r.rx_chan, flags, "WSPR DECODE:  UTC  dB   dT      Freq dF  Call   Grid    km  dBm\n");
    char start[64], line[256], tail[256];
    snprintf(start, sizeof(start), "%02d%02d %3.0f %4.1f %9.6f %2d", s.hour, s.min, (double) s.snr, (double) s.dt,
             s.freq, (int) s.drift);
    const char *mn = mode_name(r);
    // A call of "..." is printed without a link, and decode_task neither publishes nor uploads it.
    bool known = strcmp(s.call, "...") != 0;
    std::string html = start;
    char t[64];
    if (s.type == 1) {
        snprintf(line, sizeof(line), "%s DECODE: %s  %-6s %s %5d  %3d (%s)\n", mn, start, s.call, s.grid, km, s.dbm, pwr);
        snprintf(t, sizeof(t), "%-6s", s.call);
        snprintf(tail, sizeof(tail), " %5d  %3d (%s)", km, s.dbm, pwr);
        html += "  " + link(call_url, s.call, t) + " " + link(grid_url, s.grid, s.grid) + tail;
    } else if (s.type == 2 && known) {
        snprintf(line, sizeof(line), "%s DECODE: %s  %-17s  %3d (%s)\n", mn, start, s.call, s.dbm, pwr);
        snprintf(t, sizeof(t), "%-17s", s.call);
        snprintf(tail, sizeof(tail), "  %3d (%s)", s.dbm, pwr);
        html += "  " + link(call_url, s.call, t) + tail;
    } else if (s.type == 2) {
        snprintf(line, sizeof(line), "%s DECODE: %s  ...                %3d (%s)\n", mn, start, s.dbm, pwr);
        snprintf(tail, sizeof(tail), "  ...                %3d (%s)", s.dbm, pwr);
        html += tail;
    } else if (known) {
        snprintf(line, sizeof(line), "%s DECODE: %s  %s %s %d %d (%s)\n", mn, start, s.call, s.grid, km, s.dbm, pwr);
        snprintf(tail, sizeof(tail), " %d %d (%s)", km, s.dbm, pwr);
        html += "  " + link(call_url, s.call, s.call) + " " + link(grid_url, s.grid, s.grid) + tail;
    } else {
        snprintf(line, sizeof(line), "%s DECODE: %s  ...  %6s %5d  %3d (%s)\n", mn, start, s.grid, km, s.dbm, pwr);
        snprintf(t, sizeof(t), "%6s", s.grid);
        snprintf(tail, sizeof(tail), " %5d  %3d (%s)", km, s.dbm, pwr);
        html += "  ...  " + link(grid_url, s.grid, t) + tail;
    }
    chan_printf_flags(r.rx_chan, flags, "%s", line);
    ext_send_msg_encoded(r.rx_chan, false, "EXT", "WSPR_DECODED", "%s", html.c_str());
}
void ev_spot(void *arg, const wspr_decoder_t *d, int i) { print_decode(*(wspr_t *) arg, d->spot[i]); }
const wspr_events_t events = {ev_peaks, ev_spot};

// Called from the hook with iq_lock held. The new serial number makes the spectrum task begin
// again at block 0, and clearing `synced` lets the next even minute start a cycle.
void iq_reset(wspr_t &r) {
    r.block_count = 0;
    r.decim_count = 0;
    r.sample_index = 0;
    r.resume_status = 1;
    r.fill_half = 0;
    r.reset_request = false;
    r.synced = false;
    r.cycle_serial++;
    r.cycle_synced = false;
}

int conn_geoloc_preempt(const conn_t *c) { return c && c->preemptible; }

// Called for each spectrum line, it acts once a cycle, when the second within the two minutes
// crosses 110. At 12:07:50 the second is 50 + 60 = 110: the spots now due belong to index 3
// (7040.1 kHz), and the receiver moves on to index 4 (10140.2 kHz) for the cycle that starts at
// 12:08.
void iwbp_rotate(wspr_t &r) {
    struct tm t = utc_now();
    int mi = t.tm_min, s = t.tm_sec;
    int c = s + (mi & 1 ? 60 : 0);
    if (r.cycle_sec < 110 && c >= 110) {
        double deco = iwbp_table[(mi % 20) / 2], tune = iwbp_table[((mi + 1) % 20) / 2];
        if (r.debug)
            chan_printf(r.rx_chan, "WSPR IWBP TRIG %02d:%02d deco_cf_kHz=%.2f tune_cf_kHz=%.2f ====\n", mi, s, deco, tune);
        // The extension is told the band just received, since its spots are still to be decoded.
        // The offset is the part below a kilohertz in Hz: 7040.1 gives 100.
        if (r.ext_conn)
            internal_conn_send_cmd(r.ext_conn, "SET dialfreq=%.2f centerfreq=%.2f cf_offset=%.0f", deco - 0.75, deco,
                                   round((deco - floor(deco)) * 1000));
        // The sound connection already gets the next band. It is tuned 0.75 kHz below the centre,
        // which puts the centre at 750 Hz, in the middle of the 600 to 900 Hz passband.
        if (r.snd_conn)
            internal_conn_send_cmd(r.snd_conn, "SET mod=usb low_cut=%d high_cut=%d freq=%.3f", 600, 900,
                                   tune - 0.75 - freq_offset);
        r.decode_cf_MHz = deco * 0.001;
        r.tune_cf_MHz = tune * 0.001;
    }
    r.cycle_sec = c;
}

// One spectrum line of block f of half h.
void fft_line(wspr_t &r, int h, int f, bool first_synced) {
    memset(r.display, 0, sizeof(r.display));
    wspr_spectrum_block(r.spec.get(), r.half[h].get(), f, r.display);
    wspr_renormalize(r.spec.get(), r.display, r.smspec, r.sortbuf);
    u1_t line[1 + WSPR_NBINS];
    // Marks the first line of a cycle that began on an even minute, so it can be told apart from a
    // capture started in between.
    line[0] = f == 0 && first_synced ? 1 : 0;
    for (int n = 0; n < WSPR_NBINS; n++) {
        float db = 10 * log10f(r.smspec[n]) - r.spec->snr_scaling;
        // Maps -33 to +6 dB onto 0 to 255: 0 dB gives 33 * 6.538 = 215. Values outside are held at
        // the ends, as the conversion to a byte would not do that.
        line[1 + n] = db > 6 ? 255 : (u1_t) std::max(0.0f, (db + 33) * 6.5384617f);
    }
    if (ext_send_msg_data(r.rx_chan, false, WSPR_DATA, line, sizeof(line)) < 0) r.abort = true;
    // Comes before the wake-up below, so that a rotation due on the last line has set the
    // frequencies by the time the decode task reads them.
    if (r.iwbp && r.autorun) iwbp_rotate(r);
    // Each block counts as four transforms; the block that reaches WSPR_NFFTS completes what the
    // decoder needs. decode_half is stored before the wake-up, because the hook will have moved to
    // the other half by the next cycle.
    if (4 * (f + 1) >= WSPR_NFFTS) {
        r.decode_half = h;
        TaskWakeup(r.decode_task, 0, r.rx_chan);
    }
}

// Wake-ups that come while a line is being made are merged: the task works through every
// block completed since its last one, so a late wake-up loses neither lines nor the decode.
void fft_task(void *param) {
    wspr_t &r = w[(int) (intptr_t) param];
    u32 cycle = ~0u;
    int next = 0;
    for (;;) {
        TaskSleepWake("TaskSleep");
        r.fft_wakeups++;
        // Read once, as a single 64-bit value, so that serial number, half and block belong
        // together. Serial 2, half 1, synced, block 5 is 0x0000000200018005.
        u64 pos = r.fft_pos;
        u32 c = (u32) (pos >> 32);
        int h = (int) (pos >> 16) & 1, last = (int) (pos & 0x7fff);
        bool synced = pos & 0x8000;
        // A new serial number starts the lines over at block 0; within a cycle `next` makes sure
        // no block is drawn twice.
        if (c != cycle) cycle = c, next = 0;
        for (; next <= last && next < WSPR_NBLOCKS; next++) fft_line(r, h, next, synced);
        // Stored after the lines have been sent, as wspr_spectrum_caught_up takes equality with
        // fft_pos to mean the work is finished.
        r.fft_done = pos;
    }
}

// Sleeps until the spectrum task has a full half ready, decodes it, then publishes and uploads the
// spots one by one. The hook can fill the other half meanwhile.
void decode_task(void *param) {
    wspr_t &r = w[(int) (intptr_t) param];
    for (;;) {
        TaskSleepWake("TaskSleep");
        wspr_decoder_t &d = *r.dec;
        // Clears a limit left over from before; from here on the hook may raise it again to cut
        // this decode short.
        d.decode_limit = false;
        u32 t0 = timer_ms();
        send_status(r, 4);
        r.status = 4;
        // The settings are copied at the start, so a command that arrives during the decode counts
        // from the next one.
        d.bfo = r.bfo;
        d.stack_decoder = r.stack_decoder;
        d.dialfreq_MHz = r.dialfreq_MHz;
        d.events = &events;
        d.events_arg = &r;
        wspr_decode(&d, r.half[r.decode_half].get());
        // An autorun may already have been retuned to its next band, so its spots are reported
        // with the frequency kept for the decode.
        double rqrg = r.autorun ? r.decode_cf_MHz : r.centerfreq_MHz;
        for (int i = 0; i < d.nspots; i++) {
            const wspr_spot_t &s = d.spot[i];
            if (strcmp(s.call, "...") == 0) continue;
            char members[256];
            snprintf(members, sizeof(members),
                     "\"call\":\"%s\",\"grid\":\"%s\",\"snr\":%.1f,\"dt\":%.1f,\"drift\":%d,\"freq\":%.6f,\"pwr\":%s",
                     s.call, s.grid, (double) s.snr, (double) s.dt, (int) s.drift, s.freq, s.pwr);
            mqtt_publish_event("WSPR", "%s", members);
            if (auto sink = publish_sink.load()) sink(r.rx_chan, members);
            spot_upload(r, s, rqrg);
            // Spaces the uploads a second apart.
            TaskSleep("WSPR spot", 1000000);
        }
        r.status = r.resume_status;
        send_status(r, r.status);
        if (r.autorun) {
            // Checked after a decode, so the next status goes out with the first cycle that ends
            // more than six minutes after the last.
            if (timer_sec() - r.stat_time > 360) status_upload(r);
            if (r.decoded_total > r.decoded_reported && r.snd_conn) {
                // The doubled percent sign yields "%20" after formatting. The text passed through
                // %s is not formatted again and so carries a single one.
                internal_conn_send_cmd(r.snd_conn, "SET geoloc=%d%%20decoded%s", r.decoded_total,
                                       conn_geoloc_preempt(r.snd_conn) ? ",%20preemptible" : "");
                r.decoded_reported = r.decoded_total;
            }
        }
        if (r.debug)
            chan_printf(r.rx_chan, "WSPR_DecodeTask decoded %2d %s %5.1f sec (%s decoder)\n", d.nspots,
                        d.decode_limit ? "LIMIT" : "TOTAL", (timer_ms() - t0) / 1000.0,
                        d.stack_decoder ? "Jelinek" : "Fano");
    }
}

// The hook goes first, so no new callback is set up to wake a task that is about to be removed.
// Callers free the buffers after this, because both tasks use them without iq_lock.
void stop_tasks(wspr_t &r) {
    ext_clear_iq_callback(r.rx_chan);
    // Cleared first: closing the instance's connections closes this extension again.
    bool autorun = r.autorun;
    r.autorun = false;
    if (autorun) internal_conn_close(&m.iconn[r.instance]);
    if (r.tasks_created) {
        TaskRemove(r.fft_task);
        TaskRemove(r.decode_task);
        r.tasks_created = false;
    }
    reset_run_state(r);
}

ext_t wspr_ext = {"wspr",
                  wspr_main,
                  wspr_close,
                  wspr_msgs,
                  EXT_MAGIC,
                  EXT_FLAGS_HEAVY,
                  nullptr,
                  wspr_config_update,
                  wspr_autorun_restart_preempted,
                  wspr_autorun_restart,
                  nullptr,
                  nullptr};

// The normal way to open an autorun: a sound and an extension connection within the server. The
// channel is known only after the set-up succeeds; on failure *rx_chan is left unchanged.
bool loopback_setup(internal_conn_t *ic, int instance, float freq_kHz, int conn_flags, const char *ident,
                    const char *geoloc, int *rx_chan) {
    if (!internal_conn_setup(ICONN_WS_SND | ICONN_WS_EXT, ic, instance, 1138, freq_kHz, 0.0f, conn_flags, "usb", 600,
                             900, ident, geoloc, "wspr", 0, 0, 0, 0, 0))
        return false;
    *rx_chan = ic->csnd->rx_channel;
    return true;
}

// Starts the configured instances whose band is not yet running on some channel, so it can be
// called again after a preemption. As the check goes by band, two instances set to the same band
// result in one running.
void start_selection(bool initial) {
    if (m.autorun_count <= 0) return;
    for (int i = 0; i < rx_chans && i < N_CHANS_MAX; i++) {
        int b = m.autorun_band[i];
        if (b == 0) continue;
        bool running = false;
        for (int c = 0; c < rx_chans && c < N_CHANS_MAX; c++)
            if (rx_autorun[c].kind == AUTORUN_WSPR && rx_autorun[c].band == b - 1) running = true;
        if (!running) wspr_autorun_start(i, initial);
    }
}

}  // namespace

ext_t *wspr_ext_row() { return &wspr_ext; }

const wspr_band_t *wspr_band(int value) { return value >= 1 && value <= 23 ? &bands[value - 1] : nullptr; }
// The double remainder also takes negative minutes: -1 becomes 19 and gives index 9.
double wspr_iwbp_kHz(int minute) { return iwbp_table[((minute % 20 + 20) % 20) / 2]; }
void wspr_set_clock(wspr_clock_t clock) { clock_fn = clock; }
void wspr_set_iconn_setup(wspr_iconn_setup_t setup) { iconn_setup_fn = setup; }
void wspr_set_restart_pause_us(u64 usec) { restart_pause_us = usec; }
void wspr_set_publish_sink(void (*sink)(int, const char *)) { publish_sink = sink; }
// True as well for a channel without tasks, which has nothing to catch up with.
bool wspr_spectrum_caught_up(int ch) {
    return !ext_chan_ok(ch) || !w[ch].tasks_created || w[ch].fft_done.load() == w[ch].fft_pos.load();
}
int wspr_status(int ch) { return ext_chan_ok(ch) ? w[ch].status : 0; }

bool wspr_set_grid(const char *grid) {
    latLon_t ll;
    bool ok = grid_to_latLon(grid, &ll) != 0;
    // Degrees to radians, for the distance calculation in print_decode. The unknown marker must
    // stay unscaled or it would no longer be recognised.
    if (ll.lat != LATLON_UNKNOWN) ll.lat *= 0.017453293005625408, ll.lon *= 0.017453293005625408;
    std::lock_guard<std::mutex> g(m_lock);
    m.pos = ll;
    return ok;
}

// Stores every decim-th sample in the current half and tells the spectrum task about finished
// blocks. An even minute starts a new half; until the first one, samples are collected and drawn
// without being marked as synced.
void wspr_receive_iq(int ch, int, int n, TYPECPX *samps, double) {
    if (!ext_chan_ok(ch)) return;
    wspr_t &r = w[ch];
    std::lock_guard<std::mutex> hold(r.iq_lock);
    // An abort wins over a waiting reset, which iq_reset clears along with the rest. With
    // `capture` at 0 the batch then ends at the next check.
    if (r.abort) {
        ext_clear_iq_callback(ch);
        r.abort = false;
        r.capture = 0;
        iq_reset(r);
    } else if (r.reset_request) {
        iq_reset(r);
    }
    // The buffers are gone after a close, yet a batch may still arrive; it stops here.
    if (!r.capture || !r.half[0]) return;
    struct tm t = utc_now();
    int mi = t.tm_min, s = t.tm_sec;
    if (s != r.last_sec) {
        // Second 100 of the two-minute cycle: a decode still running is told to come to an end.
        // last_sec keeps this to once, although many batches fall within the second.
        if (s == 40 && (mi & 1)) {
            r.dec->decode_limit = true;
            r.last_sec = 40;
        } else {
            r.last_sec = s;
        }
    }
    if (!r.synced && s == 0 && !(mi & 1)) {
        // The new cycle goes into the other half, which leaves the previous one to the decode
        // task.
        r.fill_half ^= 1;
        r.block_count = 0;
        r.decim_count = 0;
        r.sample_index = 0;
        // During a decode the status stays at 4; the decode task sets the next one when it is
        // through.
        if (r.status != 4) {
            send_status(r, 3);
            r.status = r.resume_status = 3;
        }
        r.synced = true;
        r.cycle_serial++;
        r.cycle_synced = true;
    }
    wspr_capture_t &c = *r.half[r.fill_half];
    if (r.sample_index == 0) memset(c.psavg, 0, sizeof(c.psavg));
    if (r.block_count == 0) c.cycle_start = now_ms() / 1000;
    if (r.test) {
        const ext_test_file_t &tf = m.test_file;
        // Ends the test and drops this batch. A recording that runs out within a batch is filled
        // up with zeros below, and the end is reported with the next one.
        if (r.test_pos >= tf.end) {
            ext_send_msg(ch, false, "EXT test_done");
            r.test = false;
            return;
        }
        for (int i = 0; i < n; i++) {
            if (r.test_pos + 1 >= tf.end) {
                samps[i].re = samps[i].im = 0;
                continue;
            }
            u2_t a = *r.test_pos++, b = *r.test_pos++;
            samps[i].re = (float) (s2_t) (u2_t) ((a >> 8) | (a << 8));
            samps[i].im = (float) (s2_t) (u2_t) ((b >> 8) | (b << 8));
        }
        // Progress in pairs of samples, shown 3 points ahead and held at 100: 500000 of 1000000
        // pairs give 53. The lower limit of 1 avoids a division by zero for a very short file.
        int pairs = std::max(1, tf.n_samps / 2);
        int pct = (int) std::min<long long>((long long) r.test_count * 100 / pairs + 3, 100);
        r.test_count += n;
        ext_send_msg(ch, false, "EXT bar_pct=%d", pct);
    }
    for (int i = 0; i < n; i++) {
        // With a decimation of 32, 31 samples are passed over and the 32nd is kept. The count runs
        // on across batches, so their length does not matter.
        if (r.decim_count++ < r.decim - 1) continue;
        r.decim_count = 0;
        // The half is full: the remaining samples are dropped until the next even minute selects
        // the other one.
        if (r.sample_index > WSPR_NSAMP - 1) break;
        if (r.block_count == 3) r.synced = false;
        c.i[r.sample_index] = samps[i].re;
        c.q[r.sample_index] = samps[i].im;
        if (r.sample_index % WSPR_FFT == WSPR_FFT - 1) {
            // Block f is announced once block f + 1 is filled too; the very first block therefore
            // wakes nobody.
            if (r.block_count > 0) {
                // Published before the wake-up, so the task finds the new position when it runs.
                r.fft_pos = (u64) r.cycle_serial << 32 | (u64) r.fill_half << 16 | (r.cycle_synced ? 0x8000 : 0) |
                            (u64) (r.block_count - 1);
                TaskWakeup(r.fft_task, 0, ch);
            }
            r.block_count++;
        }
        r.sample_index++;
    }
}

namespace {

int ready_cmd(ext_cmd_t &a) {
    wspr_t &r = w[a.ch];
    ext_send_msg(a.ch, false, "EXT nbins=%d ready", WSPR_NBINS);
    send_status(r, 1);
    r.status = r.resume_status = 1;
    return 1;
}

int bfo_cmd(ext_cmd_t &a) {
    int v = 0;
    if (sscanf(a.cmd, "SET BFO=%d", &v) != 1) return 0;
    // Out-of-range values are pulled to the nearest limit, unlike dialfreq_cmd, which refuses
    // them.
    w[a.ch].bfo = std::clamp(v, -6000, 6000);  // Hz within the passband
    return 1;
}

int stack_decoder_cmd(ext_cmd_t &a) {
    int v = 0;
    if (sscanf(a.cmd, "SET stack_decoder=%d", &v) != 1) return 0;
    w[a.ch].stack_decoder = v != 0;
    return 1;
}

int debug_cmd(ext_cmd_t &a) {
    int v = 0;
    if (sscanf(a.cmd, "SET debug=%d", &v) != 1) return 0;
    w[a.ch].debug = std::clamp(v, 0, 255);
    return 1;
}

int iwbp_cmd(ext_cmd_t &a) {
    wspr_t &r = w[a.ch];
    if (r.debug) chan_printf(a.ch, "SET IWBP\n");
    r.iwbp = true;
    return 1;
}

// Needs all three fields. A value out of range is logged and leaves the earlier ones in place, yet
// the command counts as handled. The frequencies arrive in kHz and are kept in MHz.
int dialfreq_cmd(ext_cmd_t &a) {
    double f1 = 0, f2 = 0;
    int off = 0;
    if (sscanf(a.cmd, "SET dialfreq=%lf centerfreq=%lf cf_offset=%d", &f1, &f2, &off) != 3) return 0;
    // kHz, reported with each spot; the offset in Hz within the passband.
    if (!(std::isfinite(f1) && std::isfinite(f2) && f1 >= 0 && f1 <= 1e6 && f2 >= 0 && f2 <= 1e6 && off >= -6000 &&
          off <= 6000)) {
        log_printf("WSPR: RX%d dialfreq refused\n", a.ch);
        return 1;
    }
    wspr_t &r = w[a.ch];
    r.dialfreq_MHz = f1 * 0.001;
    r.centerfreq_MHz = f2 * 0.001;
    r.cf_offset = (float) off;
    return 1;
}

int autorun_cmd(ext_cmd_t &a) {
    // Only the autorun's own connection (or an administrator) marks the session as one:
    // its close would stop the autorun instance, and the flag turns on uploads.
    if (ext_user_internal(a.ch) || ext_user_admin(a.ch)) w[a.ch].autorun = true;
    else log_printf("WSPR: RX%d SET autorun refused: not an autorun\n", a.ch);
    return 1;
}

int capture_cmd(ext_cmd_t &a) {
    int v = 0;
    if (sscanf(a.cmd, "SET capture=%d", &v) != 1) return 0;
    const int ch = a.ch;
    if (!v) {
        // Stopping is a full close: it removes the tasks, frees the buffers and, for an autorun,
        // closes its connections.
        wspr_close(ch);
        return 1;
    }
    wspr_t &r = w[ch];
    // A repeated capture=1 keeps the buffers and tasks and just restarts the cycle. They are made
    // under iq_lock, since the hook looks at the same pointers.
    if (!r.half[0]) {
        std::lock_guard<std::mutex> hold(r.iq_lock);
        r.half[0] = std::make_unique<wspr_capture_t>();
        r.half[1] = std::make_unique<wspr_capture_t>();
        r.dec = std::make_unique<wspr_decoder_t>();
        r.spec = std::make_unique<wspr_decoder_t>();
    }
    double rate = ext_sample_rate(ch);
    r.decim = wspr_decimation(rate > 0 ? (int) lround(rate) : AUDIO_RATE_NOMINAL);
    if (r.decim < 1) r.decim = 1;
    r.capture = v;
    if (!r.tasks_created) {
        // Never the task slots kept for the server: without them the capture stays off.
        if (!rx_task_slot_free()) {
            log_printf("WSPR rx%d: no task slot for the capture\n", ch);
            return 1;
        }
        int flags = TASK_CHAN | (ch & TASK_CHAN_MASK);
        r.fft_task = create_task(fft_task, "WSPR_FFT", (void *) (intptr_t) ch, 50, flags, 0);
        r.decode_task = create_task(decode_task, "WSPR_Deco", (void *) (intptr_t) ch, 30, flags, 0);
        r.tasks_created = true;
    }
    // The counters belong to the hook, which resets them at its next batch.
    r.reset_request = true;
    r.abort = false;
    // Comes after the tasks exist, because the hook wakes them by the numbers stored above.
    ext_set_iq_callback(wspr_receive_iq, ch, 0);
    send_status(r, 2);
    r.status = 2;
    r.resume_status = 3;
    return 1;
}

int test_cmd(ext_cmd_t &a) {
    int v = 0;
    if (sscanf(a.cmd, "SET test=%d", &v) != 1) return 0;
    wspr_t &r = w[a.ch];
    // Stays off unless wspr_main mapped a recording. The samples are replaced in the hook, so
    // playing needs a running capture.
    r.test = v != 0 && m.test_file_ok;
    r.test_pos = m.test_file.start;
    r.test_count = 0;
    return 1;
}

const ext_cmd_row_t rows[] = {
    {"SET ext_server_init", CMD_EXACT, CMD_ANY, ready_cmd},
    {"SET BFO=", CMD_PREFIX, CMD_ANY, bfo_cmd},
    {"SET stack_decoder=", CMD_PREFIX, CMD_ANY, stack_decoder_cmd},
    {"SET debug=", CMD_PREFIX, CMD_ANY, debug_cmd},
    {"SET IWBP", CMD_EXACT, CMD_ANY, iwbp_cmd},
    {"SET dialfreq=", CMD_PREFIX, CMD_ANY, dialfreq_cmd},
    {"SET autorun", CMD_EXACT, CMD_ANY, autorun_cmd},
    {"SET capture=", CMD_PREFIX, CMD_ANY, capture_cmd},
    {"SET test=", CMD_PREFIX, CMD_ANY, test_cmd},
};

}  // namespace

bool wspr_msgs(char *msg, int ch) {
    // The channel's record learns its channel from any message, a command or not.
    if (ext_chan_ok(ch)) w[ch].rx_chan = ch;
    return ext_cmds_run(rows, msg, ch);
}

// Order matters: stop the hook and the tasks, then free what they use. For an autorun, closing its
// connections leads back here; the flag cleared in stop_tasks keeps that from repeating.
void wspr_close(int ch) {
    if (!ext_chan_ok(ch)) return;
    wspr_t &r = w[ch];
    stop_tasks(r);
    {
        // The tasks are gone; a block still in the hook finishes before the areas go.
        std::lock_guard<std::mutex> hold(r.iq_lock);
        r.half[0].reset();
        r.half[1].reset();
        r.dec.reset();
        r.spec.reset();
    }
    // Frees the band as far as start_selection is concerned, so it can be started again on another
    // channel.
    if (rx_autorun[ch].kind == AUTORUN_WSPR) rx_autorun[ch].kind = AUTORUN_NONE;
}

size_t wspr_memory(int ch) {
    if (!ext_chan_ok(ch)) return 0;
    wspr_t &r = w[ch];
    std::lock_guard<std::mutex> hold(r.iq_lock);
    return (r.half[0] ? 2 * sizeof(wspr_capture_t) : 0) + (r.dec ? sizeof(wspr_decoder_t) : 0) +
           (r.spec ? sizeof(wspr_decoder_t) : 0);
}

// Fills in missing settings, loads them and returns whether the configuration was changed. The
// autorun settings are read only on request; running instances are not touched here.
bool wspr_config_update(bool autorun_setup) {
    bool changed = false;
    _cfg_default_object(cfg, "WSPR", "{}", &changed);
    _cfg_default_string(cfg, "WSPR.callsign", "", &changed);
    char *call = cfg_string(cfg, "WSPR.callsign");
    _cfg_default_string(cfg, "WSPR.grid", "", &changed);
    char *grid = cfg_string(cfg, "WSPR.grid");
    _cfg_default_string(cfg, "WSPR.upload_host", "http://wsprnet.org", &changed);
    char *host = cfg_string(cfg, "WSPR.upload_host");
    {
        std::lock_guard<std::mutex> g(m_lock);
        free(m.callsign);
        m.callsign = str_encode(call ? call : "");
        snprintf(m.grid, sizeof(m.grid), "%.6s", grid ? grid : "");
        m.upload_host = host ? host : "";
        while (!m.upload_host.empty() && m.upload_host.back() == '/') m.upload_host.pop_back();
    }
    // Outside the block above because it takes m_lock itself.
    wspr_set_grid(m.grid);
    // Evaluated while `call` still exists; the strings are freed next.
    bool have_reporter = call && *call && m.grid[0];
    cfg_string_free(cfg, call);
    cfg_string_free(cfg, grid);
    cfg_string_free(cfg, host);

    if (autorun_setup) {
        // `count` is every valid band, `fixed` those that may not be preempted: three bands with
        // one preemptible give 3 and 2. The first decides whether anything is started, the second
        // is stored in the configuration.
        int count = 0, fixed = 0;
        char id[32];
        for (int i = 0; i < rx_chans && i < N_CHANS_MAX; i++) {
            snprintf(id, sizeof(id), "WSPR.autorun%d", i);
            m.autorun_band[i] = _cfg_default_int(cfg, id, 0, &changed);
            snprintf(id, sizeof(id), "WSPR.preempt%d", i);
            m.autorun_preempt[i] = _cfg_default_int(cfg, id, 0, &changed);
            if (wspr_band(m.autorun_band[i])) {
                count++;
                if (!m.autorun_preempt[i]) fixed++;
            }
        }
        if (!have_reporter) {
            log_printf("WSPR autorun: reporter callsign and grid square fields must be entered on WSPR section of "
                       "admin page\n");
            // Without a callsign and a grid nothing is to run, and start_selection returns at once
            // on a count of 0.
            count = fixed = 0;
        }
        m.autorun_count = count;
        _cfg_set_int_if_changed(cfg, "WSPR.autorun", fixed, &changed);
    }
    bool gps = _cfg_default_bool(cfg, "WSPR.GPS_update_grid", false, &changed) == 1;
    bool sl = _cfg_default_bool(cfg, "WSPR.syslog", false, &changed) == 1;
    bool spl = _cfg_default_bool(cfg, "WSPR.spot_log", false, &changed) == 1;
    std::lock_guard<std::mutex> g(m_lock);
    m.gps_update_grid = gps, m.syslog = sl, m.spot_log = spl;
    return changed;
}

// Opens the connections for instance i, prepares the record of the channel it was given and then
// configures the session through the same commands a browser sends. A bad band, a frequency out of
// range or a failed set-up leaves the instance stopped.
void wspr_autorun_start(int i, bool initial) {
    if (i < 0 || i >= N_CHANS_MAX) return;
    const wspr_band_t *b = wspr_band(m.autorun_band[i]);
    if (!b) {
        log_printf("WSPR autorun: instance %d band setting %d is not a band\n", i, m.autorun_band[i]);
        return;
    }
    bool iwbp = b->kHz == 9999;
    // An IWBP instance joins the rotation at the band of the present minute.
    double cf = iwbp ? wspr_iwbp_kHz(utc_now().tm_min) : b->kHz;
    const char *mode = iwbp ? "IWBP" : "WSPR";
    int band = m.autorun_band[i] - 1;
    // Limits in kHz, with `bandwidth` in Hz: offset 0 and 30000000 Hz allow 0 to 30000, so the 6m
    // dial frequency of 50293.75 is refused.
    double dial = cf - 0.75, lo = freq_offset, hi = freq_offset + bandwidth * 0.001;
    if (dial < lo || dial > hi) {
        log_printf("WSPR autorun: ERROR band=%d dial_freq_kHz %.2f is outside rx range %.2f - %.2f\n", band, dial, lo,
                   hi);
        return;
    }
    char ident[32], geoloc[64];
    snprintf(ident, sizeof(ident), "%s-%s", mode, b->name);
    snprintf(geoloc, sizeof(geoloc), "0%%20decoded%s", m.autorun_preempt[i] ? ",%20preemptible" : "");
    wspr_iconn_setup_t setup = iconn_setup_fn.load();
    if (!setup) setup = loopback_setup;
    int ch = -1;
    internal_conn_t *ic = &m.iconn[i];
    if (!setup(ic, i, (float) (cf - 0.75 - freq_offset), initial ? 6 : 2, ident, geoloc, &ch) || !ext_chan_ok(ch))
        return;
    if (ic->csnd) ic->csnd->preemptible = m.autorun_preempt[i] ? 1 : 0;
    rx_autorun[ch].kind = AUTORUN_WSPR;
    rx_autorun[ch].band = band;
    wspr_t &r = w[ch];
    reset_run_state(r);
    r.instance = i;
    r.rx_chan = ch;
    r.snd_conn = ic->csnd;
    r.ext_conn = ic->cext;
    r.decode_cf_MHz = r.tune_cf_MHz = cf * 0.001;
    r.decoded_total = 0;
    // Below any real total, so the first finished decode already updates the location text.
    r.decoded_reported = -1;
    // Rounding removes the floating-point error of the subtraction: 14097.1 gives 100.
    double cfo = round((cf - floor(cf)) * 1000);
    if (r.snd_conn)
        chan_printf(ch,
                    "WSPR autorun: START instance=%d rx_chan=%d band=%d%s off=%.2f if=%.2f tf=%.2f df=%.2f cf=%.2f "
                    "cfo=%.0f\n",
                    i, ch, band, iwbp ? "(IWBP)" : "", freq_offset, cf - 0.75 - freq_offset, cf, dial, cf, cfo);
    else
        log_printf("WSPR autorun: START instance=%d rx_chan=%d band=%d%s cf=%.2f\n", i, ch, band,
                   iwbp ? "(IWBP)" : "", cf);
    if (r.ext_conn) {
        // The flag goes first and the capture last, so the session is marked and its frequencies
        // are set before samples are taken. The BFO of 750 Hz matches the 0.75 kHz between dial
        // and centre frequency.
        internal_conn_send_cmd(r.ext_conn, "SET autorun");
        internal_conn_send_cmd(r.ext_conn, "SET BFO=%d", 750);
        if (iwbp) internal_conn_send_cmd(r.ext_conn, "SET IWBP");
        internal_conn_send_cmd(r.ext_conn, "SET dialfreq=%.2f centerfreq=%.2f cf_offset=%.0f", dial, cf, cfo);
        internal_conn_send_cmd(r.ext_conn, "SET capture=1");
    }
    status_upload(r);
}

void wspr_autorun_restart_preempted(bool initial) { start_selection(initial); }

void wspr_autorun_restart() {
    log_printf("WSPR autorun: RESTART\n");
    // Stays set from the first close to the last start.
    rx_autorun_restarting = 1;
    bool stopped[N_CHANS_MAX] = {};
    for (int c = 0; c < rx_chans && c < N_CHANS_MAX; c++) {
        if (rx_autorun[c].kind != AUTORUN_WSPR) continue;
        // Asks a decode in progress to finish early, before its connections are closed.
        if (w[c].dec) w[c].dec->decode_limit = true;
        internal_conn_close(&m.iconn[w[c].instance]);
        rx_autorun[c].kind = AUTORUN_NONE;
        stopped[c] = true;
    }
    rx_preempt_counts_clear();
    if (restart_pause_us) TaskSleep("wspr_autorun_stop", restart_pause_us);
    // The records are reset after the pause, when the closed sessions have had time to end.
    for (int c = 0; c < N_CHANS_MAX; c++)
        if (stopped[c]) reset_run_state(w[c]);
    // Reads the bands again, so changed settings take effect with this restart.
    wspr_config_update(true);
    start_selection(true);
    rx_autorun_restarting = 0;
}

// SONDREL_WSPR_UTC (seconds): the UTC the cycle clock reads at start-up, running on from
// there, so a simulated board's recording can meet an even minute when its test wants.
int64_t env_base_ms;
u32 env_start_ms;
int64_t env_clock() { return env_base_ms + (int64_t) (timer_ms() - env_start_ms); }

void wspr_main() {
    const char *e = getenv("SONDREL_WSPR_UTC");
    if (e && *e) {
        env_base_ms = atoll(e) * 1000;
        env_start_ms = timer_ms();
        // Must come before the autoruns start, since an IWBP instance picks its first band by this
        // clock.
        wspr_set_clock(env_clock);
        log_printf("WSPR: cycle clock starts at %lld\n", (long long) env_base_ms / 1000);
    }
    for (int c = 0; c < N_CHANS_MAX; c++) {
        wspr_t &r = w[c];
        r.rx_chan = c;
        r.status = r.resume_status = 1;
        r.last_sec = -1;
    }
    ext_register(&wspr_ext);
    wspr_config_update(true);
    start_selection(true);
    char *name = cfg_string(cfg, "WSPR.test_file");
    if (name && *name) {
        char path[256];
        snprintf(path, sizeof(path), "%s/%s", EXT_SAMPLES_DIR, name);
        log_printf("WSPR: mmap %s\n", path);
        // Also the text logged for a name with a '/', which is refused before the mapping is
        // tried.
        const char *failed = "open";
        m.test_file_ok = !strchr(name, '/') && ext_test_file_map(path, &m.test_file, &failed);
        if (!m.test_file_ok)
            log_printf("WSPR: %s failed\n", failed);
        else
            log_printf("WSPR: off=%d size=%lld\n", m.test_file.offset, m.test_file.size);
    }
    cfg_string_free(cfg, name);
}
