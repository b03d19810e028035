// The IP blacklist: which entries parse, what they block, the firewall text (loaded into
// a real iptables in a private network namespace), the download, and readers that check
// while the table is rebuilt.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "init/cfg.h"
#include "net/blacklist.h"
#include "net/net.h"
#include "net/services.h"
#include "init/globals.h"
#include "support/board.h"
#include "support/log.h"
#include "tests/mg/mg_fixture.h"
#include "tests/test_util.h"
#include "tests/net/https_fixture.h"

namespace {

// The blacklist, the server address list and the log are global, so each test starts from cleared
// ones. Programs are simulated below the test's root: their command lines are collected in a log
// and their input is kept in files.
class NetBlacklist : public nettest::HttpsTest {
  protected:
    void SetUp() override {
        HttpsTest::SetUp();
        ip_blacklist_reset();
        // Entries that cover a server address are refused, so an address left from elsewhere would
        // change what a test can add.
        memset(&net.ips_www, 0, sizeof(net.ips_www));
        load("{}", "{\"download_server\":\"" + host() + "\"}");
        unlink(root.path("/sim/commands.log").c_str());  // the configuration's own remounts
        log_save_init();
        // log_count looks at what was logged since this mark.
        mgtest::log_mark();
    }
    void TearDown() override {
        ip_blacklist_reset();
        memset(&net.ips_www, 0, sizeof(net.ips_www));
        HttpsTest::TearDown();
    }
    // A missing log means that no program was started, which the tests see as an empty string.
    std::string commands() { return root.exists("/sim/commands.log") ? root.read("/sim/commands.log") : ""; }
    std::string restore_input() { return root.read("/sim/input/iptables-restore"); }
};

// Whole-text parsing: anything after the address or the prefix refuses the entry.
TEST_F(NetBlacklist, EntriesAcceptedAndRefused) {
    struct {
        const char *text;
        bool ok;
        u32 masked;
        int nbits;
        bool white;
    } rows[] = {
        {"10.1.2.3", true, 0x0a010203, 32, false},
        {"10.1.2.0/24", true, 0x0a010200, 24, false},
        {"10.1.2.77/24", true, 0x0a010200, 24, false},
        {"+10.1.2.77", true, 0x0a01024d, 32, true},
        {"10.1.2.3/", true, 0x0a010203, 32, false},
        {"::ffff:192.0.2.1/16", true, 0xc0000000, 16, false},
        {"1.0.0.0/1", true, 0x00000000, 1, false},
        {"255.255.255.255/32", true, 0xffffffff, 32, false},
        {"10.1.2.0/0", false, 0, 0, false},
        {"10.1.2.0/33", false, 0, 0, false},
        {"/24", false, 0, 0, false},
        {"", false, 0, 0, false},
        {"+", false, 0, 0, false},
        {"10.1.2.0/24;reboot", false, 0, 0, false},
        {"10.1.2.0/24\n", false, 0, 0, false},
        {"10.1.2.3\nreboot", false, 0, 0, false},
        {"10.1.2.3 ", false, 0, 0, false},
        {" 10.1.2.3", false, 0, 0, false},
        {"10.1.2.256", false, 0, 0, false},
        {"10.1.2", false, 0, 0, false},
        {"10.1.2.3.4", false, 0, 0, false},
        {"10.1.-2.3", false, 0, 0, false},
        {"10.1.+2.3", false, 0, 0, false},
        {"0x0a.1.2.3", false, 0, 0, false},
        {"10.1.2.3/24/8", false, 0, 0, false},
        {"10.1.2.3/ 8", false, 0, 0, false},
        {"10.1.2.3/+8", false, 0, 0, false},
        {"10.1.2.3/008", false, 0, 0, false},
        {"2001:db8::1", false, 0, 0, false},
        {"++10.1.2.3", false, 0, 0, false},
        {"host.example", false, 0, 0, false},
    };
    for (auto &r : rows) {
        ip_blacklist_entry_t e;
        bool ok = ip_blacklist_parse(r.text, &e);
        EXPECT_EQ(ok, r.ok) << "<" << r.text << ">";
        // A refused entry has no fields worth comparing, and a wrong verdict has already been
        // reported above.
        if (!ok || !r.ok) continue;
        EXPECT_EQ(e.ip_masked, r.masked) << r.text;
        EXPECT_EQ(e.nbits, r.nbits) << r.text;
        // For 24 bits, 0xffffffff >> 24 is 0xff and its complement ffffff00. 32 needs its own case
        // here, because shifting a 32-bit value by its full width is undefined.
        EXPECT_EQ(e.mask, r.nbits == 32 ? 0xffffffffu : ~(0xffffffffu >> r.nbits)) << r.text;
        EXPECT_EQ((bool) e.whitelist, r.white) << r.text;
    }
}

TEST_F(NetBlacklist, NewestFirstWhitelistAndMappedAddresses) {
    EXPECT_EQ(ip_blacklist_add("10.1.2.0/24", nullptr), 0);
    bool white = false;
    EXPECT_EQ(ip_blacklist_add("+10.1.2.77", &white), 0);
    EXPECT_TRUE(white);
    // Just the ::ffff: form counts as an IPv4 address. Other IPv6 addresses that end in a dotted
    // quad are not matched, and text that is no address is not blocked.
    struct {
        const char *ip;
        int blocked;
    } rows[] = {
        {"10.1.2.5", 1}, {"::ffff:10.1.2.5", 1}, {"10.1.2.77", 0}, {"::ffff:10.1.2.77", 0},
        {"10.1.3.5", 0}, {"2001:db8::10.1.2.5", 0}, {"::10.1.2.5", 0}, {"fe80::1", 0},
        {"10.1.2.5 ", 0}, {"junk", 0}, {"", 0},
    };
    for (auto &r : rows) EXPECT_EQ(ip_blacklist_check(r.ip, false), r.blocked) << r.ip;
    // An exempting entry added before the block entry is shadowed by it.
    ip_blacklist_reset();
    ip_blacklist_add("+10.1.2.77", nullptr);
    ip_blacklist_add("10.1.2.0/24", nullptr);
    EXPECT_EQ(ip_blacklist_check("10.1.2.77", true), 1);
    EXPECT_EQ(mgtest::log_count("IP BLACKLISTED: 10.1.2.77"), 1);
    // Starts the log afresh so that the counts below cover the dump alone.
    log_save_init();
    mgtest::log_mark();
    ip_blacklist_dump(false);
    EXPECT_EQ(mgtest::log_count("PROXY IP BLACKLIST: only entries with drops"), 1);
    // The leading 1 is the number of drops, from the single check since the reset; "last" shows
    // the address that caused it, as text and as number.
    EXPECT_EQ(mgtest::log_count("        1         10.1.2.0/24 0a010200|ffffff00 last=10.1.2.77|0a01024d "), 1);
    EXPECT_EQ(mgtest::log_count("10.1.2.77/32"), 0);  // no drops: not listed
}

TEST_F(NetBlacklist, FullTableAndServerAddressAreRefused) {
    for (int i = 0; i < N_IP_BLACKLIST; i++) {
        std::string e = "11." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24";
        ASSERT_EQ(ip_blacklist_add(e.c_str(), nullptr), 0) << e;
    }
    // The table is full now, so the entry is refused and logged, and the count stays at its limit.
    EXPECT_EQ(ip_blacklist_add("12.0.0.1", nullptr), -1);
    EXPECT_EQ(mgtest::log_count("ip_blacklist_add: >= N_IP_BLACKLIST(512)"), 1);
    EXPECT_EQ(ip_blacklist_count(), N_IP_BLACKLIST);

    ip_blacklist_reset();
    net.ips_www.ip_list[0] = strdup("93.184.216.34");
    // The same address as the text above: 5d.b8.d8.22 in hexadecimal is 93.184.216.34.
    net.ips_www.ip[0] = 0x5db8d822;
    net.ips_www.count = 1;
    net.ips_www.done = 1;
    EXPECT_EQ(ip_blacklist_add("93.184.0.0/16", nullptr), -1);
    EXPECT_EQ(mgtest::log_count("DANGER: blacklist entry 93.184.0.0/16 would contain server ip of 93.184.216.34, IGNORED!!!"),
              1);
    EXPECT_EQ(ip_blacklist_add("93.185.0.0/16", nullptr), 0);
    // Released here because the memset in TearDown would merely drop the pointer.
    free(net.ips_www.ip_list[0]);
}

// The rule carries the parsed numbers: no "::ffff:", no empty prefix, nothing of the text.
TEST_F(NetBlacklist, RulesAreMadeFromTheNumbers) {
    struct {
        const char *entry, *rule;
    } rows[] = {
        {"10.1.2.0/24", "-I NORVA -s 10.1.2.0/24 -j DROP\n"},
        {"10.1.2.3", "-I NORVA -s 10.1.2.3/32 -j DROP\n"},
        {"10.1.2.3/", "-I NORVA -s 10.1.2.3/32 -j DROP\n"},
        {"::ffff:10.1.2.3/16", "-I NORVA -s 10.1.2.3/16 -j DROP\n"},
        {"+10.9.0.0/16", "-I NORVA -s 10.9.0.0/16 -j RETURN\n"},
        {"010.001.2.3", "-I NORVA -s 10.1.2.3/32 -j DROP\n"},
    };
    for (auto &r : rows) {
        ip_blacklist_entry_t e;
        ASSERT_TRUE(ip_blacklist_parse(r.entry, &e)) << r.entry;
        EXPECT_EQ(ip_blacklist_rule(e), r.rule) << r.entry;
    }
}

TEST_F(NetBlacklist, StoredListsGoToTheFirewallInOrder) {
    // The downloaded list comes first and the local one second, so local entries win. "bad;entry"
    // is skipped without losing its neighbours: the log speaks of 3 entries as listed, while the
    // table ends up with 2 + 2 = 4.
    load_admin("{\"ip_blacklist\":\"1.2.3.0/24 bad;entry 5.6.7.8\", \"ip_blacklist_local\":\"+1.2.3.9 10.0.0.0/8\"}");
    root.write("/sim/answers/iptables", "1\n");  // "iptables -C": no jump into the chain yet
    ip_blacklist_init_from_config();
    EXPECT_NE(commands().find("iptables -C INPUT -j NORVA\niptables-restore --noflush\n"), std::string::npos)
        << commands();
    // With --noflush other chains keep their rules, while the ":NORVA" line creates this chain or
    // empties it, so repeated applies do not pile up. The final RETURN is appended and stays last,
    // because the entries are all inserted in front of it.
    std::string want =
        "*filter\n:NORVA - [0:0]\n-A INPUT -j NORVA\n"
        "-I NORVA -s 1.2.3.0/24 -j DROP\n-I NORVA -s 5.6.7.8/32 -j DROP\n"
        "-I NORVA -s 1.2.3.9/32 -j RETURN\n-I NORVA -s 10.0.0.0/8 -j DROP\n"
        "-A NORVA -j RETURN\nCOMMIT\n";
    EXPECT_EQ(restore_input(), want);
    EXPECT_EQ(ip_blacklist_count(), 4);
    EXPECT_EQ(ip_blacklist_check("1.2.3.9", false), 0);
    EXPECT_EQ(ip_blacklist_check("1.2.3.10", false), 1);
    EXPECT_EQ(ip_blacklist_check("10.200.0.1", false), 1);
    EXPECT_EQ(mgtest::log_count("ip_blacklist_init_list: 3 entries: 1.2.3.0/24 bad;entry 5.6.7.8"), 1);
    // With the jump in place the text leaves it alone.
    root.write("/sim/answers/iptables", "0\n");
    ip_blacklist_init_from_config();
    // Adding the jump again would leave one more copy in INPUT with every apply.
    EXPECT_EQ(restore_input().find("-A INPUT"), std::string::npos) << restore_input();
}

// The real iptables in a network namespace of the test's own, with a rule of the board's
// beside the server's chain: two applies keep that rule and leave one jump (before, each
// apply replaced the whole filter table, and the board's rules were gone).
TEST_F(NetBlacklist, AppliesKeepTheBoardsOtherRulesAndOneJump) {
    if (geteuid() != 0) GTEST_SKIP() << "iptables in a network namespace needs root";
    int rc;
    testutil::run("command -v iptables-restore >/dev/null", &rc);
    if (rc != 0) GTEST_SKIP() << "iptables is not installed (scripts/setup.sh installs it)";
    load_admin("{\"ip_blacklist\":\"1.2.3.0/24 5.6.7.8\"}");
    std::string out_path = root.path("/iptables-S.txt");
    // The network namespace is changed in a child, so the test process and the machine's own
    // firewall keep theirs.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The programs run for real here, in a namespace no one else sees.
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        if (system("iptables -A INPUT -s 192.0.2.1/32 -p tcp --dport 22 -j ACCEPT") != 0) _exit(2);
        board_set_root(root.dir().c_str(), false);
        // The first apply adds the jump into the chain. The second has to find it there and leave
        // it alone.
        ip_blacklist_init_from_config();
        ip_blacklist_init_from_config();
        _exit(system(("iptables -S > " + out_path + " 2>&1").c_str()) == 0 ? 0 : 3);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77) GTEST_SKIP() << "no network namespaces here";
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::string out = root.read("/iptables-S.txt");
    // iptables prints its own normal form, hence the "-m tcp" that was not in the command above.
    EXPECT_NE(out.find("-A INPUT -s 192.0.2.1/32 -p tcp -m tcp --dport 22 -j ACCEPT\n"), std::string::npos) << out;
    // The listing is in reverse order of the stored list, since each entry was inserted at the
    // top.
    EXPECT_NE(out.find("-A NORVA -s 5.6.7.8/32 -j DROP\n"
                       "-A NORVA -s 1.2.3.0/24 -j DROP\n"
                       "-A NORVA -j RETURN\n"),
              std::string::npos)
        << out;
    size_t jumps = 0, returns = 0;
    // Stepping one character past each hit makes the next search find a further copy instead of
    // the same one.
    for (size_t p = 0; (p = out.find("-A INPUT -j NORVA", p)) != std::string::npos; p++) jumps++;
    for (size_t p = 0; (p = out.find("-A NORVA -j RETURN", p)) != std::string::npos; p++) returns++;
    EXPECT_EQ(jumps, 1u) << out;
    EXPECT_EQ(returns, 1u) << out;
}

TEST_F(NetBlacklist, SingleAddressesReachTheFirewallOnlyWhenTheyParse) {
    // Private and loopback addresses are refused, as are addresses with anything after them. The
    // empty command log below shows that the refusal comes before any program is started, so none
    // of this text gets to a shell.
    struct {
        const char *ip;
        int rv;
    } rows[] = {
        {"192.168.1.5", -1}, {"10.0.0.1", -1}, {"127.0.0.1", -1}, {"1.2.3.4;reboot", -1},
        {"1.2.3.4\nreboot", -1}, {"1.2.3.4 -j ACCEPT", -1}, {"$(reboot)", -1},
    };
    for (auto &r : rows) EXPECT_EQ(ip_blacklist_add_iptables(r.ip), r.rv) << r.ip;
    EXPECT_EQ(commands(), "");
    EXPECT_EQ(mgtest::log_count("ip_blacklist_add_iptables: DANGER! local ip ignored: 192.168.1.5"), 1);
    EXPECT_EQ(ip_blacklist_add_iptables("1.2.3.4"), 0);
    EXPECT_EQ(ip_blacklist_add_iptables("::ffff:5.6.7.8"), 0);
    EXPECT_EQ(commands(), "iptables -I NORVA -s 1.2.3.4/32 -j DROP\niptables -I NORVA -s 5.6.7.8/32 -j DROP\n");
    EXPECT_EQ(mgtest::log_count("ip_blacklist_add_iptables: \"iptables -I NORVA -s 1.2.3.4/32 -j DROP\" rv=0"), 1);
    // A single address goes into the table as well, so the server's own check knows it too.
    EXPECT_EQ(ip_blacklist_check("5.6.7.8", false), 1);
    // The firewall's own answer is passed on.
    root.write("/sim/answers/iptables", "4\n");
    // The simulated iptables exits with 4, and that status becomes the return value.
    EXPECT_EQ(ip_blacklist_add_iptables("9.9.9.9"), 4);
}

TEST_F(NetBlacklist, DownloadedListIsStoredOnceAndBadListsKeepTheStoredOne) {
    // The old list and the time 5 serve as markers: they show whether a pass has stored anything.
    load_admin("{\"download_server\":\"" + host() + "\", \"ip_blacklist\":\"7.7.7.0/24\", \"ip_blacklist_mtime\":5}");
    const std::string list = "[\"1.2.3.0/24\", \"+1.2.3.4\", \"8.8.4.0/24\"]";
    serve("webconfig/ip_blacklist3.cjson", list);
    // A restart-only pass only says a new list is there.
    EXPECT_EQ(ip_blacklist_get(1), 1);
    EXPECT_EQ(mgtest::log_count("ip_blacklist_get: new blacklist available, need RESTART"), 1);
    EXPECT_EQ(cfg_int(adm, "ip_blacklist_mtime"), 5);

    // Set to false first, to show that the pass itself turns it on.
    allow_admin_conns = false;
    EXPECT_EQ(ip_blacklist_get(0), 0);
    EXPECT_TRUE(allow_admin_conns);
    char *s = cfg_string(adm, "ip_blacklist");
    EXPECT_STREQ(s, "1.2.3.0/24 +1.2.3.4 8.8.4.0/24");
    cfg_string_free(adm, s);
    int mtime = cfg_int(adm, "ip_blacklist_mtime");
    EXPECT_GT(mtime, 5);
    EXPECT_EQ(ip_blacklist_check("1.2.3.4", false), 0);
    EXPECT_EQ(ip_blacklist_check("8.8.4.4", false), 1);
    EXPECT_EQ(ip_blacklist_check("7.7.7.7", false), 0);
    // The version is the first four bytes of the list's SHA-256, as sha256sum says.
    std::string sum = testutil::run("printf '%s' '" + list + "' | sha256sum");
    EXPECT_EQ(std::string(ip_blacklist_version()), sum.substr(0, 8));

    // The same list again touches nothing stored.
    _cfg_set_int(adm, "ip_blacklist_mtime", 77);
    EXPECT_EQ(ip_blacklist_get(0), 0);
    EXPECT_EQ(cfg_int(adm, "ip_blacklist_mtime"), 77);
    EXPECT_EQ(mgtest::log_count("ip_blacklist_get: using STORED blacklist"), 1);

    // Lists that are not arrays of entries, error pages and dead servers: the stored list stays.
    struct {
        const char *body;
        int status;
        const char *log;
    } rows[] = {
        {"[\"1.2.3.0/24\", \"9.9.9.9;reboot\"]", 200, "ip_blacklist_get: ip address parse fail for 9.9.9.9;reboot"},
        {"{\"a\":1}", 200, "ip_blacklist_get: JSON token error for"},
        {"[\"1.2.3.0/24\"", 200, "ip_blacklist_get: JSON parse failed for"},
    };
    for (auto &r : rows) {
        serve("webconfig/ip_blacklist3.cjson", r.body, r.status);
        log_save_init();
        mgtest::log_mark();
        EXPECT_EQ(ip_blacklist_get(0), 0) << r.body;
        EXPECT_EQ(mgtest::log_count(r.log), 1) << r.body;
        EXPECT_EQ(mgtest::log_count("ip_blacklist_get: using previously stored blacklist"), 1) << r.body;
        EXPECT_EQ(ip_blacklist_check("8.8.4.4", false), 1) << r.body;
        EXPECT_EQ(cfg_int(adm, "ip_blacklist_mtime"), 77);
    }
}

// Readers see either the old table or the new one, never a mix: an address that every
// version blocks is blocked at every check (ThreadSanitizer runs this too).
TEST_F(NetBlacklist, ChecksWhileTheTableIsRebuilt) {
    load_admin("{\"ip_blacklist\":\"" + [] {
        std::string s;
        for (int i = 0; i < 300; i++) s += "11.0." + std::to_string(i) + ".0/24 ";
        return s + "20.0.0.0/8";
    }() + "\"}");
    ip_blacklist_init_from_config();
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0}, checks{0};
    std::vector<std::thread> readers;
    for (int k = 0; k < 3; k++)
        readers.emplace_back([&] {
            while (!stop) {
                if (ip_blacklist_check("20.1.2.3", false) != 1) misses++;
                if (ip_blacklist_check("30.1.2.3", false) != 0) misses++;
                checks++;
            }
        });
    for (int i = 0; i < 30; i++) {
        ip_blacklist_init_from_config();
        // Changes the table between rebuilds without touching either address the readers ask for.
        ip_blacklist_add(("21.0." + std::to_string(i) + ".0/24").c_str(), nullptr);
        if (i == 0) ip_blacklist_dump(false);
    }
    // The rebuilds may be over before the readers have done much, so they get up to 10 seconds to
    // reach 1000 rounds.
    testutil::wait_for([&] { return checks > 1000; }, 10000);
    // The readers loop until this is set, so it has to come before the joins.
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(misses, 0);
    EXPECT_GT(checks, 0);
}

}  // namespace
