// ALE 2G glue: the extension record, the browser's commands, the task on the audio ring,
// the test playback, and the decoder's events as browser messages.
#include "extensions/ALE_2G/ale.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "extensions/ALE_2G/ale_core.h"
#include "rx/ext/ext.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "rx/data_pump.h"
#include "rx/rx_cfg.h"
#include "rx/send_msg.h"
#include "support/audio_rate.h"
#include "support/log.h"
#include "support/task.h"
#include "support/timer.h"

namespace {

// Outputs gathered before the old resampler feeds the decoder: 250 samples at 8 kHz are 31.25 ms,
// made from 375 inputs at 12 kHz.
constexpr int OLD_OUT = 250;

// One channel's state, used by the browser's commands, the test playback hook and the decoding
// task. It outlives a stop, so a new start finds the last display mode and resampler choice.
struct ale_chan_t {
    int rx_chan;
    std::atomic<int> display{0};
    std::atomic<bool> reset_req{false};
    std::atomic<bool> test{false};
    bool task_created;
    int task_id;
    ext_ring_reader_t ring;
    double tune_khz;
    std::atomic<double> snd_khz{0};
    std::atomic<bool> new_resampler{true};
    // Position in the recording, in samples. It moves by whole audio blocks and can end up past
    // the last sample.
    std::atomic<int> played{0};
    // The sign selects the mode: a positive frequency is heard only when the channel is tuned to
    // it, a negative one at any tuning.
    std::atomic<double> test_khz{0};
    // A re-initialisation asked for by a command, done by the task between blocks.
    std::atomic<bool> init_req{false};
    // Arguments for init_req, written before it is raised. Two requests ahead of one block leave
    // the values of the later one; the defaults give a channel's first block a live decoder.
    std::atomic<bool> req_live{true}, req_lock{false};
    std::atomic<double> req_khz{0};
    bool inited;
    // The old resampler: 3 inputs to 2 outputs by averaging.
    float old_out[OLD_OUT];
    // Outputs waiting in old_out, inputs the current output needs, and inputs summed for it so
    // far.
    int old_n, old_take, old_cnt;
    u4_t old_acc;
    float old_sum;
};
ale_chan_t glue[N_CHANS_MAX];
ale::AleDecoder dec[N_CHANS_MAX];
ale::events_t events[N_CHANS_MAX];
ext_test_file_t test_file;
bool test_file_ok;
void (*line_sink)(int, const char *);

double now_utc() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Empties the list after sending, because the per-channel list is reused from block to block and
// would otherwise be sent again.
void send_events(int ch, ale::events_t &evs) {
    for (const ale::event_t &e : evs) {
        switch (e.kind) {
            case ale::event_t::CHARS:
                ext_send_msg_encoded(ch, false, "EXT", "chars", "%s", e.text.c_str());
                if (line_sink) line_sink(ch, e.text.c_str());
                break;
            case ale::event_t::ACTIVE: ext_send_msg(ch, false, "EXT active=%.2f", e.khz); break;
            case ale::event_t::INACTIVE: ext_send_msg(ch, false, "EXT active=0"); break;
            case ale::event_t::EVENT: ext_send_msg(ch, false, "EXT event"); break;
            case ale::event_t::CALL_EST: ext_send_msg(ch, false, "EXT call_est"); break;
            case ale::event_t::CALL_EST_TEST: ext_send_msg(ch, false, "EXT call_est_test"); break;
        }
    }
    evs.clear();
}

void do_init(int ch, bool live, bool lock, double khz) {
    ale_chan_t &g = glue[ch];
    ale::events_t evs;
    if (!g.new_resampler) log_printf("### using OLD resampler\n");
    // 512 is a starting size: at 12 kHz the decoder enlarges it to 1536 inputs, which give exactly
    // 1024 outputs at 8 kHz.
    dec[ch].init(g.new_resampler, 512, ext_sample_rate(ch), live, evs);
    dec[ch].set_display(g.display.load());
    // The frequency goes in before the lock, since set_freq does nothing once locked. The init
    // above has cleared any earlier lock.
    if (lock) {
        dec[ch].set_freq(khz);
        dec[ch].lock_freq(true);
    }
    // Drops the partly gathered output, so audio from before the initialisation never reaches the
    // fresh decoder.
    g.old_n = g.old_take = g.old_cnt = 0;
    g.old_acc = 0;
    g.old_sum = 0;
    g.inited = true;
    send_events(ch, evs);
}

// Commands run on the extension's connection, beside the decoding task: while the task runs,
// it re-initialises the decoder itself before its next block.
void request_init(int ch, bool live, bool lock = false, double khz = 0) {
    ale_chan_t &g = glue[ch];
    if (!g.task_created) {
        do_init(ch, live, lock, khz);
        return;
    }
    g.req_live = live;
    g.req_lock = lock;
    g.req_khz = khz;
    // Stored last with release order: the task's acquiring exchange then also sees the three
    // arguments and any resampler choice made before the call.
    g.init_req.store(true, std::memory_order_release);
}

void old_resample(int ch, const s2_t *s, int n) {
    ale_chan_t &g = glue[ch];
    for (int i = 0; i < n; i++) {
        // The accumulator makes groups of 1 and 2 inputs in turn: 0 + 15000 takes 1 and leaves
        // 5000, then 20000 takes 2 and leaves 0. A group may span two calls, as its sum and count
        // are kept in the channel.
        if (g.old_take == 0) {
            g.old_acc += 15000;
            g.old_take = (int) (g.old_acc / 10000);
            g.old_acc %= 10000;
            g.old_sum = 0;
            g.old_cnt = 0;
        }
        g.old_sum += s[i];
        if (++g.old_cnt < g.old_take) continue;
        float m = g.old_sum / (float) g.old_cnt;
        g.old_out[g.old_n++] = m > 32767.f ? 32767.f : m < -32768.f ? -32768.f : m;
        g.old_take = 0;
        if (g.old_n == OLD_OUT) {
            dec[ch].input_floats(g.old_out, OLD_OUT, now_utc(), events[ch]);
            g.old_n = 0;
        }
    }
}

void ale_task(void *) {
    for (;;) {
        // The wakeup value names the channel. It is checked before it indexes glue.
        int ch = TaskSleep("wait for wakeup", 0);
        if (!ext_chan_ok(ch)) continue;
        ext_ring_drain(ch, &glue[ch].ring, "ALE_2G rx%d SEQ: @%d got %d expecting %d (%d)\n", ale_decode_block);
    }
}

void stop(int ch) {
    ale_chan_t &g = glue[ch];
    // The audio hooks go before the task, so the audio side no longer has a removed task to wake.
    ext_clear_audio_task(ch);
    ext_clear_audio_callback(ch);
    if (g.task_created) {
        TaskRemove(g.task_id);
        // From here on request_init works directly on the decoder instead of leaving the request
        // for a task.
        g.task_created = false;
    }
    ext_clear_rx_cmd_callback(ch);
    g.test = false;
}

ext_t ale_ext = {"ALE_2G", ale_main, ale_close, ale_msgs, 0, 0, nullptr};

}  // namespace

void ale_decode_block(int ch, const s2_t *samps, int n) {
    if (!ext_chan_ok(ch)) return;
    ale_chan_t &g = glue[ch];
    // The exchange comes first so that a waiting request is used up even on the very first block;
    // otherwise the next block would initialise again.
    if (g.init_req.exchange(false, std::memory_order_acquire) || !g.inited) do_init(ch, g.req_live, g.req_lock, g.req_khz);
    g.reset_req = false;
    // Display changes made while the task runs reach the decoder here, at a block boundary.
    dec[ch].set_display(g.display.load());
    // The test recording's frequency holds the events' frequency while it plays.
    if (!g.test) dec[ch].lock_freq(false);
    // Uses the frequency stored with the ring slot, not the current tuning, and turns it into kHz.
    // A position outside the ring leaves the last frequency, and a locked decoder ignores the
    // call.
    int rd = g.ring.rd;
    if (rd >= 0 && rd < N_DPBUF) dec[ch].set_freq(freq_offset + rx_dpump[ch].real_freq[rd] * 0.001);
    // With the old resampler chosen the decoder has none of its own and would take the input as 8
    // kHz audio, so the block must go through old_resample first.
    if (dec[ch].resampling())
        dec[ch].input_block(samps, n, now_utc(), events[ch]);
    else
        old_resample(ch, samps, n);
    send_events(ch, events[ch]);
}

// Overwrites the channel's audio block in place with the recording, so the decoder receives it by
// the same path as live audio.
void ale_test_audio(int ch, int, int n, s2_t *samps, int) {
    if (!ext_chan_ok(ch)) return;
    ale_chan_t &g = glue[ch];
    if (!g.test || !test_file_ok || test_file.n_samps <= 0) return;
    int total = test_file.n_samps;
    int before = g.played.load();
    // The end is noticed one block late, after the last samples have been played.
    if (before >= total) {
        g.test = false;
        ext_send_msg(ch, false, "EXT test_done");
        return;
    }
    double khz = g.test_khz.load();
    // The recording plays in real time whether or not the channel is tuned to it.
    bool here = khz < 0 || std::fabs(std::fabs(khz) - ext_get_freq_kHz(ch)) <= 0.001;
    int pos = before;
    // When the recording ends inside a block, the rest of the block keeps the receiver's own
    // audio.
    for (int i = 0; i < n && pos < total; i++, pos++) {
        u2_t v = test_file.start[pos];
        // The .au format stores big-endian samples: bytes 12 34 load as 0x3412 on a little-endian
        // host and are swapped to 0x1234. The unsigned type keeps the right shift free of sign
        // bits.
        if (here) samps[i] = (s2_t) (u2_t) ((v >> 8) | (v << 8));
    }
    g.played = before + n;
    // The 64-bit product matters: in int, 100 times the position overflows beyond 21,474,836
    // samples. The bar runs 3 points ahead, so 50 % shows as 53, and everything from 97 shows as
    // 100.
    int p = (int) ((long long) before * 100 / total);
    ext_send_msg(ch, false, "EXT bar_pct=%d", p >= 97 ? 100 : p + 3);
}

int ale_rx_cmd(int, const char *cmd, int ch) {
    if (!ext_chan_ok(ch) || !cmd) return 0;
    char mode[17];
    double lo, hi, f;
    int param;
    int n = sscanf(cmd, "SET mod=%16s low_cut=%lf high_cut=%lf freq=%lf param=%d", mode, &lo, &hi, &f, &param);
    // Four fields are enough because param is optional. The finite check is needed since %lf also
    // accepts "nan" and "inf".
    if (n < 4 || !std::isfinite(f)) return 0;
    glue[ch].snd_khz = f;
    return 1;
}

namespace {

int ready_cmd(ext_cmd_t &a) {
    glue[a.ch].rx_chan = a.ch;
    ext_send_ready(a.ch);
    return 1;
}

int start_cmd(ext_cmd_t &a) {
    const int ch = a.ch;
    ale_chan_t &g = glue[ch];
    g.test = false;
    if (test_file_ok) ext_set_audio_callback(ale_test_audio, ch);
    // Never a task slot kept for the server: without one the decoder waits for the next start.
    if (!g.task_created && rx_task_slot_free()) {
        g.task_id = create_task(ale_task, "ale_2g_task", nullptr, 50, TASK_CHAN | (ch & TASK_CHAN_MASK), 0);
        g.task_created = g.task_id >= 0;
        g.ring.armed = false;
    }
    // The ring holds seconds of audio from before the start: decoding begins with what follows.
    g.ring.rd = rx_dpump[ch].real_wr_pos.load();
    // Hooked up after the read position is set, so the first wakeup of a new task already starts
    // at the right block.
    if (g.task_created) ext_set_audio_task(g.task_id, ch);
    ext_set_rx_cmd_callback(ale_rx_cmd, ch);
    return 1;
}

int stop_cmd(ext_cmd_t &a) {
    stop(a.ch);
    return 1;
}

int reset_cmd(ext_cmd_t &a) {
    ale_chan_t &g = glue[a.ch];
    g.reset_req = true;
    g.test = false;
    // Starting afresh discards a call in progress and any line held back for display, without
    // reporting them.
    request_init(a.ch, true);
    return 1;
}

int resampler_cmd(ext_cmd_t &a) {
    int v = 0;
    if (sscanf(a.cmd, "SET use_new_resampler=%d", &v) != 1) return 0;
    // Set before the request, because do_init reads it to choose the resampler.
    glue[a.ch].new_resampler = v != 0;
    request_init(a.ch, true);
    return 1;
}

int display_cmd(ext_cmd_t &a) {
    int v = 0;
    if (sscanf(a.cmd, "SET display=%d", &v) != 1) return 0;
    ale_chan_t &g = glue[a.ch];
    if (v < 0 || v > 3) {
        log_printf("ALE_2G rx%d: display mode %d is not 0..3, kept %d\n", a.ch, v, g.display.load());
        // Returns 1 because the command itself was understood; only its value is refused.
        return 1;
    }
    g.display = v;
    // With a task running, the decoder belongs to it and the mode is picked up at its next block.
    if (!g.task_created) dec[a.ch].set_display(v);
    return 1;
}

int tune_cmd(ext_cmd_t &a) {
    double f = 0;
    if (sscanf(a.cmd, "SET tune=%lf", &f) != 1) return 0;
    const int ch = a.ch;
    if (!std::isfinite(f) || f < 0 || f > 1e6) {
        log_printf("ALE_2G rx%d: tune frequency out of range\n", ch);
        return 1;
    }
    f += 0.0;  // no "-0.00"
    ext_send_msg(ch, false, "EXT tune_ack=%.2f", f);
    conn_t *snd = rx_channels[ch].conn;
    // The command has the four fields ale_rx_cmd requires. Without a sound connection the request
    // is still acknowledged and remembered.
    if (snd && snd->valid && snd->type == STREAM_SOUND)
        internal_conn_send_cmd(snd, "SET mod=x low_cut=0 high_cut=0 freq=%.2f", f);
    glue[ch].tune_khz = f;
    return 1;
}

int test_cmd(ext_cmd_t &a) {
    double f = 0;
    if (sscanf(a.cmd, "SET test=%lf", &f) != 1) return 0;
    const int ch = a.ch;
    ale_chan_t &g = glue[ch];
    // Playback stops before its position and frequency are changed below.
    g.test = false;
    // An unusable frequency counts as 0, which ends the test and returns to live decoding.
    if (!std::isfinite(f) || std::fabs(f) > 1e6) f = 0;
    g.test_khz = f;
    g.played = 0;
    // The recording is 12 kHz audio played sample for sample, so at another audio rate the command
    // falls back to live decoding.
    if (f != 0 && audio_rate == AUDIO_RATE_NOMINAL) {
        ext_test_report(ch, "ALE.test.12k.au", test_file_ok);
        if (!test_file_ok) {
            log_printf("ALE_2G rx%d: no test recording\n", ch);
            return 1;
        }
        // Not live, so lines carry the time elapsed in the recording instead of UTC, and the lock
        // labels events with the recording's frequency.
        request_init(ch, false, true, std::fabs(f));
        // Raised last, once position and frequency are in place for the audio hook.
        g.test = true;
    } else {
        request_init(ch, true);
    }
    return 1;
}

// A prefix row matches the name only; its handler scans the number and returns 0 if there is none.
const ext_cmd_row_t rows[] = {
    {"SET ext_server_init", CMD_EXACT, CMD_ANY, ready_cmd},
    {"SET start", CMD_EXACT, CMD_ANY, start_cmd},
    {"SET stop", CMD_EXACT, CMD_ANY, stop_cmd},
    {"SET reset", CMD_EXACT, CMD_ANY, reset_cmd},
    {"SET use_new_resampler=", CMD_PREFIX, CMD_ANY, resampler_cmd},
    {"SET display=", CMD_PREFIX, CMD_ANY, display_cmd},
    {"SET tune=", CMD_PREFIX, CMD_ANY, tune_cmd},
    {"SET test=", CMD_PREFIX, CMD_ANY, test_cmd},
};

}  // namespace

bool ale_msgs(char *msg, int ch) { return ext_cmds_run(rows, msg, ch); }

void ale_close(int ch) {
    if (ext_chan_ok(ch)) stop(ch);
}

bool ale_test_file_load(const char *path) {
    const char *failed = "open";
    test_file_ok = false;
    // Every channel's playback is switched off before the old mapping goes, because the audio hook
    // reads from it.
    for (ale_chan_t &g : glue) g.test = false;
    ext_test_file_unmap(&test_file);
    test_file_ok = ext_test_file_map(path, &test_file, &failed);
    if (test_file_ok) {
        // The recording's first samples follow the header by 16 bytes.
        int skip = test_file.n_samps > 8 ? 8 : 0;
        // The start pointer and the count are in 16-bit samples but the offset is in bytes, so 8
        // samples move it by 16. A recording of 8 samples or fewer is kept whole.
        test_file.start += skip;
        test_file.n_samps -= skip;
        test_file.offset += 2 * skip;
    }
    return test_file_ok;
}

void ale_set_line_sink(void (*sink)(int, const char *)) { line_sink = sink; }
double ale_snd_khz(int ch) { return ext_chan_ok(ch) ? glue[ch].snd_khz.load() : 0; }
double ale_tune_khz(int ch) { return ext_chan_ok(ch) ? glue[ch].tune_khz : 0; }

void ale_main() {
    // Registered first, so the extension is available even when the recording cannot be loaded.
    ext_register(&ale_ext);
    char path[256];
    snprintf(path, sizeof(path), "%s/%s", EXT_SAMPLES_DIR, "ALE.test.12k.au");
    log_printf("ALE_2G: mmap %s\n", path);
    // A missing recording leaves the decoder running without test playback.
    if (!ale_test_file_load(path)) {
        log_printf("ALE_2G: no test recording (%s), test playback off\n", path);
        return;
    }
    // The first word is printed as loaded, before the byte swap done in playback.
    log_printf("ALE_2G: size=%lld file_off=%d off=%d(0x%x) first_word=0x%04x\n", test_file.size, test_file.offset,
               test_file.offset, test_file.offset, test_file.n_samps ? test_file.start[0] : 0);
}
