// The label lists in-process: loading and saving dx.json, bad lines, the checksum, the
// masked table, the window, step and administrator lists, the editor and the filters.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "init/cfg.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "rx/dx/dx.h"
#include "rx/rx_cfg.h"
#include "rx/stream_env.h"
#include "support/log.h"
#include "tests/init/cfg_fixture.h"
#include "tests/mg/mg_fixture.h"
#include "tests/rx/dx/dx_fixture.h"

namespace {

// Filled by the lambda that SetUp puts in dx_send_hook. That hook is a plain function pointer, so
// its lambda can't capture and needs storage outside the fixture. cmd() clears it before a
// command, so afterwards it holds what that one command sent, in order.
std::vector<std::string> sent;
// The clock of the schedule test, at namespace scope because dx_time_now is a plain function
// pointer too. Assigning a new value moves the time without setting the hook again.
time_t fake_now;

// Puts the databases back to their initial state so a test can load a second list. The texts and
// the JSON buffer must be released before the struct is overwritten, since that drops the pointers
// to them. A database that was not loaded passes through too, as free() accepts null.
void reset_dx() {
    for (dx_db_t &d : dx_dbs) {
        dx_free_texts(&d);
        free(d.json_buf);
        d = dx_db_t{};
    }
}

class RxDxTest : public CfgTest {
  protected:
    // The base set-up comes first because it prepares the root directory and the configuration
    // used here. The hooks are saved before they are replaced, which lets TearDown hand the next
    // test the originals.
    void SetUp() override {
        CfgTest::SetUp();
        load("{}", "{}");
        reset_dx();
        saved_send = dx_send_hook;
        saved_time = dx_time_now;
        dx_send_hook = [](conn_t *, const std::string &m) { sent.push_back(m); };
        sent.clear();
        log_save_init();  // an empty ring: the counts below see every line
        mgtest::log_mark();
        // conn() hands out these four slots, 110 to 113. Zeroing them keeps a type, a login or a
        // filter left by an earlier test from changing the outcome.
        for (int i = 110; i < 114; i++) memset((void *) &conns[i], 0, sizeof(conns[i]));
    }
    void TearDown() override {
        for (int i = 110; i < 114; i++) {
            // The filter has to go before the memset, which would wipe what the connection holds
            // of it.
            dx_filter_free(&conns[i]);
            memset((void *) &conns[i], 0, sizeof(conns[i]));
        }
        dx_send_hook = saved_send;
        dx_time_now = saved_time;
        reset_dx();
        CfgTest::TearDown();
    }
    // dx.json on disk, then the database set up as at start.
    void start(const std::string &dx_json) {
        // The file must be on disk before dx_db_init() reads it. A test that calls start() again
        // calls reset_dx() first, so the second load does not begin with the first one's texts and
        // counters.
        root.write("/root/config/dx.json", dx_json);
        dx_db_init();
    }
    // Makes slot 110 + i look like a live, logged-in connection; i runs from 0 to 3. An admin page
    // has no receiver channel and gets -1. The address ends in 10 + i, so a refusal for conn(2,
    // ...) is logged with 192.0.2.12.
    conn_t *conn(int i, int type, bool admin) {
        conn_t *c = &conns[110 + i];
        c->magic = CONN_MAGIC;
        c->valid = 1;
        c->auth = 1;
        c->auth_admin = admin;
        c->type = type;
        c->rx_channel = type == STREAM_ADMIN ? -1 : i;
        snprintf(c->remote_ip, sizeof(c->remote_ip), "192.0.2.%d", 10 + i);
        return c;
    }
    // Runs one command and returns the last message it sent, or an empty string if it sent none. A
    // test that expects several messages looks at sent itself. The result 1 is required for
    // refused and unknown commands as well, so a refusal has to be checked by its effects or its
    // log line.
    std::string cmd(conn_t *c, const std::string &text, int key) {
        sent.clear();
        // dx_common_cmd() takes a writable buffer, hence the copy; text stays whole for the
        // failure message.
        std::string t = text;
        EXPECT_EQ(dx_common_cmd(key, c, t.data()), 1) << text;
        return sent.empty() ? "" : sent.back();
    }
    void (*saved_send)(conn_t *, const std::string &) = nullptr;
    time_t (*saved_time)() = nullptr;
};

// The key goes to dx_common_cmd() beside the full text, and the two must agree: K_UPD with SET
// DX_UPD, K_FILTER with SET DX_FILTER, K_MARKER with SET MARKER and K_GET with the SET GET_DX_
// commands.
constexpr int K_UPD = 7, K_FILTER = 8, K_MARKER = 9, K_GET = 10;

// Written exactly as the saver writes: two decimals, rising frequencies, quotes and ampersands as
// %22 and %26, no comma after the last entry, and options left out where they have their default.
// The byte comparison depends on all of this, so an edit here must keep to that form.
const char *canonical =
    "{\"dx\":[\n"
    "[198.00, \"AM\", \"BBC Radio 4\", \"\"],\n"
    "[5000.00, \"AM\", \"WWV\", \"time %26 frequency\", {\"T1\":1, \"b0\":0, \"e0\":1200}],\n"
    "[7000.00, \"USB\", \"Masked net\", \"\", {\"T15\":1}],\n"
    "[7074.00, \"USB\", \"FT8\", \"digital\", {\"T3\":1, \"lo\":100, \"hi\":3000, \"o\":1500, \"s\":50, \"d0\":96, "
    "\"b0\":2200, \"e0\":200, \"p\":\"ft8\"}],\n"
    "[14100.00, \"CW\", \"IBP beacons\", \"quote %22here%22\", {\"s\":500}],\n"
    "[29600.00, \"NNFM\", \"FM calling\", \"\", {\"T2\":1, \"d0\":1}]\n"
    "]}\n";

TEST_F(RxDxTest, CanonicalFileLoadsAndSavesByteIdentical) {
    start(canonical);
    EXPECT_EQ(dx_dbs[DB_STORED].count, 6);
    EXPECT_EQ(dx_dbs[DB_STORED].json_parse_errors + dx_dbs[DB_STORED].dx_format_errors, 0);
    dx_save_as_json(DB_STORED, false);
    EXPECT_EQ(file("/root/config/dx.json"), canonical);
    // A generated list of every option the saver writes, too.
    reset_dx();
    std::string big = dxfix::dx_fixture_json(2000, 7);
    start(big);
    ASSERT_EQ(dx_dbs[DB_STORED].count, 2000);
    dx_save_as_json(DB_STORED, false);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two lists of 2000 labels.
    EXPECT_TRUE(file("/root/config/dx.json") == big);
    // The first entry as the defaults give it.
    reset_dx();
    start(canonical);
    const dx_t &a = dx_dbs[DB_STORED].list[0];
    // The first entry has no options, so these are the loader's defaults: on the air until 2400
    // and on all seven days. In the replies tested further down the same day default shows as fl
    // 65024, which is 0x7f << 9.
    EXPECT_EQ(a.end, 2400);
    EXPECT_EQ((a.flags & DX_DOW) >> DX_DOW_SFT, (u4_t) DX_DOW_BASE);
    EXPECT_STREQ(a.ident, "BBC Radio 4");
    // Empty notes leave a null pointer here, not an empty string, so a reader of notes_enc has to
    // allow for null.
    EXPECT_EQ(a.notes_enc, nullptr);
    const dx_t &w = dx_dbs[DB_STORED].list[1];
    // The file has %26; the text in memory is decoded, and the saver encodes it again.
    EXPECT_STREQ(w.notes, "time & frequency");
    EXPECT_EQ(w.begin, 0);
    EXPECT_EQ(w.end, 1200);
    // Blanks at the ends of an identity go, encoded or not, so a save loads back the same.
    reset_dx();
    // %20 and %09 are an encoded blank and tab, so trimming has to take place after decoding as
    // well as on plain blanks.
    start("{\"dx\":[\n[9500.00, \"AM\", \"%20Alpha%09\", \"\"],\n[9600.00, \"AM\", \" Beta \", \"\"]\n]}\n");
    EXPECT_STREQ(dx_dbs[DB_STORED].list[0].ident, "Alpha");
    EXPECT_STREQ(dx_dbs[DB_STORED].list[1].ident, "Beta");
    dx_save_as_json(DB_STORED, false);
    // The input was not in the saver's form, so the first save is the reference: loading it and
    // saving again must give the same bytes.
    std::string once = file("/root/config/dx.json");
    reset_dx();
    start(once);
    dx_save_as_json(DB_STORED, false);
    EXPECT_EQ(file("/root/config/dx.json"), once);
}

TEST_F(RxDxTest, BadLinesAreCountedAndLoggedWithTheirText) {
    // The quote after "broken" is missing, so the last quote opens a string that does not end and
    // the line fails as JSON. The other bad lines are valid JSON with the wrong content, which is
    // why they go to the other counter.
    std::string bad_json = "[7100.00, \"AM\", \"broken, \"\"]";
    // Thirteen options, one to each letter from a to m, are more than the loader takes for one
    // label. This counts as a format error.
    std::string too_many = "[7200.00, \"AM\", \"many\", \"\", {\"a\":1, \"b\":2, \"c\":3, \"d\":4, \"e\":5, \"f\":6, "
                           "\"g\":7, \"h\":8, \"i\":9, \"j\":10, \"k\":11, \"l\":12, \"m\":13}]";
    struct {
        std::string line, why;
        bool json;
    } bad[] = {
        {"{\"f\":7001}", "enclosing array missing", false},
        {"[\"7002\", \"AM\", \"x\", \"\"]", "expected frequency number (1st parameter)", false},
        {"[7003.00, 4, \"x\", \"\"]", "expected mode string (2nd parameter)", false},
        {"[7004.00, \"AM\", 5, \"\"]", "expected ident string (3rd parameter)", false},
        {"[7005.00, \"AM\", \"x\"]", "expected notes string (4th parameter)", false},
        {"[7006.00, \"AM\", \"x\", \"\", [1]]", "expected options array", false},
        {"[100.00, \"AM\", \"low\", \"\"]", "frequency sort error", false},
        {bad_json, "", true},
        {too_many, "", false},
    };
    std::string text = "{\"dx\":[\n[7000.00, \"AM\", \"good one\", \"\"],\n";
    for (auto &b : bad) text += b.line + ",\n";
    // The comment line must raise neither counter, and the lower-case mode must be accepted.
    text += "// a comment line\n[7300.00, \"am\", \"good two\", \"\"]\n]}\n";
    start(text);
    const dx_db_t &d = dx_dbs[DB_STORED];
    EXPECT_EQ(d.count, 2);
    EXPECT_EQ(d.json_parse_errors, 1);
    EXPECT_EQ(d.dx_format_errors, 8);
    for (auto &b : bad) {
        EXPECT_EQ(mgtest::log_count("DX ERROR: " + b.line), 1) << b.line;
        // An empty reason means that the wording is not checked, just the logged line and the
        // counters.
        if (!b.why.empty()) {
            EXPECT_EQ(mgtest::log_count(b.why), 1) << b.why;
        }
    }
    EXPECT_EQ(mgtest::log_count("DX ERROR: line=10 position="), 1);
    // The summary line also fixes singular and plural: "1 JSON parse error" but "8 label format
    // errors".
    EXPECT_EQ(mgtest::log_count("DX: 2 label entries, 1 JSON parse error, 8 label format errors"), 1);
    // The line after a sort error is taken whatever its frequency (the reference is reset).
    reset_dx();
    // 100 comes after 7000 and is dropped. 50 is then taken although it is lower still, leaving a
    // and c; the sort puts c first.
    start("{\"dx\":[\n[7000.00, \"AM\", \"a\", \"\"],\n[100.00, \"AM\", \"b\", \"\"],\n[50.00, \"AM\", \"c\", \"\"]\n]}\n");
    ASSERT_EQ(dx_dbs[DB_STORED].count, 2);
    EXPECT_STREQ(dx_dbs[DB_STORED].list[0].ident, "c");  // sorted after loading
}

// Without the list's opening line every line is a label (none is lost); with one, or with a
// first line that is neither, each line not read is logged with its number.
TEST_F(RxDxTest, BareLinesLoseNoneAndUnreadLinesAreNumbered) {
    // An empty logged field means that the row must log no error at all. The rows cover a list
    // without its opening line, CRLF line ends, blanks before the opening line, a first line that
    // is no label, and bad lines in the middle, where the labels after them must still load.
    struct {
        std::string text;
        int count;
        std::string logged;
    } rows[] = {
        {"[7000.00, \"AM\", \"a\", \"\"],\n[7100.00, \"AM\", \"b\", \"\"]\n", 2, ""},
        {"[7000.00, \"AM\", \"a\", \"\"]\r\n[7100.00, \"AM\", \"b\", \"\"]\r\n", 2, ""},
        {"  {\"dx\":[\n[7000.00, \"AM\", \"a\", \"\"]\n]}\n", 1, ""},
        {"7000 AM a\n[7100.00, \"AM\", \"b\", \"\"]\n", 1, "DX ERROR: line=1 "},
        {"{\"dx\":[\n[7000.00, \"AM\", \"a\", \"\"],\nnot a label,\n[7100.00, \"AM\", \"b\", \"\"]\n]}\n", 2,
         "DX ERROR: line=3 "},
        // A frequency that is no number is a line not read (before, it reached listeners as nan).
        {"{\"dx\":[\n[7000.00, \"AM\", \"a\", \"\"],\n[nan, \"AM\", \"c\", \"\"],\n[7100.00, \"AM\", \"b\", \"\"]\n]}\n",
         2, "DX ERROR: line=3 "},
    };
    for (auto &r : rows) {
        reset_dx();
        // A new mark for each row, so that the counts below don't include errors logged by the
        // rows before.
        mgtest::log_mark();
        start(r.text);
        EXPECT_EQ(dx_dbs[DB_STORED].count, r.count) << r.text;
        if (!r.logged.empty()) EXPECT_EQ(mgtest::log_count(r.logged), 1) << r.text;
        else EXPECT_EQ(mgtest::log_count("DX ERROR"), 0) << r.text;
    }
}

TEST_F(RxDxTest, ChecksumIsTheStartOfSha256OverTheAcceptedLines) {
    std::string lines[] = {"[7000.00, \"AM\", \"one\", \"\"]", "[7100.00, \"USB\", \"two\", \"n\", {\"T1\":1}]",
                           "[7200.00, \"CW\", \"three\", \"\"]"};
    std::string text = "{\"dx\":[\n" + lines[0] + ",\nnot json\n" + lines[1] + ",\n" + lines[2] + "\n]}\n";
    start(text);
    // The sum covers the accepted lines joined directly, without the commas and line ends between
    // them and without the rejected line. The sha256sum tool gives a result independent of the
    // code under test.
    root.write("/accepted", lines[0] + lines[1] + lines[2]);
    std::string sum = testutil::run("sha256sum '" + root.path("/accepted") + "'");
    EXPECT_EQ(std::string(dx_dbs[DB_STORED].cksum), sum.substr(0, 8));
    // The logged size is that of the whole file, rejected line included, although the checksum
    // leaves that line out.
    EXPECT_EQ(mgtest::log_count("DX: file = 3," + sum.substr(0, 8) + "," + std::to_string(text.size())), 1);
}

TEST_F(RxDxTest, MaskedRangesFromTheStoredList) {
    start("{\"dx\":[\n"
          "[3000.00, \"AM\", \"not masked\", \"\"],\n"
          "[7000.00, \"USB\", \"usb\", \"\", {\"MK\":1}],\n"
          "[7100.00, \"LSB\", \"lsb\", \"\", {\"MK\":1}],\n"
          "[9500.00, \"AM\", \"edges\", \"\", {\"MK\":1, \"lo\":-2000, \"hi\":3000}],\n"
          "[14000.00, \"USB\", \"usb edges\", \"\", {\"T15\":1, \"lo\":300, \"hi\":2400}],\n"
          "[99000.00, \"AM\", \"out of range\", \"\", {\"MK\":1}]\n"
          "]}\n");
    stream_masked_t m = stream_masked_list();
    // Of six labels four count: the first has no mask option and the one at 99000 kHz is out of
    // range. T15 masks just as MK does.
    ASSERT_EQ(m.n, 4);
    // lo_hi is a flat array of low and high edges in Hz, two for each range. Without edges of its
    // own a label gets those of its mode: USB at 7000 kHz gives +300 to +2700, LSB at 7100 kHz
    // gives -2700 to -300. Given edges replace them, so 9500 kHz with -2000 and 3000 becomes
    // 9498000 to 9503000.
    std::vector<int> got(m.lo_hi, m.lo_hi + 2 * m.n);
    EXPECT_EQ(got, (std::vector<int>{7000300, 7002700, 7097300, 7099700, 9498000, 9503000, 14000300, 14002400}));
    // A new offset moves the ranges from the bottom of the receiver's range.
    u32 v = m.version;
    // The order matters: the setting, then freq_offset_update() to take it over, then
    // dx_offset_changed() to rebuild the ranges. With 1000 kHz the first edge goes from 7000300 to
    // 6000300, and the new version number tells holders of the old list that it is stale.
    _cfg_set_float(cfg, "freq_offset", 1000.0, CFG_SET);
    freq_offset_update();
    dx_offset_changed();
    m = stream_masked_list();
    EXPECT_NE(m.version, v);
    EXPECT_EQ(m.lo_hi[0], 6000300);
    // The offset outlives this test's labels, so it is set back to zero for the tests that follow.
    _cfg_set_float(cfg, "freq_offset", 0.0, CFG_SET);
    freq_offset_update();
}

// struct tm counts months from 0 and years from 1900. timegm() reads the fields as UTC, so the
// result doesn't depend on the time zone of the machine.
time_t utc(int y, int mo, int d, int h, int mi) {
    struct tm tm = {};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi;
    return timegm(&tm);
}

TEST_F(RxDxTest, WrappingScheduleUsesYesterdaysDayBit) {
    // Monday only (d0 bit 6), 2200-0200.
    start("{\"dx\":[\n[6000.00, \"AM\", \"night\", \"\", {\"d0\":64, \"b0\":2200, \"e0\":200}]\n]}\n");
    // TearDown puts the real clock back.
    dx_time_now = [] { return fake_now; };
    conn_t *c = conn(0, STREAM_WATERFALL, false);
    // Before 0200 the label belongs to the night that began the day before. Tuesday 0100 therefore
    // looks at Monday's bit, which is set, and Monday 0100 at Sunday's, which is not. From 2200 on
    // the current day's own bit decides, so Tuesday 2300 is off.
    struct {
        time_t t;
        bool shown;
    } cases[] = {
        {utc(2026, 12, 15, 1, 0), true},    // Tuesday 0100: Monday's night
        {utc(2026, 12, 15, 3, 0), false},   // Tuesday 0300
        {utc(2026, 12, 14, 22, 30), true},  // Monday 2230
        {utc(2026, 12, 14, 1, 0), false},   // Monday 0100: Sunday's night
        {utc(2026, 12, 15, 23, 0), false},  // Tuesday 2300
    };
    for (auto &k : cases) {
        fake_now = k.t;
        // After the database come the low and high edge in kHz, the zoom, the width in pixels, the
        // EiBi type mask, the time filter and the anti-clutter switch, then the connection.
        std::string r = dx_marker_window(0, DB_STORED, 5000, 7000, 0, 1024, 0, 1, 0, c);
        EXPECT_EQ(r.find("\"i\":\"night\"") != std::string::npos, k.shown) << k.t << " " << r;
        // Without the time filter it is sent, marked off the air.
        std::string all = dx_marker_window(0, DB_STORED, 5000, 7000, 0, 1024, 0, 0, 0, c);
        unsigned fl = 0;
        size_t p = all.find("\"fl\":");
        ASSERT_NE(p, std::string::npos);
        // The 5 skips the characters of "fl": with its quotes and colon; atoi() stops at the comma
        // after the number.
        fl = (unsigned) atoi(all.c_str() + p + 5);
        EXPECT_EQ((fl & DX_FLAG_OFF_AIR) == 0, k.shown);
    }
}

TEST_F(RxDxTest, WindowReplyAndAntiClutter) {
    start("{\"dx\":[\n"
          "[7050.00, \"AM\", \"first\", \"\"],\n"
          "[7050.30, \"AM\", \"three px on\", \"\"],\n"
          "[7051.00, \"AM\", \"ten px on\", \"n%20b\", {\"o\":500, \"p\":\"x1\"}],\n"
          "[7200.00, \"AM\", \"outside\", \"\"]\n"
          "]}\n");
    conn_t *c = conn(0, STREAM_WATERFALL, false);
    // 100 kHz over 1000 px: 0.1 kHz a pixel.
    std::string r = dx_marker_window(0, DB_STORED, 7000, 7100, 2, 1000, 0, 0, 1, c);
    // The labels fall on pixels 500, 503 and 510. With anti-clutter on, the one 3 pixels after its
    // neighbour is dropped and the one 10 pixels on is kept.
    EXPECT_NE(r.find("first"), std::string::npos);
    // Identities are percent-encoded in a reply, so a search for the plain text with blanks would
    // find nothing and this check would pass for the wrong reason.
    EXPECT_EQ(r.find("three%20px%20on"), std::string::npos) << r;
    EXPECT_NE(r.find("ten%20px%20on"), std::string::npos);
    EXPECT_EQ(r.find("outside"), std::string::npos);
    // Zoomed in (6 and up) nothing is dropped.
    r = dx_marker_window(0, DB_STORED, 7000, 7100, 6, 1000, 0, 0, 1, c);
    EXPECT_NE(r.find("three%20px%20on"), std::string::npos);
    // The exact form of an entry: the offset moves the frequency; notes and parameters.
    EXPECT_NE(r.find(",{\"g\":2,\"f\":7051.500,\"lo\":0,\"hi\":0,\"o\":500,\"s\":0,\"fl\":65024,\"b\":0,\"e\":2400,"
                     "\"c\":\"\",\"l\":\"\",\"t\":\"\",\"i\":\"ten%20px%20on\",\"n\":\"n%20b\",\"p\":\"x1\"}"),
              std::string::npos)
        << r;
    // rfind() from position 0 is a test for a prefix. The 4 counts the whole list, including the
    // label outside the window. In the type counts below, all four labels fall under the first of
    // the sixteen types, since none has a type option.
    EXPECT_EQ(r.rfind("[{\"t\":4,\"n\":4,", 0), 0u);
    EXPECT_NE(r.find("\"f\":0,\"pe\":0,\"fe\":0,\"tc\":[4,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}"), std::string::npos);
}

TEST_F(RxDxTest, StepSearchAndAdministratorList) {
    start("{\"dx\":[\n"
          "[7000.00, \"AM\", \"Alpha\", \"one\"],\n"
          "[7003.00, \"AM\", \"Bravo\", \"two\"],\n"
          "[7020.00, \"AM\", \"Charlie\", \"three\"]\n"
          "]}\n");
    conn_t *c = conn(0, STREAM_SOUND, false);
    // Returns the first identity in a reply, or "-" if it has none. The 5 skips the key, the colon
    // and the opening quote.
    auto ident = [](const std::string &r) {
        size_t p = r.find("\"i\":\"");
        return p == std::string::npos ? std::string("-") : r.substr(p + 5, r.find('"', p + 5) - p - 5);
    };
    // A step goes strictly past the given frequency: up from 7000 gives the label at 7003, not the
    // one at 7000 itself. It does not wrap, so a step up from the last label finds none but still
    // gets a header.
    EXPECT_EQ(ident(dx_marker_step(0, 0, 1, 7000, 0, 0, c)), "Bravo");
    EXPECT_EQ(ident(dx_marker_step(0, 0, 1, 7003, 0, 0, c)), "Charlie");
    EXPECT_EQ(ident(dx_marker_step(0, 0, -1, 7020, 0, 0, c)), "Bravo");
    EXPECT_EQ(ident(dx_marker_step(0, 0, 1, 7020, 0, 0, c)), "-");
    EXPECT_EQ(dx_marker_step(0, 0, 1, 7020, 0, 0, c).rfind("[{\"t\":2,", 0), 0u);

    // The first number of the answer names the kind of search: 0 frequency, 1 identity, 2 notes.
    // The second is the index found, or -1 for no match. A frequency below the whole list gives
    // index 0.
    EXPECT_EQ(cmd(c, "SET MARKER search_freq=7010", K_MARKER), "MSG mkr_search_pos=0,1");
    EXPECT_EQ(cmd(c, "SET MARKER search_freq=1", K_MARKER), "MSG mkr_search_pos=0,0");
    EXPECT_EQ(cmd(c, "SET MARKER idx=2 search_ident=alp", K_MARKER), "MSG mkr_search_pos=1,0");  // wraps round
    EXPECT_EQ(cmd(c, "SET MARKER idx=0 search_notes=THR", K_MARKER), "MSG mkr_search_pos=2,2");
    EXPECT_EQ(cmd(c, "SET MARKER idx=0 search_notes=zulu", K_MARKER), "MSG mkr_search_pos=2,-1");

    // The range asked for runs past the last index, 2, and the reply still carries entries 1 and
    // 2. These entries lack the "c", "l" and "t" fields of the window reply.
    std::string a = cmd(c, "SET MARKER idx1=1 idx2=9", K_MARKER);
    EXPECT_EQ(a.rfind("MSG admin_mkr=[{\"t\":0,\"n\":3,", 0), 0u);
    EXPECT_NE(a.find(",{\"g\":1,\"f\":7003.000,\"lo\":0,\"hi\":0,\"o\":0,\"s\":0,\"fl\":65024,\"b\":0,\"e\":2400,"
                     "\"i\":\"Bravo\",\"n\":\"two\"},{\"g\":2,"),
              std::string::npos)
        << a;
    EXPECT_EQ(cmd(c, "SET GET_DX_SIZE", K_GET), "MSG dx_size=3");
    u32 ch = dx_list_changes;
    // This command sends nothing itself; its effect is the raised counter.
    EXPECT_EQ(cmd(c, "SET GET_DX_LIST", K_GET), "");
    EXPECT_EQ(dx_list_changes, ch + 1);
    EXPECT_EQ(cmd(c, "SET MARKER bogus=1", K_MARKER), "");
    EXPECT_EQ(mgtest::log_count("CMD_MARKER: unknown varient [SET MARKER bogus=1]"), 1);
}

// A label whose frequency is not a finite number would break every listener's list: the
// editor refuses it; and the label layout places labels of any window without overflow.
TEST_F(RxDxTest, NonFiniteLabelsAreRefusedAndLayoutHolds) {
    start("{\"dx\":[\n[7000.00, \"AM\", \"low\", \"\"]\n]}\n");
    conn_t *a = conn(0, STREAM_ADMIN, true);
    std::string before = file("/root/config/dx.json");
    // 1e999 is too large for a double and is read as infinity, so it belongs with the spelled-out
    // forms. g=-1 asks for a new label; neither the list nor the file may change.
    for (const char *f : {"nan", "inf", "-inf", "1e999"}) {
        cmd(a, std::string("SET DX_UPD g=-1 f=") + f + " lo=0 hi=0 o=0 s=0 fl=0 b=0 e=0 i=ax n=x p=x", K_UPD);
        EXPECT_EQ(dx_dbs[DB_STORED].count, 1) << f;
        EXPECT_EQ(file("/root/config/dx.json"), before) << f;
    }
    EXPECT_EQ(mgtest::log_count("DX_UPD f is not a number, refused"), 4);
    // In a double, 6999 + 1e-300 is exactly 6999, so the first window below has no width at all,
    // while the second puts the label at a vanishing fraction of it. Both must still answer with a
    // header.
    conn_t *w = conn(1, STREAM_WATERFALL, false);
    // Windows far too wide or narrow for an int of pixels, with anti-clutter on.
    for (double span : {1e-300, 1e300})
        EXPECT_NE(dx_marker_window(1, DB_STORED, 6999, 6999 + span, 0, 1024, 0, 0, 1, w).find("\"t\":4"),
                  std::string::npos) << span;
}

TEST_F(RxDxTest, EditorAddsModifiesAndDeletes) {
    start("{\"dx\":[\n[7000.00, \"AM\", \"low\", \"\"],\n[1200000.00, \"NBFM\", \"high\", \"\"]\n]}\n");
    conn_t *a = conn(0, STREAM_ADMIN, true);
    // Add (texts carry one extra character, as the page sends them).
    EXPECT_EQ(cmd(a, "SET DX_UPD g=-1 f=5000.5 lo=0 hi=0 o=0 s=0 fl=" + std::to_string(2 | (1 << 4) | (0x7f << 9)) +
                         " b=0 e=0 i=New%20one%22x n=notes%20herex p=x",
                  K_UPD),
              "MSG request_dx_update");
    // A reference, so the checks below see the list as it is after each edit.
    const dx_db_t &d = dx_dbs[DB_STORED];
    ASSERT_EQ(d.count, 3);
    // The extra x is cut off and the rest decoded, leaving the quote as the last character. In the
    // file it goes back to %22.
    EXPECT_STREQ(d.list[0].ident, "New one\"");
    // Begin and end both 0 stand for the whole day and are stored as 0 to 2400.
    EXPECT_EQ(d.list[0].end, 2400);
    EXPECT_EQ(d.list[0].idx, 0);
    // The flags sent come back as the mode USB and the type T1. All seven day bits were set, which
    // is the default, so no d0 is written.
    EXPECT_NE(file("/root/config/dx.json").find("[5000.50, \"USB\", \"New one%22\", \"notes here\", {\"T1\":1}],"),
              std::string::npos)
        << file("/root/config/dx.json");
    // Modify: a new frequency re-sorts.
    cmd(a, "SET DX_UPD g=0 f=7100 lo=-100 hi=100 o=0 s=0 fl=0 b=100 e=200 i=Movedx n=x p=px", K_UPD);
    // The label moves from 5000.5 to 7100 kHz and so from index 0 to 1. Indexes follow the sorted
    // order, so one taken before an edit may mean another label after it.
    ASSERT_EQ(d.count, 3);
    EXPECT_STREQ(d.list[1].ident, "Moved");
    EXPECT_EQ(d.list[1].lo, -100);
    EXPECT_STREQ(d.list[1].params, "p");
    // Delete by index, also below a label above 999999 kHz.
    cmd(a, "SET DX_UPD g=0 f=-1", K_UPD);
    // f=-1 together with an existing index deletes. The label that was at index 2 is now at 1,
    // which is why the next command asks for 1.
    ASSERT_EQ(d.count, 2);
    EXPECT_STREQ(d.list[0].ident, "Moved");
    EXPECT_STREQ(d.list[1].ident, "high");
    cmd(a, "SET DX_UPD g=1 f=-1", K_UPD);
    ASSERT_EQ(d.count, 1);
    EXPECT_STREQ(d.list[0].ident, "Moved");
    // The edit sent fl=0, with no day bits, and the saved line still has no d0.
    EXPECT_EQ(file("/root/config/dx.json"),
              "{\"dx\":[\n[7100.00, \"AM\", \"Moved\", \"\", {\"lo\":-100, \"hi\":100, \"b0\":100, \"e0\":200, "
              "\"p\":\"p\"}]\n]}\n");
    cmd(a, "SET DX_UPD g=0 f=-1", K_UPD);
    EXPECT_EQ(d.count, 0);
    conn_t *w = conn(1, STREAM_WATERFALL, false);
    // An empty list is answered with a bare header, without the counts.
    EXPECT_EQ(dx_marker_window(1, DB_STORED, 0, 30000, 0, 1024, 0, 0, 0, w), "[{\"t\":4}]");

    // Refusals are logged only.
    conn_t *u = conn(2, STREAM_SOUND, false);
    EXPECT_EQ(cmd(u, "SET DX_UPD g=-1 f=1 lo=0 hi=0 o=0 s=0 fl=0 b=0 e=0 i=ax n=x p=x", K_UPD), "");
    EXPECT_EQ(mgtest::log_count("DX_UPD NO ADMIN AUTH 192.0.2.12"), 1);
    // Three of the fields could be read, g, f and lo; an incomplete command is logged with that
    // number and changes nothing.
    EXPECT_EQ(cmd(a, "SET DX_UPD g=-1 f=1 lo=0", K_UPD), "");
    EXPECT_EQ(mgtest::log_count("DX_UPD n=3 ?"), 1);
    EXPECT_EQ(d.count, 0);
}

// Set by the lambda in dx_restart, which can't capture a local variable.
bool restarted;

TEST_F(RxDxTest, ConversionByTheFrequencyOffset) {
    const char *before = "{\"dx\":[\n[7000.00, \"AM\", \"low\", \"\"],\n[50000.00, \"AM\", \"vhf\", \"\"]\n]}\n";
    start(before);
    conn_t *a = conn(0, STREAM_ADMIN, true);
    // The fixture does not look after this hook, so the test saves and restores it itself. Without
    // the replacement a conversion would call the real restart.
    auto saved = dx_restart;
    restarted = false;
    dx_restart = [] { restarted = true; };
    // g=-9 asks for the conversion instead of an edit. With a zero offset it must stop before the
    // restart.
    cmd(a, "SET DX_UPD g=-9 f=0", K_UPD);
    EXPECT_EQ(mgtest::log_count("DX_LABEL_FOFF_CONVERT requested, but freq offset is zero. Ignored!"), 1);
    EXPECT_FALSE(restarted);
    _cfg_set_float(cfg, "freq_offset", 100000.0, CFG_SET);
    freq_offset_update();
    cmd(a, "SET DX_UPD g=-9 f=0", K_UPD);
    EXPECT_TRUE(restarted);
    // The list as it was is kept in a second file. In the converted one the label at 7000 kHz has
    // the offset of 100000 added, while the one at 50000 is left as it was.
    EXPECT_EQ(file("/root/config/dx.pre_convert.json"), before);
    EXPECT_EQ(file("/root/config/dx.json"),
              "{\"dx\":[\n[107000.00, \"AM\", \"low\", \"\"],\n[50000.00, \"AM\", \"vhf\", \"\"]\n]}\n");
    EXPECT_EQ(mgtest::log_count("DX CONVERT: 7000.00 => 107000.00 low"), 1);
    dx_restart = saved;
    _cfg_set_float(cfg, "freq_offset", 0.0, CFG_SET);
    freq_offset_update();
}

TEST_F(RxDxTest, UserPageEditorRefusedWhileAnAdminIsLoggedIn) {
    start("{\"dx\":[\n[7000.00, \"AM\", \"low\", \"\"]\n]}\n");
    conn_t *user = conn(0, STREAM_SOUND, true);
    // Takes slot 113, which is released by hand below to stand for the admin logging out.
    conn(3, STREAM_ADMIN, true);
    cmd(user, "SET DX_UPD g=0 f=-1", K_UPD);
    // Checks sent directly because the refusal takes two messages and cmd() would return just the
    // second.
    EXPECT_EQ(sent, (std::vector<std::string>{"MSG no_admin_conns=1", "MSG request_dx_update"}));
    EXPECT_EQ(dx_dbs[DB_STORED].count, 1);
    // With the admin page gone the same command deletes.
    conns[113].valid = 0;
    cmd(user, "SET DX_UPD g=0 f=-1", K_UPD);
    EXPECT_EQ(dx_dbs[DB_STORED].count, 0);
}

TEST_F(RxDxTest, FilterKinds) {
    start("{\"dx\":[\n"
          "[6000.00, \"AM\", \"Radio Bern\", \"news at noon\"],\n"
          "[6100.00, \"AM\", \"radio Zurich\", \"music\"],\n"
          "[6200.00, \"AM\", \"Coast Guard\", \"weather NEWS\"]\n"
          "]}\n");
    conn_t *c = conn(0, STREAM_WATERFALL, false);
    // Sets the filter through the command and then asks for a window, so the filter has to be kept
    // on the connection between the two calls. The result is the initials of the labels shown, in
    // list order.
    auto shown = [&](const std::string &filter) {
        EXPECT_EQ(cmd(c, filter, K_FILTER), "MSG request_dx_update");
        std::string r = dx_marker_window(0, DB_STORED, 5000, 7000, 0, 1024, 0, 0, 0, c);
        std::string s;
        for (const char *n : {"Bern", "Zurich", "Coast"})
            if (r.find(n) != std::string::npos) s += n[0];
        return s;
    };
    // Texts carry one extra character and are percent-encoded, so a lone x is an empty filter. The
    // first regular expression reads ^[rc].*\(bern\|zurich\)$ once decoded: Coast Guard passes the
    // first letter but not the end. Filters on both texts must both match, and a wild-card without
    // stars must equal the whole text.
    struct {
        const char *filter, *want;
    } cases[] = {
        {"SET DX_FILTER i=radiox n=x c=0 w=0 g=0", "BZ"},        // substring, any case
        {"SET DX_FILTER i=Radiox n=x c=1 w=0 g=0", "B"},         // case sensitive
        {"SET DX_FILTER i=x n=newsx c=0 w=0 g=0", "BC"},         // notes only
        {"SET DX_FILTER i=radiox n=newsx c=0 w=0 g=0", "B"},     // both
        {"SET DX_FILTER i=*o%20?ern*x n=x c=0 w=1 g=0", "B"},    // wild-card, whole text
        {"SET DX_FILTER i=radiox n=x c=0 w=1 g=0", ""},          // wild-card without stars
        {"SET DX_FILTER i=^%5brc%5d.*%5c(bern%5c%7czurich%5c)$x n=x c=0 w=0 g=1", "BZ"},
        {"SET DX_FILTER i=guardx n=^weatherx c=0 w=0 g=1", "C"},
        {"SET DX_FILTER i=GUARDx n=x c=1 w=0 g=1", ""},
        {"SET DX_FILTER i=x n=x c=0 w=0 g=0", "BZC"},            // no filter
    };
    for (auto &k : cases) EXPECT_EQ(shown(k.filter), k.want) << k.filter;
    // A pattern that does not compile is left unused and reported in the header.
    EXPECT_EQ(shown("SET DX_FILTER i=%5c(ax n=%5c1x c=0 w=0 g=1"), "BZC");
    // The patterns decode to \(a, an unclosed group, and \1, a reference to a group that isn't
    // there. The numbers 8 and 6 are the C library's codes for these errors. Both patterns are
    // unused, so all three labels show.
    EXPECT_EQ(mgtest::log_count("regcomp ident 8"), 1);
    EXPECT_EQ(mgtest::log_count("regcomp notes 6"), 1);
    EXPECT_NE(dx_marker_window(0, DB_STORED, 5000, 7000, 0, 1024, 0, 0, 0, c).find("\"f\":3,"), std::string::npos);
}

TEST_F(RxDxTest, DatabaseSwitchAndEiBiList) {
    start(canonical);
    conn_t *c = conn(0, STREAM_WATERFALL, false);
    std::string r = dx_marker_window(0, DB_EiBi, 0, 30000, 0, 1024, 0xfff, 0, 0, c);
    // The choice of database belongs to the slot: asking on slot 0 leaves slot 1 on the stored
    // list.
    EXPECT_EQ(dx_cur_db[0], &dx_dbs[DB_EiBi]);
    EXPECT_EQ(dx_cur_db[1], &dx_dbs[DB_STORED]);
    // The type counts are those of the list in use: each equals the labels the window shows
    // of that type alone.
    size_t at = r.find(",\"ec\":[");
    ASSERT_NE(at, std::string::npos) << r;
    std::vector<int> ec;
    // Reads the numbers up to the closing bracket; the 7 skips the key, the colon and the opening
    // bracket.
    for (const char *p = r.c_str() + at + 7; *p && *p != ']';) {
        char *end;
        ec.push_back((int) strtol(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
    }
    ASSERT_EQ(ec.size(), 12u) << r;
    int total = 0;
    for (int t = 0; t < 12; t++) {
        std::string one = dx_marker_window(0, DB_EiBi, 0, 40000, 0, 1024, 1u << t, 0, 0, c);
        int n = 0;
        // A label in the reply opens with {"g":, so counting these counts the labels. Bit t of the
        // mask stands for type 16 + t.
        for (size_t p = one.find("{\"g\":"); p != std::string::npos; p = one.find("{\"g\":", p + 1)) n++;
        EXPECT_EQ(ec[t], n) << "type " << 16 + t;
        total += n;
    }
    EXPECT_EQ(total, dx_dbs[DB_EiBi].count);
    EXPECT_NE(r.find("WWV%20Fort%20Collins"), std::string::npos);
    // Types outside the mask are not sent.
    r = dx_marker_window(0, DB_EiBi, 0, 30000, 0, 1024, 0x2, 0, 0, c);
    // Mask 0x2 lets through type 17 alone, so this relies on the list having no label of that type
    // in the window.
    EXPECT_EQ(r.find("\"g\":"), std::string::npos);
    // An unknown database index means the stored list; the community list is empty.
    dx_marker_window(0, 7, 0, 30000, 0, 1024, 0, 0, 0, c);
    EXPECT_EQ(dx_cur_db[0], &dx_dbs[DB_STORED]);
    EXPECT_EQ(dx_marker_window(0, DB_COMMUNITY, 0, 30000, 0, 1024, 0, 0, 0, c), "[{\"t\":4}]");
    // The editor works on the stored list only.
    conn_t *a = conn(1, STREAM_ADMIN, true);
    // The editor goes by the database of the admin slot. With that slot on the community list a
    // delete must be refused, not carried out on the stored list.
    dx_marker_window(DX_SLOT_ADMIN, DB_COMMUNITY, 0, 30000, 0, 1024, 0, 0, 0, a);
    cmd(a, "SET DX_UPD g=0 f=-1", K_UPD);
    EXPECT_EQ(mgtest::log_count("#### DANGER: CMD_DX_UPD with dx_db->db != DB_STORED, IGNORED!!!"), 1);
    EXPECT_EQ(dx_dbs[DB_STORED].count, 6);
}

TEST_F(RxDxTest, CommunityListLoadsBesideTheStoredOne) {
    // Written before start(), because dx_db_init() reads the community list in the same run as the
    // stored one.
    root.write("/root/config/dx_community.json", "{\"dx\":[\n[9000.00, \"AM\", \"community\", \"\"]\n]}\n");
    root.write("/root/config/dx_community_config.json", "{\"x\":1}");
    start(canonical);
    EXPECT_EQ(dx_dbs[DB_COMMUNITY].count, 1);
    int n, size;
    char ck[9];
    // The figures are those of the stored list, not of the community list loaded beside it. ck has
    // room for the eight digits of the checksum and the closing null.
    dx_file_status(&n, ck, &size);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(size, (int) strlen(canonical));
}

}  // namespace
