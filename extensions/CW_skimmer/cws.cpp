// CW skimmer glue: the extension record, the browser's commands, the task on the audio ring
// and the lanes' characters as "cw_chars" messages.
#include "extensions/CW_skimmer/cws.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "extensions/CW_skimmer/cws_core.h"
#include "rx/ext/ext.h"
#include "rx/conn.h"
#include "support/log.h"
#include "support/task.h"

namespace {

struct cws_glue_t {
    int rx_chan;
    bool task_created;
    int task_id;
    ext_ring_reader_t ring;
    // Set by commands, read by the audio stream's test hook.
    std::atomic<bool> test;
    int test_count;
    const u2_t *test_pos;
    // Commands reset and reconfigure the lanes while the channel's task runs them.
    std::mutex lock;
    CwSkimmer sk;
    cws_chars_t out;
};
cws_glue_t glue[N_CHANS_MAX];
ext_test_file_t test_file;
bool test_file_ok;

void send_chars(int ch, cws_chars_t &out) {
    for (const cws_char_t &c : out) ext_send_msg_encoded(ch, false, "EXT", "cw_chars", "%c%d,%d", c.c, c.freq_hz, c.wpm);
    out.clear();
}

void cws_task(void *) {
    for (;;) {
        int ch = TaskSleep("wait for wakeup", 0);
        if (!ext_chan_ok(ch)) continue;
        ext_ring_drain(ch, &glue[ch].ring, "CWSkimmer rx%d SEQ: @%d got %d expecting %d (%d)\n", cw_skimmer_block);
    }
}

void reset(cws_glue_t &g) {
    std::lock_guard<std::mutex> l(g.lock);
    g.sk.reset();
}

ext_t cws_ext = {"CW_skimmer", cw_skimmer_main, cw_skimmer_close, cw_skimmer_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};

}  // namespace

void cw_skimmer_block(int ch, const s2_t *samps, int n) {
    if (!ext_chan_ok(ch)) return;
    cws_glue_t &g = glue[ch];
    {
        std::lock_guard<std::mutex> l(g.lock);
        if (!g.sk.started()) return;
        g.sk.process(samps, n, g.out);
    }
    send_chars(ch, g.out);
}

void cw_skimmer_test_audio(int ch, int, int n, s2_t *samps, int) {
    if (!ext_chan_ok(ch)) return;
    cws_glue_t &g = glue[ch];
    if (!g.test || !test_file_ok || test_file.n_samps <= 0) return;
    for (int i = 0; i < n; i++) {
        if (g.test_pos >= test_file.end) {
            ext_send_msg(ch, false, "EXT test_done");
            g.test = false;
            return;
        }
        u2_t v = *g.test_pos++;
        samps[i] = (s2_t) (u2_t) ((v >> 8) | (v << 8));
    }
    g.test_count += n;
    long long pct = (long long) g.test_count * 100 / test_file.n_samps;
    if (pct > 100) pct = 100;
    if (pct < 3) pct = 3;
    ext_send_msg(ch, false, "EXT bar_pct=%d", (int) pct);
}

namespace {

int ready_cmd(ext_cmd_t &a) {
    log_printf("CW init rx%d start\n", a.ch);
    cws_glue_t &g = glue[a.ch];
    g.rx_chan = a.ch;
    reset(g);
    ext_send_ready(a.ch);
    return 1;
}

int start_cmd(ext_cmd_t &a) {
    const int ch = a.ch;
    cws_glue_t &g = glue[ch];
    log_printf("CW rx%d start\n", ch);
    g.test = false;
    {
        // The lanes (an eighth of a second of samples each) are made for a channel when it first starts.
        std::lock_guard<std::mutex> l(g.lock);
        g.sk.start((int) ext_sample_rate(ch));
    }
    if (test_file_ok) {
        log_printf("Registering receive real samps\n");
        ext_set_audio_callback(cw_skimmer_test_audio, ch);
    }
    // Never a task slot kept for the server: without one the skimmer waits for the next start.
    if (!g.task_created && rx_task_slot_free()) {
        g.task_id = create_task(cws_task, "cw_skimmer_task", nullptr, 50, TASK_CHAN | (ch & TASK_CHAN_MASK), 0);
        g.task_created = g.task_id >= 0;
    }
    g.ring.armed = false;
    g.ring.rd = 0;
    if (g.task_created) ext_set_audio_task(g.task_id, ch);
    return 1;
}

int stop_cmd(ext_cmd_t &a) {
    cws_glue_t &g = glue[a.ch];
    reset(g);
    g.test = false;
    return 1;
}

int params_cmd(ext_cmd_t &a) {
    int mode = 0, sharpen = 0;
    if (sscanf(a.cmd, "SET cws_params=%d,%d", &mode, &sharpen) != 2) return 0;
    log_printf("cws_params=%d,%d\n", mode, sharpen);
    cws_glue_t &g = glue[a.ch];
    std::lock_guard<std::mutex> l(g.lock);
    g.sk.set_params(mode >= 0 && mode <= 2 ? mode : 0, sharpen != 0);  // the three modes
    return 1;
}

int test_cmd(ext_cmd_t &a) {
    int v = 0;
    if (sscanf(a.cmd, "SET cws_test=%d", &v) != 1) return 0;
    log_printf("CW rx%d test=%d\n", a.ch, v);
    if (v) ext_test_report(a.ch, "CW.test.au", test_file_ok);
    cws_glue_t &g = glue[a.ch];
    g.test_count = 0;
    g.test_pos = test_file.start;
    g.test = v != 0 && test_file_ok;
    return 1;
}

const ext_cmd_row_t rows[] = {
    {"SET ext_server_init", CMD_EXACT, CMD_ANY, ready_cmd},
    {"SET cws_start", CMD_EXACT, CMD_ANY, start_cmd},
    {"SET cws_stop", CMD_EXACT, CMD_ANY, stop_cmd},
    {"SET cws_params=", CMD_PREFIX, CMD_ANY, params_cmd},
    {"SET cws_test=", CMD_PREFIX, CMD_ANY, test_cmd},
};

}  // namespace

bool cw_skimmer_msgs(char *msg, int ch) { return ext_cmds_run(rows, msg, ch); }

void cw_skimmer_close(int ch) {
    if (!ext_chan_ok(ch)) return;
    cws_glue_t &g = glue[ch];
    ext_clear_audio_task(ch);
    ext_clear_audio_callback(ch);
    g.test = false;
    {
        // The samples of the 128 lanes: returned as the user leaves (a block
        // still in the hook finds the skimmer stopped).
        std::lock_guard<std::mutex> l(g.lock);
        g.sk.release();
    }
    if (g.task_created) {
        log_printf("CW_Skimmer: TaskRemove\n");
        TaskRemove(g.task_id);
        g.task_created = false;
    }
}

void cw_skimmer_main() {
    ext_register(&cws_ext);
    char path[256];
    snprintf(path, sizeof(path), "%s/%s", EXT_SAMPLES_DIR, "CW.test.au");
    log_printf("CW_Skimmer: mmap %s\n", path);
    const char *failed = "open";
    test_file_ok = ext_test_file_map(path, &test_file, &failed);
    if (!test_file_ok) {
        log_printf("CW_Skimmer: %s failed\n", failed);
        return;
    }
    log_printf("CW_Skimmer: off=%d size=%lld\n", test_file.offset, test_file.size);
}
