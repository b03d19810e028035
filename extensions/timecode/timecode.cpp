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

// Kept for good once made (see the I/Q display): a batch of the audio task may still be in
// the hook after the close.
struct chan_t {
    // Guards `open`, `tc`, `draw` and the test fields. The audio hook holds it while it works on a
    // batch, and the handlers in `rows` are entered with it taken, so they must not lock it again.
    std::mutex lock;
    bool open = false;
    TimeCode tc;
    bool test = false;
    const u2_t *test_pos = nullptr;
    int draw = 0;
    int points = 1024;
    u1_t out[512];
};
chan_t chans[N_CHANS_MAX];

// Taken after a channel's lock, since test_cmd runs with that one held; code that needs both has
// to keep this order.
std::mutex file_lock;
ext_test_file_t test_file;
bool test_file_tried, test_file_ok;

ext_t timecode_ext = {"timecode", timecode_main, timecode_close, timecode_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};

}  // namespace

// Works on the batch under the lock and copies what the messages need, then sends after the
// release, so a slow send does not keep the browser's commands waiting.
void timecode_receive_iq(int ch, int, int n, TYPECPX *samps, double) {
    if (!ext_chan_ok(ch)) return;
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
                // Wraps before a pair would reach past the end. With five words the pairs start at
                // words 0 and 2, and the fifth word is skipped. The wrap needs at least one whole
                // pair in the file, which test_cmd checks.
                if (c.test_pos + 2 > test_file.end) c.test_pos = test_file.start;
                u2_t I = c.test_pos[0], Q = c.test_pos[1];
                c.test_pos += 2;
                // Swaps the two bytes, cuts the result to 16 bits and only then reads it as
                // signed: bytes FF FE load as 0xFEFF on a little-endian machine, become 0xFFFE and
                // give -2.
                samps[i].re = (float) (s2_t) (u2_t) ((I >> 8) | (I << 8));
                samps[i].im = (float) (s2_t) (u2_t) ((Q >> 8) | (Q << 8));
            }
        }
        // `out` holds 512 bytes, one a sample; what a longer batch has beyond that is neither
        // tracked nor sent.
        if (n > 512) n = 512;
        report = c.tc.process(samps, n, out);
        draw = c.draw;
        df = c.tc.df();
        phase = c.tc.phase();
    }
    ext_send_msg_data(ch, false, (u1_t) draw, out, n);
    if (report) ext_send_msg(ch, false, "EXT df=%e phase=%f", (double) df, (double) phase);
}

namespace {

// Has a table of its own because it takes the lock itself and must work while the channel is still
// closed. A fresh TimeCode drops the gain, loop and display settings of the previous user.
int ready_cmd(ext_cmd_t &a) {
    chan_t &c = chans[a.ch];
    {
        std::lock_guard<std::mutex> g(c.lock);
        c.tc = TimeCode();
        c.test = false;
        c.draw = 0;
        c.points = 1024;
        c.open = true;
    }
    ext_send_ready(a.ch);
    return 1;
}
const ext_cmd_row_t ready_rows[] = {{"SET ext_server_init", CMD_EXACT, CMD_ANY, ready_cmd}};

// The rows below run under the channel's lock, on an open channel.
int run_cmd(ext_cmd_t &a) {
    int v;
    if (sscanf(a.cmd, "SET run=%d", &v) != 1) return 0;
    chan_t &c = chans[a.ch];
    c.test = false;
    if (v) {
        // The rate is set and the loop restarted before the hook is installed, so a first run does
        // not begin at the nominal rate.
        c.tc.run((float) ext_sample_rate(a.ch));
        ext_set_iq_callback(timecode_receive_iq, a.ch, 0);
    } else {
        ext_clear_iq_callback(a.ch);
    }
    return 1;
}

// "SET name=%d" (or "=%f") rows: F takes the channel and the value.
template <class T, void (*F)(chan_t &, T)> int value_cmd(ext_cmd_t &a, const char *fmt) {
    T v;
    if (sscanf(a.cmd, fmt, &v) != 1) return 0;
    F(chans[a.ch], v);
    return 1;
}
void set_gain(chan_t &c, int v) { c.tc.set_gain(v); }
void set_points(chan_t &c, int v) { c.points = v; }
void set_draw(chan_t &c, int v) { c.draw = v; }
void set_display_mode(chan_t &c, int v) { c.tc.set_display_mode(v); }

int pll_mode_cmd(ext_cmd_t &a) {
    int m = 0, arg = 0;
    if (sscanf(a.cmd, "SET pll_mode=%d arg=%d", &m, &arg) != 2) return 0;
    chans[a.ch].tc.set_pll_mode(m, arg);
    return 1;
}

// Returns 1 for a refused value as well: the command was recognised, the old setting stays and the
// refusal is logged. The `+ 4` skips "SET " in the log line.
int pll_cmd(ext_cmd_t &a, const char *fmt, bool (TimeCode::*set)(float)) {
    float f = 0;
    if (sscanf(a.cmd, fmt, &f) != 1) return 0;
    if (!(chans[a.ch].tc.*set)(f)) log_printf("TIMECODE: RX%d %s refused\n", a.ch, a.cmd + 4);
    return 1;
}

int test_cmd(ext_cmd_t &a) {
    chan_t &c = chans[a.ch];
    std::lock_guard<std::mutex> fg(file_lock);
    // One attempt for the whole process: a failed mapping is remembered too and is not tried again
    // by later commands.
    if (!test_file_tried) {
        test_file_tried = true;
        const char *path = EXT_SAMPLES_DIR "/timecode.test.au";
        printf("timecode: mmap %s\n", path);
        const char *failed = "";
        test_file_ok = ext_test_file_map(path, &test_file, &failed);
        if (test_file_ok) printf("timecode: size=%lld\n", test_file.size);
    }
    // Fewer than two words hold no I/Q pair, and the hook would read past the end even after
    // wrapping.
    if (test_file_ok && test_file.n_samps >= 2) {
        c.test_pos = test_file.start;
        c.test = true;
    }
    return 1;
}

const ext_cmd_row_t rows[] = {
    {"SET run=", CMD_PREFIX, CMD_ANY, run_cmd},
    {"SET gain=", CMD_PREFIX, CMD_ANY, [](ext_cmd_t &a) { return value_cmd<int, set_gain>(a, "SET gain=%d"); }},
    {"SET points=", CMD_PREFIX, CMD_ANY, [](ext_cmd_t &a) { return value_cmd<int, set_points>(a, "SET points=%d"); }},
    {"SET pll_mode=", CMD_PREFIX, CMD_ANY, pll_mode_cmd},
    {"SET pll_bandwidth=", CMD_PREFIX, CMD_ANY,
     [](ext_cmd_t &a) { return pll_cmd(a, "SET pll_bandwidth=%f", &TimeCode::set_bandwidth); }},
    {"SET pll_offset=", CMD_PREFIX, CMD_ANY,
     [](ext_cmd_t &a) { return pll_cmd(a, "SET pll_offset=%f", &TimeCode::set_offset); }},
    {"SET draw=", CMD_PREFIX, CMD_ANY, [](ext_cmd_t &a) { return value_cmd<int, set_draw>(a, "SET draw=%d"); }},
    {"SET display_mode=", CMD_PREFIX, CMD_ANY,
     [](ext_cmd_t &a) { return value_cmd<int, set_display_mode>(a, "SET display_mode=%d"); }},
    {"SET clear", CMD_EXACT, CMD_ANY, [](ext_cmd_t &a) { return chans[a.ch].tc.clear(), 1; }},
    {"SET test", CMD_EXACT, CMD_ANY, test_cmd},
};

}  // namespace

// The ready row is tried first, without the lock, as its handler locks. The other rows need an
// open channel; before the ready command or after a close they report the message as not handled.
bool timecode_msgs(char *msg, int ch) {
    if (!ext_chan_ok(ch)) return false;
    log_printf("TIMECODE <%s>\n", msg);
    if (ext_cmds_run(ready_rows, msg, ch)) return true;
    chan_t &c = chans[ch];
    std::lock_guard<std::mutex> g(c.lock);
    return c.open && ext_cmds_run(rows, msg, ch);
}

// The hook is removed first; a batch that still enters it afterwards finds `open` false under the
// lock and leaves.
void timecode_close(int ch) {
    if (!ext_chan_ok(ch)) return;
    ext_clear_iq_callback(ch);
    std::lock_guard<std::mutex> g(chans[ch].lock);
    chans[ch].open = false;
    chans[ch].test = false;
}

void timecode_main() { ext_register(&timecode_ext); }
