// Extension framework: the browser's list, the switch and its set-up messages, message
// frames, hook order within a block, batch timing and the keep-alive close.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rx/ext/ext.h"
#include "rx/ext/ext_c2s.h"
#include "extensions/ext_small.h"
#include "init/cfg.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "rx/dsp/filter/fastfir.h"
#include "rx/snd/rsid.h"
#include "rx/send_msg.h"
#include "rx/snd/snd.h"
#include "rx/snd/snd_task.h"
#include "rx/wf/wf.h"
#include "support/log.h"
#include "support/task.h"
#include "support/timer.h"
#include "support/str.h"
#include "tests/extensions/ext_conn_fixture.h"
#include "tests/init/cfg_fixture.h"
#include "tests/mg/mg_fixture.h"
#include "tests/test_util.h"
#include "tests/zynq/fpga_test_device.h"


namespace {

// Drives extension registration, channel binding and the audio hooks in process, with no server
// running. Fake extensions and hooks write what reaches them into file-level vectors and counters,
// which each test compares with an expected list. Commands go in as text through extint_cmd,
// snd_cmd or wf_cmd, and the replies to a test connection are read back in order with next(). The
// registry, the channel bindings and the test clock are global state, so fixtures and tests put
// them back for whatever runs next.
std::vector<std::string> got_msgs;
int closes;
// Records a message before deciding on it, so refused ones show up too. Anything starting with the
// nine characters "SET known" is accepted, as is the exact init message.
bool fake_msgs(char *msg, int ch) {
    got_msgs.push_back(std::string(msg) + "@" + std::to_string(ch));
    return strncmp(msg, "SET known", 9) == 0 || strcmp(msg, "SET ext_server_init") == 0;
}
void fake_close(int) { closes++; }
ext_t fax = {"FAX", nullptr, fake_close, fake_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};
ext_t wspr = {"wspr", nullptr, fake_close, fake_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};

class ExtensionsExtTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The registry is a global array plus a count; both are saved before the reset and
        // restored together, since either alone would describe a different list.
        memcpy(saved_list, ext_list, sizeof(saved_list));
        saved_n = n_exts;
        saved_rx_chans = rx_chans;
        // With eight channels configured, 8 is the first number out of range although the binding
        // table has N_CHANS_MAX slots. The refusal test depends on this.
        rx_chans = 8;
        ext_registry_reset();
        ASSERT_TRUE(ec.open(2));
        c = ec.conn();
        got_msgs.clear();
        closes = 0;
        for (int ch = 0; ch < N_CHANS_MAX; ch++) ext_channel_clear(ch);
    }
    void TearDown() override {
        for (int ch = 0; ch < N_CHANS_MAX; ch++) ext_channel_clear(ch);
        memcpy(ext_list, saved_list, sizeof(saved_list));
        n_exts = saved_n;
        rx_chans = saved_rx_chans;
    }
    std::string next() { return ec.next(); }
    // A marker queues behind whatever was sent earlier, so when next() returns it straight away,
    // the steps before it sent nothing more.
    void marker() { ec.marker(); }
    // The command handler gets a writable buffer, so the literal is copied first.
    void cmd(const char *t) {
        std::string s = t;
        extint_cmd(c, s.data());
    }
    exttest::ExtConn ec;
    conn_t *c = nullptr;
    int saved_n = 0, saved_rx_chans = 0;
    ext_t *saved_list[N_EXT];
};

TEST_F(ExtensionsExtTest, ListMessageAndScriptTags) {
    // An empty registry gives a JSON null for the list and a null pointer for the tags, not an
    // empty array or string.
    extint_list_json(c);
    EXPECT_EQ(next(), "MSG extint_list_json=null");
    EXPECT_EQ(extint_script_tags(), nullptr);
    ext_register(&fax);
    ext_register(&wspr);
    extint_list_json(c);
    // The expected text goes through the same encoder as the message, so this checks the names and
    // their order rather than the escaping. The caller frees this buffer, and the tags below as
    // well.
    char *enc = str_encode("[\"FAX\",\"wspr\"]");
    EXPECT_EQ(next(), std::string("MSG extint_list_json=") + enc);
    free(enc);
    char *tags = extint_script_tags();
    ASSERT_NE(tags, nullptr);
    EXPECT_EQ(std::string(tags),
              "<script src=\"extensions/FAX/FAX.js\"></script>\n"
              "<link rel=\"stylesheet\" type=\"text/css\" href=\"extensions/FAX/FAX.css\" />\n"
              "<script src=\"extensions/wspr/wspr.js\"></script>\n"
              "<link rel=\"stylesheet\" type=\"text/css\" href=\"extensions/wspr/wspr.css\" />\n");
    free(tags);
}

TEST_F(ExtensionsExtTest, SwitchBindsTheConnectionsOwnChannel) {
    ext_register(&fax);
    extint_setup_c2s(c);
    EXPECT_EQ(next(), "MSG version_maj=" + std::to_string(version_maj) + " version_min=" + std::to_string(version_min));
    EXPECT_EQ(next(), "MSG ext_client_init=" + std::to_string(drm_lock_owner));

    // rx_chan=9 disagrees on purpose with the connection's own channel 2. The binding has to land
    // in slot 2 and leave slot 9 alone.
    cmd("SET ext_switch_to_client=FAX first_time=1 rx_chan=9");
    EXPECT_EQ(next(), "MSG EXT-STOP-FLUSH-INPUT");
    // first_time=1 is what makes the switch deliver the init message to the extension; the later
    // switch with first_time=0 binds again without it.
    ASSERT_EQ(got_msgs, std::vector<std::string>{"SET ext_server_init@2"});
    EXPECT_TRUE(ext_chans[2].valid);
    EXPECT_EQ(ext_chans[2].ext, &fax);
    EXPECT_EQ(ext_chans[2].conn, c);
    EXPECT_EQ(c->ext, &fax);
    EXPECT_FALSE(ext_chans[9].valid);

    cmd("SET known thing");
    EXPECT_EQ(got_msgs.back(), "SET known thing@2");
    cmd("SET ext_blur=0");
    EXPECT_FALSE(ext_chans[2].valid);

    got_msgs.clear();
    cmd("SET ext_switch_to_client=FAX first_time=0 rx_chan=2");
    EXPECT_EQ(next(), "MSG EXT-STOP-FLUSH-INPUT");
    EXPECT_TRUE(got_msgs.empty());
    EXPECT_TRUE(ext_chans[2].valid);

    // Neither an unknown name nor an incomplete switch gets a reply, not even the flush message,
    // which the marker read next proves.
    cmd("SET ext_switch_to_client=NOPE first_time=1 rx_chan=2");
    cmd("SET ext_switch_to_client=FAX first_time=1");  // fields missing: not a switch
    marker();
    EXPECT_EQ(next(), "marker");
}

TEST_F(ExtensionsExtTest, ConnectionWithoutAChannelIsRefusedWithoutAPanic) {
    ext_register(&fax);
    // No channel at all, the first one past the configured eight, and one further out. The command
    // names channel 2, which is valid, but that must not help a connection that does not own it.
    for (int ch : {-1, 8, 15}) {
        SCOPED_TRACE(ch);
        c->rx_channel = ch;
        cmd("SET ext_switch_to_client=FAX first_time=1 rx_chan=2");
        cmd("SET known thing");
        EXPECT_TRUE(got_msgs.empty());
        EXPECT_EQ(c->ext, nullptr);
        EXPECT_FALSE(extint_poll(c));
        // A killed connection still has to be reported as finished, although no extension was
        // bound and so no close callback may run.
        c->killed = 1;
        EXPECT_TRUE(extint_poll(c));
        c->killed = 0;
        EXPECT_EQ(closes, 0);
    }
    marker();
    EXPECT_EQ(next(), "marker");
}

TEST_F(ExtensionsExtTest, DataFramesAndEncodedMessages) {
    const u1_t d1[] = {1, 2, 0, 255}, d2[] = {'x', 'y'};
    EXPECT_EQ(ext_send_msg_data(2, false, 7, d1, 4), -1);  // nothing bound yet
    ext_register(&fax);
    cmd("SET ext_switch_to_client=FAX first_time=0 rx_chan=2");
    EXPECT_EQ(next(), "MSG EXT-STOP-FLUSH-INPUT");
    EXPECT_EQ(ext_send_msg_data(2, false, 7, d1, 4), 0);
    // The length is given explicitly because the payload holds a zero byte that would otherwise
    // cut the string: four characters of "DAT ", one command byte and four data bytes make 9.
    EXPECT_EQ(next(), std::string("DAT \x07\x01\x02\x00\xff", 9));
    // The two buffers travel as one frame, the second straight after the first: 4 + 1 + 2 + 2 = 9
    // bytes.
    EXPECT_EQ(ext_send_msg_data2(2, false, 0x81, d1, 2, d2, 2), 0);
    EXPECT_EQ(next(), std::string("DAT \x81\x01\x02xy", 9));
    EXPECT_EQ(ext_send_msg_data(2, false, 3, d1, 0), 0);
    EXPECT_EQ(next(), std::string("DAT \x03", 5));
    EXPECT_EQ(ext_send_msg(2, false, "EXT ready"), 0);
    EXPECT_EQ(next(), "EXT ready");
    EXPECT_EQ(ext_send_msg_encoded(2, false, "EXT", "cw_chars", "%s", "a b&c"), 0);
    EXPECT_EQ(next(), "EXT cw_chars=a%20b%26c");
    // A null name returns 0 but sends nothing, as the marker below confirms. The -1 after it comes
    // from channel 3 having no extension bound.
    EXPECT_EQ(ext_send_msg_encoded(2, false, "EXT", nullptr, "%s", "x"), 0);
    EXPECT_EQ(ext_send_msg_encoded(3, false, "EXT", "n", "%s", "x"), -1);
    marker();
    EXPECT_EQ(next(), "marker");
}

TEST_F(ExtensionsExtTest, SixtyOneSecondsWithoutKeepaliveClosesOnce) {
    ext_register(&fax);
    // The silence is measured from this stamp. The offsets of 59 s and 61 s then fall on either
    // side of the limit without the test having to wait.
    c->keepalive_time = timer_sec();
    cmd("SET ext_switch_to_client=FAX first_time=0 rx_chan=2");
    EXPECT_FALSE(extint_poll(c));
    timer_test_offset_ms(59'000);
    EXPECT_FALSE(extint_poll(c));
    timer_test_offset_ms(61'000);
    EXPECT_TRUE(extint_poll(c));
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(ext_chans[2].valid);
    // A poll after the timeout still says the connection is finished, but the channel is already
    // unbound, so the close callback does not run a second time.
    EXPECT_TRUE(extint_poll(c));
    EXPECT_EQ(closes, 1);

    // Without keep-alive it stays.
    c->keepalive_time = timer_sec();
    cmd("SET ext_switch_to_client=FAX first_time=0 rx_chan=2");
    cmd("SET ext_no_keepalive");
    timer_test_offset_ms(200'000);
    EXPECT_FALSE(extint_poll(c));
    // The clock offset outlives the test, so it is put back to zero for the tests that follow.
    timer_test_offset_ms(0);
    EXPECT_EQ(closes, 1);
}

// One connection switched from one extension to another, then closed: each extension it
// opened is closed once (before, the first one's tasks ran on after the listener had gone).
int closes_a, closes_b;
// Each fake has its own close counter, because the shared fake_close could not tell which of the
// two extensions was closed.
ext_t ext_a = {"A", nullptr, [](int) { closes_a++; }, fake_msgs, EXT_MAGIC, 0, nullptr};
ext_t ext_b = {"B", nullptr, [](int) { closes_b++; }, fake_msgs, EXT_MAGIC, 0, nullptr};
TEST_F(ExtensionsExtTest, SwitchingClosesTheExtensionLeftAndTheCloseTheLast) {
    ext_register(&ext_a);
    ext_register(&ext_b);
    closes_a = closes_b = 0;
    c->keepalive_time = timer_sec();
    cmd("SET ext_switch_to_client=A first_time=1 rx_chan=2");
    cmd("SET ext_switch_to_client=A first_time=0 rx_chan=2");  // the same again: stays open
    EXPECT_EQ(closes_a, 0);
    cmd("SET ext_switch_to_client=B first_time=1 rx_chan=2");
    EXPECT_EQ(closes_a, 1);
    EXPECT_EQ(closes_b, 0);
    // Killing the connection makes the poll close what is still bound, which is B. A was closed
    // when B took over, so its count has to stay at 1.
    c->killed = 1;
    EXPECT_TRUE(extint_poll(c));
    EXPECT_EQ(closes_a, 1);
    EXPECT_EQ(closes_b, 1);
}

TEST_F(ExtensionsExtTest, SmallExtensionsRunFlagAndTestNone) {
    IBP_scan_main();
    FSK_main();  // no "fsk.test_file": no test playback
    colormap_main();
    // Calls the handler directly and bypasses the switch, so no binding is needed. ext_find relies
    // on the entry points above having registered the names.
    auto say = [&](const char *name, const char *t) {
        std::string m = t;
        return ext_find(name)->receive_msgs(m.data(), 2);
    };
    // The run command needs a number: 1 is taken and x is not. IBP_scan turns down the same
    // command that colormap accepts.
    EXPECT_TRUE(say("colormap", "SET run=1"));
    EXPECT_FALSE(say("colormap", "SET run=x"));
    EXPECT_FALSE(say("colormap", "SET other"));
    EXPECT_FALSE(say("IBP_scan", "SET run=1"));

    cmd("SET ext_switch_to_client=FSK first_time=1 rx_chan=2");
    EXPECT_EQ(next(), "MSG EXT-STOP-FLUSH-INPUT");
    EXPECT_EQ(next(), "EXT ready");
    // Nothing to play: said at once, and no hook on the audio plays nothing to its end.
    EXPECT_TRUE(say("FSK", "SET test"));
    EXPECT_EQ(next(), "EXT test_none=");
    EXPECT_EQ(ext_chans[2].audio_func, nullptr);
    marker();
    EXPECT_EQ(next(), "marker");
}

// The FSK and NAVTEX test-file settings name a file of the samples directory, never a path.
TEST_F(ExtensionsExtTest, TestFileSettingIsAPlainName) {
    // The extension and a leading dot do not matter, so ".au" passes. What fails here is the empty
    // name, the two directory names "." and "..", and names containing a slash.
    const struct {
        const char *name;
        bool ok;
    } rows[] = {{"fsk.test.au", true}, {"navtex 518.au", true}, {".au", true}, {"", false}, {".", false},
                {"..", false}, {"../../etc/shadow", false}, {"/etc/shadow", false}, {"sub/x.au", false}};
    for (const auto &r : rows) EXPECT_EQ(ext_test_name_ok(r.name), r.ok) << r.name;
}

// digi_modes: the task on the audio ring reports each new RSID result once however often it
// is woken, and the close takes the audio task away.
TEST_F(ExtensionsExtTest, DigiModesReportsEachRsidResultOnce) {
    digi_modes_main();
    cmd("SET ext_switch_to_client=digi_modes first_time=1 rx_chan=2");
    EXPECT_EQ(next(), "MSG EXT-STOP-FLUSH-INPUT");
    EXPECT_EQ(next(), "EXT ready");
    auto say = [&](const char *t) {
        std::string m = t;
        return ext_find("digi_modes")->receive_msgs(m.data(), 2);
    };
    EXPECT_FALSE(say("SET run=1"));
    rsid_t &r = rsid_inst[2];
    const u64 saved_time = r.time;
    // A result counts as new when its time stamp changes, so the stamp starts from a known value
    // before the task is created.
    r.time = 0;
    ASSERT_TRUE(say("SET digi_start"));
    // The slot holds the task number plus one, which leaves 0 free to mean no task; the check
    // after digi_close relies on that.
    int task = ext_chans[2].audio_task.load() - 1;
    ASSERT_GE(task, 0) << "no digi task";
    // Waits until the task is parked again. By then it has finished with the previous wakeup, so a
    // report it made is already queued and the next wakeup finds it sleeping.
    auto asleep = [&] {
        return testutil::wait_for([&] {
            const task_t *t = TaskSlot(task);
            return t && strcmp(t->reason, "wait for wakeup") == 0;
        });
    };
    const std::string report = "EXT chars=RSID%3a%20BPSK31%20%40%201000.0%20Hz%0a";
    // Name and frequency are filled in before the stamp changes, because the task may already be
    // running and could report a half-filled result. 1000.04 is reported with one decimal, as
    // 1000.0.
    snprintf(r.name, sizeof(r.name), "%s", "BPSK31");
    r.freq = 1000.04;
    // Both rounds carry the same name and frequency, so only the stamp can cause the second
    // report. Five wakeups per stamp must still give a single message, with the marker right
    // behind it.
    for (u64 stamp : {1234567ull, 1234999ull}) {
        r.time = stamp;
        for (int i = 0; i < 5; i++) {
            ASSERT_TRUE(asleep());
            TaskWakeup(task, 0, 2);
        }
        ASSERT_TRUE(asleep());
        EXPECT_EQ(next(), report);
        marker();
        EXPECT_EQ(next(), "marker") << "reported more than once";
    }
    ASSERT_TRUE(say("SET digi_close"));
    EXPECT_EQ(ext_chans[2].audio_task.load(), 0);
    // The slot is cleared at once, but the task itself may end a little later. Waiting here keeps
    // it from seeing the restored stamp.
    ASSERT_TRUE(testutil::wait_for([&] { return !TaskIsInUse(task); }));
    r.time = saved_time;
    marker();
    EXPECT_EQ(next(), "marker");
}

// Hook order within one block and the batch a change waits for, through the audio task's
// block step.
std::vector<std::string> calls;
void h_raw(int, int, int, TYPECPX *, double) { calls.push_back("raw"); }
void h_iq0(int, int, int, TYPECPX *, double) { calls.push_back("iq"); }
void h_iq1(int, int, int, TYPECPX *, double) { calls.push_back("iq_agc"); }
void h_sm(int, float) { calls.push_back("smeter"); }
void h_audio(int, int, int, s2_t *, int) { calls.push_back("audio"); }
// One function serves both FFT hook points and tells them apart by its third argument, where 1 is
// the point before the filter.
int h_fft(int, int, int where, int, int, TYPECPX *) {
    calls.push_back(where == 1 ? "fft_before" : "fft_after");
    return 0;
}

struct ExtensionsExtHooksTest : ::testing::Test {
    int ch = 6;
    conn_t c{};
    snd_local_t L;
    // The device is declared ahead of the scope that holds its address, so it is constructed first
    // and destroyed last.
    TestFpgaDevice dev;
    FpgaDeviceScope scope{&dev};
    void SetUp() override {
        c.magic = CONN_MAGIC;
        c.valid = 1;
        c.type = STREAM_SOUND;
        c.rx_channel = ch;
        snd_chan_start(ch, 12000);
        snd_local_init(&L, ch, 12000);
        ext_channel_clear(ch);
    }
    void TearDown() override {
        ext_channel_clear(ch);
        // Clearing only takes effect when a batch starts, so without this the hooks of one test
        // could still fire in the next one.
        ext_batch_start(ch);
    }
    // A failed assertion in here returns from this helper only; the calling test carries on.
    void tune(const char *mode) {
        std::string t = std::string("SET mod=") + mode + " low_cut=300 high_cut=2700 freq=10000";
        ASSERT_TRUE(snd_cmd(&c, ch, t.c_str(), 12000));
        ASSERT_TRUE(snd_cmd(&c, ch, "SET agc=1 hang=0 thresh=-110 slope=6 decay=500 manGain=50", 12000));
    }
    // Blocks until one produced output; the calls of that block.
    std::vector<std::string> block() {
        std::vector<TYPECPX> in(512);
        // A complex tone advancing 0.3 radians a sample, about 573 Hz at 12000 samples a second,
        // which lies inside the 300 to 2700 passband. The phase restarts with each block, which
        // does not matter for the order of calls.
        for (int i = 0; i < 512; i++) in[i] = {100.0f * (float) cos(i * 0.3), 100.0f * (float) sin(i * 0.3)};
        static u1_t out[8192];
        // A block may be taken in without producing output, so up to four are tried. The list is
        // emptied before each, leaving just the calls of the block that did produce some. If none
        // does, the placeholder text makes the comparison fail readably.
        for (int k = 0; k < 4; k++) {
            calls.clear();
            if (snd_block(ch, &c, &L, in.data(), 512, out) > 0) return calls;
        }
        return {"<no output>"};
    }
};

TEST_F(ExtensionsExtHooksTest, OrderPerBlockAndChangesAtTheNextBatch) {
    ext_set_raw_iq_callback(h_raw, ch);
    ext_set_iq_callback(h_iq0, ch, 0);
    ext_set_iq_callback(h_iq1, ch, 1);
    ext_set_smeter_callback(h_sm, ch);
    ext_set_audio_callback(h_audio, ch);
    ext_set_fft_callback(h_fft, ch, FASTFIR_HOOK_BEFORE | FASTFIR_HOOK_AFTER);
    tune("usb");
    // The first tune and block run with all hooks set but no batch started, so none of them may
    // appear yet.
    EXPECT_TRUE(block().empty()) << "set hooks wait for the next batch";
    ext_batch_start(ch);
    using V = std::vector<std::string>;
    EXPECT_EQ(block(), (V{"raw", "fft_before", "fft_after", "iq", "smeter", "smeter", "audio"}));
    tune("iq");
    // In iq mode the hook registered with 1 runs at the end, where the audio hook ran for usb. In
    // nbfm neither IQ hook runs and audio is back. Mode changes need no new batch.
    EXPECT_EQ(block(), (V{"raw", "fft_before", "fft_after", "iq", "smeter", "smeter", "iq_agc"}));
    tune("nbfm");
    EXPECT_EQ(block(), (V{"raw", "fft_before", "fft_after", "smeter", "smeter", "audio"}));

    tune("usb");
    ext_clear_audio_callback(ch);
    ext_clear_raw_iq_callback(ch);
    // Both hooks were just cleared, yet the list equals the first usb one: a clear, like a set,
    // waits for the next batch start.
    EXPECT_EQ(block(), (V{"raw", "fft_before", "fft_after", "iq", "smeter", "smeter", "audio"}));
    ext_batch_start(ch);
    EXPECT_EQ(block(), (V{"fft_before", "fft_after", "iq", "smeter", "smeter"}));
}


// The receive-command hook sees the channel's SND commands and those of its paired W/F
// connection, with the parser's key, whether the parser knows the command or not.
std::vector<std::string> rx_cmds;
// Notes whether the parser supplied a nonzero key, so known and unknown commands can be told apart
// in the expected list.
int h_rx_cmd(int key, const char *cmd, int ch) {
    rx_cmds.push_back(std::string(cmd) + (key ? " key" : " nokey") + "@" + std::to_string(ch));
    return 0;
}

TEST_F(ExtensionsExtHooksTest, ReceiveCommandHookSeesSndAndPairedCommands) {
    conn_t wfc{};
    wfc.magic = CONN_MAGIC;
    wfc.valid = 1;
    wfc.type = STREAM_WATERFALL;
    wfc.rx_channel = ch;
    c.other = &wfc;
    // The channel table is global and is about to point at this fixture's own connection, so the
    // old pointer is kept and put back before the fixture is destroyed.
    conn_t *saved = rx_channels[ch].conn;
    rx_cmds.clear();
    // The hook is stored in the channel's sound connection. With none entered in the table the
    // call has nowhere to put it, so it has to be repeated once c is entered.
    ext_set_rx_cmd_callback(h_rx_cmd, ch);
    EXPECT_EQ(c.ext_recv, nullptr) << "no SND connection on the channel: nothing stored";
    rx_channels[ch].conn = &c;
    ext_set_rx_cmd_callback(h_rx_cmd, ch);
    tune("usb");
    EXPECT_FALSE(snd_cmd(&c, ch, "SET no_such_command=1", 12000));
    EXPECT_FALSE(wf_cmd(&wfc, ch, "SET no_such_command=2"));
    // Unlike the audio hooks, this one is set and cleared without waiting for a batch: the two
    // commands of the lsb tune below must already be missing from the list.
    ext_clear_rx_cmd_callback(ch);
    tune("lsb");
    rx_channels[ch].conn = saved;
    using V = std::vector<std::string>;
    EXPECT_EQ(rx_cmds, (V{"SET mod=usb low_cut=300 high_cut=2700 freq=10000 key@6",
                          "SET agc=1 hang=0 thresh=-110 slope=6 decay=500 manGain=50 key@6",
                          "SET no_such_command=1 nokey@6", "SET no_such_command=2 nokey@6"}));
}

}  // namespace

// The test-file settings name a file of the samples folder: a name with '/' is refused
// before anything is opened.
class ExtensionsSmallCfg : public CfgTest {
  protected:
    // The base fixture comes up first and goes down last, so the configuration is in place for as
    // long as the registry is replaced.
    void SetUp() override {
        CfgTest::SetUp();
        memcpy(saved_list, ext_list, sizeof(saved_list));
        saved_n = n_exts;
        ext_registry_reset();
    }
    void TearDown() override {
        memcpy(ext_list, saved_list, sizeof(saved_list));
        n_exts = saved_n;
        CfgTest::TearDown();
    }
    int saved_n = 0;
    ext_t *saved_list[N_EXT];
};

TEST_F(ExtensionsSmallCfg, TestFileNamesWithSlashesAreRefused) {
    struct {
        const char *setting, *tag;
        void (*entry)();
    } rows[] = {{"fsk.test_file", "FSK", FSK_main}, {"navtex.test_file", "NAVTEX", NAVTEX_main}};
    // Both settings exist but are empty at the start, so each name set in the loop replaces an
    // existing value.
    load("{\"fsk.test_file\": \"\", \"navtex.test_file\": \"\"}");
    for (auto &r : rows) {
        for (const char *name : {"../../../etc/shadow", "/etc/shadow", "sub/x.au"}) {
            _cfg_set_string(cfg, r.setting, name);
            // The entry point is called again for each name, so the registry is emptied to keep it
            // from meeting its own earlier registration.
            ext_registry_reset();
            log_test_reset();  // an empty ring: a full one keeps only its halves
            mgtest::log_mark();
            r.entry();
            EXPECT_EQ(mgtest::log_count(std::string(r.tag) + ": test file name refused"), 1) << name;
            // The refusal has to come before any mapping, so no mmap line may be logged for the
            // same extension.
            EXPECT_EQ(mgtest::log_count(std::string(r.tag) + ": mmap"), 0) << name;
        }
    }
}

// The glue's kit: command rows over a channel, and the test-recording player.
namespace {

std::vector<std::string> kit_calls;
// Records the call before returning the row's answer, so a handler that declines with 0 is still
// seen to have run.
int kit_row(ext_cmd_t &a, const char *tag, int ret) {
    kit_calls.push_back(std::string(tag) + "@" + std::to_string(a.ch));
    return ret;
}
int kit_exact(ext_cmd_t &a) { return kit_row(a, "exact", 1); }
int kit_not_mine(ext_cmd_t &a) { return kit_row(a, "not-mine", 0); }
int kit_prefix(ext_cmd_t &a) { return kit_row(a, a.cmd, 1); }
int kit_admin(ext_cmd_t &a) { return kit_row(a, "admin", 1); }
// Two rows share the prefix "SET v=" on purpose: the first declines, so the second shows that the
// search goes on in table order.
const ext_cmd_row_t kit_rows[] = {
    {"SET go", CMD_EXACT, CMD_ANY, kit_exact},
    {"SET v=", CMD_PREFIX, CMD_ANY, kit_not_mine},
    {"SET v=", CMD_PREFIX, CMD_ANY, kit_prefix},
    {"SET wipe", CMD_EXACT, CMD_ADMIN, kit_admin, nullptr, "kit"},
};

}  // namespace

TEST(ExtensionsExtKit, RowsRunInOrderOnValidChannelsOnly) {
    // The result and the calls are checked separately because they can differ: "SET wipe" counts
    // as taken although its handler never runs. "SET gone" is not taken, since an exact row does
    // not match a longer command.
    const struct {
        const char *msg;
        int ch;
        bool taken;
        std::vector<std::string> calls;
    } rows[] = {
        {"SET go", 2, true, {"exact@2"}},
        {"SET gone", 2, false, {}},
        {"SET v=7", 3, true, {"not-mine@3", "SET v=7@3"}},  // a handler's 0 lets the next row try
        {"SET go", -1, false, {}},
        {"SET go", N_CHANS_MAX, false, {}},
        {"SET wipe", 0, true, {}},  // administrators only: refused, never run
        {"", 0, false, {}},
    };
    for (const auto &r : rows) {
        kit_calls.clear();
        std::string m = r.msg;
        EXPECT_EQ(ext_cmds_run(kit_rows, m.data(), r.ch), r.taken) << r.msg << " on " << r.ch;
        EXPECT_EQ(kit_calls, r.calls) << r.msg << " on " << r.ch;
    }
    kit_calls.clear();
    EXPECT_FALSE(ext_cmds_run(kit_rows, nullptr, 2));
    EXPECT_TRUE(kit_calls.empty());
}

TEST(ExtensionsExtKit, PlayerSwapsBytesAndStopsAtTheEnd) {
    // The values are written as a little-endian host reads big-endian samples. For example, 0x0080
    // swaps to 0x8000, which is -32768 as a signed sample, and 0x00ff to 0xff00, which is -256.
    const u2_t rec[5] = {0x0100, 0x0200, 0xffff, 0x0080, 0x00ff};  // big-endian 1, 2, -1, -32768, -256
    ext_test_file_t f{rec, rec + 5, 5, 0, 0};
    ext_test_player_t p;
    s2_t block[3] = {9, 9, 9};
    EXPECT_FALSE(p.play(f, block, 3)) << "not started";
    p.start(f);
    ASSERT_TRUE(p.play(f, block, 3));
    EXPECT_EQ(std::vector<s2_t>(block, block + 3), (std::vector<s2_t>{1, 2, -1}));
    // The first block overwrote this slot, so it gets its 9 back. Only two of the five samples are
    // left, and the 9 shows that the third slot is not written.
    block[2] = 9;
    ASSERT_TRUE(p.play(f, block, 3));
    EXPECT_EQ(std::vector<s2_t>(block, block + 3), (std::vector<s2_t>{-32768, -256, 9})) << "past the end untouched";
    // The count moves by whole blocks: two blocks of 3 give 6, although the recording holds only 5
    // samples.
    EXPECT_EQ(p.played, 6);
    EXPECT_FALSE(p.play(f, block, 3));
    ext_test_file_t none{};
    p.start(none);
    EXPECT_FALSE(p.play(none, block, 3)) << "nothing mapped";
}
