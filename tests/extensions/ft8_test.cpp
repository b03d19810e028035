// FT8/FT4 extension glue: the settings and their defaults, the band table through the autorun
// start, instances not started twice, the restart, and the slot-aligned test recording
// decoded through the command path the panel uses.
#include "extensions/FT8/ft8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "extensions/FT8/ft8_driver.h"
#include "rx/ext/ext.h"
#include "init/globals.h"
#include "net/ndesc.h"
#include "rx/conn.h"
#include "rx/iconn.h"
#include "rx/rx_cfg.h"
#include "support/log.h"
#include "support/task.h"
#include "support/utils.h"
#include "tests/extensions/ext_conn_fixture.h"
#include "tests/extensions/ft8_util.h"
#include "tests/init/cfg_fixture.h"
#include "tests/mg/mg_fixture.h"
#include "tests/test_util.h"

namespace {

// The autorun's connection set-ups as a list; each instance gets the channel of its number,
// its SND and EXT connections are command queues the test reads.
struct started_t {
    int instance;
    float freq_kHz;
    // The tests see 6 here from ft8_autorun_start(true) and 2 when
    // ft8_autorun_restart_preempted(false) brings an instance back.
    int conn_flags;
    std::string ident, geoloc;
};
// queue_setup appends one entry per set-up, in call order. Tests clear the list between phases, so
// its size then counts only the new starts.
std::vector<started_t> started;
// Indexed by instance number, so an instance must stay below 16. The records outlive a single
// test, which is why queue_setup purges and refills them on each use.
conn_t snd_rec[16], ext_rec[16];

// Stands in for the autorun's connection set-up once ft8_set_iconn_setup has installed it. It
// opens no connection: it notes the arguments, hands out the channel equal to the instance number
// and points ic at the two static records, whose c2s queues then collect what the autorun sends.
bool queue_setup(internal_conn_t *ic, int instance, float f, int flags, const char *ident, const char *geoloc,
                 int *ch) {
    std::memset((void *) ic, 0, sizeof(*ic));
    started.push_back({instance, f, flags, ident, geoloc});
    *ch = instance;
    for (conn_t *c : {&snd_rec[instance], &ext_rec[instance]}) {
        // Drops commands left by an earlier start of the same instance. Without this, commands()
        // could return them as if they belonged to the new start.
        nbuf_purge(&c->c2s);
        c->magic = CONN_MAGIC;
        c->valid = 1;
        c->rx_channel = *ch;
        ndesc_init(&c->c2s, nullptr);
    }
    ic->csnd = &snd_rec[instance];
    ic->cext = &ext_rec[instance];
    // The server's own loop-back connection holds the channel, as a real set-up's does.
    snd_rec[instance].internal_conn = ext_rec[instance].internal_conn = 1;
    // The channel has to lead back to the SND record for code that looks up a connection by
    // channel. TearDown takes these pointers out again.
    rx_channels[*ch].conn = &snd_rec[instance];
    return true;
}
// Empties the client-to-server queue and returns the texts in order, so a second call gives only
// what was queued since the first. A buffer is marked done only after its text has been copied.
std::vector<std::string> commands(conn_t *c) {
    std::vector<std::string> v;
    while (nbuf_t *nb = nbuf_dequeue(&c->c2s)) {
        v.push_back(std::string(nb->buf, nb->len));
        nb->done = 1;
    }
    return v;
}

// Gives each test a clean autorun table, the recording set-up hook and a fresh log mark on top of
// CfgTest's configuration. TearDown undoes these in an order that matters: channels are closed
// while the hook and the configuration still exist.
class ExtensionsFt8 : public CfgTest {
  protected:
    void SetUp() override {
        CfgTest::SetUp();
        // The tests configure autorun0 to autorun7, so at least eight channels must exist; a
        // larger count is kept.
        if (rx_chans < 8) rx_chans = 8;
        started.clear();
        for (auto &a : rx_autorun) a = rx_autorun_t{};
        ft8_set_iconn_setup(queue_setup);
        freq_offset = 0;
        log_save_init();
        mgtest::log_mark();
    }
    void TearDown() override {
        for (int c = 0; c < 8; c++) ft8_close(c);
        for (auto &a : rx_autorun) a = rx_autorun_t{};
        // Only pointers into snd_rec are cleared; a connection that something else put on a
        // channel is left alone.
        for (rx_chan_t &r : rx_channels)
            if (r.conn >= snd_rec && r.conn < snd_rec + 16) r.conn = nullptr;
        ft8_set_iconn_setup(nullptr);
        CfgTest::TearDown();
    }
    // Starts from an emptied configuration, so a second call within one test sees nothing of the
    // first call's keys or of the defaults added to them.
    void settings(const std::string &main_json) {
        reset_all();
        load(main_json);
        ft8_config_update(true);
    }
};

// Only a WSPR section is loaded, so the call sign and grid found under ft8 must have been copied
// from it. The return value tells whether the configuration was changed: true on the first read,
// false on the second.
TEST_F(ExtensionsFt8, DefaultsAreInsertedAndTheReporterComesFromWspr) {
    load(R"({"WSPR": {"callsign": "TE5T", "grid": "JN58sm"}})");
    EXPECT_TRUE(ft8_config_update(true));
    EXPECT_EQ(cfg_string(cfg, "ft8.callsign"), std::string("TE5T"));
    EXPECT_EQ(cfg_string(cfg, "ft8.grid"), std::string("JN58sm"));
    EXPECT_DOUBLE_EQ(cfg_float(cfg, "ft8.SNR_adj"), -22);
    EXPECT_DOUBLE_EQ(cfg_float(cfg, "ft8.dT_adj"), -1);
    EXPECT_EQ(cfg_bool(cfg, "ft8.GPS_update_grid"), 0);
    EXPECT_EQ(cfg_bool(cfg, "ft8.syslog"), 0);
    EXPECT_EQ(cfg_bool(cfg, "ft8.spot_log"), 0);
    for (int i = 0; i < rx_chans; i++) {
        EXPECT_EQ(cfg_int(cfg, ("ft8.autorun" + std::to_string(i)).c_str()), 0);
        EXPECT_EQ(cfg_int(cfg, ("ft8.preempt" + std::to_string(i)).c_str()), 0);
    }
    EXPECT_EQ(cfg_int(cfg, "ft8.autorun"), 0);
    EXPECT_FLOAT_EQ(ft8_conf.SNR_adj, -22);
    EXPECT_FLOAT_EQ(ft8_conf.dT_adj, -1);
    // JN58sm: the centre of the square, in radians.
    EXPECT_NEAR(ft8_settings().lat, 48.52083 * M_PI / 180, 1e-4);
    // Longitude: J gives 0 degrees, 5 adds 10, s adds 18 x 5 minutes = 1.5, and half a subsquare
    // adds 2.5 minutes, 11.54167 in all. Latitude: 40 + 8 + 12 x 2.5 minutes + 1.25 minutes =
    // 48.52083. The tolerance of 1e-4 rad is about 0.006 degrees, well inside one subsquare.
    EXPECT_NEAR(ft8_settings().lon, 11.54167 * M_PI / 180, 1e-4);
    // A second read finds everything in place.
    EXPECT_FALSE(ft8_config_update(true));
}

// A stored 0 is treated like a missing value, so an adjustment of exactly zero cannot be
// configured. The true return shows that the replacement also changed the stored configuration.
TEST_F(ExtensionsFt8, StoredZeroAdjustmentsReadAsTheDefaultsAndAreSaved) {
    load(R"({"ft8": {"callsign": "TE5T", "grid": "JN58", "SNR_adj": 0, "dT_adj": 0}})");
    EXPECT_TRUE(ft8_config_update(false));
    EXPECT_DOUBLE_EQ(cfg_float(cfg, "ft8.SNR_adj"), -22);
    EXPECT_DOUBLE_EQ(cfg_float(cfg, "ft8.dT_adj"), -1);
    EXPECT_FLOAT_EQ(ft8_conf.SNR_adj, -22);
    // Other values stay as stored.
    reset_all();
    load(R"({"ft8": {"callsign": "TE5T", "grid": "JN58", "SNR_adj": -20.5, "dT_adj": 0.25}})");
    ft8_config_update(false);
    EXPECT_FLOAT_EQ(ft8_conf.SNR_adj, -20.5f);
    EXPECT_FLOAT_EQ(ft8_conf.dT_adj, 0.25f);
}

// The call sign is kept percent-encoded, with / as %2f and a space as %20, and the grid is cut to
// six characters. A grid that does not begin with letters, such as 12AB, gives LATLON_UNKNOWN
// instead of a position.
TEST_F(ExtensionsFt8, CallAndGridAreKeptEncodedAndTruncated) {
    settings(R"({"ft8": {"callsign": "DL/K1ABC 1", "grid": "JN58smxx"}})");
    EXPECT_STREQ(ft8_settings().callsign, "DL%2fK1ABC%201");
    EXPECT_STREQ(ft8_settings().grid, "JN58sm");
    settings(R"({"ft8": {"callsign": "TE5T", "grid": "12AB"}})");
    EXPECT_EQ(ft8_settings().lat, LATLON_UNKNOWN);
}

// Without a call sign or a grid no instance runs, and the log says where to enter them.
TEST_F(ExtensionsFt8, MissingCallOrGridStartsNothing) {
    const char *kLine = "FT8 autorun: reporter callsign and grid square fields must be entered on FT8 section of "
                        "admin page";
    for (const char *doc : {R"({"ft8": {"callsign": "", "grid": "JN58", "autorun0": 6}})",
                            R"({"ft8": {"callsign": "TE5T", "grid": "", "autorun0": 6}})",
                            R"({"ft8": {"autorun0": 6}})"}) {
        SCOPED_TRACE(doc);
        // A new mark in each pass keeps the count at one; otherwise the second document would also
        // count the first one's line.
        mgtest::log_mark();
        settings(doc);
        EXPECT_EQ(mgtest::log_count(kLine), 1);
        EXPECT_EQ(ft8_settings().autorun_count, 0);
        EXPECT_EQ(cfg_int(cfg, "ft8.autorun"), 0);
        // The restart path is tried as well, since it could start instances without going through
        // ft8_autorun_start.
        ft8_autorun_restart_preempted(true);
        EXPECT_TRUE(started.empty());
    }
}

// The band table through the instances' start: identity, frequency, protocol.
TEST_F(ExtensionsFt8, BandsStartWithTheirProtocolOnceAndBadEntriesAreLogged) {
    // Settings count bands from 1 and rx_autorun from 0, so setting 6 becomes band 5 and 22
    // becomes band 21. Instance 1 repeats instance 0's band, while 23 and -1 lie outside the
    // table.
    settings(R"({"ft8": {"callsign": "TE5T", "grid": "JN58sm", "autorun0": 6, "autorun1": 6, "autorun2": 13,
                 "autorun3": 14, "preempt3": 1, "autorun4": 23, "autorun5": -1, "autorun6": 1, "autorun7": 22}})");
    EXPECT_EQ(mgtest::log_count("FT8 autorun: instance 4 band setting 23 is not a band"), 1);
    EXPECT_EQ(mgtest::log_count("FT8 autorun: instance 5 band setting -1 is not a band"), 1);
    // Instances 0, 1, 2, 3, 6 and 7. The repeated band of instance 1 still counts here, because it
    // is dropped only at the start; the two rejected settings do not count.
    EXPECT_EQ(ft8_settings().autorun_count, 6);
    EXPECT_EQ(cfg_int(cfg, "ft8.autorun"), 5);  // on and not preemptible
    ft8_autorun_start(true);
    struct want_t {
        int instance;
        float kHz;
        const char *ident, *geoloc;
        int band;
        bool ft4;
    } want[] = {
        {0, 14074, "FT8-20m", "0%20decoded", 5, false},
        {2, 60074, "FT8-5m*", "0%20decoded", 12, false},
        {3, 3575.5f, "FT4-80m", "0%20decoded,%20preemptible", 13, true},
        {6, 1840, "FT8-160m", "0%20decoded", 0, false},
        {7, 50318, "FT4-6m", "0%20decoded", 21, true},
    };
    // This must be an ASSERT, as the loop below indexes started by the position in want.
    ASSERT_EQ(started.size(), std::size(want));
    for (size_t k = 0; k < std::size(want); k++) {
        SCOPED_TRACE(want[k].ident);
        const want_t &w = want[k];
        EXPECT_EQ(started[k].instance, w.instance);
        EXPECT_FLOAT_EQ(started[k].freq_kHz, w.kHz);
        EXPECT_EQ(started[k].conn_flags, 6);
        EXPECT_EQ(started[k].ident, w.ident);
        EXPECT_EQ(started[k].geoloc, w.geoloc);
        EXPECT_EQ(rx_autorun[w.instance].kind, AUTORUN_FT8);
        EXPECT_EQ(rx_autorun[w.instance].band, w.band);
        EXPECT_EQ(snd_rec[w.instance].preemptible, w.instance == 3);
        char dial[32];
        snprintf(dial, sizeof(dial), "SET dialfreq=%.2f", w.kHz);
        // The order is part of the check: the channel is marked as an autorun and given its dial
        // frequency before decoding starts. For instance 3 the middle command reads SET
        // dialfreq=3575.50.
        EXPECT_EQ(commands(&ext_rec[w.instance]),
                  (std::vector<std::string>{"SET autorun", dial, w.ft4 ? "SET ft8_start=1" : "SET ft8_start=0"}));
        EXPECT_DOUBLE_EQ(ft8_chan(w.instance).dialfreq, w.kHz);
    }
    char line[128];
    snprintf(line, sizeof(line), "FT8 autorun: START instance=3 rx_chan=3 band=13 FT4 3575.50 preempt=1");
    EXPECT_EQ(mgtest::log_count(line), 1);

    // The periodic check starts nothing that runs; a band whose instance went starts again.
    started.clear();
    ft8_autorun_restart_preempted(false);
    EXPECT_TRUE(started.empty());
    // Makes instance 2 look ended. Instance 1 stays out of the next start too, because instance 0
    // still holds their common band.
    rx_autorun[2].kind = AUTORUN_NONE;
    ft8_autorun_restart_preempted(false);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].ident, "FT8-5m*");
    EXPECT_EQ(started[0].conn_flags, 2);
}

// A listener's "SET autorun" is refused: closing its panel then leaves the autorun on
// channel 0 running (before, it took the flag and its close ended autorun instance 0).
TEST_F(ExtensionsFt8, ListenerCannotPoseAsAnAutorun) {
    settings(R"({"ft8": {"callsign": "TE5T", "grid": "JN58sm", "autorun0": 6}})");
    ft8_autorun_start(true);
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(rx_autorun[0].kind, AUTORUN_FT8);
    std::string m = "SET autorun";
    ASSERT_TRUE(ft8_msgs(m.data(), 0));  // the autorun's own connection
    // Zero-initialised, so internal_conn is 0 here, whereas queue_setup sets it to 1 on the
    // autorun's records.
    conn_t listener{};
    listener.magic = CONN_MAGIC;
    listener.valid = 1;
    // The channel is put back at the end because listener is a local. Only EXPECTs stand in
    // between: a failing ASSERT would return early and leave rx_channels[4] pointing at a dead
    // object.
    rx_chan_t saved = rx_channels[4];
    rx_channels[4].conn = &listener;
    rx_channels[4].enabled = 1;
    // ft8_msgs returns true even for the refused command, as the return value says that the
    // command was recognised, not that it was carried out. The refusal shows in the autorun flag
    // and in the log.
    for (const char *t : {"SET ext_server_init", "SET autorun"}) {
        std::string c = t;
        EXPECT_TRUE(ft8_msgs(c.data(), 4)) << t;
    }
    EXPECT_FALSE(ft8_chan(4).autorun);  // its close would have closed instance 0's connections
    EXPECT_TRUE(ft8_chan(0).autorun);
    EXPECT_EQ(mgtest::log_count("FT8: RX4 SET autorun refused"), 1);
    std::string close = "SET ft8_close";
    EXPECT_TRUE(ft8_msgs(close.data(), 4));
    EXPECT_EQ(rx_autorun[0].kind, AUTORUN_FT8);
    EXPECT_TRUE(snd_rec[0].valid);
    rx_channels[4] = saved;
}

// The reporter's count per new slot goes to the instance's SND connection as its location text.
TEST_F(ExtensionsFt8, SpotCountsBecomeTheInstancesLocation) {
    settings(R"({"ft8": {"callsign": "TE5T", "grid": "JN58sm", "autorun0": 6, "autorun1": 7, "preempt1": 1}})");
    ft8_autorun_start(true);
    ASSERT_EQ(started.size(), 2u);
    // Throws away what the start itself queued, so that the later comparison sees only the
    // location updates.
    commands(&snd_rec[0]);
    commands(&snd_rec[1]);
    std::string m0 = "SET autorun", m1 = m0;
    // The set-up hook only queues commands, so the test delivers SET autorun itself to mark both
    // channels before counts are reported for them.
    ASSERT_TRUE(ft8_msgs(m0.data(), 0));
    ASSERT_TRUE(ft8_msgs(m1.data(), 1));
    ft8_autorun_spot_count(0, 7);
    ft8_autorun_spot_count(1, 12);
    ft8_autorun_spot_count(2, 3);  // no autorun there
    EXPECT_EQ(commands(&snd_rec[0]), (std::vector<std::string>{"SET geoloc=7%20decoded"}));
    EXPECT_EQ(commands(&snd_rec[1]), (std::vector<std::string>{"SET geoloc=12%20decoded,%20preemptible"}));
}

std::atomic<bool> restart_done;
// Runs the restart as a task of its own while the test waits on restart_done. Afterwards it parks
// in the sleep loop, so the function never returns, and the test removes the task.
void restart_task(void *) {
    ft8_autorun_restart();
    restart_done = true;
    for (;;) TaskSleep("done", 0);
}

TEST_F(ExtensionsFt8, RestartAppliesChangedBands) {
    settings(R"({"ft8": {"callsign": "TE5T", "grid": "JN58sm", "autorun0": 4}})");
    ft8_autorun_start(true);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].ident, "FT8-40m");
    // Written straight into the configuration without ft8_config_update, so the new band can only
    // appear if the restart reads the settings again. Setting 17 is band 16, FT4-20m.
    _cfg_set_int(cfg, "ft8.autorun0", 17);
    started.clear();
    ft8_set_restart_pause_us(0);
    restart_done = false;
    int id = create_task(restart_task, "ft8_restart", nullptr, 40, 0, 0);
    ASSERT_GE(id, 0);
    // An EXPECT, so that after a timeout the task is still removed and the pause of 3000000 us is
    // still put back for later tests.
    EXPECT_TRUE(testutil::wait_for([] { return restart_done.load(); }, 10000));
    TaskRemove(id);
    ft8_set_restart_pause_us(3000000);
    EXPECT_EQ(mgtest::log_count("FT8 autorun: RESTART"), 1);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].ident, "FT4-20m");
    EXPECT_EQ(rx_autorun[0].band, 16);
    EXPECT_EQ(rx_autorun_restarting, 0);
}

TEST_F(ExtensionsFt8, CommandsTakenAndRefused) {
    exttest::ExtConn ec;
    ASSERT_TRUE(ec.open(4));
    ext_channel_clear(4);
    ext_chans[4].conn = ec.conn();
    ext_chans[4].valid = 1;
    for (const char *m : {"SET ext_server_init", "SET dialfreq=14074.00", "SET autorun", "SET ft8_close"}) {
        std::string t = m;
        EXPECT_TRUE(ft8_msgs(t.data(), 4)) << m;
    }
    EXPECT_EQ(ec.next(), "EXT ready");
    // The last entry begins with a valid command name, which shows that a mere prefix match is not
    // enough.
    for (const char *m : {"SET ft8_nothing", "SET cw_start=1", "SET ft8_startx"}) {
        std::string t = m;
        EXPECT_FALSE(ft8_msgs(t.data(), 4)) << m;
    }
    std::string t = "SET ft8_start=0";
    // Channel numbers outside the table, on either side, must be refused before they are used as
    // an index.
    EXPECT_FALSE(ft8_msgs(t.data(), 16));
    EXPECT_FALSE(ft8_msgs(t.data(), -1));
    ext_channel_clear(4);
}

// The test recording through the hooks as the audio path runs them: the file's first sample
// takes the place of the first block after the decoder's slot starts, and the slot decodes.
std::mutex lines_lock;
// Filled by result_hook while the test polls it, so both sides take lines_lock.
std::vector<ft8_result_t> results;
// The decoder's clock during the recording test. It moves only when the loop sets it, so slot
// timing does not depend on how fast the test runs.
struct timespec fake_now;
struct timespec now_hook() { return fake_now; }
void result_hook(const ft8_result_t *r) {
    std::lock_guard<std::mutex> g(lines_lock);
    results.push_back(*r);
}
void chars_hook(int, const char *) {}

TEST_F(ExtensionsFt8, TestRecordingStartsAtTheSlotAndDecodes) {
    if (!ft8test::have("ft8sim") || !ft8test::have("jt9")) GTEST_SKIP() << "wsjtx's ft8sim or jt9 not installed";
    std::string dir = root.path("/media/mmcblk0p1/config/samples");
    int rc = 0;
    testutil::run("mkdir -p " + dir + " && /usr/bin/python3 " + testutil::source_dir() + "/tools/make_ft8_test.py " +
                      dir + "/FT8.test.au && /usr/bin/python3 " + testutil::source_dir() + "/tools/make_ft8_test.py " +
                      dir + "/t.wav --wav",
                  &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(ft8_test_file_load("/media/mmcblk0p1/config/samples/FT8.test.au"));
    std::vector<ft8test::jt9_line_t> ref = ft8test::jt9(dir + "/t.wav", false);
    ASSERT_EQ(ref.size(), 5u);

    ft8_hooks_default();
    ft8_hooks.now = now_hook;
    ft8_hooks.chars = chars_hook;
    ft8_hooks.result = result_hook;
    ft8_hooks.spot = nullptr;
    results.clear();
    constexpr int CH = 5;
    ft8_chan_t &r = ft8_chan(CH);
    r.rx_chan = CH;
    decode_ft8_init(CH, false);
    std::string m = "SET ft8_test";
    ASSERT_TRUE(ft8_msgs(m.data(), CH));
    // The audio starts 5 s into a slot: the file waits for the next one.
    const time_t slot0 = 1798804800;
    double t = slot0 + 5.0;
    std::vector<int16_t> blk(512);
    long first_file_block = -1, slot_start_block = -1;
    const double kBlock = 512 / 12000.0;
    // 703 blocks, just under 30 s of audio: from 5 s into the first slot to about 35 s, which
    // covers the whole slot that begins at 15 s.
    for (long b = 0; b < 30 * 12000 / 512; b++, t += kBlock) {
        std::fill(blk.begin(), blk.end(), (int16_t) 0);
        bool was_sync = r.test_sync;
        // Same order as the audio path: the recording may replace the silent block first, then the
        // decoder gets the block and may raise test_sync. Any non-zero sample afterwards must
        // therefore come from the file.
        ft8_test_audio(CH, 0, 512, blk.data(), 14074000);
        bool replaced = std::any_of(blk.begin(), blk.end(), [](int16_t v) { return v != 0; });
        if (replaced && first_file_block < 0) first_file_block = b;
        if (slot_start_block < 0) {
            EXPECT_FALSE(replaced || was_sync);
        }
        fake_now.tv_sec = (time_t) t;
        fake_now.tv_nsec = (long) ((t - floor(t)) * 1e9);
        decode_ft8_samples(CH, blk.data(), 512, 14074000, &r.test_sync);
        if (r.test_sync && slot_start_block < 0) slot_start_block = b;
    }
    // The decoder's slot begins 0.8 s past the boundary (its collection point).
    ASSERT_GE(slot_start_block, 0);
    // The 10.8 s from the start to the collection point are 253.1 blocks, so block 254 is the
    // first one past it, 0.037 s late and within the one-block tolerance.
    EXPECT_NEAR(slot0 + 5.0 + slot_start_block * kBlock, slot0 + 15.8, kBlock);
    // The sync is raised after the file hook has already run for that block, so the file can enter
    // one block later at the earliest.
    EXPECT_EQ(first_file_block, slot_start_block + 1);
    ft8_decode_t *d = &decode_ft8[CH];
    EXPECT_TRUE(testutil::wait_for([&] { return d->decode_idx == d->fill_idx && d->slot_count >= 1; }, 30000));
    // An idle decoder is not enough: the five results must also have arrived through the hook
    // before they are compared.
    EXPECT_TRUE(testutil::wait_for(
        [&] {
            std::lock_guard<std::mutex> g(lines_lock);
            return results.size() >= 5;
        },
        30000));
    std::lock_guard<std::mutex> g(lines_lock);
    for (const auto &j : ref) {
        SCOPED_TRACE(j.text);
        // jt9's texts were squeezed when parsed, so the decoder's text needs the same treatment
        // before an exact comparison.
        auto it = std::find_if(results.begin(), results.end(),
                               [&](const ft8_result_t &x) { return ft8test::squeeze(x.text) == j.text; });
        ASSERT_NE(it, results.end());
        EXPECT_NEAR(it->freq_hz, j.freq, 3);
        EXPECT_NEAR(it->snr, j.snr, 3);
    }
    ft8_close(CH);
    ft8_hooks_default();
    EXPECT_FALSE(ft8_chan(CH).test);
}

}  // namespace
