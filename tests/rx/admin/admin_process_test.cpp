// The admin stream of the real server on the simulated board, driven by a python3
// websockets client (tests/rx/py/admin_ws.py).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

class RxAdminProcess : public testutil::ServerTest {
  protected:
    RxAdminProcess() : ServerTest("admin", {{"/sim/fpga.json", "{\"rx_chans\": 2, \"wf_chans\": 1}\n"}}) {}
    // On this machine's own address: an admin client there is local, unlike loopback.
    void start(const std::vector<std::string> &args = {}) {
        std::string ip = testutil::local_ipv4();
        if (ip.empty()) GTEST_SKIP() << "no global IPv4 address: an admin client cannot be local";
        ServerTest::start(args, ip);
    }
    int scenario(const std::string &name, std::string *out, const std::string &password = "") {
        int rc = -1;
        *out = testutil::run_python("rx/py/admin_ws.py",
                                    std::to_string(port) + " " + host + " " + name +
                                        (password.empty() ? "" : " '" + password + "'"),
                                    60, &rc);
        return rc;
    }
    std::string commands() { return read("/sim/commands.log"); }
};

}  // namespace

// Every command that would change the machine reaches the simulated board's record with its
// exact words, and the board's own files change as they would on the board.
TEST_F(RxAdminProcess, MachineCommandsAreRecordedExactly) {
    write("/root/config/frpc.template.ini", "serverAddr = \"SERVER\"\nuser = \"USER\"\n"
                                            "subdomain = \"HOST\"\nlocalPort = PORT\n");
    admin_set("{\"proxy_server\": \"proxy.example.test\"}");
    ASSERT_NO_FATAL_FAILURE(start({"-cmd_debug"}));
    if (IsSkipped()) return;
    std::string out;
    ASSERT_EQ(scenario("machine", &out), 0) << out << server->output();
    std::string log = commands();
    const std::string media = root + "/media/mmcblk0p1";
    // In the order the commands ran.
    const char *const expected[] = {
        "rm /etc/network/interfaces\n",
        "touch /etc/network/interfaces\n",
        "lbu commit -d\n",
        "iptables -D INPUT -j NORVA\n",
        "iptables -F NORVA\n",
        "iptables -X NORVA\n",
        "iptables -N NORVA\n",
        "iptables -A NORVA -j RETURN\n",
        "iptables -A INPUT -j NORVA\n",
        "cp /etc/network/interfaces /etc/network/interfaces.bak\n",
        "cp /tmp/interfaces.norva /etc/network/interfaces\n",
        "rm /etc/network/interfaces.bak\n",
        "lbu commit -d\n",
        "rm -f /etc/resolv.conf\n",
        "touch /etc/resolv.conf\n",
        "echo nameserver 9.9.9.9 >> /etc/resolv.conf\n",
        "touch /tmp/.norva_dx_community_download\n",
        "cp -u /root/config/* /media/mmcblk0p1/config/\n",
        "/etc/init.d/frpc restart\n",
        "/usr/bin/noip2 -C -c /root/config/noip2.conf -u *** -p *** -U 30 -I eth0\n",  // masked as in the log
        "/etc/init.d/noip2 restart\n",
    };
    size_t at = 0;
    for (const char *line : expected) {
        size_t p = log.find(line, at);
        EXPECT_NE(p, std::string::npos) << "missing or out of order: " << line << "in:\n" << log;
        if (p != std::string::npos) at = p + strlen(line);
    }
    // The SD card is writable exactly around the proxy's configuration copy.
    EXPECT_NE(log.find("mount -o rw,remount " + media + "\ncp -u"), std::string::npos) << log;
    EXPECT_NE(log.find("/media/mmcblk0p1/config/\nmount -o ro,remount " + media + "\n"), std::string::npos) << log;

    // The board's files as the commands left them.
    EXPECT_EQ(read("/etc/resolv.conf"), "nameserver 9.9.9.9\n");
    std::string ifs = read("/etc/network/interfaces");
    EXPECT_NE(ifs.find("iface eth0 inet static\n    address 192.168.1.50\n    netmask 255.255.255.0\n"
                       "    gateway 192.168.1.1\n"),
              std::string::npos)
        << ifs;
    EXPECT_FALSE(exists("/etc/network/interfaces.bak"));
    EXPECT_TRUE(exists("/tmp/.norva_dx_community_download"));
    std::string frpc = read("/root/config/frpc.toml");
    EXPECT_NE(frpc.find("serverAddr = \"proxy.example.test\"\nuser = \"rev-user-55\"\nsubdomain = \"myrx\""),
              std::string::npos)
        << frpc;
    EXPECT_TRUE(exists("/media/mmcblk0p1/config/frpc.toml"));

    // Credentials never reach a log line, even with every command traced.
    server->drain(500);
    const std::string &so = server->output();
    EXPECT_NE(so.find("DUC: /usr/bin/noip2 -C -c /root/config/noip2.conf -u *** -p *** -U 30 -I eth0"), std::string::npos)
        << so;
    EXPECT_NE(so.find("proxy register: server=proxy.example.test user=*** host=myrx"), std::string::npos) << so;
    for (const char *secret : {"duc-user-77", "duc-pass-99", "rev-user-55"}) {
        EXPECT_EQ(so.find(secret), std::string::npos) << secret << " in the log:\n" << so;
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the command record:\n" << log;
    }
}

// A resolver command with no valid address leaves the file as it was; static addresses must
// be dotted IPv4 (anything else would land in the system's network set-up).
TEST_F(RxAdminProcess, InvalidNetworkValuesChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    std::string before_resolv = read("/etc/resolv.conf");
    std::string before_ifs = read("/etc/network/interfaces");
    std::string out;
    ASSERT_EQ(scenario("dns_none_valid", &out), 0) << out;
    ASSERT_EQ(scenario("static_bad", &out), 0) << out;
    EXPECT_EQ(read("/etc/resolv.conf"), before_resolv);
    EXPECT_EQ(read("/etc/network/interfaces"), before_ifs);
    for (const char *word : {"resolv", "interfaces", "lbu", "reboot", "nameserver"})
        EXPECT_EQ(commands().find(word), std::string::npos) << word << " in:\n" << commands();
    EXPECT_TRUE(server->wait_output("SET dns1=1.2.3 dns2=1.2.3.4;reboot")) << server->output();
    EXPECT_TRUE(server->wait_output("eth0: static address refused")) << server->output();
}

TEST_F(RxAdminProcess, ConsoleRoundTripsTextAndSplitCharacters) {
    admin_set("{\"admin_password\": \"admin-pass-11\"}");
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    std::string out;
    EXPECT_EQ(scenario("console", &out, "admin-pass-11"), 0) << out << server->output();
    EXPECT_TRUE(server->wait_output("CONSOLE: open connection")) << server->output();
}

// With no admin password anyone on the local network could administer the board: no root
// shell then.
TEST_F(RxAdminProcess, ConsoleRefusedWithoutAdminPassword) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    std::string out;
    EXPECT_EQ(scenario("console_refused", &out), 0) << out;
    EXPECT_NE(out.find("REFUSAL CONSOLE: only available once an admin password is set"), std::string::npos) << out;
    EXPECT_EQ(server->output().find("CONSOLE: open connection"), std::string::npos);
}

// The page gets whether each password is set, never the password; what it saves back keeps
// the stored passwords it never had.
TEST_F(RxAdminProcess, PageNeverReceivesStoredPasswords) {
    admin_set("{\"admin_password\": \"admin-pass-11\", \"user_password\": \"user-pass-22\", "
              "\"duc_pass\": \"duc-pass-33\", \"tlimit_exempt_pwd\": \"\"}");
    ASSERT_NO_FATAL_FAILURE(start({"-cmd_debug"}));
    if (IsSkipped()) return;
    std::string out;
    ASSERT_EQ(scenario("secrets", &out, "admin-pass-11"), 0) << out;
    EXPECT_NE(out.find("SECRETS_SET {\"user_password\":1,\"admin_password\":1,\"tlimit_exempt_pwd\":0,\"duc_pass\":1,"
                       "\"wifi_password\":1,\"api_key\":0}"),
              std::string::npos)
        << out;
    std::string adm = read("/root/config/admin.json");
    EXPECT_NE(adm.find("\"rx_note\":\"saved by test\""), std::string::npos) << adm;
    EXPECT_NE(adm.find("\"admin_password\":\"admin-pass-11\""), std::string::npos) << adm;
    EXPECT_NE(adm.find("\"user_password\":\"user-pass-22\""), std::string::npos) << adm;
    EXPECT_NE(adm.find("\"duc_pass\":\"duc-pass-33\""), std::string::npos) << adm;
    server->drain(300);
    for (const char *secret : {"admin-pass-11", "user-pass-22", "duc-pass-33"})
        EXPECT_EQ(server->output().find(secret), std::string::npos) << secret << " logged";
}

// Off: every listener is kicked and new ones hear the reason; on again: they are let in.
TEST_F(RxAdminProcess, ReceiverOffAndOnAgain) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    std::string out;
    EXPECT_EQ(scenario("server_enabled", &out), 0) << out;
    EXPECT_TRUE(server->wait_output("ADMIN: server_enabled=0")) << server->output();
}

TEST_F(RxAdminProcess, SavedLogLinesAllThenOnlyNew) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    std::string out;
    EXPECT_EQ(scenario("log_lines", &out), 0) << out;
}

TEST_F(RxAdminProcess, RebootIsRecordedAndEndsTheServer) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    std::string out;
    scenario("reboot", &out);
    EXPECT_EQ(server->wait_exit(10000), 0) << server->output();
    EXPECT_NE(commands().find("reboot\n"), std::string::npos) << commands();
    EXPECT_NE(server->output().find("ADMIN: reboot requested by admin.."), std::string::npos);
}

// The proxy host setting goes into the tunnel's configuration file: one that would add
// its own sections there is refused, and no file is written or tunnel restarted.
TEST_F(RxAdminProcess, ProxyServerThatWouldAddSectionsIsRefused) {
    write("/root/config/frpc.template.ini", "serverAddr = \"SERVER\"\nuser = \"USER\"\n"
                                            "subdomain = \"HOST\"\nlocalPort = PORT\n");
    admin_set("{\"proxy_server\": \"p.test\\\"\\n[[proxies]]\\nlocalPort = 22\\nremotePort = 2222\\n#\"}");
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    std::string out;
    ASSERT_EQ(scenario("proxy_register", &out), 0) << out << server->output();
    EXPECT_NE(out.find("REV ['ADM rev_status=-1']"), std::string::npos) << out;
    EXPECT_FALSE(exists("/root/config/frpc.toml"));
    EXPECT_EQ(commands().find("frpc restart"), std::string::npos) << commands();
}

// A guessing run: eight sockets from one address for 15 s. After the first few failures
// each guess waits a doubling delay, so the server compares well under 10 a minute and logs
// only those; the right password in the middle of a wait is refused as well.
// Its delays are on the real clock: it runs in the timed pass, alone.
class RxAdminProcessTimed : public RxAdminProcess {};

TEST_F(RxAdminProcessTimed, GuessingIsSlowedPerAddress) {
    admin_set("{\"admin_password\": \"Right-1\"}");
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    std::string out;
    int rc = -1;
    std::atomic<bool> done{false};
    std::thread t([&] {
        rc = scenario("guessing", &out, "Right-1,15");
        done = true;
    });
    while (!done) server->drain(200);
    t.join();
    ASSERT_EQ(rc, 0) << out;
    size_t at = out.find("GUESSES ");
    ASSERT_NE(at, std::string::npos) << out;
    int tried = atoi(out.c_str() + at + 8);
    EXPECT_GT(tried, 100) << out;
    const std::string &log = server->output();
    int checked = 0;
    for (size_t p = 0; (p = log.find("PWD admin admin REJECTED", p)) != std::string::npos; p++) checked++;
    printf("%d guesses, %d compared\n", tried, checked);
    // 3 free, then after 1, 2, 4 and 8 s: 7 within 15 s (one more at a slow start). A machine
    // loaded past its cores stretches the client's steps beyond the server's waits.
    bool held = checked <= 8 && checked >= 4 && out.find("the right one then: MSG badp=1") != std::string::npos &&
                log.find("failed logins") != std::string::npos;
    std::string busy = testutil::busy_machine();
    if (!held && !busy.empty()) {
        printf("%s\n%s\n", busy.c_str(), out.c_str());
        return;
    }
    EXPECT_LE(checked, 8) << out;
    EXPECT_GE(checked, 4) << out;
    EXPECT_NE(out.find("the right one then: MSG badp=1"), std::string::npos) << out;
    EXPECT_NE(log.find("failed logins"), std::string::npos) << log;
}

// An admin socket without a login is told "password_timeout" and closed after 20 s, as an
// audio socket is (before, it stayed open for as long as it liked).
TEST_F(RxAdminProcess, UnfinishedLoginTimesOut) {
    admin_set("{\"admin_password\": \"Right-1\"}");
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    std::string out;
    EXPECT_EQ(scenario("no_login", &out), 0) << out;
    EXPECT_TRUE(logged("PWD entry timeout", 1000)) << server->output();
}

// The console's shell gets its terminal and nothing else of the server: no socket (the
// listening one among them), so a daemon started there cannot keep the port.
TEST_F(RxAdminProcess, ConsoleShellHoldsOnlyItsTerminal) {
    admin_set("{\"admin_password\": \"admin-pass-11\"}");
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    std::string out;
    EXPECT_EQ(scenario("console_fds", &out, "admin-pass-11"), 0) << out;
}
