// UPnP port mapping: the upnpc command lines (recorded by the simulated board, answered by
// a stand-in), the status of upnpc's real wording, and once against Debian's miniupnpd in
// a network namespace of its own, reached from a second namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "init/cfg.h"
#include "net/net.h"
#include "net/services.h"
#include "services/services_int.h"
#include "support/board.h"
#include "support/log.h"
#include "support/task.h"
#include "tests/init/cfg_fixture.h"
#include "tests/mg/mg_fixture.h"

namespace {

// upnpc 2.2.4's own words, taken from runs against miniupnpd 2.3.1.
const char *const kAdded =
    "upnpc : miniupnpc library test client, version 2.2.4.\n (c) 2005-2022 Thomas Bernard.\n"
    "List of UPNP devices found on the network :\n desc: http://192.168.77.1:41217/rootDesc.xml\n"
    " st: urn:schemas-upnp-org:device:InternetGatewayDevice:1\n\n"
    "Found valid IGD : http://192.168.77.1:41217/ctl/IPConn\nLocal LAN ip address : 192.168.77.2\n"
    "ExternalIPAddress = 5.5.5.1\nInternalIP:Port = 192.168.77.2:8073\n"
    "external 5.5.5.1:8073 TCP is redirected to internal 192.168.77.2:8073 (duration=604800)\n";
// The result table also puts this text in front of kAdded: a conflict must win over a success in
// the same output.
const char *const kConflict =
    "Found valid IGD : http://192.168.77.1:41217/ctl/IPConn\nLocal LAN ip address : 192.168.77.2\n"
    "ExternalIPAddress = 5.5.5.1\nAddPortMapping(8073, 8073, 192.168.77.2) failed with code 718 (ConflictInMappingEntry)\n";
const char *const kDeleted =
    "Found valid IGD : http://192.168.77.1:41217/ctl/IPConn\nLocal LAN ip address : 192.168.77.2\n"
    "UPNP_DeletePortMapping() returned : 0\n";
const char *const kNoIgd = "No IGD UPnP Device found on the network !\n";
// Contains "IGD" and a control URL although the gateway is unusable, so it must give status 2 like
// kNoIgd, not a success.
const char *const kNotConnected =
    "No valid UPNP Internet Gateway Device found.\nList of UPNP devices found on the network :\n"
    "Found a (not connected?) IGD : http://192.168.77.1:36215/ctl/IPConn\n";
const char *const kFailed = "AddPortMapping(8073, 8073, 192.168.77.2) failed with code 501 (Action Failed)\n";

// Gives each case a known IPv4 network state and a fresh log. The usual path is admin() for the
// settings, UPnP_port() to start the mapping task, settle() to wait for its end, then
// upnp_status() and commands() for what it did.
class NetUpnp : public CfgTest {
  protected:
    void SetUp() override {
        CfgTest::SetUp();
        saved = net;
        // 4 selects IPv4; the IPv6 case sets 6 here and expects a refusal.
        net.pvt_valid = 4;
        snprintf(net.pvt_ip, sizeof(net.pvt_ip), "192.168.77.2");
        net.port = 8073;
        net.port_ext = 8073;
        net.use_ssl = false;
        net.auto_nat_status = 0;
        log_save_init();
        mgtest::log_mark();
    }
    void TearDown() override {
        net = saved;
        CfgTest::TearDown();
    }
    // Deletes the command record last, so whatever was recorded while the settings were loaded is
    // not counted for the case.
    void admin(const std::string &json) {
        reset_all();
        load("{}", json);
        unlink(root.path("/sim/commands.log").c_str());
    }
    // Returns the recorded commands without the lines that start with "mount ", so a case can
    // compare the rest exactly. A last line without a newline is kept as well.
    std::string commands() {
        std::string all = root.exists("/sim/commands.log") ? root.read("/sim/commands.log") : "", out;
        for (size_t p = 0; p < all.size();) {
            size_t e = all.find('\n', p);
            e = e == std::string::npos ? all.size() : e + 1;
            if (all.compare(p, 6, "mount ") != 0) out += all.substr(p, e - p);
            p = e;
        }
        return out;
    }
    // 0, 5 and 6 do not count as an outcome, so a wait goes on while the status is one of them.
    static bool final_status() {
        int s = upnp_status();
        return s != 0 && s != 5 && s != 6;
    }
    // Looks the task up by its name in every slot; a slot in use may have no name, so that is
    // tested before strcmp.
    static bool task_left() {
        for (int id = 0; id < N_TASKS; id++)
            if (TaskIsInUse(id) && TaskSlot(id)->name && !strcmp(TaskSlot(id)->name, "UPnP_port_open_task")) return true;
        return false;
    }
    // The task of UPnP_port has said its last line and ended.
    bool settle(const char *line) {
        // All three are needed: a status can be final while a second command is still to run, and
        // a task that is still alive could write into the next row's log or command record.
        return testutil::wait_for([&] { return final_status() && mgtest::log_count(line) > 0 && !task_left(); }, 30000);
    }
    // Copy of the whole global net, put back in TearDown so that no case leaks its ports or
    // addresses into another.
    net_t saved;
};

TEST_F(NetUpnp, ResultOfUpnpcsWording) {
    struct {
        const char *what;
        std::string output;
        int status;
    } rows[] = {
        {"added", kAdded, 1},
        {"conflict", kConflict, 3},
        {"conflict and added", std::string(kConflict) + kAdded, 3},
        {"deleted", kDeleted, 7},
        {"no gateway", kNoIgd, 2},
        {"gateway not connected", kNotConnected, 2},
        {"action failed", kFailed, 2},
        {"no output", "", 4},
    };
    for (auto &r : rows) EXPECT_EQ(upnp_result(r.output.c_str()), r.status) << r.what;
    // Its output reaches the log a line at a time, escaped.
    log_save_init();
    mgtest::log_mark();
    // The carriage return must not hide the first line, and the raw escape byte must come out as
    // the four characters \x1b. The </pre> is passed on unchanged.
    upnp_result("line one\r\n\x1b[31mred</pre>\n");
    EXPECT_EQ(mgtest::log_count("UPnP: line one"), 1);
    EXPECT_EQ(mgtest::log_count("UPnP: \\x1b[31mred</pre>"), 1);
}

TEST_F(NetUpnp, CommandLinesAndStatusFromAStandIn) {
    struct {
        const char *what, *admin;
        int force;
        bool ssl;
        // External port, the last number on the upnpc line: with 80 the command ends in "8073 80
        // TCP". With HTTPS a second mapping for port 80 is expected unless this is already 80,
        // hence two commands for 8073 and one for 80.
        int port_ext;
        const char *answer;
        const char *commands;
        int status;
        // Part of a log line that settle() waits for. The row with two commands names the line of
        // the second one, because the first already leaves status 1.
        const char *last_line;
    } rows[] = {
        {"add", "{\"auto_add_nat\":true}", 0, false, 8073, kAdded, "upnpc -e NorvaSDR -a 192.168.77.2 8073 8073 TCP\n", 1,
         "UPnP: NAT port mapping in local network firewall/router created"},
        {"absent setting counts as on", "{}", 0, false, 8073, kConflict,
         "upnpc -e NorvaSDR -a 192.168.77.2 8073 8073 TCP\n", 3, "already exists"},
        {"HTTPS adds port 80", "{\"auto_add_nat\":true}", 0, true, 8073, kAdded,
         "upnpc -e NorvaSDR -a 192.168.77.2 8073 8073 TCP\nupnpc -e NorvaSDR -a 192.168.77.2 80 80 TCP\n", 1,
         "UPnP_port_open_task: ACME HTTP-01 port exit_status=1"},
        {"HTTPS on port 80 itself", "{\"auto_add_nat\":true}", 0, true, 80, kAdded,
         "upnpc -e NorvaSDR -a 192.168.77.2 8073 80 TCP\n", 1, "router created"},
        {"forced delete", "{\"auto_add_nat\":false}", 1, false, 8073, kDeleted, "upnpc -d 8073 TCP\n", 7,
         "router deleted"},
        {"no gateway", "{\"auto_add_nat\":true}", 0, false, 8073, kNoIgd,
         "upnpc -e NorvaSDR -a 192.168.77.2 8073 8073 TCP\n", 2, "No IGD UPnP local network firewall/router found"},
    };
    for (auto &r : rows) {
        admin(r.admin);
        // The answer has to be in place before UPnP_port starts the task that runs upnpc.
        root.write("/sim/answers/upnpc", std::string("0\n") + r.answer);
        net.use_ssl = r.ssl;
        net.port_ext = r.port_ext;
        log_save_init();
        mgtest::log_mark();
        UPnP_port(r.force);
        // Stops the whole case on a timeout, since a task left over from this row would disturb
        // the rows after it.
        ASSERT_TRUE(settle(r.last_line)) << r.what;
        EXPECT_EQ(upnp_status(), r.status) << r.what;
        EXPECT_EQ(commands(), r.commands) << r.what;
    }
}

TEST_F(NetUpnp, NothingRunsWhenOffOrOnIpv6) {
    admin("{\"auto_add_nat\":false}");
    // Preset to an old result, so the 0 expected below shows that the call itself cleared it.
    net.auto_nat_status = 3;
    UPnP_port(0);
    EXPECT_EQ(upnp_status(), 0);
    EXPECT_EQ(mgtest::log_count("auto NAT: is set false"), 1);
    admin("{\"auto_add_nat\":true}");
    net.pvt_valid = 6;
    // Forced on purpose: even then IPv6 must be refused before a command is run.
    UPnP_port(1);
    EXPECT_EQ(upnp_status(), 0);
    EXPECT_EQ(mgtest::log_count("auto NAT: not supported with IPV6"), 1);
    EXPECT_EQ(commands(), "");
    // A program that cannot start is a failed command.
    net.pvt_valid = 4;
    admin("{\"auto_add_nat\":true}");
    // From here commands really run instead of being recorded, so the settings are loaded before
    // the switch.
    board_set_root(root.dir().c_str(), false);
    // Kept in the environment as a copy, because the string getenv returns for PATH may not
    // survive the next setenv.
    setenv("PATH_SAVED", getenv("PATH"), 1);
    // A folder without upnpc in it, so the program cannot be found.
    setenv("PATH", root.path("/empty").c_str(), 1);
    UPnP_port(0);
    // The task must be gone before PATH is put back, or it could still find the real upnpc. The
    // outcome is status 4, the same as for empty output.
    EXPECT_TRUE(testutil::wait_for([] { return final_status() && !task_left(); }, 10000));
    setenv("PATH", getenv("PATH_SAVED"), 1);
    board_set_root(root.dir().c_str(), true);
    EXPECT_EQ(upnp_status(), 4);
}

// A process alone in a new network namespace, which lives as long as the process does; its
// pid, or -1 when namespaces cannot be made here.
pid_t netns_holder() {
    // The child reports through this pipe whether it got its namespace, so the parent does not use
    // the pid before the namespace exists.
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        // Done in the child only; the test process stays in its own namespace.
        char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
        // _exit, not exit: the forked copy must not run the test program's exit handlers or flush
        // its buffers.
        if (write(p[1], &ok, 1) != 1 || !ok) _exit(1);
        for (;;) pause();
    }
    // Without this the parent would hold a write end itself, and the read below would block
    // forever if the child died without writing.
    close(p[1]);
    char ok = 0;
    // A read of 0 bytes means that the child ended early. It is reaped here, so a failed attempt
    // leaves no zombie and the caller gets just -1.
    if (pid < 0 || read(p[0], &ok, 1) != 1 || !ok) {
        if (pid > 0) waitpid(pid, nullptr, 0);
        pid = -1;
    }
    close(p[0]);
    return pid;
}

// Debian's miniupnpd in a "gateway" namespace (its LAN side a veth pair to a "client"
// namespace), upnpc run by the mapping task from the client namespace. The namespaces are
// held by processes and entered by nsenter, never named with "ip netns": that mounts under
// /run/netns, and its exec needs "/" to be a mount point, which in a chroot it is not.
TEST_F(NetUpnp, RealMiniupnpdAddsAndDeletes) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    int rc;
    // The && chain fails at the first missing program, so rc is 0 only when all five are there.
    testutil::run("command -v miniupnpd && command -v upnpc && command -v ip && command -v iptables-legacy && "
                  "command -v nsenter",
                  &rc);
    if (rc != 0) GTEST_SKIP() << "miniupnpd, upnpc, ip, iptables-legacy or nsenter missing (scripts/setup.sh installs them)";
    // Keeps the link names within the kernel's 15 characters: pid 1234567 gives vg34567 and
    // vc34567. The pid also separates test runs at the same time, as the pair is first made in the
    // namespace they share.
    std::string id = std::to_string(getpid() % 100000), dir = root.path("/upnp");
    const pid_t gw_pid = netns_holder(), cl_pid = netns_holder();
    // Whatever ends the case, the daemon and the namespaces' holders go (and with them the
    // namespaces and their links).
    struct guard_t {
        std::string dir;
        pid_t pids[2];
        ~guard_t() {
            testutil::run("[ -f " + dir + "/m.pid ] && kill $(cat " + dir + "/m.pid)");
            // A holder that failed is -1, and kill(-1) would signal every process that root can
            // reach. SIGKILL is followed by waitpid so that no zombie stays.
            for (pid_t p : pids)
                if (p > 0) kill(p, SIGKILL), waitpid(p, nullptr, 0);
        }
    } guard{dir, {gw_pid, cl_pid}};
    // Checked only after the guard exists: when just one holder was made, the skip still ends it.
    if (gw_pid < 0 || cl_pid < 0) GTEST_SKIP() << "no network namespaces here";
    // -n enters the network namespace alone, so paths such as the daemon's configuration mean the
    // same on both sides.
    const std::string gw = "nsenter -t " + std::to_string(gw_pid) + " -n ", cl = "nsenter -t " + std::to_string(cl_pid) + " -n ";
    std::string setup =
        "set -e; ip link add vg" + id + " type veth peer name vc" + id + "; ip link set vg" + id + " netns " +
        std::to_string(gw_pid) + "; ip link set vc" + id + " netns " + std::to_string(cl_pid) + "; " + gw +
        "ip link set lo up; " + cl + "ip link set lo up; " + gw + "ip addr add 192.168.77.1/24 dev vg" + id + "; " + gw +
        "ip link set vg" + id + " up; " + gw + "ip link add ext0 type veth peer name ext1; " + gw +
        "ip addr add 5.5.5.1/24 dev ext0; " + gw + "ip link set ext1 up; " + gw + "ip link set ext0 up; " + cl +
        "ip addr add 192.168.77.2/24 dev vc" + id + "; " + cl + "ip link set vc" + id + " up; " + cl +
        "ip route add default via 192.168.77.1; mkdir -p " + dir + "; printf 'ext_ifname=ext0\\nlistening_ip=vg" + id +
        "\\nhttp_port=0\\nenable_natpmp=no\\nenable_upnp=yes\\nsecure_mode=yes\\nsystem_uptime=yes\\n"
        "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\\nallow 1024-65535 192.168.77.0/24 1024-65535\\n"
        "deny 0-65535 0.0.0.0/0 0-65535\\n' > " + dir + "/m.conf; " + gw +
        "sh -c 'for t in nat filter mangle; do iptables-legacy -t $t -N MINIUPNPD; done; "
        "iptables-legacy -t nat -N MINIUPNPD-POSTROUTING'";
    // The parentheses send the error text of every step into out, which the assertion prints.
    std::string out = testutil::run("(" + setup + ") 2>&1", &rc);
    ASSERT_EQ(rc, 0) << out;
    testutil::run(gw + "miniupnpd -f " + dir + "/m.conf -P " + dir + "/m.pid", &rc);
    ASSERT_EQ(rc, 0);
    auto rules = [&] { return testutil::run(gw + "iptables-legacy -t nat -S MINIUPNPD 2>&1"); };

    // The real board: upnpc runs, from a task started in the client namespace.
    auto in_client = [&](int force) {
        // setns changes only the calling thread, so a thread of its own enters the client
        // namespace and the test thread stays outside. The mapping task started from it inherits
        // that namespace.
        std::thread th([&] {
            int fd = open(("/proc/" + std::to_string(cl_pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            // If the namespace cannot be entered, nothing is started: upnpc would otherwise search
            // the machine's real network for a gateway.
            if (fd < 0 || setns(fd, CLONE_NEWNET) < 0) return;
            close(fd);
            UPnP_port(force);
        });
        // Waits only for the call to return; the task goes on by itself, and settle() waits for
        // that.
        th.join();
    };
    admin("{\"auto_add_nat\":true}");
    board_set_root(root.dir().c_str(), false);
    in_client(0);
    bool done = settle("UPnP: NAT port mapping");
    EXPECT_TRUE(done);
    EXPECT_EQ(upnp_status(), 1);
    // (This iptables-legacy prints the DNAT target's newer revision without its address.)
    EXPECT_NE(rules().find("-A MINIUPNPD -p tcp -m tcp --dport 8073 -j DNAT"), std::string::npos) << rules();

    // Back to the simulated board while the settings change, so that commands run for real only
    // during the delete itself.
    board_set_root(root.dir().c_str(), true);
    admin("{\"auto_add_nat\":false}");
    board_set_root(root.dir().c_str(), false);
    // A fresh log, so that lines from the add cannot satisfy the wait for the delete.
    log_save_init();
    mgtest::log_mark();
    in_client(1);
    EXPECT_TRUE(settle("router deleted"));
    EXPECT_EQ(upnp_status(), 7);
    // Looks in the gateway's own table: the rule is really gone, beyond what upnpc reported.
    EXPECT_EQ(rules().find("--dport 8073"), std::string::npos) << rules();
    board_set_root(root.dir().c_str(), true);
}

}  // namespace
