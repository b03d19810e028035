// SSTV glue: the extension record, the browser's commands, the task on the audio ring, and
// the decoder's rows and texts as browser messages.
//
// The task and the commands share a channel's decoder: the task holds its pass lock while it
// decodes and lets go only while it waits for audio; the commands that redraw (shift, undo,
// auto) take the lock and act only once the picture is finished. A stop asks the decoder to
// end its pass, removes the task (which can be cancelled only between passes, never with the
// lock held), then frees the buffers under the lock.
#include "extensions/SSTV/sstv.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "extensions/SSTV/sstv_core.h"
#include "rx/ext/ext.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "rx/data_pump.h"
#include "support/audio_rate.h"
#include "support/log.h"
#include "support/task.h"

namespace {

// The atomics carry requests and progress between the commands and the task. rd, pos, expected and
// armed belong to the task while it runs; start_cmd places the reader only when there is none.
struct sstv_chan_t {
    int rx_chan;
    std::atomic<bool> reset;
    std::atomic<bool> test;
    std::atomic<int> noadj;
    // 0 none, 1 picture being received, 2 picture finished. It stays 2 while the task listens for
    // the next header, so the last picture can still be redrawn.
    std::atomic<int> state;
    std::atomic<bool> mmsstv;
    bool task_created;
    int task_id;
    // Audio reader.
    int rd, pos;
    u32 expected;
    bool armed;
    bool reader_set;  // the start placed the reader: the first header search begins there
    const u2_t *test_pos;
    std::mutex pass_mu;
    std::atomic<int> rows[2];
};
sstv_chan_t chans[N_CHANS_MAX];
SstvDecoder dec[N_CHANS_MAX];
ext_test_file_t test_file;
bool test_file_ok;


double nominal_rate(int ch) {
    // The recording is played one sample for each channel sample and is offered only at the
    // nominal audio rate, so its timing is reckoned from that and not from the channel's exact
    // rate.
    if (chans[ch].test) return AUDIO_RATE_NOMINAL;
    double r = ext_sample_rate(ch);
    return r > 0 ? r : audio_rate;
}

struct glue_io_t : sstv_io_t {
    int ch;
    bool in_task;
    explicit glue_io_t(int c, bool task) : ch(c), in_task(task) {}
    // Called with pass_mu held and returns with it held, though it lets go while waiting. False
    // means a stop came, and dst may then be only partly filled.
    bool read(s2_t *dst, int n) override {
        sstv_chan_t &c = chans[ch];
        rx_dpump_t &dp = rx_dpump[ch];
        while (n > 0) {
            if (dec[ch].stop) return false;
            // Equal indices mean the ring is empty. After the sleep the loop starts over, so a
            // stop during the wait is seen before any more audio is read.
            if (c.rd == dp.real_wr_pos.load()) {
                // Waiting for audio: the commands may redraw the last picture meanwhile.
                c.pass_mu.unlock();
                TaskSleep("pcm_copy", 100000);
                c.pass_mu.lock();
                continue;
            }
            // Sequence numbers are checked once a block, at its first sample. A gap is logged and
            // decoding goes on with what is there.
            if (c.pos == 0) {
                u32 got = dp.real_seqnum[c.rd];
                if (c.armed && got != c.expected) log_printf("SSTV: seq diff %d ########\n", (int) (got - c.expected));
                c.armed = true;
                c.expected = got + 1;
            }
            // A block holds 512 samples: at pos 500 a request for 100 copies 12, then 88 from the
            // next block.
            int m = std::min(n, 512 - c.pos);
            memcpy(dst, dp.real_samps[c.rd] + c.pos, m * sizeof(s2_t));
            dst += m, n -= m, c.pos += m;
            if (c.pos == 512) c.pos = 0, c.rd = (c.rd + 1) % N_DPBUF;
        }
        return true;
    }
    void row(u1_t cmd, const u1_t *hdr, const u1_t *rgb, int n) override {
        chans[ch].rows[cmd & 1]++;
        ext_send_msg_data2(ch, false, cmd, hdr, 5, rgb, n);
    }
    void msg(const char *name, const char *text) override { ext_send_msg_encoded(ch, false, "EXT", name, "%s", text); }
    void ext(const char *text) override { ext_send_msg(ch, false, "EXT %s", text); }
    void sleep_ms(int ms) override {
        // A command's redraw runs straight through with the lock held; only the task pauses, and
        // it lets the commands in while it does.
        if (!in_task) return;
        chans[ch].pass_mu.unlock();
        TaskSleep(ms >= 1000 ? "sstv sync" : "sstv redraw", (u64) ms * 1000);
        chans[ch].pass_mu.lock();
    }
};

void sstv_task(void *param) {
    const int ch = (int) (intptr_t) param;
    sstv_chan_t &c = chans[ch];
    SstvDecoder &d = dec[ch];
    glue_io_t io(ch, true);
    int cs;
    for (;;) {
        // Between passes is the only place a stop may end this task.
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &cs);
        pthread_testcancel();
        // A stop is under way: another pass would use buffers that are about to be freed, so the
        // task idles here until it is removed.
        if (d.stop) {
            TaskSleep("sstv stopped", 1000000);
            continue;
        }
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cs);
        // Released at the end of each turn, also by the continue below. The io calls unlock and
        // relock the same mutex underneath, so they must leave it locked when they return.
        std::unique_lock<std::mutex> l(c.pass_mu);
        log_printf("SSTV: sstv_task TOP\n");
        d.reset_window();
        // Later passes jump to the newest audio, dropping what came in during the redraw.
        if (!c.reader_set) {
            c.rd = rx_dpump[ch].real_wr_pos.load();
            c.pos = 0;
            c.armed = false;
        }
        c.reader_set = false;
        if (c.reset) {
            io.msg("status", "reset");
            c.reset = false;
        }
        d.mmsstv_only = c.mmsstv;
        const double rate = nominal_rate(ch);
        int m = d.get_vis(io, rate);
        if (m <= 0) continue;
        // Set before the buffers change: the lock is let go whenever the decoder waits for audio,
        // and state 1 then keeps the redraw commands off the unfinished picture.
        c.state = 1;
        d.video_init(m, rate);
        d.video_get(io, "init-draw", 0, false);
        // sync may change d.rate; the value before it is kept for SET undo.
        d.undo_rate = d.rate;
        if (!c.reset && !d.stop) {
            d.fsk_id = d.get_fsk(io);
            log_printf("SSTV: FSK ID \"%s\"\n", d.fsk_id.c_str());
            if (!d.fsk_id.empty()) io.msg("fsk_id", d.fsk_id.c_str());
        }
        if (!c.reset && !c.noadj && !d.stop) {
            log_printf("SSTV: PRE-SYNC %.3f Hz (hdr %+d), skip %d smp (%.1f ms)\n", d.rate, d.shift, d.skip,
                       d.skip / d.rate * 1000);
            d.sync(io, rate);
            d.video_get(io, "sync-redraw", d.skip, true);
        } else {
            d.skip = 0;
        }
        log_printf("SSTV: sstv_task DONE\n");
        c.state = 2;
    }
}

void stop(int ch) {
    sstv_chan_t &c = chans[ch];
    log_printf("SSTV: close task_created=%d\n", c.task_created);
    ext_clear_audio_task(ch);
    ext_clear_audio_callback(ch);
    // Raised before the wakeup, so a task woken from its wait for audio finds it and leaves the
    // pass.
    dec[ch].stop = true;
    if (c.task_created) {
        log_printf("SSTV: TaskRemove\n");
        TaskWakeup(c.task_id, TW_TIMED, ch);
        TaskRemove(c.task_id);
        c.task_created = false;
    }
    {
        // A redraw another task runs ends first: the buffers go only after it.
        std::lock_guard<std::mutex> l(c.pass_mu);
        dec[ch].free_buffers();
        c.state = 0;
    }
    // Lowered last: a task still there could otherwise begin a new pass, and one started later
    // with the flag still up would only idle.
    dec[ch].stop = false;
    c.test = false;
}

void redraw(int ch, const char *what, bool again_sync) {
    sstv_chan_t &c = chans[ch];
    // Waits until the task lets go of the lock, and only then looks at state, which could change
    // during the wait.
    std::lock_guard<std::mutex> l(c.pass_mu);
    if (c.state != 2 || dec[ch].pic.empty()) return;
    glue_io_t io(ch, false);
    SstvDecoder &d = dec[ch];
    if (again_sync) d.sync(io, nominal_rate(ch));
    else d.rate = d.undo_rate;
    d.video_get(io, what, d.skip, true);
}

ext_t sstv_ext = {"SSTV", sstv_main, sstv_close, sstv_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};

}  // namespace

void sstv_test_audio(int ch, int, int n, s2_t *samps, int) {
    if (!ext_chan_ok(ch)) return;
    sstv_chan_t &c = chans[ch];
    if (!c.test || !test_file_ok || !c.test_pos) return;
    for (int i = 0; i < n && c.test_pos < test_file.end; i++) {
        u2_t v = *c.test_pos++;
        // The file's samples are big-endian: bytes 12 34 load as 0x3412 on a little-endian
        // processor and are swapped to 0x1234.
        samps[i] = (s2_t) (u2_t) ((v >> 8) | (v << 8));
    }
}

namespace {

int ready_cmd(ext_cmd_t &a) {
    sstv_chan_t &c = chans[a.ch];
    c.reset = false;
    c.test = false;
    c.noadj = 0;
    c.mmsstv = false;
    c.rows[0] = c.rows[1] = 0;
    return ext_ready_cmd(a);
}

int start_cmd(ext_cmd_t &a) {
    int ch = a.ch;
    sstv_chan_t &c = chans[ch];
    log_printf("SSTV: start\n");
    c.test_pos = test_file.start;
    if (test_file_ok) ext_set_audio_callback(sstv_test_audio, ch);
    if (!c.task_created) {
        // What the ring holds from before the start is not listened to.
        c.rd = rx_dpump[ch].real_wr_pos.load();
        c.pos = 0;
        c.armed = false;
        c.reader_set = true;
    }
    // Without a free slot, or when creation fails, there is no task and the command still counts
    // as handled; a later SET start tries again.
    if (!c.task_created && rx_task_slot_free()) {
        c.task_id = create_task(sstv_task, "sstv_task", (void *) (intptr_t) ch, 50, TASK_CHAN | (ch & TASK_CHAN_MASK), 0);
        c.task_created = c.task_id >= 0;
    }
    if (c.task_created) ext_set_audio_task(c.task_id, ch);
    return 1;
}

int stop_cmd(ext_cmd_t &a) {
    log_printf("SSTV: stop\n");
    stop(a.ch);
    return 1;
}

int shift_cmd(ext_cmd_t &a) {
    int ch = a.ch, x0, y0, x1, y1;
    if (sscanf(a.cmd, "SET shift x0=%d y0=%d x1=%d y1=%d", &x0, &y0, &x1, &y1) != 4) return 0;
    sstv_chan_t &c = chans[ch];
    log_printf("SSTV: xy %d,%d -> %d,%d\n", x0, y0, x1, y1);
    std::lock_guard<std::mutex> l(c.pass_mu);
    if (c.state == 2 && !dec[ch].pic.empty()) {
        glue_io_t io(ch, false);
        if (!dec[ch].manual_adjust(io, x0, y0, x1, y1, nominal_rate(ch))) log_printf("SSTV: manual adjust ignored\n");
    }
    return 1;
}

int reset_cmd(ext_cmd_t &a) {
    log_printf("SSTV: reset\n");
    // Only a request: the task clears it at the top of its next pass. Until then it keeps the
    // current pass from going on to the FSK ID and the sync.
    chans[a.ch].reset = true;
    chans[a.ch].test = false;
    return 1;
}

int test_cmd(ext_cmd_t &a) {
    int ch = a.ch, v;
    if (sscanf(a.cmd, "SET test=%d", &v) != 1) return 0;
    sstv_chan_t &c = chans[ch];
    v = 0;  // one recording
    log_printf("SSTV: test=%d\n", v);
    // Rewound before test goes up, because the audio callback reads from test_pos as soon as it
    // sees the flag.
    c.test_pos = test_file.start;
    c.test = audio_rate == AUDIO_RATE_NOMINAL && test_file_ok;
    if (c.test) {
        ext_send_msg_encoded(ch, false, "EXT", "mode_name", "%s", "");
        ext_send_msg_encoded(ch, false, "EXT", "status", "%s", "test image");
    } else if (!test_file_ok) {
        ext_send_msg_encoded(ch, false, "EXT", "status", "%s", "no test recording on this receiver");
    } else {
        ext_send_msg_encoded(ch, false, "EXT", "status", "%s", "test image not available in 3-channel/20 kHz mode");
    }
    return 1;
}

int noadj_cmd(ext_cmd_t &a) {
    int v;
    if (sscanf(a.cmd, "SET noadj=%d", &v) != 1) return 0;
    log_printf("SSTV: noadj=%d\n", v);
    chans[a.ch].noadj = v != 0;
    return 1;
}

int undo_cmd(ext_cmd_t &a) {
    log_printf("SSTV: undo\n");
    redraw(a.ch, "undo-redraw", false);
    return 1;
}

int auto_cmd(ext_cmd_t &a) {
    log_printf("SSTV: auto\n");
    redraw(a.ch, "auto-redraw", true);
    return 1;
}

int mmsstv_cmd(ext_cmd_t &a) {
    log_printf("SSTV: MMSSTV only\n");
    // Taken up at the start of the next pass; only SET ext_server_init clears it.
    chans[a.ch].mmsstv = true;
    return 1;
}

const ext_cmd_row_t rows[] = {
    {"SET ext_server_init", CMD_EXACT, CMD_ANY, ready_cmd},
    {"SET start", CMD_EXACT, CMD_ANY, start_cmd},
    {"SET stop", CMD_EXACT, CMD_ANY, stop_cmd},
    {"SET shift", CMD_PREFIX, CMD_ANY, shift_cmd},
    {"SET reset", CMD_EXACT, CMD_ANY, reset_cmd},
    {"SET test=", CMD_PREFIX, CMD_ANY, test_cmd},
    {"SET noadj=", CMD_PREFIX, CMD_ANY, noadj_cmd},
    {"SET undo", CMD_EXACT, CMD_ANY, undo_cmd},
    {"SET auto", CMD_EXACT, CMD_ANY, auto_cmd},
    {"SET mmsstv", CMD_EXACT, CMD_ANY, mmsstv_cmd},
};

}  // namespace

bool sstv_msgs(char *msg, int ch) {
    if (ext_chan_ok(ch)) chans[ch].rx_chan = ch;
    return ext_cmds_run(rows, msg, ch);
}

void sstv_close(int ch) {
    if (ext_chan_ok(ch)) stop(ch);
}

bool sstv_test_file_load(const char *path) {
    const char *failed = "open";
    test_file_ok = false;
    // The callback reads the mapped file directly, so playback is switched off on the channels
    // before the mapping goes.
    for (sstv_chan_t &c : chans) c.test = false;
    ext_test_file_unmap(&test_file);
    log_printf("SSTV: mmap %s\n", path);
    test_file_ok = ext_test_file_map(path, &test_file, &failed);
    if (test_file_ok) log_printf("SSTV: size=%lld\n", test_file.size);
    // Without its test recording the extension still decodes the air.
    else log_printf("SSTV: %s %s failed: test playback off\n", failed, path);
    return test_file_ok;
}

int sstv_state(int ch) { return ext_chan_ok(ch) ? chans[ch].state.load() : 0; }
int sstv_rows_sent(int ch, int cmd) { return ext_chan_ok(ch) ? chans[ch].rows[cmd & 1].load() : 0; }
bool sstv_buffers_held(int ch) { return ext_chan_ok(ch) && !dec[ch].pic.empty(); }
int sstv_ring_lag(int ch) {
    // Adding N_DPBUF keeps the difference from going negative once the writer has wrapped: a write
    // index of 2 with rd at N_DPBUF - 1 gives 3 blocks.
    return ext_chan_ok(ch) ? (rx_dpump[ch].real_wr_pos.load() - chans[ch].rd + N_DPBUF) % N_DPBUF : 0;
}

void sstv_main() {
    ext_register(&sstv_ext);
    char path[256];
    snprintf(path, sizeof(path), "%s/%s", EXT_SAMPLES_DIR, "SSTV.test.au");
    sstv_test_file_load(path);
}
