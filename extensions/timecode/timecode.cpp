// Time-code glue: the browser's commands, the channel's pre-AGC I/Q hook, the in-phase
// byte stream, the loop's status and the test recording.
#include "extensions/timecode/timecode.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "rx/ext/ext.h"
#include "extensions/timecode/timecode_core.h"
#include "support/log.h"

namespace {

constexpr int N_CH = N_CHANS_MAX;
// Kept for good once made (see the I/Q display): a batch of the audio task may still be in
// the hook after the close.
struct chan_t {
    std::mutex lock;
    bool open = false;
    TimeCode tc;
    bool test = false;
    const u2_t *test_pos = nullptr;
    int draw = 0;
    int points = 1024;
    u1_t out[512];
};
chan_t chans[N_CH];
bool chan_ok(int ch) { return ch >= 0 && ch < N_CH; }

std::mutex file_lock;
ext_test_file_t test_file;
bool test_file_tried, test_file_ok;

ext_t timecode_ext = {"timecode", timecode_main, timecode_close, timecode_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};

}  // namespace

void timecode_receive_iq(int ch, int, int n, TYPECPX *samps, double) {
    if (!chan_ok(ch)) return;
    chan_t &c = chans[ch];
    bool report;
    int draw;
    float df, phase;
    u1_t *out = c.out;
    {
        std::lock_guard<std::mutex> g(c.lock);
        if (!c.open) return;
        if (c.test && test_file_ok) {
            // The recording's big-endian I/Q pairs in place of the channel's, looping.
            for (int i = 0; i < n; i++) {
                if (c.test_pos + 2 > test_file.end) c.test_pos = test_file.start;
                u2_t I = c.test_pos[0], Q = c.test_pos[1];
                c.test_pos += 2;
                samps[i].re = (float) (s2_t) (u2_t) ((I >> 8) | (I << 8));
                samps[i].im = (float) (s2_t) (u2_t) ((Q >> 8) | (Q << 8));
            }
        }
        if (n > 512) n = 512;
        report = c.tc.process(samps, n, out);
        draw = c.draw;
        df = c.tc.df();
        phase = c.tc.phase();
    }
    ext_send_msg_data(ch, false, (u1_t) draw, out, n);
    if (report) ext_send_msg(ch, false, "EXT df=%e phase=%f", (double) df, (double) phase);
}

bool timecode_msgs(char *msg, int ch) {
    if (!chan_ok(ch)) return false;
    chan_t &c = chans[ch];
    log_printf("TIMECODE <%s>\n", msg);
    if (strcmp(msg, "SET ext_server_init") == 0) {
        {
            std::lock_guard<std::mutex> g(c.lock);
            c.tc = TimeCode();
            c.test = false;
            c.draw = 0;
            c.points = 1024;
            c.open = true;
        }
        ext_send_msg(ch, false, "EXT ready");
        return true;
    }
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.open) return false;
    int a = 0, b = 0;
    float f = 0;
    if (sscanf(msg, "SET run=%d", &a) == 1) {
        c.test = false;
        if (a) {
            c.tc.run((float) ext_sample_rate(ch));
            ext_set_iq_callback(timecode_receive_iq, ch, 0);
        } else {
            ext_clear_iq_callback(ch);
        }
    } else if (sscanf(msg, "SET gain=%d", &a) == 1) {
        c.tc.set_gain(a);
    } else if (sscanf(msg, "SET points=%d", &a) == 1) {
        c.points = a;
    } else if (sscanf(msg, "SET pll_mode=%d arg=%d", &a, &b) == 2) {
        c.tc.set_pll_mode(a, b);
    } else if (sscanf(msg, "SET pll_bandwidth=%f", &f) == 1) {
        if (!c.tc.set_bandwidth(f)) log_printf("TIMECODE: RX%d %s refused\n", ch, msg + 4);
    } else if (sscanf(msg, "SET pll_offset=%f", &f) == 1) {
        if (!c.tc.set_offset(f)) log_printf("TIMECODE: RX%d %s refused\n", ch, msg + 4);
    } else if (sscanf(msg, "SET draw=%d", &a) == 1) {
        c.draw = a;
    } else if (sscanf(msg, "SET display_mode=%d", &a) == 1) {
        c.tc.set_display_mode(a);
    } else if (strcmp(msg, "SET clear") == 0) {
        c.tc.clear();
    } else if (strcmp(msg, "SET test") == 0) {
        std::lock_guard<std::mutex> fg(file_lock);
        if (!test_file_tried) {
            test_file_tried = true;
            const char *path = EXT_SAMPLES_DIR "/timecode.test.au";
            printf("timecode: mmap %s\n", path);
            const char *failed = "";
            test_file_ok = ext_test_file_map(path, &test_file, &failed);
            if (test_file_ok) printf("timecode: size=%lld\n", test_file.size);
        }
        if (test_file_ok && test_file.n_samps >= 2) {
            c.test_pos = test_file.start;
            c.test = true;
        }
    } else {
        return false;
    }
    return true;
}

void timecode_close(int ch) {
    if (!chan_ok(ch)) return;
    ext_clear_iq_callback(ch);
    std::lock_guard<std::mutex> g(chans[ch].lock);
    chans[ch].open = false;
    chans[ch].test = false;
}

void timecode_main() { ext_register(&timecode_ext); }
