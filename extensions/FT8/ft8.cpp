// FT8/FT4 extension glue: record, commands, the audio task, test playback, settings, autorun.
#include "extensions/FT8/ft8.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "extensions/FT8/ft8_driver.h"
#include "extensions/FT8/psk_reporter.h"
#include "rx/ext/ext.h"
#include "extensions/wspr/wspr.h"
#include "init/cfg.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "rx/data_pump.h"
#include "rx/iconn.h"
#include "rx/rx_cfg.h"
#include "rx/send_msg.h"
#include "support/log.h"
#include "support/str.h"
#include "support/task.h"
#include "support/utils.h"
#include "zynq/sim/sim_fpga.h"

namespace {

// The order is part of the stored settings: ft8.autorunN holds index + 1, with 0 for none, so an
// entry inserted in the middle would shift what users have chosen. Entries from FT8_FIRST_FT4_BAND
// on are run as FT4.
constexpr ft8_band_t bands[FT8_N_BANDS] = {
    {"160m", 1840},    {"80m", 3573},   {"60m", 5357},   {"40m", 7074},    {"30m", 10136},  {"20m", 14074},
    {"17m", 18100},    {"15m", 21074},  {"12m", 24915},  {"10m", 28074},   {"6m", 50313},   {"8m*", 40680},
    {"5m*", 60074},    {"80m", 3575.5}, {"40m", 7047.5}, {"30m", 10140},   {"20m", 14080},  {"17m", 18104},
    {"15m", 21140},    {"12m", 24919},  {"10m", 28180},  {"6m", 50318},
};

ft8_chan_t ft8c[N_CHANS_MAX];
ft8_settings_t st;
// Indexed by autorun instance, not by receiver channel; the instance field of a channel's record
// leads back here when the session is closed.
internal_conn_t iconn[N_CHANS_MAX];
std::mutex st_lock;  // the settings, rewritten by the admin's restart while channels start
ext_test_file_t test_file;
bool test_file_ok;
// Null selects loopback_setup.
std::atomic<ft8_iconn_setup_t> iconn_setup_fn{nullptr};
// Microseconds between closing the old autoruns and starting new ones, 3 s by default; 0 skips the
// wait.
std::atomic<u64> restart_pause_us{3000000};

// The SND connection's own frequency (without the receiver's offset), Hz.
int tuned_hz(int ch) {
    conn_t *c = rx_channels[ch].conn;
    if (!c || !c->valid || c->type != STREAM_SOUND) return 0;
    return c->freq_hz;
}

// Fields are set one by one because test is an atomic, which rules out assigning a fresh record.
// task_created is cleared too, so a record whose task still runs must not be passed in: the task
// would no longer be waited for.
void zero(ft8_chan_t &r) {
    r.rx_chan = 0;
    r.proto = 0;
    r.debug = 0;
    r.last_kHz = 0;
    r.task_created = 0;
    r.stop = 0;
    r.task_id = 0;
    r.rd_pos = 0;
    r.seq_init = 0;
    r.seq_expected = 0;
    r.autorun = 0;
    r.instance = 0;
    r.snd_conn = r.ext_conn = nullptr;
    r.dialfreq = 0;
    r.test = 0;
    r.test_sync = 0;
    r.test_pos = nullptr;
}

// One task per channel. It sleeps until woken, then feeds the decoder block by block until its
// read position meets the writer's. The channel number travels in the pointer argument itself, so
// nothing has to outlive the creator.
void ft8_task(void *param) {
    int ch = (int) (intptr_t) param;
    ft8_chan_t &r = ft8c[ch];
    decode_ft8_setup(ch, r.debug);
    rx_dpump_t &dp = rx_dpump[ch];
    for (;;) {
        TaskSleepWake("wait for wakeup");
        // Looked at only after a wakeup, not while the ring is being drained, which is why
        // ft8_close sets stop and then keeps waking the task.
        if (r.stop) break;
        int hz = tuned_hz(ch);
        int kHz = (int) lround(hz * 0.001);
        // Compared in whole kHz, so small tuning steps do not throw away the decoder's state:
        // 14074400 Hz still rounds to 14074, while 14074600 Hz becomes 14075 and resets it.
        if (kHz != r.last_kHz) {
            r.last_kHz = kHz;
            decode_ft8_reset(ch, hz, r.proto != 0);
        }
        while (r.rd_pos != dp.real_wr_pos.load()) {
            u32 got = dp.real_seqnum[r.rd_pos];
            // A gap is only logged; the block is decoded all the same. The first mismatch after a
            // start is expected, since the read position has jumped, and only sets seq_init.
            if (got != r.seq_expected) {
                if (r.seq_init)
                    chan_printf(ch, "FT8 SEQ: @%d got %d expecting %d (%d)\n", r.rd_pos, (int) got, (int) r.seq_expected,
                                (int) (got - r.seq_expected));
                else
                    r.seq_init = 1;
            }
            r.seq_expected = got + 1;
            // Per channel: a test recording on one channel keeps no other channel's spots back.
            decode_ft8[ch].test = r.test.load();
            // test_sync goes by address so that the decoder can set it; ft8_test_audio holds the
            // recording back until it is non-zero.
            decode_ft8_samples(ch, dp.real_samps[r.rd_pos], 512, hz, &r.test_sync);
            // The mask wraps the index correctly only while N_DPBUF is a power of two.
            r.rd_pos = (r.rd_pos + 1) & (N_DPBUF - 1);
        }
    }
    // Must stay the task's last act on the record: ft8_close waits for this before it frees the
    // decoder and clears the record.
    r.task_created = 0;
}

// Handles both a first start and a repeated one. Without a task it initialises the decoder
// directly and creates the task; with one running it only requests a reset, because the task is
// using the decoder.
void start(int ch, int proto) {
    ft8_chan_t &r = ft8c[ch];
    r.proto = proto;
    r.debug = server_flags.dbgUs;
    int hz = tuned_hz(ch);
    // From kHz to Hz, in the configuration shared by all channels.
    ft8_conf.freq_offset_Hz = (uint32_t) (freq_offset * 1000);
    if (test_file_ok) ext_set_audio_callback(ft8_test_audio, ch);
    if (!r.task_created) {
        r.last_kHz = (int) (hz * 0.001);
        // Done before the task exists, so the task finds the decoder ready. If no slot is free,
        // the next start comes through here again.
        decode_ft8_init(ch, proto != 0);
        // Never a task slot kept for the server: without one the decoder waits for the next start.
        if (!rx_task_slot_free()) {
            chan_printf(ch, "FT8: no task slot for the decoder\n");
            return;
        }
        // The ring holds seconds of audio from before the start: decoding begins with what follows.
        r.rd_pos = rx_dpump[ch].real_wr_pos.load();
        r.task_id = create_task(ft8_task, "ft8_task", (void *) (intptr_t) ch, 50, (ch & TASK_CHAN_MASK) | 0x2010, 0);
        // A negative id means failure: the flag stays 0, no audio task is registered below, and
        // another start command can try again.
        r.task_created = r.task_id >= 0;
    } else {
        // The task feeds the decoder: a new protocol takes effect at its next block.
        r.last_kHz = (int) lround(hz * 0.001);
        decode_ft8_request_reset(ch, hz, proto != 0);
    }
    // Makes the task accept the next sequence number without logging a gap.
    r.seq_init = 0;
    if (r.task_created) ext_set_audio_task(r.task_id, ch);
}

ext_t ft8_ext = {"FT8",
                 ft8_main,
                 ft8_close,
                 ft8_msgs,
                 EXT_MAGIC,
                 EXT_FLAGS_HEAVY,
                 nullptr,
                 ft8_config_update,
                 ft8_autorun_restart_preempted,
                 ft8_autorun_restart,
                 nullptr,
                 nullptr};

// On failure rx_chan is left untouched, so the caller's -1 still marks it as having no channel. On
// success the channel is the one the sound connection was given.
bool loopback_setup(internal_conn_t *ic, int instance, float freq_kHz, int conn_flags, const char *ident,
                    const char *geoloc, int *rx_chan) {
    if (!internal_conn_setup(ICONN_WS_SND | ICONN_WS_EXT, ic, instance, 1238, freq_kHz, 0.0f, conn_flags, "usb", 100,
                             3100, ident, geoloc, "FT8", 0, 0, 0, 0, 0))
        return false;
    *rx_chan = ic->csnd->rx_channel;
    return true;
}

}  // namespace

ext_t *ft8_ext_row() { return &ft8_ext; }

const ft8_band_t *ft8_band(int index) { return index >= 0 && index < FT8_N_BANDS ? &bands[index] : nullptr; }
const ft8_settings_t &ft8_settings() { return st; }
// A channel out of range yields the record of channel 0, so the reference is always valid; a
// caller that may hold a bad number has to check it first.
ft8_chan_t &ft8_chan(int ch) { return ft8c[ext_chan_ok(ch) ? ch : 0]; }
void ft8_set_iconn_setup(ft8_iconn_setup_t setup) { iconn_setup_fn = setup; }
void ft8_set_restart_pause_us(u64 usec) { restart_pause_us = usec; }

// Overwrites the channel's live audio with the recording while a test runs. Until test_sync is set
// the live samples pass unchanged, so the recording begins at its first sample when the decoder is
// ready for it.
void ft8_test_audio(int ch, int, int n, s2_t *samps, int) {
    if (!ext_chan_ok(ch)) return;
    ft8_chan_t &r = ft8c[ch];
    if (!r.test || !test_file_ok) return;
    // The >= also catches a position that a short last block has moved beyond the end. Playback
    // thus ends on the block after the last one, and live audio returns.
    if (!r.test_pos || r.test_pos >= test_file.end) {
        r.test = 0;
        r.test_sync = 0;
        return;
    }
    if (!r.test_sync) return;
    const u2_t *p = r.test_pos;
    // A short last block replaces only the samples the file still has; the rest of the block stays
    // live audio.
    for (int i = 0; i < n && p + i < test_file.end; i++) {
        u2_t v = p[i];
        // AU files hold big-endian samples: the bytes 12 34 read as 0x3412 on a little-endian
        // processor and become 0x1234 here.
        samps[i] = (s2_t) (u2_t) ((v >> 8) | (v << 8));
    }
    r.test_pos = p + n;
}

namespace {

int ready_cmd(ext_cmd_t &a) {
    ft8c[a.ch].rx_chan = a.ch;
    ext_send_ready(a.ch);
    return 1;
}

int start_cmd(ext_cmd_t &a) {
    int v = 0;
    if (sscanf(a.cmd, "SET ft8_start=%d", &v) != 1) return 0;
    start(a.ch, v ? 1 : 0);
    return 1;
}

// With a task running the change is only requested, as the task may be inside the decoder; without
// one nothing else feeds it and it can be initialised at once.
int protocol_cmd(ext_cmd_t &a) {
    int v = 0;
    if (sscanf(a.cmd, "SET ft8_protocol=%d", &v) != 1) return 0;
    ft8_chan_t &r = ft8c[a.ch];
    r.proto = v ? 1 : 0;
    int hz = tuned_hz(a.ch);
    r.last_kHz = (int) (hz * 0.001);
    if (r.task_created)
        decode_ft8_request_reset(a.ch, hz, r.proto != 0);
    else
        decode_ft8_init(a.ch, r.proto != 0);
    return 1;
}

// A refused value leaves the previous frequency in use, and the command still counts as handled.
// The limit of 1e6 kHz is 1 GHz, and the finite test keeps out "nan" and "inf", which sscanf
// accepts.
int dialfreq_cmd(ext_cmd_t &a) {
    float f = 0;
    if (sscanf(a.cmd, "SET dialfreq=%f", &f) != 1) return 0;
    // kHz, reported with each spot: a receiver's range, converters included.
    if (std::isfinite(f) && f >= 0 && f <= 1e6f) ft8c[a.ch].dialfreq = f;
    else log_printf("FT8: RX%d dialfreq refused\n", a.ch);
    return 1;
}

int autorun_cmd(ext_cmd_t &a) {
    // Only the autorun's own connection (or an administrator) marks the session as one:
    // its close would stop the autorun instance, and the flag turns on uploads.
    if (ext_user_internal(a.ch) || ext_user_admin(a.ch)) ft8c[a.ch].autorun = 1;
    else log_printf("FT8: RX%d SET autorun refused: not an autorun\n", a.ch);
    return 1;
}

int close_cmd(ext_cmd_t &a) {
    ft8_close(a.ch);
    return 1;
}

int test_cmd(ext_cmd_t &a) {
    if (!test_file_ok) {
        ext_send_msg(a.ch, false, "EXT test_none");
        return 1;
    }
    ft8_chan_t &r = ft8c[a.ch];
    r.test_sync = 0;
    r.test_pos = test_file.start;
    // Set last, because ft8_test_audio looks at test first: once it sees the flag, the position
    // and the cleared test_sync are in place. Repeating the command restarts the recording.
    r.test = 1;
    return 1;
}

const ext_cmd_row_t rows[] = {
    {"SET ext_server_init", CMD_EXACT, CMD_ANY, ready_cmd},
    {"SET ft8_start=", CMD_PREFIX, CMD_ANY, start_cmd},
    {"SET ft8_protocol=", CMD_PREFIX, CMD_ANY, protocol_cmd},
    {"SET dialfreq=", CMD_PREFIX, CMD_ANY, dialfreq_cmd},
    {"SET autorun", CMD_EXACT, CMD_ANY, autorun_cmd},
    {"SET ft8_close", CMD_EXACT, CMD_ANY, close_cmd},
    {"SET ft8_test", CMD_EXACT, CMD_ANY, test_cmd},
};

}  // namespace

bool ft8_msgs(char *msg, int ch) { return ext_cmds_run(rows, msg, ch); }

// Undoes a session in a fixed order: the audio feed stops, an autorun's connections close, the
// task ends, and only then are the decoder's memory and the record cleared, since the task uses
// both.
void ft8_close(int ch) {
    if (!ext_chan_ok(ch)) return;
    ft8_chan_t &r = ft8c[ch];
    ext_clear_audio_task(ch);
    ext_clear_audio_callback(ch);
    // Cleared first: closing the instance's connections closes this extension again.
    bool autorun = r.autorun;
    r.autorun = 0;
    if (autorun && r.instance >= 0 && r.instance < N_CHANS_MAX) internal_conn_close(&iconn[r.instance]);
    if (r.task_created) {
        // The task leaves by itself: cancelled inside the driver it could die holding a wait.
        r.stop = 1;
        // Waits up to 2500 x 2 ms, about 5 s. The wakeup is repeated because one that arrives
        // while the task is draining the ring may not bring it back to the stop test.
        for (int i = 0; r.task_created && i < 2500; i++) {
            TaskWakeup(r.task_id);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Last resort for a task that has not left within the wait.
        if (r.task_created) TaskRemove(r.task_id);
        r.task_created = 0;
    }
    decode_ft8_free(ch);
    // A board keeps no decoder's memory for a listener who has gone.
    decode_ft8_release_spare();
    zero(r);
    // Frees the band as well: ft8_autorun_start skips a band that is still marked here, so a
    // preempted autorun could not come back.
    if (rx_autorun[ch].kind == AUTORUN_FT8) rx_autorun[ch].kind = AUTORUN_NONE;
}

// Reads the ft8 settings, filling in defaults, and returns whether the configuration was altered.
// The per-instance autorun settings are read only with autorun_setup; otherwise the bands and
// counts already in st stay as they are.
bool ft8_config_update(bool autorun_setup) {
    bool changed = false;
    _cfg_default_object(cfg, "ft8", "{}", &changed);
    char *wcall = cfg_string(cfg, "WSPR.callsign");
    char *wgrid = cfg_string(cfg, "WSPR.grid");
    // The WSPR callsign and grid serve as defaults only, so FT8 values already stored are kept.
    _cfg_default_string(cfg, "ft8.callsign", wcall ? wcall : "", &changed);
    _cfg_default_string(cfg, "ft8.grid", wgrid ? wgrid : "", &changed);
    cfg_string_free(cfg, wcall);
    cfg_string_free(cfg, wgrid);
    char *call = cfg_string(cfg, "ft8.callsign");
    char *grid = cfg_string(cfg, "ft8.grid");
    bool have_reporter = call && *call && grid && *grid;
    bool grid_ok = false;
    {
        std::lock_guard<std::mutex> g(st_lock);
        char *enc = str_encode(call ? call : "");
        // The callsign is kept in encoded form, and a null result becomes an empty string. The
        // grid below is cut to six characters before it is parsed.
        snprintf(st.callsign, sizeof(st.callsign), "%s", enc ? enc : "");
        free(enc);
        snprintf(st.grid, sizeof(st.grid), "%.6s", grid ? grid : "");
        latLon_t ll;
        grid_ok = grid_to_latLon(st.grid, &ll) != 0;
        if (grid_ok) {
            // Degrees to radians, the factor being pi / 180: 45 degrees is stored as about 0.785.
            st.lat = ll.lat * 0.017453293005625408;
            st.lon = ll.lon * 0.017453293005625408;
        } else {
            st.lat = st.lon = LATLON_UNKNOWN;
        }
    }
    // Only a locator: an empty or bad FT8 grid must not wipe the WSPR reporter's position.
    if (grid_ok) wspr_set_grid(st.grid);
    cfg_string_free(cfg, call);
    cfg_string_free(cfg, grid);

    if (autorun_setup) {
        int count = 0, fixed = 0;
        char id[32];
        // Runs over the whole array, not just rx_chans, so that entries without a receiver are
        // cleared rather than left from an earlier set-up.
        for (int i = 0; i < N_CHANS_MAX; i++) {
            st.autorun_band[i] = st.autorun_preempt[i] = 0;
            if (i >= rx_chans) continue;
            snprintf(id, sizeof(id), "ft8.autorun%d", i);
            st.autorun_band[i] = _cfg_default_int(cfg, id, 0, &changed);
            snprintf(id, sizeof(id), "ft8.preempt%d", i);
            st.autorun_preempt[i] = _cfg_default_int(cfg, id, 0, &changed);
            if (st.autorun_band[i] == 0) continue;
            // The setting is index + 1: 6 selects bands[5], 20m at 14074 kHz. A number outside the
            // table is logged and treated as off, in memory only.
            if (!ft8_band(st.autorun_band[i] - 1)) {
                log_printf("FT8 autorun: instance %d band setting %d is not a band\n", i, st.autorun_band[i]);
                st.autorun_band[i] = 0;
                continue;
            }
            count++;
            // count takes in every configured instance and decides whether autorun starts; fixed
            // leaves out the preemptible ones and is what goes into ft8.autorun. Three instances
            // with one preemptible give 3 and 2.
            if (!st.autorun_preempt[i]) fixed++;
        }
        if (!have_reporter) {
            log_printf("FT8 autorun: reporter callsign and grid square fields must be entered on FT8 section of admin "
                       "page\n");
            // A zero count is enough to keep autorun off, as ft8_autorun_start tests it before it
            // looks at the bands.
            count = fixed = 0;
        }
        st.autorun_count = count;
        _cfg_set_int_if_changed(cfg, "ft8.autorun", fixed, &changed);
    }

    // A stored 0 means "never set": the defaults are what a typical receiver needs.
    double snr = _cfg_default_float(cfg, "ft8.SNR_adj", -22, &changed);
    if (snr == 0) {
        snr = -22;
        _cfg_set_float(cfg, "ft8.SNR_adj", snr);
        changed = true;
    }
    double dt = _cfg_default_float(cfg, "ft8.dT_adj", -1, &changed);
    if (dt == 0) {
        dt = -1;
        _cfg_set_float(cfg, "ft8.dT_adj", dt);
        changed = true;
    }
    ft8_conf.SNR_adj = (float) snr;
    ft8_conf.dT_adj = (float) dt;
    st.GPS_update_grid = _cfg_default_bool(cfg, "ft8.GPS_update_grid", false, &changed) == 1;
    st.syslog = _cfg_default_bool(cfg, "ft8.syslog", false, &changed) == 1;
    st.spot_log = _cfg_default_bool(cfg, "ft8.spot_log", false, &changed) == 1;
    return changed;
}

// Can be called again at any time after the set-up: a band that is already running is skipped, so
// only the absent ones are started. A failed connection set-up moves on to the next instance.
void ft8_autorun_start(bool initial) {
    if (st.autorun_count <= 0) return;
    for (int i = 0; i < rx_chans && i < N_CHANS_MAX; i++) {
        if (st.autorun_band[i] == 0) continue;
        int band = st.autorun_band[i] - 1;
        const ft8_band_t *b = ft8_band(band);
        if (!b) continue;
        bool running = false;
        // Matched by band, not by instance, so two instances set to the same band give one running
        // decoder.
        for (int c = 0; c < rx_chans && c < N_CHANS_MAX; c++)
            if (rx_autorun[c].kind == AUTORUN_FT8 && rx_autorun[c].band == band) running = true;
        if (running) continue;
        bool ft4 = band >= FT8_FIRST_FT4_BAND;
        bool preempt = st.autorun_preempt[i] != 0;
        char ident[32], geoloc[64];
        snprintf(ident, sizeof(ident), "FT%d-%s", ft4 ? 4 : 8, b->name);
        // The doubled percent signs leave a literal %20, an encoded space, in the text.
        // ft8_autorun_spot_count later sends the same wording with the real count.
        snprintf(geoloc, sizeof(geoloc), "0%%20decoded%s", preempt ? ",%20preemptible" : "");
        ft8_iconn_setup_t setup = iconn_setup_fn.load();
        if (!setup) setup = loopback_setup;
        int ch = -1;
        internal_conn_t *ic = &iconn[i];
        // The connection is tuned without the converter's offset, while dialfreq keeps the true
        // frequency for the spots: with an offset of 10000 kHz, the 10m band tunes 18074 and
        // reports 28074.
        if (!setup(ic, i, (float) (b->kHz - freq_offset), initial ? 6 : 2, ident, geoloc, &ch) || !ext_chan_ok(ch))
            continue;
        rx_autorun[ch].kind = AUTORUN_FT8;
        rx_autorun[ch].band = band;
        if (ic->csnd) ic->csnd->preemptible = preempt ? 1 : 0;
        ft8_chan_t &r = ft8c[ch];
        // Cleared before the fields below are filled in. instance has to be set, since ft8_close
        // uses it to find the connections to close.
        zero(r);
        r.instance = i;
        r.snd_conn = ic->csnd;
        r.ext_conn = ic->cext;
        r.dialfreq = b->kHz;
        r.rx_chan = ch;
        chan_printf(ch, "FT8 autorun: START instance=%d rx_chan=%d band=%d %s %.2f preempt=%d\n", i, ch, band,
                    ft4 ? "FT4" : "FT8", b->kHz, preempt ? 1 : 0);
        if (r.ext_conn) {
            // These pass through the same command handlers as a browser's. The start comes last,
            // so the autorun mark and the dial frequency are known before decoding begins.
            internal_conn_send_cmd(r.ext_conn, "SET autorun");
            internal_conn_send_cmd(r.ext_conn, "SET dialfreq=%.2f", b->kHz);
            internal_conn_send_cmd(r.ext_conn, "SET ft8_start=%d", ft4 ? 1 : 0);
        }
    }
}

// Needs no list of the preempted instances: their bands are no longer marked as running, so the
// ordinary start picks out just those.
void ft8_autorun_restart_preempted(bool initial) {
    if (st.autorun_count <= 0) return;
    ft8_autorun_start(initial);
}

// Stops the running FT8 autoruns, rereads the settings and starts again. rx_autorun_restarting is
// held at 1 from before the first close until the new instances are up.
void ft8_autorun_restart() {
    log_printf("FT8 autorun: RESTART\n");
    rx_autorun_restarting = 1;
    bool stopped[N_CHANS_MAX] = {};
    for (int c = 0; c < rx_chans && c < N_CHANS_MAX; c++) {
        if (rx_autorun[c].kind != AUTORUN_FT8) continue;
        int inst = ft8c[c].instance;
        if (inst >= 0 && inst < N_CHANS_MAX) internal_conn_close(&iconn[inst]);
        // Without this the start below would take the band for a running one and skip it.
        rx_autorun[c].kind = AUTORUN_NONE;
        stopped[c] = true;
    }
    rx_preempt_counts_clear();
    // Gives the closed connections time to take their sessions down before their channels are used
    // again.
    if (restart_pause_us) TaskSleep("ft8_autorun_stop", restart_pause_us);
    for (int c = 0; c < N_CHANS_MAX; c++)
        if (stopped[c] && !ft8c[c].task_created) zero(ft8c[c]);
    ft8_config_update(true);
    if (st.autorun_count > 0) ft8_autorun_start(true);
    rx_autorun_restarting = 0;
}

// Does nothing for a listener's session; only autoruns show their spot count, in the location text
// of their sound connection.
void ft8_autorun_spot_count(int ch, int n) {
    if (!ext_chan_ok(ch)) return;
    ft8_chan_t &r = ft8c[ch];
    if (!r.autorun || !r.snd_conn) return;
    internal_conn_send_cmd(r.snd_conn, "SET geoloc=%d%%20decoded%s", n, r.snd_conn->preemptible ? ",%20preemptible" : "");
}

// Both flags drop before the old file is unmapped, because ft8_test_audio tests them before it
// reads from the mapping. After a failure the test stays unavailable.
bool ft8_test_file_load(const char *path) {
    test_file_ok = false;
    for (ft8_chan_t &r : ft8c) r.test = 0;
    ext_test_file_unmap(&test_file);
    const char *failed = "open";
    log_printf("FT8: mmap %s\n", path);
    test_file_ok = ext_test_file_map(path, &test_file, &failed);
    if (!test_file_ok) {
        log_printf("FT8: %s failed\n", failed);
        return false;
    }
    log_printf("FT8: off=%d size=%lld\n", test_file.offset, test_file.size);
    return true;
}

namespace {
// SONDREL_FT8_UTC (seconds): the UTC the slot clock reads when the simulated board's scene
// time begins (or the process starts, without one), running on from there, so that a scene
// recording can begin at a slot boundary.
const double process_start = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
time_t env_base_s;
// The board's receive path hands audio over about 1.1 s after it was on the air (the default
// ft8.dT_adj takes that out); the simulated board hands it over within about 0.1 s. Its slot
// clock runs the difference ahead (0.95 s: a block waits a little for its task), so that DT
// reads as on the board.
constexpr double kSimAudioLag_s = 0.95;
struct timespec env_clock() {
    double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    double epoch = sim_scene_epoch();
    double t = now - (epoch > 0 ? epoch : process_start) + kSimAudioLag_s;
    // Split into whole seconds and the rest: 5 s after the scene began, t is 5.95, which gives
    // env_base_s + 5 and 950000000 ns.
    long long ns = (long long) std::llround(t * 1e9);
    struct timespec ts;
    ts.tv_sec = env_base_s + (time_t) (ns / 1000000000LL);
    ts.tv_nsec = (long) (ns % 1000000000LL);
    // Division truncates towards zero, so a time before the epoch leaves a negative rest: -0.3 s
    // gives 0 and -300000000 ns, corrected to -1 s and 700000000 ns.
    if (ts.tv_nsec < 0) ts.tv_sec--, ts.tv_nsec += 1000000000L;
    return ts;
}
}  // namespace

// Order matters here: the clock hook is set before any decoder can start, and the settings are
// read before the autorun start that depends on them.
void ft8_main() {
    const char *e = getenv("SONDREL_FT8_UTC");
    // Unset or empty leaves the default clock in place.
    if (e && *e) {
        env_base_s = (time_t) atoll(e);
        ft8_hooks.now = env_clock;
        log_printf("FT8: slot clock starts at %lld\n", (long long) env_base_s);
    }
    ext_register(&ft8_ext);
    PSKReporter_init();
    // The instances' settings come with the autorun set-up, which the start needs.
    ft8_config_update(true);
    if (st.autorun_count > 0) ft8_autorun_start(true);
    char path[256];
    snprintf(path, sizeof(path), "%s/%s", EXT_SAMPLES_DIR, "FT8.test.au");
    // A missing recording does not stop the extension; SET ft8_test then answers "EXT test_none".
    ft8_test_file_load(path);
}
