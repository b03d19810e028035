// The software update under a private board root against a local HTTPS download server:
// the checksum list is made by sha256sum and signed by openssl (Ed25519), the files land
// through the board's command runner, the previous ones stay as ".old", and the restart
// comes once. A tampered file, a list without a valid signature or without the binary,
// and an install step that fails all leave the installed files as they were.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "init/globals.h"
#include "services/file_get.h"
#include "net/services.h"
#include "services/update.h"
#include "rx/conn.h"
#include "rx/rx_util.h"
#include "support/log.h"
#include "support/runner.h"
#include "tests/init/cfg_fixture.h"
#include "tests/mg/mg_fixture.h"
#include "tests/net/https_server.h"

namespace {

// Runs the board's updater inside the test process and judges it by the files it leaves, its log
// lines, its messages to the admin and the number of restarts. The fixture swaps the updater's
// function-pointer hooks, so that an update runs to its end within the call that starts it and a
// restart is merely counted. A test publishes a signed release, may spoil it or change the
// settings, then calls update_check_trigger or update_window_tick. The results gather in these two
// globals because the hooks are plain function pointers, whose lambdas cannot capture the fixture;
// SetUp clears both.
std::vector<std::string> msgs;
int restarts;

class NetUpdate : public CfgTest {
  public:  // the cases' table spoils the release through these
    using CfgTest::file;
    using CfgTest::root;
    testutil::HttpsServer https;
    std::string www, key_hex;
    conn_t *admin = &conns[3];
    // The hooks are process-wide, so their earlier values are kept here and TearDown puts them
    // back; otherwise a later test would run with this fixture's lambdas.
    void (*saved_spawn)(conn_t *), (*saved_restart)(), (*saved_msg)(const admin_ref_t &, const char *);
    bool (*saved_hour)(int *);

    // The order counts: the web folder must exist before files are put in it, and load_admin_with
    // needs both the server's port and key_hex, so it follows the server start and the key.
    void SetUp() override {
        CfgTest::SetUp();
        www = root.path("/www/pelion/stable");
        testutil::run("mkdir -p '" + www + "'");
        ASSERT_TRUE(https.start(root.dir(), root.path("/www")));
        std::string key = root.path("/signing.pem");
        int rc;
        testutil::run("openssl genpkey -algorithm ed25519 -out '" + key + "' 2>/dev/null", &rc);
        ASSERT_EQ(rc, 0);
        // The DER form of an Ed25519 public key ends with the 32 raw key bytes. tail cuts those
        // out and od prints them as 64 hex digits without blanks, which is the form the settings
        // take.
        key_hex = testutil::run("openssl pkey -in '" + key + "' -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
        ASSERT_EQ(key_hex.size(), 64u);
        load_admin_with("");
        // The running version is 2026.609, so the release 2026.700 offered below counts as newer
        // and 2026.500 as older.
        version_maj = 2026;
        version_min = 609;
        // The board as it runs now.
        for (const char *f : {"sondrel.bin", "sondrel_hf.bit", "sondrel_vhf.bit"})
            root.write(std::string("/media/mmcblk0p1/") + f, std::string("old ") + f);
        // What the server offers.
        serve_release("2026.700");
        saved_spawn = update_task_spawn;
        saved_restart = update_restart;
        saved_msg = update_msg_send;
        // With the task body called directly, update_check_trigger returns after the whole update
        // has run, and the tests can check files and messages without waiting.
        update_task_spawn = update_task_body;  // in the caller
        saved_hour = update_window_hour;
        update_window_hour = [](int *h) {
            *h = 12;  // outside the update window
            return true;
        };
        update_restart = [] { restarts++; };
        update_msg_send = [](const admin_ref_t &, const char *json) { msgs.push_back(json); };
        msgs.clear();
        restarts = 0;
        // The updater's state outlives a test, so it is reset here and again in TearDown; a claim
        // left by a task that never ends would block the next trigger.
        update_window_reset();
        *admin = conn_t{};
        admin->valid = 1;
        admin->type = STREAM_ADMIN;
        log_save_init();
        // log_count looks at the lines since this mark, so tests that expect a count of 1 for each
        // run set a new mark before it.
        mgtest::log_mark();
    }
    void TearDown() override {
        update_task_spawn = saved_spawn;
        update_restart = saved_restart;
        update_msg_send = saved_msg;
        update_window_hour = saved_hour;
        update_window_reset();
        *admin = conn_t{};
        CfgTest::TearDown();
    }
    // The settings of a board that updates from the local server; extra: members that
    // replace or add to them ("\"name\":value, ...").
    void load_admin_with(const std::string &extra) {
        std::map<std::string, std::string> m = {
            {"download_server", "\"127.0.0.1:" + std::to_string(https.port) + "\""},
            {"update_install", "true"},
            {"inet_check_ip1", "\"127.0.0.1\""},
            {"inet_check_ip2", "\"127.0.0.1\""},
            {"update_public_key", "\"" + key_hex + "\""},
        };
        // Group 1 is the name, group 2 the value with its quotes if it has them. For ',
        // "update_install":false' the search skips the leading comma and sets m["update_install"]
        // to false in place of true.
        std::regex member(R"re("(\w+)":\s*("[^"]*"|\w+))re");
        for (std::sregex_iterator i(extra.begin(), extra.end(), member), e; i != e; ++i) m[(*i)[1]] = (*i)[2];
        std::string json = "{";
        // json holds just the opening brace before the first member, so its size of 1 tells that
        // no comma is due yet. The closing brace is added at the load.
        for (auto &[k, v] : m) json += (json.size() > 1 ? ", \"" : "\"") + k + "\":" + v;
        reset_all();
        load("{}", json + "}");
    }
    // Changes an offered file without touching the list or its signature. Unless sign() follows,
    // the file no longer matches its digest, which is how several cases tamper.
    void put(const std::string &name, const std::string &body) { root.write("/www/pelion/stable/" + name, body); }
    // The list as sha256sum writes it (with the system image's line, which is not checked),
    // signed with the test's key.
    void sign(const std::string &names = "version.txt sondrel.bin sondrel_hf.bit sondrel_vhf.bit") {
        // Run from inside the folder so that the list holds bare file names, not paths under the
        // test's root. Leaving a name out of names gives a validly signed list that does not cover
        // that file.
        testutil::run("cd '" + www + "' && { sha256sum " + names + "; echo '" + std::string(64, 'e') +
                      "  pelion-alpine.tar.gz'; } > checksum");
        resign();
    }
    // Signs the list as it stands. A case that edits the list by hand needs this and not sign(),
    // which would write the list anew and lose the edit. Ed25519 signs the message itself, not a
    // digest of it, hence -rawin.
    void resign() {
        testutil::run("openssl pkeyutl -sign -rawin -inkey '" + root.path("/signing.pem") + "' -in '" + www +
                      "/checksum' -out '" + www + "/checksum.sig'");
    }
    // Each body carries the file's name and the version, so a check on the card tells which
    // release a file came from. Signing comes last because the digests must cover the new
    // contents, version.txt included.
    void serve_release(const std::string &version) {
        put("version.txt", version + "\n");
        for (const char *f : {"sondrel.bin", "sondrel_hf.bit", "sondrel_vhf.bit"})
            put(f, std::string("new ") + f + " " + version);
        sign();
    }
    std::string sd(const std::string &f) { return file(("/media/mmcblk0p1/" + f).c_str()); }
    // True when each file has its old text and no ".old" copy exists. The second half matters: a
    // run that installed and then rolled back badly could leave the right text and a stray copy.
    bool untouched() {
        for (const char *f : {"sondrel.bin", "sondrel_hf.bit", "sondrel_vhf.bit"}) {
            if (sd(f) != std::string("old ") + f) return false;
            if (root.exists(std::string("/media/mmcblk0p1/") + f + ".old")) return false;
        }
        return true;
    }
    std::vector<std::string> progress() {
        std::vector<std::string> p;
        for (const std::string &m : msgs)
            if (m.rfind("{\"msg\":\"", 0) == 0) p.push_back(m.substr(8, m.size() - 10));
        return p;
    }
};

TEST_F(NetUpdate, ABuildInstallsEveryFileKeepsTheOldOnesAndRestartsOnce) {
    update_check_trigger(2, admin);
    EXPECT_EQ(restarts, 1);
    for (const char *f : {"sondrel.bin", "sondrel_hf.bit", "sondrel_vhf.bit"}) {
        EXPECT_EQ(sd(f), std::string("new ") + f + " 2026.700");
        EXPECT_EQ(sd(std::string(f) + ".old"), std::string("old ") + f);
    }
    // The texts are compared as sent, with blanks still written as %20. The whole list is
    // compared, so a missing, extra or reordered step fails the test.
    std::vector<std::string> want = {"Checking%20internet%20connectivity", "Getting%20latest%20version%20information",
                                     "Download%20FPGA%20firmware",         "Download%20Pelion%20Server",
                                     "Download%20checksum%20file",         "Checksum%20the%20downloaded%20files",
                                     "Install%20update%20to%20SD%20card"};
    EXPECT_EQ(progress(), want);
    EXPECT_EQ(mgtest::log_count("UPDATE: version changed, current 2026.609, new 2026.700"), 1);
    EXPECT_EQ(mgtest::log_count("UPDATE: switching to new version 2026.700"), 1);
    EXPECT_EQ(update_result(), 0);
    EXPECT_FALSE(update_task_running());
    // Through the command runner, in this order, with the board's own paths.
    std::string log = file("/sim/commands.log");
    size_t at = 0;
    for (const char *line : {"mount -o rw,remount", "mkdir -p /media/mmcblk0p1/update\n",
                             "mv /media/mmcblk0p1/sondrel.bin /media/mmcblk0p1/sondrel.bin.old\n",
                             "mv /media/mmcblk0p1/update/sondrel.bin /media/mmcblk0p1/sondrel.bin\n",
                             "mv /media/mmcblk0p1/update/sondrel_vhf.bit /media/mmcblk0p1/sondrel_vhf.bit\n",
                             "mount -o ro,remount"}) {
        // Each search starts where the last line was found, which checks the order and not just
        // the presence. After a miss the position stays, so the remaining lines are still looked
        // for and reported.
        size_t p = log.find(line, at);
        EXPECT_NE(p, std::string::npos) << line << " in\n" << log;
        if (p != std::string::npos) at = p;
    }
}

TEST_F(NetUpdate, TheDefaultRestartIsOneRebootThroughTheRunner) {
    update_restart = saved_restart;
    update_reboot_delay_ms = 0;
    // Text still in the stdio buffer would be copied by the fork and could be printed twice.
    fflush(stdout);
    pid_t pid = fork();
    // The real restart ends its process, so it runs in a child. The hook and the zero delay are
    // set before the fork because the child works on its own copy of them.
    if (pid == 0) {
        update_restart();
        _exit(99);  // not reached: the restart ends the process
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    update_reboot_delay_ms = 3000;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::string log = file("/sim/commands.log");
    int reboots = 0;
    // The added newline lets a reboot on the first line match, and the pattern takes whole lines
    // only. Stepping on by one character keeps the newline shared by two reboots in a row, so both
    // would be counted.
    for (size_t at = 0; (at = ("\n" + log).find("\nreboot\n", at)) != std::string::npos; at++) reboots++;
    EXPECT_EQ(reboots, 1) << log;
}

TEST_F(NetUpdate, NothingIsInstalledOnTheStrengthOfABadList) {
    struct {
        const char *what;
        std::function<void(NetUpdate *)> spoil;
        // The defaults fit a list that was downloaded but refused; a case names its own values
        // when it stops at another step. A null why means that no further log line is checked.
        const char *line = "UPDATE: checksum failed status=0x00000100";
        const char *last_progress = "Checksum%20failed";
        const char *why = nullptr;
    } cases[] = {
        {"a tampered binary", [](NetUpdate *t) { t->put("sondrel.bin", "evil"); }},
        {"a tampered bitstream", [](NetUpdate *t) { t->put("sondrel_hf.bit", "evil"); }},
        {"a list made for a tampered binary, its signature the old one",
         [](NetUpdate *t) {
             // sign() replaces the list and the signature, so the first signature is saved and put
             // back. The tampered file then matches its digest, and the signature alone gives it
             // away.
             std::string sig = t->file("/www/pelion/stable/checksum.sig");
             t->put("sondrel.bin", "evil");
             t->sign();
             t->put("checksum.sig", sig);
         }},
        {"a list signed by another key",
         [](NetUpdate *t) {
             // The board keeps the public key loaded in SetUp, so a list signed by the new key is
             // well formed but does not verify.
             std::string mine = t->root.read("/signing.pem");
             testutil::run("openssl genpkey -algorithm ed25519 -out '" + t->root.path("/signing.pem") + "' 2>/dev/null");
             t->sign();
             t->root.write("/signing.pem", mine);  // the later cases sign with the maker's key
         }},
        {"no signature", [](NetUpdate *t) { unlink((t->www + "/checksum.sig").c_str()); },
         "UPDATE: fetch checksum status=0xffffffff", "Download%20checksum%20file"},
        {"a signed list without the binary", [](NetUpdate *t) { t->sign("version.txt sondrel_hf.bit sondrel_vhf.bit"); }},
        // An older signed release replayed: offered as newer, or forced as it is.
        {"an older signed release under a newer version.txt",
         [](NetUpdate *t) {
             // The signed list holds the digest of a version.txt saying 2026.500. The replaced
             // file says 2026.800, which passes as newer than 2026.609, so the digest has to catch
             // it.
             t->serve_release("2026.500");
             t->put("version.txt", "2026.800\n");
         },
         "UPDATE: checksum failed status=0x00000100", "Checksum%20failed", "UPDATE: version.txt differs from the checksum list"},
        {"an older signed release", [](NetUpdate *t) { t->serve_release("2026.500"); },
         "UPDATE: checksum failed status=0x00000100", "Checksum%20failed", "UPDATE: the release is older than the running version"},
        {"a signed list without version.txt", [](NetUpdate *t) { t->sign("sondrel.bin sondrel_hf.bit sondrel_vhf.bit"); },
         "UPDATE: checksum failed status=0x00000100", "Checksum%20failed", "UPDATE: version.txt is not on the checksum list"},
        {"a signed list naming a file outside the folder",
         [](NetUpdate *t) {
             t->put("checksum", t->file("/www/pelion/stable/checksum") + std::string(64, 'a') + "  ../../root/x\n");
             t->resign();
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the previous case's damage on the server. The files on the card are not renewed:
        // each case relies on the one before having left them alone, and restarts must stay 0 over
        // the whole table.
        serve_release("2026.700");
        c.spoil(this);
        msgs.clear();
        mgtest::log_mark();
        update_check_trigger(2, admin);
        EXPECT_EQ(restarts, 0);
        EXPECT_TRUE(untouched());
        EXPECT_EQ(mgtest::log_count(c.line), 1);
        if (c.why) {
            EXPECT_EQ(mgtest::log_count(c.why), 1);
        }
        EXPECT_EQ(mgtest::log_count("UPDATE: Build failed, check /root/build.log file"), 1);
        std::vector<std::string> p = progress();
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p.back(), c.last_progress);
        EXPECT_EQ(update_result(), 6);
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.back().rfind("{\"f\":6,", 0), 0u) << msgs.back();  // the build's status
    }
}

TEST_F(NetUpdate, AFailedInstallStepPutsTheOldFilesBackAndDoesNotRestart) {
    // The third file's old copy cannot be removed (a folder with something in it).
    root.write("/media/mmcblk0p1/sondrel_vhf.bit.old/x", "");
    update_check_trigger(2, admin);
    EXPECT_EQ(restarts, 0);
    // untouched() would not do here, as it demands that no ".old" exists and the test made one
    // itself. The first two files were due before the failing third, so their old text shows that
    // the steps were undone.
    for (const char *f : {"sondrel.bin", "sondrel_hf.bit", "sondrel_vhf.bit"}) EXPECT_EQ(sd(f), std::string("old ") + f);
    EXPECT_EQ(mgtest::log_count("UPDATE: install failed, the previous files are back in place"), 1);
    EXPECT_EQ(update_result(), 6);
}

TEST_F(NetUpdate, ABitstreamThatDoesNotDownloadLeavesBothBitstreamsAlone) {
    // The list still names the file, but the server no longer has it. The binary goes in and the
    // board restarts, while the other bitstream, though offered intact, is held back: the two are
    // replaced together or not at all.
    unlink((www + "/sondrel_vhf.bit").c_str());
    update_check_trigger(2, admin);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(sd("sondrel.bin"), "new sondrel.bin 2026.700");
    EXPECT_EQ(sd("sondrel_hf.bit"), "old sondrel_hf.bit");
    EXPECT_EQ(sd("sondrel_vhf.bit"), "old sondrel_vhf.bit");
}

TEST_F(NetUpdate, VersionsAndTheDecisions) {
    struct {
        const char *version, *extra;
        // 0 is the board's own start-up check, 1 an admin's check that installs nothing, 2 an
        // admin's build, which also installs the version already running.
        int kind;
        bool force_file, installs;
        // The expected log line tells why the run ended as it did. 2025.999 shows that the major
        // number decides first: 999 is above 609, yet 2025 is below 2026. A text that is no
        // version counts as nothing newer.
        const char *line;
    } cases[] = {
        {"2026.700", "", 0, false, true, "UPDATE: installing new version.."},
        {"2025.999", "", 0, false, false, "UPDATE: version 2026.609 is current"},
        {"2026.609", "", 2, false, true, "UPDATE: installing new version.."},  // a build of the same version
        {"2026.700", ", \"update_install\":false", 2, false, false, "but update install not enabled"},
        {"2026.700", ", \"update_install\":false", 0, true, true, "UPDATE: installing new version.."},
        {"2026.700", "", 1, false, false, "UPDATE: version changed (current 2026.609, new 2026.700), but check only"},
        {"2026.609", "", 1, false, false, "UPDATE: running the most current version"},
        {"junk", "", 0, false, false, "UPDATE: version 2026.609 is current"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.version) + c.extra + " kind " + std::to_string(c.kind));
        load_admin_with(c.extra);
        // An earlier case may have installed, so the old texts are written again and the ".old"
        // copies removed before untouched() can mean anything.
        for (const char *f : {"sondrel.bin", "sondrel_hf.bit", "sondrel_vhf.bit"}) {
            root.write(std::string("/media/mmcblk0p1/") + f, std::string("old ") + f);
            unlink(root.path(std::string("/media/mmcblk0p1/") + f + ".old").c_str());
        }
        // The file overrides update_install being false. It is removed for the other cases so that
        // it cannot force them too.
        if (c.force_file) root.write("/root/config/force_update", "");
        else unlink(root.path("/root/config/force_update").c_str());
        serve_release(c.version);
        restarts = 0;
        mgtest::log_mark();
        update_window_reset();
        if (c.kind) update_check_trigger(c.kind, admin);
        else update_window_tick(0);  // the start-up check, no listener on
        EXPECT_EQ(mgtest::log_count(c.line), 1);
        EXPECT_EQ(restarts, c.installs ? 1 : 0);
        EXPECT_EQ(untouched(), !c.installs);
    }
}

TEST_F(NetUpdate, NoInternetOrNoVersionFileEndsTheRun) {
    // ping refuses the broadcast address at once, without sending anything: a failed check.
    load_admin_with(", \"inet_check_ip1\":\"255.255.255.255\", \"inet_check_ip2\":\"-f\"");
    update_check_trigger(1, admin);
    EXPECT_EQ(mgtest::log_count("UPDATE: No Internet connection? (can't ping 255.255.255.255 or -f)"), 1);
    EXPECT_EQ(update_result(), 2);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().rfind("{\"f\":2,", 0), 0u) << msgs.back();
    // Loading again brings back the local ping addresses, so this run gets past the connectivity
    // check and fails at the server, where port 1 is expected to have no listener.
    load_admin_with(", \"download_server\":\"127.0.0.1:1\"");
    msgs.clear();
    update_check_trigger(1, admin);
    EXPECT_EQ(mgtest::log_count("UPDATE: failed to get latest version information from server"), 1);
    EXPECT_EQ(update_result(), 5);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().rfind("{\"f\":5,", 0), 0u) << msgs.back();
    EXPECT_TRUE(untouched());
}

// Two admins asking at the same moment: one task, the other is told it runs.
TEST_F(NetUpdate, TwoRacingTriggersStartOneTask) {
    // Static, because a lambda stored in a plain function pointer can reach static variables but
    // capture no locals.
    static std::atomic<int> spawned;
    spawned = 0;
    update_task_spawn = [](conn_t *) { spawned++; };  // claimed, never ends
    for (int round = 0; round < 20; round++) {
        update_window_reset();
        spawned = 0;
        std::atomic<bool> go{false};
        std::vector<std::thread> th;
        for (int k = 0; k < 4; k++)
            th.emplace_back([&] {
                // The threads spin until all four exist, so their triggers fall as close together
                // as possible; started one by one, the first could be done before the last began.
                while (!go) {}
                update_check_trigger(2, admin);
            });
        go = true;
        for (auto &t : th) t.join();
        EXPECT_EQ(spawned, 1);
        EXPECT_TRUE(update_task_running());
    }
    // In each of the 20 rounds one of the four threads wins and three are turned away, which makes
    // 60 lines since the mark in SetUp.
    EXPECT_EQ(mgtest::log_count("UPDATE: update task already running"), 20 * 3);
}

// The update minute of the day empties the 24-hour address-limit cache; other minutes leave it.
TEST_F(NetUpdate, TheUpdateMinuteClearsTheAddressLimitCache) {
    static std::atomic<int> spawned;
    spawned = 0;
    update_task_spawn = [](conn_t *) { spawned++; };
    int saved_serial = serial_number;
    serial_number = 1234;  // update minute 1234 % 300 = 34: 01:34
    // The tick is given just the minute, so the hour has to come from this hook; with the
    // fixture's 12 no minute would match.
    update_window_hour = [](int *h) {
        *h = 1;
        return true;
    };
    cfg_ipl_init();
    cfg_ipl_add("198.51.100.9", 600);
    struct {
        // Minute 34 comes last because it empties the cache; the neighbours 33 and 35 have to find
        // the entry still there to show that just the exact minute counts.
        int minute;
        bool cleared;
    } cases[] = {{33, false}, {35, false}, {34, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.minute);
        mgtest::log_mark();
        update_window_tick(c.minute);
        EXPECT_EQ(mgtest::log_count("TLIMIT-IP 24hr cache cleared"), c.cleared ? 1 : 0);
        bool missing = false;
        EXPECT_EQ(cfg_int(cfg_ipl, "198.51.100.9", &missing, CFG_NO_DOT), c.cleared ? 0 : 600);
        // The flag tells an entry that is gone from one stored as 0, which the value alone could
        // not.
        EXPECT_EQ(missing, c.cleared);
    }
    EXPECT_EQ(spawned, 1);  // and the day's check is scheduled
    // TearDown of this fixture restores neither the serial number nor the address cache, so the
    // test does both itself.
    serial_number = saved_serial;
    cfg_ipl_init();
}

}  // namespace
