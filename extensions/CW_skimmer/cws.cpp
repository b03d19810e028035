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

constexpr int N_CH = N_CHANS_MAX;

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
cws_glue_t glue[N_CH];
ext_test_file_t test_file;
bool test_file_ok;

bool chan_ok(int ch) { return ch >= 0 && ch < N_CH; }

void send_chars(int ch, cws_chars_t &out) {
    for (const cws_char_t &c : out) ext_send_msg_encoded(ch, false, "EXT", "cw_chars", "%c%d,%d", c.c, c.freq_hz, c.wpm);
    out.clear();
}

void cws_task(void *) {
    for (;;) {
        int ch = TaskSleep("wait for wakeup", 0);
        if (!chan_ok(ch)) continue;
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
    if (!chan_ok(ch)) return;
    cws_glue_t &g = glue[ch];
    {
        std::lock_guard<std::mutex> l(g.lock);
        if (!g.sk.started()) return;
        g.sk.process(samps, n, g.out);
    }
    send_chars(ch, g.out);
}

void cw_skimmer_test_audio(int ch, int, int n, s2_t *samps, int) {
    if (!chan_ok(ch)) return;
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

bool cw_skimmer_msgs(char *msg, int ch) {
    if (!chan_ok(ch)) return false;
    cws_glue_t &g = glue[ch];
    int a = 0, b = 0;
    if (strcmp(msg, "SET ext_server_init") == 0) {
        log_printf("CW init rx%d start\n", ch);
        g.rx_chan = ch;
        reset(g);
        ext_send_msg(ch, false, "EXT ready");
        return true;
    }
    if (strcmp(msg, "SET cws_start") == 0) {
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
        return true;
    }
    if (strcmp(msg, "SET cws_stop") == 0) {
        reset(g);
        g.test = false;
        return true;
    }
    if (sscanf(msg, "SET cws_params=%d,%d", &a, &b) == 2) {
        log_printf("cws_params=%d,%d\n", a, b);
        std::lock_guard<std::mutex> l(g.lock);
        g.sk.set_params(a >= 0 && a <= 2 ? a : 0, b != 0);  // the three modes
        return true;
    }
    if (sscanf(msg, "SET cws_test=%d", &a) == 1) {
        log_printf("CW rx%d test=%d\n", ch, a);
        if (a) ext_test_report(ch, "CW.test.au", test_file_ok);
        g.test_count = 0;
        g.test_pos = test_file.start;
        g.test = a != 0 && test_file_ok;
        return true;
    }
    return false;
}

void cw_skimmer_close(int ch) {
    if (!chan_ok(ch)) return;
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

bool cw_skimmer_test_file_load(const char *path) {
    const char *failed = "";
    test_file_ok = false;
    for (cws_glue_t &g : glue) g.test = false;
    ext_test_file_unmap(&test_file);
    test_file_ok = ext_test_file_map(path, &test_file, &failed);
    return test_file_ok;
}

size_t cw_skimmer_memory(int ch) {
    if (!chan_ok(ch)) return 0;
    std::lock_guard<std::mutex> l(glue[ch].lock);
    return glue[ch].sk.started() ? glue[ch].sk.memory() : 0;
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
