// WSPR extension glue: the status cycle under a test clock, the spectrum lines, wsprsim
// captures decoded and uploaded to a local HTTP server, and the autorun table.
#include "extensions/wspr/wspr.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "rx/ext/ext.h"
#include "extensions/wspr/wspr_decode.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "net/ndesc.h"
#include "rx/iconn.h"
#include "rx/rx_cfg.h"
#include "support/log.h"
#include "support/str.h"
#include "support/task.h"
#include "tests/extensions/ext_conn_fixture.h"
#include "tests/extensions/wspr/wspr_tools.h"
#include "tests/init/cfg_fixture.h"
#include "tests/mg/mg_fixture.h"

namespace {

// Milliseconds since 1970 that fake_clock returns; atomic because the extension's tasks can read
// the clock while a test moves it.
std::atomic<int64_t> fake_ms;
std::mutex published_lock;
// Filled by publish on whichever thread the extension calls it from, so reads and writes take
// published_lock.
std::vector<std::string> published;
void publish(int, const char *m) {
    std::lock_guard<std::mutex> g(published_lock);
    published.push_back(m);
}
int64_t fake_clock() { return fake_ms.load(); }

// 2026-12-27 hh:mm:ss UTC in ms.
int64_t utc_ms(int h, int m, double s) {
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, so 126 and 11 mean December 2026.
    t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 27, t.tm_hour = h, t.tm_min = m;
    // timegm reads the fields as UTC whatever the local zone is. The seconds are added apart to
    // keep their fraction: 30.25 adds 30250 ms.
    return (int64_t) timegm(&t) * 1000 + (int64_t) llround(s * 1000);
}

// Records each request's path; "hang" answers none of them.
const char *server_py = R"PY(
import http.server, sys, threading
log, mode = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, 'a') as f:
            f.write(self.path + '\n')
        if mode == 'hang':
            threading.Event().wait()
        body = b'Spot(s) processed: 1 out of 1 spot(s) added\n'
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
srv.daemon_threads = True
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

// Fixture that plays the receiver for one channel. A test loads settings, binds the EXT
// connection, sets t0 and fake_ms, sends commands with say and pushes samples with feed, then
// reads the frames the extension sent from ec.
class ExtensionsWspr : public CfgTest {
  protected:
    static constexpr int CH = 2;
    pid_t pid = -1;
    int port = 0;
    std::string reqlog;
    exttest::ExtConn ec;
    int rate = 12000, decim = 32;
    int64_t t_fed = 0;  // input samples fed since t0
    // Fake time of the first fed sample. It must be set before feed, which computes the clock as
    // t0 plus the time that t_fed samples last.
    int64_t t0 = 0;

    void SetUp() override {
        CfgTest::SetUp();
        // The autorun tests use instances up to 5 as channel numbers and close channels 0 to 7, so
        // eight channels must exist.
        if (rx_chans < 8) rx_chans = 8;
        wspr_set_clock(fake_clock);
        double r = ext_sample_rate(CH);
        // Without a usable rate the tests assume 12000 samples/s; 12000 / 375 then makes 32 input
        // samples per decimated one.
        rate = r > 0 ? (int) lround(r) : 12000;
        decim = wspr_decimation(rate);
    }
    void TearDown() override {
        // The channel is closed while the fake clock and set-up hook are still in place, so
        // closing runs under the same conditions as the test.
        wspr_close(CH);
        ext_channel_clear(CH);
        wspr_set_clock(nullptr);
        wspr_set_iconn_setup(nullptr);
        // pid stays -1 in tests without a server, and kill(-1) would signal every process the user
        // may signal. waitpid then reaps the killed child.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        CfgTest::TearDown();
    }
    void start_server(const char *mode) {
        reqlog = root.path("/requests.log");
        // The empty log exists before the server runs, so requests() has a file to read even when
        // no request ever arrives.
        root.write("/requests.log", "");
        root.write("/server.py", server_py);
        // The script binds port 0, lets the system choose a free port and prints it; that number
        // ends up in port for the upload_host setting.
        pid = testutil::spawn_listener({"python3", root.path("/server.py"), reqlog, mode}, &port);
        ASSERT_GT(port, 0) << "the local HTTP server did not start";
    }
    // One entry per finished line of the log. Text after the last newline is dropped, so a request
    // still being written does not count yet.
    std::vector<std::string> requests() {
        std::vector<std::string> v;
        std::string all = root.read("/requests.log"), line;
        for (char c : all)
            if (c == '\n') v.push_back(line), line.clear();
            else line += c;
        return v;
    }
    void settings(const std::string &wspr_json) {
        load("{\"WSPR\": " + wspr_json + "}");
        wspr_config_update(true);
    }
    void open_ext() {
        ASSERT_TRUE(ec.open(CH));
        // The channel's entry is cleared first, then pointed at the test's connection and marked
        // valid, so nothing from an earlier user remains in it.
        ext_channel_clear(CH);
        ext_chans[CH].conn = ec.conn();
        ext_chans[CH].valid = 1;
    }
    // Empty settings, the EXT socket bound and the extension set up, at second `sec` of
    // 10:01 on the fake clock.
    void open_at(double sec) {
        settings("{}");
        open_ext();
        t0 = utc_ms(10, 1, sec);
        // The clock must be right before the next command, because the status frame sent in answer
        // carries its seconds and milliseconds.
        fake_ms = t0;
        say("SET ext_server_init");
    }
    void say(const std::string &m) {
        // wspr_msgs takes a writable buffer, so it gets a copy and the caller's string stays
        // whole.
        std::string t = m;
        ASSERT_TRUE(wspr_msgs(t.data(), CH)) << m;
    }
    // 375-Hz samples held for the decimation, in 512-sample input blocks, the clock
    // following the samples.
    void feed(const std::vector<float> &i, const std::vector<float> &q) {
        std::vector<TYPECPX> blk(512);
        // Length in input samples: 2000 samples at a decimation of 32 make 64000, which is 125
        // full blocks.
        size_t n = i.size() * decim;
        for (size_t k = 0; k < n; k += 512) {
            // The last block may be short: 600 samples make 19200 inputs, or 37 blocks of 512 and
            // one of 256.
            size_t m = std::min<size_t>(512, n - k);
            // The division repeats each sample decim times; at 32, inputs 0 to 31 all carry sample
            // 0 and a full block holds 16 samples.
            for (size_t j = 0; j < m; j++) blk[j] = {i[(k + j) / decim], q[(k + j) / decim]};
            // The clock shows the time of the block's first sample. t_fed carries on from one feed
            // to the next, so consecutive calls form one unbroken stream.
            fake_ms = t0 + t_fed * 1000 / rate;
            wspr_receive_iq(CH, 0, (int) m, blk.data(), 0);
            t_fed += m;
            // At the pace of real time the spectrum task keeps up with the capture.
            ASSERT_TRUE(testutil::wait_for([this] { return wspr_spectrum_caught_up(CH); }, 10000));
        }
    }
    std::vector<float> noise(size_t n, unsigned seed) {
        std::mt19937 g(seed);
        std::normal_distribution<float> d(0, 100);
        std::vector<float> v(n);
        for (float &x : v) x = d(g);
        return v;
    }
    // Frames up to and including the status `until` (or every frame till none comes).
    std::vector<std::string> frames_until(const std::string &until, int timeout_ms = 60000) {
        std::vector<std::string> v;
        for (std::string f; (f = ec.next(timeout_ms)) != "<none>";) {
            v.push_back(f);
            if (f.rfind(until, 0) == 0) break;
        }
        return v;
    }
};

// The prefix is 16 characters long, so character 16 is the status digit. Other frames give an
// empty string, which the callers use as the test for a status.
std::string status_of(const std::string &f) {
    return f.rfind("EXT WSPR_STATUS=", 0) == 0 ? f.substr(16, 1) : "";
}

// Starts at 10:01:30.25, feeds noise across the even minute and checks three things: the order of
// the statuses, the number of spectrum lines on each side of the cycle start, and the bytes of the
// first line against a direct calculation.
TEST_F(ExtensionsWspr, StatusWalksACycleAndLinesCarryTheFlagAndScaledBins) {
    open_at(30.25);
    EXPECT_EQ(ec.next(), "EXT nbins=411 ready");
    std::string secs = std::to_string(t0 / 1000);
    EXPECT_EQ(ec.next(), "EXT WSPR_STATUS=1 WSPR_TIME_MSEC=" + secs + "=250");
    say("SET capture=1");
    EXPECT_EQ(ec.next(), "EXT WSPR_STATUS=2 WSPR_TIME_MSEC=" + secs + "=250");

    // Half a minute of the cycle before, then a whole cycle up to just before the next one.
    size_t before = (size_t) (29.75 * 375), cycle = (size_t) (119.9 * 375);
    // 11156 samples lead up to 10:02 and 44962 follow, so the feed stops about 0.1 s short of
    // 10:04 and no second cycle begins.
    std::vector<float> i = noise(before + cycle, 1), q = noise(before + cycle, 2);
    feed(i, q);
    std::vector<std::string> f = frames_until("EXT WSPR_STATUS=3 ");
    // The first call stops at the status 3 that opens the cycle, the second at the status 3 that
    // follows status 4. Joined, they hold the whole walk.
    std::vector<std::string> g = frames_until("EXT WSPR_STATUS=3 ");
    f.insert(f.end(), g.begin(), g.end());

    std::vector<std::string> statuses;
    int lines_before = 0, lines_cycle = 0, flagged = 0;
    std::string first_line;
    for (const std::string &m : f) {
        if (!status_of(m).empty()) {
            statuses.push_back(status_of(m));
            if (statuses.size() == 1) {
                // Whole seconds and milliseconds of the block that found second 0.
                EXPECT_EQ(m.substr(0, 34 + secs.size()), "EXT WSPR_STATUS=3 WSPR_TIME_MSEC=" +
                                                             std::to_string(utc_ms(10, 2, 0) / 1000) + "=");
                // The cycle starts with a block, not at the exact second. At 12000 samples/s a
                // block lasts 42.7 ms; here block 698 begins at 29781 ms, 31 ms after the even
                // minute.
                EXPECT_LT(atoi(m.c_str() + 34 + secs.size()), 43);
            }
            continue;
        }
        if (m.rfind("DAT ", 0) != 0) continue;  // peak lists
        // A line is "DAT ", a zero byte, one flag byte and then one byte per bin.
        ASSERT_EQ(m.size(), 5u + 1 + WSPR_NBINS);
        // The explicit length 5 keeps the zero byte in the string; built from the literal alone it
        // would stop after "DAT ".
        ASSERT_EQ(m.compare(0, 5, std::string("DAT \0", 5)), 0);
        if (m[5]) flagged++;
        // Lines are sorted by how many statuses came before them: none means the old cycle, one
        // means the cycle being captured. Lines after status 4 are not counted.
        if (statuses.empty()) lines_before++;
        else if (statuses.size() == 1) {
            if (lines_cycle == 0) first_line = m;
            lines_cycle++;
        }
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"3", "4", "3"}));
    // 11156 / 512 is 21 whole blocks, and one line fewer, 20, is expected before the cycle.
    EXPECT_EQ(lines_before, (int) (before / 512) - 1);
    EXPECT_EQ(lines_cycle, WSPR_NBLOCKS);
    // Together with the check of first_line[5] below, this ties the flag to the first line of the
    // new cycle and to no other.
    EXPECT_EQ(flagged, 1);
    ASSERT_FALSE(first_line.empty());
    EXPECT_EQ(first_line[5], 1);

    // The first line of the cycle from the core's spectrum: -33..+6 dB over 0..255. The cycle
    // begins with the first input block at or after the even minute.
    size_t k0 = (size_t) ((29750LL * rate / 1000 + 511) / 512 * 512), start = k0 / decim;
    // Rebuilds the capture from the fed noise. At 12000 samples/s the cycle starts at input
    // 357376, which is sample 11168 after dividing by 32.
    auto cap = std::make_unique<wspr_capture_t>();
    // The second condition stops at the end of the noise, which has 44950 samples left after the
    // cycle start.
    for (size_t k = 0; k < (size_t) WSPR_NSAMP && start + k < i.size(); k++)
        cap->i[k] = i[start + k], cap->q[k] = q[start + k];
    std::memset(cap->psavg, 0, sizeof(cap->psavg));
    auto d = std::make_unique<wspr_decoder_t>();
    float disp[WSPR_FFT] = {}, sm[WSPR_NBINS], sb[WSPR_NBINS];
    wspr_spectrum_block(d.get(), cap.get(), 0, disp);
    wspr_renormalize(d.get(), disp, sm, sb);
    int off = 0;
    for (int n = 0; n < WSPR_NBINS; n++) {
        double db = 10 * log10(sm[n]) - d->snr_scaling;
        // 39 dB spread over 255 steps: -33 dB gives 0, -13.5 dB gives 127, and values outside the
        // range stop at 0 or 255.
        int want = db > 6 ? 255 : (int) std::max(0.0, (db + 33) * 255 / 39);
        // char may be signed, so without the cast a byte of 200 would read as -56. A difference of
        // one step is allowed for rounding.
        if (std::abs((int) (u1_t) first_line[6 + n] - want) > 1) off++;
    }
    EXPECT_EQ(off, 0);
}

// The capture's areas (megabytes) come with a capture and go when its user leaves; a block
// that comes late finds none and does nothing, and the next capture makes them again.
TEST_F(ExtensionsWspr, CloseReturnsTheCaptureAreas) {
    open_at(30.25);
    EXPECT_EQ(wspr_memory(CH), 0u);
    say("SET capture=1");
    EXPECT_GT(wspr_memory(CH), (size_t) 1 << 20);
    // 2000 samples are 5.3 s, so the close that follows comes in the middle of a running capture.
    feed(noise(2000, 1), noise(2000, 2));
    wspr_close(CH);
    EXPECT_EQ(wspr_memory(CH), 0u);
    // These blocks arrive after the close. feed also waits for the spectrum to be caught up, so
    // that must hold without a capture too.
    feed(noise(600, 3), noise(600, 4));
    say("SET capture=1");
    EXPECT_GT(wspr_memory(CH), (size_t) 1 << 20);
    feed(noise(2000, 5), noise(2000, 6));
    wspr_close(CH);
    EXPECT_EQ(wspr_memory(CH), 0u);
}

// What the browser may send: the commands taken, malformed and unknown ones refused, a stop
// before any start and playback without a recording harmless.
TEST_F(ExtensionsWspr, CommandsTakenAndRefused) {
    settings("{}");
    open_ext();
    fake_ms = utc_ms(10, 1, 0);
    say("SET ext_server_init");
    struct {
        const char *cmd;
        bool taken;
    } table[] = {
        {"SET capture=0", true},       {"SET test=1", true},       {"SET BFO=750", true},
        {"SET BFO=", false},           {"SET capture=x", false},   {"SET dialfreq=14095.6", false},
        {"SET IWBPX", false},          {"SET stack_decoder=1", true}, {"SET debug=0", true},
        {"SET dialfreq=14096.35 centerfreq=14097.10 cf_offset=100", true}, {"GET anything", false},
        {"SET capture=0", true},
    };
    for (const auto &t : table) {
        // The loop calls wspr_msgs directly because say would fail on a refused command.
        std::string m = t.cmd;
        EXPECT_EQ(wspr_msgs(m.data(), CH), t.taken) << t.cmd;
    }
    std::string m = "SET BFO=1";
    // Channel numbers beyond either end must be refused before they are used as an index.
    EXPECT_FALSE(wspr_msgs(m.data(), 16));
    EXPECT_FALSE(wspr_msgs(m.data(), -1));
    // Still the status sent after ext_server_init: none of the commands above, taken or refused,
    // has started a capture.
    EXPECT_EQ(wspr_status(CH), 1);
}

// One run of the upload test: the spot_log setting and the number of requests the server should
// then have received.
struct upload_case_t {
    bool spot_log;
    int uploads;
};
class ExtensionsWsprUpload : public ExtensionsWspr, public ::testing::WithParamInterface<upload_case_t> {};

// Follows two simulated signals through one capture: decoded lines to the browser, an event to the
// publish sink, and an upload if spot logging is on.
TEST_P(ExtensionsWsprUpload, CaptureDecodesAndUploadsItsKnownCalls) {
    std::string missing = wsprtest::missing_tools();
    if (!missing.empty()) GTEST_SKIP() << missing;
    start_server("answer");
    settings("{\"callsign\": \"TE5T/P\", \"grid\": \"JN58sm\", \"spot_log\": " +
             std::string(GetParam().spot_log ? "true" : "false") + ", \"upload_host\": \"http://127.0.0.1:" +
             std::to_string(port) + "\"}");
    std::string dir = testutil::make_temp_dir("wspr");
    std::string a = wsprtest::wsprsim(dir, "a.c2", "K1ABC FN42 37", -12, 30);
    // The call in angle brackets is sent as a hash. No earlier message gave the full call, so the
    // decoder can show only "..." for it.
    std::string b = wsprtest::wsprsim(dir, "b.c2", "<PJ4/K9QZT> FK52UD 30", -12, -60);
    ASSERT_FALSE(a.empty() || b.empty());
    wsprtest::c2_t ca, cb;
    ASSERT_TRUE(wsprtest::read_c2(a, &ca) && wsprtest::read_c2(b, &cb));
    // Adding the samples puts both signals in one capture, 90 Hz apart at +30 and -60 Hz from the
    // centre.
    for (int k = 0; k < WSPR_NSAMP; k++) ca.i[k] += cb.i[k], ca.q[k] += cb.q[k];

    published.clear();
    wspr_set_publish_sink(publish);
    open_ext();
    t0 = utc_ms(10, 1, 59.5);
    fake_ms = t0;
    say("SET BFO=750");
    // The centre is the dial frequency plus the BFO: 14096.35 kHz + 750 Hz = 14097.10 kHz. The
    // signal at +30 Hz must therefore be reported as 14.097130 MHz.
    say("SET dialfreq=14096.35 centerfreq=14097.10 cf_offset=100");
    say("SET capture=1");
    // 188 zero samples last 501 ms from 10:01:59.5, so the last of their blocks still starts
    // before 10:02 and the first simulated sample opens the first block after it.
    feed(std::vector<float>(188, 0), std::vector<float>(188, 0));
    feed(ca.i, ca.q);
    // Reading up to status 4 takes away the frames of the capture; the decoded lines are looked
    // for between status 4 and the next status 3.
    std::vector<std::string> f = frames_until("EXT WSPR_STATUS=4 ");
    std::vector<std::string> g = frames_until("EXT WSPR_STATUS=3 ", 120000);
    std::vector<std::string> lines;
    for (const std::string &m : g)
        if (m.rfind("EXT WSPR_DECODED=", 0) == 0) {
            std::string t = m.substr(17);
            str_decode_inplace(t.data());
            // Decoding in place can shorten the text without changing the string's size; copying
            // from c_str() ends at the new terminator.
            lines.push_back(t.c_str());
        }
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    std::string known, hashed;
    // The conditional picks the string to assign to. If neither line held K1ABC, known would stay
    // empty and the next check would stop the test.
    for (const std::string &l : lines) (l.find("K1ABC") != std::string::npos ? known : hashed) = l;
    ASSERT_FALSE(known.empty());
    EXPECT_NE(hashed.find("  ...  "), std::string::npos) << hashed;
    EXPECT_NE(known.find("14.097130"), std::string::npos) << known;
    EXPECT_NE(known.find("target=\"_blank\""), std::string::npos) << known;

    int hh, mm, drift;
    double snr, dt, freq;
    // The line opens with the time as hhmm, so two fields of two digits split 1002 into 10 and 2.
    ASSERT_EQ(sscanf(known.c_str(), "%2d%2d %lf %lf %lf %d", &hh, &mm, &snr, &dt, &freq, &drift), 6) << known;
    EXPECT_EQ(hh * 100 + mm, 1002);
    char want[512];
    // SNR, time offset, drift and frequency come from the decoded line, so the request must agree
    // with what the browser was shown. The slash of the callsign has to arrive as %2f.
    snprintf(want, sizeof(want),
             "/post?function=wspr&rcall=TE5T%%2fP&rgrid=JN58sm&rqrg=14.097100&date=261227&time=1002&sig=%.0f&dt=%.1f"
             "&drift=%d&tqrg=%.6f&tcall=K1ABC&tgrid=FN42&dbm=37&version=Pelion",
             snr, dt, drift, freq);
    wspr_set_publish_sink(nullptr);
    {
        std::lock_guard<std::mutex> lk(published_lock);
        // One event for two decoded lines: the spot with the unresolved hash is not published.
        ASSERT_EQ(published.size(), 1u);
        char pub[256];
        snprintf(pub, sizeof(pub),
                 "\"call\":\"K1ABC\",\"grid\":\"FN42\",\"snr\":%.1f,\"dt\":%.1f,\"drift\":%d,\"freq\":%.6f,"
                 "\"pwr\":37",
                 snr, dt, drift, freq);
        // The line rounds the SNR to whole dB; the event keeps a tenth.
        EXPECT_EQ(published[0].substr(0, 30), std::string(pub).substr(0, 30));
        EXPECT_NE(published[0].find(",\"freq\":14.097130,\"pwr\":37"), std::string::npos) << published[0];
    }
    std::vector<std::string> r = requests();
    // The log is read without waiting, so an upload also has to be finished by the time status 3
    // is sent.
    ASSERT_EQ((int) r.size(), GetParam().uploads);
    if (!r.empty()) {
        EXPECT_EQ(r[0], want);
    }
}

INSTANTIATE_TEST_SUITE_P(SpotLog, ExtensionsWsprUpload,
                         ::testing::Values(upload_case_t{true, 1}, upload_case_t{false, 0}),
                         [](const auto &i) { return std::string(i.param.spot_log ? "On" : "Off"); });

// The autorun's connection set-ups as a list; each instance gets the channel of its number.
struct started_t {
    int instance;
    float freq_kHz;
    int conn_flags;
    std::string ident, geoloc;
};
std::vector<started_t> started;
// Stands in for the real connection set-up: notes the arguments, clears ic, which leaves its
// connection pointers null, and reports success with the instance number as the channel.
bool record_setup(internal_conn_t *ic, int instance, float f, int flags, const char *ident, const char *geoloc,
                  int *ch) {
    std::memset((void *) ic, 0, sizeof(*ic));
    started.push_back({instance, f, flags, ident, geoloc});
    *ch = instance;
    return true;
}

// The instance's SND and EXT connections as command queues the test reads.
conn_t snd_rec, ext_rec;
// Like record_setup, but also hands out two connections whose command queues the test can empty
// and compare.
bool queue_setup(internal_conn_t *ic, int instance, float f, int flags, const char *ident, const char *geoloc,
                 int *ch) {
    record_setup(ic, instance, f, flags, ident, geoloc, ch);
    for (conn_t *c : {&snd_rec, &ext_rec}) {
        // Commands left by an earlier set-up are released before ndesc_init below sets the queue
        // up anew.
        nbuf_purge(&c->c2s);
        c->magic = CONN_MAGIC;
        c->valid = 1;
        c->rx_channel = *ch;
        ndesc_init(&c->c2s, nullptr);
    }
    // These pointers must be set after record_setup, which clears the whole of ic.
    ic->csnd = &snd_rec;
    ic->cext = &ext_rec;
    // The server's own loop-back connection holds the channel, as a real set-up's does.
    snd_rec.internal_conn = ext_rec.internal_conn = 1;
    rx_channels[*ch].conn = &snd_rec;
    return true;
}
// Empties the queue, so a second call returns only what was queued since the first. The text is
// taken by length, not up to a terminator.
std::vector<std::string> commands(conn_t *c) {
    std::vector<std::string> v;
    while (nbuf_t *nb = nbuf_dequeue(&c->c2s)) {
        v.push_back(std::string(nb->buf, nb->len));
        nb->done = 1;
    }
    return v;
}

// Adds a clean autorun table and the recording set-up hook, so an autorun start shows up as an
// entry in started instead of opening a real connection.
class ExtensionsWsprAutorun : public ExtensionsWspr {
  protected:
    void SetUp() override {
        ExtensionsWspr::SetUp();
        started.clear();
        for (auto &a : rx_autorun) a = rx_autorun_t{};
        wspr_set_iconn_setup(record_setup);
        freq_offset = 0;
        // With a zero offset the receiver covers 0 to 30000 kHz, which leaves the band at
        // 144489.75 kHz outside.
        bandwidth = 30e6;
        fake_ms = utc_ms(10, 5, 10);  // minute 5: the rotation's 60m entry
        log_save_init();
        mgtest::log_mark();
    }
    void TearDown() override {
        // Both set-up hooks use the instance number as the channel, so the instances are found on
        // these channels.
        for (int c = 0; c < 8; c++) wspr_close(c);
        // queue_setup points a channel at the static snd_rec; left there, the channel would look
        // taken to the next test.
        for (rx_chan_t &r : rx_channels)
            if (r.conn == &snd_rec) r.conn = nullptr;
        for (auto &a : rx_autorun) a = rx_autorun_t{};
        ExtensionsWspr::TearDown();
    }
};

// Covers the settings in one start: 0 and 1 share a band and start once, 2 may be preempted, 3
// names no band, 4 starts and 5 is out of range.
TEST_F(ExtensionsWsprAutorun, BandsStartOnceOutOfRangeIsLoggedAndUploadsDoNotWait) {
    start_server("hang");
    settings("{\"callsign\": \"TE5T\", \"grid\": \"JN58sm\", \"upload_host\": \"http://127.0.0.1:" +
             std::to_string(port) +
             "\", \"autorun0\": 10, \"autorun1\": 10, \"autorun2\": 23, \"preempt2\": 1, \"autorun3\": 99, "
             "\"autorun4\": 1, \"autorun5\": 18}");
    EXPECT_EQ(cfg_int(cfg, "WSPR.autorun"), 4);
    wspr_autorun_restart_preempted(true);  // returns although the upload server never answers
    ASSERT_EQ(started.size(), 3u);
    struct want_t {
        int instance;
        float f;
        const char *ident, *geoloc;
    } want[] = {
        {0, 14096.35f, "WSPR-20m", "0%20decoded"},
        {2, 5287.95f, "IWBP-IWBP", "0%20decoded,%20preemptible"},
        {4, 136.75f, "WSPR-LF", "0%20decoded"},
    };
    for (size_t k = 0; k < 3; k++) {
        EXPECT_EQ(started[k].instance, want[k].instance);
        EXPECT_NEAR(started[k].freq_kHz, want[k].f, 0.01);
        EXPECT_EQ(started[k].conn_flags, 6);
        EXPECT_EQ(started[k].ident, want[k].ident);
        EXPECT_EQ(started[k].geoloc, want[k].geoloc);
    }
    EXPECT_EQ(rx_autorun[0].kind, AUTORUN_WSPR);
    // The setting is one above the band's index in the table: 10 is band 9, 23 is band 22, and 18
    // appears as band 17 in the error below.
    EXPECT_EQ(rx_autorun[0].band, 9);
    EXPECT_EQ(rx_autorun[2].band, 22);
    EXPECT_EQ(mgtest::log_count("WSPR autorun: ERROR band=17 dial_freq_kHz 144489.75 is outside rx range 0.00 - "
                                "30000.00"),
              1);
    EXPECT_EQ(mgtest::log_count("WSPR autorun: instance 3 band setting 99 is not a band"), 1);
    // The status uploads reach the server from the worker.
    EXPECT_TRUE(testutil::wait_for([&] { return requests().size() == 3; }, 10000));
    std::vector<std::string> r = requests();
    // The uploads may reach the log in any order. Sorted as text, 0.137500 comes before 14.097100
    // and that before 5.288700, the order of the list below.
    std::sort(r.begin(), r.end());
    std::vector<std::string> want_r;
    // Both frequencies are the centre, 0.75 kHz above the dial: 136.75 kHz becomes 0.137500 MHz.
    for (const char *f : {"0.137500", "14.097100", "5.288700"})
        want_r.push_back(std::string("/post?function=wsprstat&rcall=TE5T&rgrid=JN58sm&rqrg=") + f + "&tpct=0&tqrg=" + f +
                         "&dbm=0&version=Pelion");
    EXPECT_EQ(r, want_r);

    // The periodic check starts nothing that runs.
    started.clear();
    wspr_autorun_restart_preempted(false);
    EXPECT_TRUE(started.empty());
}

// A listener's "SET autorun" is refused (before, it took the flag: uploads on with spot
// logging off, and its close stopped the autorun instance); the autorun's own connection's
// is taken.
TEST_F(ExtensionsWsprAutorun, OnlyTheAutorunsOwnConnectionIsAnAutorun) {
    conn_t listener{};
    listener.magic = CONN_MAGIC;
    listener.valid = 1;
    // listener lives on this test's stack, so the channel's old entry is saved here and put back
    // before the test returns.
    rx_chan_t saved = rx_channels[CH];
    rx_channels[CH].conn = &listener;
    rx_channels[CH].enabled = 1;
    open_ext();
    say("SET autorun");
    // say also requires that wspr_msgs took the command, so the refusal is visible in the log and
    // not in the return value.
    EXPECT_EQ(mgtest::log_count("WSPR: RX2 SET autorun refused"), 1);
    listener.internal_conn = 1;
    say("SET autorun");
    // The count is still 1: the second command, sent over an internal connection, added no
    // refusal.
    EXPECT_EQ(mgtest::log_count("WSPR: RX2 SET autorun refused"), 1);
    wspr_close(CH);
    rx_channels[CH] = saved;
}

TEST_F(ExtensionsWsprAutorun, MissingGridStartsNothing) {
    settings("{\"callsign\": \"TE5T\", \"grid\": \"\", \"autorun0\": 10, \"autorun1\": 8}");
    EXPECT_EQ(cfg_int(cfg, "WSPR.autorun"), 0);
    EXPECT_EQ(mgtest::log_count("WSPR autorun: reporter callsign and grid square fields must be entered on WSPR "
                                "section of admin page"),
              1);
    wspr_autorun_restart_preempted(true);
    EXPECT_TRUE(started.empty());
}

// Set by the restart task and polled by the test.
std::atomic<bool> restart_done;
void restart_task(void *) {
    wspr_autorun_restart();
    restart_done = true;
    // The task stays asleep here instead of returning, and the test ends it with TaskRemove.
    for (;;) TaskSleep("done", 0);
}

TEST_F(ExtensionsWsprAutorun, RestartStopsAndStartsTheConfiguredBands) {
    settings("{\"callsign\": \"TE5T\", \"grid\": \"JN58sm\", \"upload_host\": \"http://127.0.0.1:9\", "
             "\"autorun0\": 8}");
    wspr_autorun_restart_preempted(true);
    ASSERT_EQ(started.size(), 1u);
    // The administrator changes the band; the restart applies it.
    _cfg_set_int(cfg, "WSPR.autorun0", 9);
    started.clear();
    // Takes out the pause of the restart, so the test need not sit through the 8 s (8000000 us)
    // that are set again afterwards.
    wspr_set_restart_pause_us(0);
    restart_done = false;
    int id = create_task(restart_task, "wspr_restart", nullptr, 40, 0, 0);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(testutil::wait_for([] { return restart_done.load(); }, 10000));
    TaskRemove(id);
    wspr_set_restart_pause_us(8000000);
    EXPECT_EQ(mgtest::log_count("WSPR autorun: RESTART"), 1);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].ident, "WSPR-30m");
    EXPECT_EQ(rx_autorun[0].band, 8);
    // The restart must also clear its own marker when it is finished.
    EXPECT_EQ(rx_autorun_restarting, 0);
}

// The beacon-project band: its start commands, then at 110 s into a cycle the next band.
TEST_F(ExtensionsWsprAutorun, BeaconRotationTunesTheNextBandNearTheCycleEnd) {
    settings("{\"callsign\": \"TE5T\", \"grid\": \"JN58sm\", \"upload_host\": \"http://127.0.0.1:9\", "
             "\"autorun2\": 23}");
    wspr_set_iconn_setup(queue_setup);
    t0 = utc_ms(10, 4, 0);  // minute 4: the rotation's 60m entry
    fake_ms = t0;
    // Instance 2 becomes channel 2, the channel the fixture feeds; the check on CH below guards
    // this.
    wspr_autorun_start(2, true);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].ident, "IWBP-IWBP");
    std::vector<std::string> ext = commands(&ext_rec);
    EXPECT_EQ(ext, (std::vector<std::string>{"SET autorun", "SET BFO=750", "SET IWBP",
                                             "SET dialfreq=5287.95 centerfreq=5288.70 cf_offset=700",
                                             "SET capture=1"}));
    // Drops the start commands of the SND connection, so the later read shows just the change of
    // band.
    commands(&snd_rec);

    // The extension runs those commands on channel 2 as its EXT connection would.
    ASSERT_EQ(CH, 2);
    open_ext();
    for (const std::string &m : ext) say(m);
    // Up to 111 s into the cycle that began at 10:04: at 10:05:50 the 60m cycle is handed
    // to the decoder's frequency and the receiver goes to the next entry, 40m.
    std::vector<float> z = noise((size_t) (111 * 375), 3);
    // 111 s of samples pass the 110 s mark but end before the next even minute, so one change of
    // band is expected.
    feed(z, z);
    std::vector<std::string> snd = commands(&snd_rec), ext2 = commands(&ext_rec);
    // The receiver is tuned to the 40m dial frequency, with a 600 to 900 Hz passband centred on
    // the 750 Hz BFO.
    EXPECT_EQ(snd, (std::vector<std::string>{"SET mod=usb low_cut=600 high_cut=900 freq=7039.350"}));
    // The decoder gets the 60m frequencies, since the cycle just captured still belongs to that
    // band although the receiver has moved on.
    EXPECT_EQ(ext2, (std::vector<std::string>{"SET dialfreq=5287.95 centerfreq=5288.70 cf_offset=700"}));
    // The channel is closed before the queues are emptied, so no further samples can lead to new
    // commands in them.
    wspr_close(CH);
    for (conn_t *c : {&snd_rec, &ext_rec}) nbuf_purge(&c->c2s);
}

}  // namespace
