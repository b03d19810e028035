// CW decoder glue: the extension record, the browser's commands, the task on the audio
// ring, and the core's events as browser messages.
#include "extensions/CW_decoder/cw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "extensions/CW_decoder/cw_core.h"
#include "rx/ext/ext.h"
#include "init/globals.h"
#include "rx/data_pump.h"
#include "rx/conn.h"
#include "support/log.h"
#include "support/task.h"
#include "support/timer.h"

namespace {

// What the commands, the decoding task and the audio hook share for one channel. task_id counts
// only while task_created is true. pos is the next test sample to play, in the one recording that
// all channels read, and played feeds the progress bar.
struct cw_glue_t {
    int rx_chan;
    bool task_created;
    int task_id;
    ext_ring_reader_t ring;
    bool test;
    int played;
    const u2_t *pos;
};
cw_glue_t glue[N_CHANS_MAX];
CwDecoder dec[N_CHANS_MAX];
// Each channel's decoding events of one call; emptied as they are sent (the capacity stays).
cw_events_t events[N_CHANS_MAX];
ext_test_file_t test_file;
bool test_file_ok;
void (*char_sink)(int, const char *);

// Sends the events in the order the decoder appended them, then empties the list, so the caller
// can pass the same one again without repeating anything.
void send_events(int ch, cw_events_t &evs) {
    for (const cw_event_t &e : evs) {
        switch (e.kind) {
            case cw_event_t::CHARS:
                ext_send_msg_encoded(ch, false, "EXT", "cw_chars", "%s", e.text);
                if (char_sink) char_sink(ch, e.text);
                break;
            case cw_event_t::WPM: ext_send_msg(ch, false, "EXT cw_wpm=%d", e.value); break;
            case cw_event_t::TRAIN: ext_send_msg(ch, false, "EXT cw_train=%d", e.value); break;
            case cw_event_t::PLOT:
                ext_send_msg(ch, false, "EXT cw_plot=%.2f,%d,%.2f", (double) e.level_db, 1, e.thresh_db);
                break;
        }
    }
    evs.clear();
}

// Commands come on the extension's connection, apart from the decoding task: their events
// go in a list of their own.
void init(int ch, int wpm, int training_interval) {
    cw_events_t evs;
    dec[ch].init((float) ext_sample_rate(ch), wpm, training_interval, evs);
    send_events(ch, evs);
}

// The wakeup value is the channel, so the task keeps no channel of its own and finds its place in
// the ring through glue. An unfit value sends it back to sleep.
void cw_task(void *) {
    for (;;) {
        int ch = TaskSleep("wait for wakeup", 0);
        if (!ext_chan_ok(ch)) continue;
        ext_ring_drain(ch, &glue[ch].ring, "CW rx%d SEQ: @%d got %d expecting %d (%d)\n", cw_decode_block);
    }
}

// The task is unhooked from the channel's audio before it is removed, so that new audio no longer
// addresses it. Clearing task_created lets a close after a stop command pass without a second
// removal, and makes the next start create a task again.
void stop(int ch) {
    log_printf("CW: close task_created=%d\n", glue[ch].task_created);
    ext_clear_audio_task(ch);
    if (glue[ch].task_created) {
        log_printf("CW: TaskRemove\n");
        TaskRemove(glue[ch].task_id);
        glue[ch].task_created = false;
    }
    ext_clear_audio_callback(ch);
}

ext_t cw_ext = {"CW_decoder", cw_main, cw_close, cw_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};

}  // namespace

void cw_decode_block(int ch, const s2_t *samps, int n) {
    if (!ext_chan_ok(ch) || !dec[ch].enabled()) return;
    dec[ch].process(samps, n, timer_sec(), events[ch]);
    send_events(ch, events[ch]);
}

// Overwrites the received samples in place with the recording, so the decoder downstream hears the
// test like a signal from the air. Channels play independently, each from its own pos.
void cw_test_audio(int ch, int, int n, s2_t *samps, int) {
    if (!ext_chan_ok(ch)) return;
    cw_glue_t &g = glue[ch];
    if (!g.test || !test_file_ok || test_file.n_samps <= 0) return;
    int before = g.played;
    for (int i = 0; i < n; i++) {
        // Tested before the read, so the recording loops without reading past its end, even in the
        // middle of a block. before restarts too, which sets the bar back.
        if (g.pos >= test_file.end) g.pos = test_file.start, g.played = 0, before = 0;
        u2_t v = *g.pos++;
        // The recording's 16-bit samples have their bytes in the other order: 0x1234 as read
        // becomes 0x3412.
        samps[i] = (s2_t) (u2_t) ((v >> 8) | (v << 8));
    }
    g.played += n;
    // Progress at the start of this block, in 64 bits so that the product cannot overflow. 500 of
    // 1000 samples give 50; 10 of 1000 give 1, which is raised to 3.
    int pct = (int) ((long long) before * 100 / test_file.n_samps);
    if (pct > 100) pct = 100;
    if (pct < 3) pct = 3;
    ext_send_msg(ch, false, "EXT bar_pct=%d", pct);
}

// Marks to learn the speed from before decoding (the panel offers up to 100s).
static int training(int n) { return std::clamp(n, 0, 10000); }

namespace {

int ready_cmd(ext_cmd_t &a) {
    glue[a.ch].rx_chan = a.ch;
    ext_send_ready(a.ch);
    return 1;
}

// Resets the decoder to a learnt speed, then sets up the task and its ring position, and hooks the
// task to the audio last. A repeated start reuses the existing task. Text without a number returns
// 0 and changes nothing.
int start_cmd(ext_cmd_t &a) {
    int v = 0;
    if (sscanf(a.cmd, "SET cw_start=%d", &v) != 1) return 0;
    const int ch = a.ch;
    cw_glue_t &g = glue[ch];
    v = training(v);
    log_printf("CW rx%d start training_interval=%d\n", ch, v);
    init(ch, 0, v);
    // Installed whenever a recording is mapped, even with no test asked for: the hook leaves the
    // audio alone until cw_test sets the flag, so a test can begin without another start.
    if (test_file_ok) ext_set_audio_callback(cw_test_audio, ch);
    // Never a task slot kept for the server: without one the decoder waits for the next start.
    if (!g.task_created && rx_task_slot_free()) {
        g.task_id = create_task(cw_task, "cw_task", nullptr, 50, TASK_CHAN | (ch & TASK_CHAN_MASK), 0);
        // A negative id is a failed creation; the flag then stays false and a later start tries
        // again.
        g.task_created = g.task_id >= 0;
    }
    g.ring.armed = false;
    // The ring holds seconds of audio from before the start: decoding begins with what follows.
    g.ring.rd = rx_dpump[ch].real_wr_pos.load();
    if (g.task_created) ext_set_audio_task(g.task_id, ch);
    return 1;
}

// Clearing the test flag as well keeps the next start from playing the recording unasked.
int stop_cmd(ext_cmd_t &a) {
    stop(a.ch);
    glue[a.ch].test = false;
    return 1;
}

// Retraining is a full reset at a learnt speed, so a fixed speed set earlier is dropped.
int train_cmd(ext_cmd_t &a) {
    int v = 0;
    if (sscanf(a.cmd, "SET cw_train=%d", &v) != 1) return 0;
    v = training(v);
    log_printf("CW rx%d train %d\n", a.ch, v);
    init(a.ch, 0, v);
    return 1;
}

int test_cmd(ext_cmd_t &a) {
    int v = 0;
    if (sscanf(a.cmd, "SET cw_test=%d", &v) != 1) return 0;
    log_printf("CW rx%d test=%d\n", a.ch, v);
    if (v) ext_test_report(a.ch, "CW.test.au", test_file_ok);
    cw_glue_t &g = glue[a.ch];
    // The flag needs a mapped recording, because the hook reads through pos. On and off both
    // rewind, so each test begins at the first sample.
    g.test = v != 0 && test_file_ok;
    g.played = 0;
    g.pos = test_file.start;
    return 1;
}

int pboff_cmd(ext_cmd_t &a) {
    int v = 0;
    if (sscanf(a.cmd, "SET cw_pboff=%d", &v) != 1) return 0;
    // The tone lies in the passband: below half the sample rate.
    dec[a.ch].set_tone((float) std::clamp(v, 0, 6000));
    return 1;
}

// Both numbers must be present, or the command is refused. The training length matters only with
// wpm 0, since a fixed speed starts out trained.
int wpm_cmd(ext_cmd_t &a) {
    int wpm = 0, train = 0;
    if (sscanf(a.cmd, "SET cw_wpm=%d,%d", &wpm, &train) != 2) return 0;
    wpm = std::clamp(wpm, 0, 100);  // 0: learnt from the signal
    log_printf("CW rx%d wpm %d\n", a.ch, wpm);
    init(a.ch, wpm, training(train));
    return 1;
}

int wsc_cmd(ext_cmd_t &a) {
    int v = 0;
    if (sscanf(a.cmd, "SET cw_wsc=%d", &v) != 1) return 0;
    dec[a.ch].set_word_space_correction(v != 0);
    return 1;
}

int auto_thresh_cmd(ext_cmd_t &a) {
    int v = 0;
    if (sscanf(a.cmd, "SET cw_auto_thresh=%d", &v) != 1) return 0;
    log_printf("CW rx%d isAutoThreshold=%d\n", a.ch, v);
    dec[a.ch].set_auto_threshold(v != 0);
    log_printf("CW (type=0) isAutoThreshold=%d\n", v);
    return 1;
}

int threshold_cmd(ext_cmd_t &a) {
    int v = 0;
    if (sscanf(a.cmd, "SET cw_threshold=%d", &v) != 1) return 0;
    v = std::clamp(v, 0, 1000000000);  // linear power: up to 90 dB
    log_printf("CW rx%d threshold_lin=%d\n", a.ch, v);
    dec[a.ch].set_threshold((u32) v);
    // The added 1e-30 keeps the logarithm finite for a threshold of 0. As an example, 15849 is
    // logged as 42.0 dB.
    log_printf("CW (type=1) threshold_linear=%d (%.1f dB)\n", v, 10 * log10(v + 1e-30));
    return 1;
}

// Commands that carry a value match by prefix, and their handler then parses the number; those
// without one must match exactly.
const ext_cmd_row_t rows[] = {
    {"SET ext_server_init", CMD_EXACT, CMD_ANY, ready_cmd},
    {"SET cw_start=", CMD_PREFIX, CMD_ANY, start_cmd},
    {"SET cw_stop", CMD_EXACT, CMD_ANY, stop_cmd},
    {"SET cw_train=", CMD_PREFIX, CMD_ANY, train_cmd},
    {"SET cw_test=", CMD_PREFIX, CMD_ANY, test_cmd},
    {"SET cw_pboff=", CMD_PREFIX, CMD_ANY, pboff_cmd},
    {"SET cw_wpm=", CMD_PREFIX, CMD_ANY, wpm_cmd},
    {"SET cw_wsc=", CMD_PREFIX, CMD_ANY, wsc_cmd},
    {"SET cw_auto_thresh=", CMD_PREFIX, CMD_ANY, auto_thresh_cmd},
    {"SET cw_threshold=", CMD_PREFIX, CMD_ANY, threshold_cmd},
};

}  // namespace

bool cw_msgs(char *msg, int ch) { return ext_cmds_run(rows, msg, ch); }

void cw_close(int ch) {
    if (ext_chan_ok(ch)) stop(ch);
}

bool cw_test_file_load(const char *path) {
    const char *failed = "";
    // A recording loaded before goes: each load mapped anew and none was ever unmapped.
    test_file_ok = false;
    // Playback stops on every channel before the unmapping, so that no hook goes on reading the
    // old recording through its pos. It stays stopped until the next cw_test command, which points
    // pos into the new one.
    for (cw_glue_t &g : glue) g.test = false;
    ext_test_file_unmap(&test_file);
    test_file_ok = ext_test_file_map(path, &test_file, &failed);
    return test_file_ok;
}

void cw_set_char_sink(void (*sink)(int, const char *)) { char_sink = sink; }
int cw_wpm(int ch) { return ext_chan_ok(ch) ? dec[ch].wpm() : 0; }

// Registration comes first, so a missing recording costs only the test playback and the decoder
// still works.
void cw_main() {
    ext_register(&cw_ext);
    char path[256];
    snprintf(path, sizeof(path), "%s/%s", EXT_SAMPLES_DIR, "CW.test.au");
    log_printf("CW: mmap %s\n", path);
    const char *failed = "open";
    test_file_ok = ext_test_file_map(path, &test_file, &failed);
    if (!test_file_ok) {
        log_printf("CW: %s failed\n", failed);
        return;
    }
    log_printf("CW: off=%d size=%lld\n", test_file.offset, test_file.size);
}
