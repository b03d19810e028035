// The admin stream of the real server on the simulated board, driven by a python3
// websockets client (tests/rx/py/admin_ws.py).
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A global address of this machine: a client there is local (on the server's own subnet),
// unlike loopback. "" when the machine has none.
std::string local_address() {
    std::string a = testutil::run("ip -4 -o addr show scope global 2>/dev/null | awk '{print $4}' | cut -d/ -f1 | head -1");
    while (!a.empty() && (a.back() == '\n' || a.back() == ' ')) a.pop_back();
    return a;
}

class RxAdminProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sondrel-admin-XXXXXX";
        root = mkdtemp(tmpl);
        ASSERT_EQ(testutil::prepare_sim_root(root), 0);
        std::ofstream(root + "/sim/fpga.json") << "{\"rx_chans\": 2, \"wf_chans\": 1}\n";
    }
    void TearDown() override {
        server.reset();
        testutil::run("rm -rf " + root);
    }
    void admin_set(const std::string &json_members) {
        std::string py = "import json,sys; p=sys.argv[1]; d=json.load(open(p)); d.update(json.loads(sys.argv[2])); "
                         "json.dump(d, open(p,'w'))";
        testutil::run("python3 -c \"" + py + "\" " + root + "/root/config/admin.json '" + json_members + "'");
    }
    void start(const std::vector<std::string> &args = {}) {
        host = local_address();
        if (host.empty()) GTEST_SKIP() << "no global IPv4 address: an admin client cannot be local";
        server = std::make_unique<testutil::ServerProcess>(root, args, host);
        port = std::to_string(server->port());
        ASSERT_NE(port, "0") << server->output();
        ASSERT_TRUE(server->wait_output("test_webserver_prio", 20000)) << server->output();
    }
    int scenario(const std::string &name, std::string *out, const std::string &password = "") {
        int rc = -1;
        *out = testutil::run("timeout 60 /usr/bin/python3 " + std::string(SONDREL_SOURCE_DIR) + "/tests/rx/py/admin_ws.py " +
                                 port + " " + host + " " + name + (password.empty() ? "" : " '" + password + "'") + " 2>&1",
                             &rc);
        return rc;
    }
    std::string commands() { return slurp(root + "/sim/commands.log"); }
    std::string root, port, host;
    std::unique_ptr<testutil::ServerProcess> server;
};

}  // namespace

// Every command that would change the machine reaches the simulated board's record with its
// exact words, and the board's own files change as they would on the board.
TEST_F(RxAdminProcess, MachineCommandsAreRecordedExactly) {
    std::ofstream(root + "/root/config/frpc.template.ini") << "serverAddr = \"SERVER\"\nuser = \"USER\"\n"
                                                              "subdomain = \"HOST\"\nlocalPort = PORT\n";
    admin_set("{\"proxy_server\": \"proxy.example.test\"}");
    start({"-cmd_debug"});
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
        "/usr/bin/noip2 -C -c /root/config/noip2.conf -u duc-user-77 -p duc-pass-99 -U 30 -I eth0\n",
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
    EXPECT_EQ(slurp(root + "/etc/resolv.conf"), "nameserver 9.9.9.9\n");
    std::string ifs = slurp(root + "/etc/network/interfaces");
    EXPECT_NE(ifs.find("iface eth0 inet static\n    address 192.168.1.50\n    netmask 255.255.255.0\n"
                       "    gateway 192.168.1.1\n"),
              std::string::npos)
        << ifs;
    EXPECT_FALSE(exists(root + "/etc/network/interfaces.bak"));
    EXPECT_TRUE(exists(root + "/tmp/.norva_dx_community_download"));
    std::string frpc = slurp(root + "/root/config/frpc.toml");
    EXPECT_NE(frpc.find("serverAddr = \"proxy.example.test\"\nuser = \"rev-user-55\"\nsubdomain = \"myrx\""),
              std::string::npos)
        << frpc;
    EXPECT_TRUE(exists(media + "/config/frpc.toml"));

    // Credentials never reach a log line, even with every command traced.
    server->wait_output("\x01never\x01", 500);
    const std::string &so = server->output();
    EXPECT_NE(so.find("DUC: /usr/bin/noip2 -C -c /root/config/noip2.conf -u *** -p *** -U 30 -I eth0"), std::string::npos)
        << so;
    EXPECT_NE(so.find("proxy register: server=proxy.example.test user=*** host=myrx"), std::string::npos) << so;
    for (const char *secret : {"duc-user-77", "duc-pass-99", "rev-user-55"})
        EXPECT_EQ(so.find(secret), std::string::npos) << secret << " in the log:\n" << so;
}

// A resolver command with no valid address leaves the file as it was; static addresses must
// be dotted IPv4 (anything else would land in the system's network set-up).
TEST_F(RxAdminProcess, InvalidNetworkValuesChangeNothing) {
    start();
    if (IsSkipped()) return;
    std::string before_resolv = slurp(root + "/etc/resolv.conf");
    std::string before_ifs = slurp(root + "/etc/network/interfaces");
    std::string out;
    ASSERT_EQ(scenario("dns_none_valid", &out), 0) << out;
    ASSERT_EQ(scenario("static_bad", &out), 0) << out;
    EXPECT_EQ(slurp(root + "/etc/resolv.conf"), before_resolv);
    EXPECT_EQ(slurp(root + "/etc/network/interfaces"), before_ifs);
    for (const char *word : {"resolv", "interfaces", "lbu", "reboot", "nameserver"})
        EXPECT_EQ(commands().find(word), std::string::npos) << word << " in:\n" << commands();
    EXPECT_TRUE(server->wait_output("SET dns1=1.2.3 dns2=1.2.3.4;reboot")) << server->output();
    EXPECT_TRUE(server->wait_output("eth0: static address refused")) << server->output();
}

TEST_F(RxAdminProcess, ConsoleRoundTripsTextAndSplitCharacters) {
    admin_set("{\"admin_password\": \"admin-pass-11\"}");
    start();
    if (IsSkipped()) return;
    std::string out;
    EXPECT_EQ(scenario("console", &out, "admin-pass-11"), 0) << out << server->output();
    EXPECT_TRUE(server->wait_output("CONSOLE: open connection")) << server->output();
}

// With no admin password anyone on the local network could administer the board: no root
// shell then.
TEST_F(RxAdminProcess, ConsoleRefusedWithoutAdminPassword) {
    start();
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
    start({"-cmd_debug"});
    if (IsSkipped()) return;
    std::string out;
    ASSERT_EQ(scenario("secrets", &out, "admin-pass-11"), 0) << out;
    EXPECT_NE(out.find("SECRETS_SET {\"user_password\":1,\"admin_password\":1,\"tlimit_exempt_pwd\":0,\"duc_pass\":1,"
                       "\"wifi_password\":1,\"api_key\":0}"),
              std::string::npos)
        << out;
    std::string adm = slurp(root + "/root/config/admin.json");
    EXPECT_NE(adm.find("\"rx_note\":\"saved by test\""), std::string::npos) << adm;
    EXPECT_NE(adm.find("\"admin_password\":\"admin-pass-11\""), std::string::npos) << adm;
    EXPECT_NE(adm.find("\"user_password\":\"user-pass-22\""), std::string::npos) << adm;
    EXPECT_NE(adm.find("\"duc_pass\":\"duc-pass-33\""), std::string::npos) << adm;
    server->wait_output("\x01never\x01", 300);
    for (const char *secret : {"admin-pass-11", "user-pass-22", "duc-pass-33"})
        EXPECT_EQ(server->output().find(secret), std::string::npos) << secret << " logged";
}

// Off: every listener is kicked and new ones hear the reason; on again: they are let in.
TEST_F(RxAdminProcess, ReceiverOffAndOnAgain) {
    start();
    if (IsSkipped()) return;
    std::string out;
    EXPECT_EQ(scenario("server_enabled", &out), 0) << out;
    EXPECT_TRUE(server->wait_output("ADMIN: server_enabled=0")) << server->output();
}

TEST_F(RxAdminProcess, SavedLogLinesAllThenOnlyNew) {
    start();
    if (IsSkipped()) return;
    std::string out;
    EXPECT_EQ(scenario("log_lines", &out), 0) << out;
}

TEST_F(RxAdminProcess, RebootIsRecordedAndEndsTheServer) {
    start();
    if (IsSkipped()) return;
    std::string out;
    scenario("reboot", &out);
    EXPECT_EQ(server->wait_exit(10000), 0) << server->output();
    EXPECT_NE(commands().find("reboot\n"), std::string::npos) << commands();
    EXPECT_NE(server->output().find("ADMIN: reboot requested by admin.."), std::string::npos);
}
