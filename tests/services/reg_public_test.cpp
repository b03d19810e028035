// The public directory registration against a local HTTPS server: the request as
// python's URL parser reads it, the answers' command codes, and a wake-up that sends the
// next request at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "init/cfg.h"
#include "init/globals.h"
#include "net/net.h"
#include "net/services.h"
#include "services/services_int.h"
#include "rx/admin/admin.h"
#include "support/task.h"
#include "tests/mg/mg_fixture.h"
#include "tests/net/https_fixture.h"

namespace {

// Runs single passes of the directory registration against the test's HTTPS server and compares
// what each pass returns, stores, logs and sends. The fixture saves the global net, gives the
// board a fixed identity and swaps the restart hook for a counter, so an answer that asks for a
// restart is only counted. A test calls config() for the settings and serve() for the answer, then
// reg_public_pass() with a flag that carries the last setting from one pass to the next. Only the
// last test starts the real task, and it removes that task before the fixture restores net.
class NetRegPublic : public nettest::HttpsTest {
  protected:
    void SetUp() override {
        HttpsTest::SetUp();
        saved = net;
        net.serno = 1234;
        net.dna_hi = 0x5a5a0123;
        net.dna_lo = 0x456789ab;
        net.port_ext = 8073;
        snprintf(net.mac, sizeof(net.mac), "02:5d:00:10:20:30");
        net.pvt_valid = 4;
        snprintf(net.pvt_ip, sizeof(net.pvt_ip), "192.168.1.10");
        net.pub_valid = true;
        snprintf(net.ip_pub, sizeof(net.ip_pub), "203.0.113.9");
        reg_public_reset();
        restarts = 0;
        saved_restart = reg_public_restart;
        // The hook is a plain function pointer, so the lambda can't capture anything; that is why
        // restarts is a static member.
        reg_public_restart = [] { restarts++; };
        log_save_init();
        mgtest::log_mark();
    }
    void TearDown() override {
        reg_public_restart = saved_restart;
        reg_public_reset();
        net = saved;
        HttpsTest::TearDown();
    }
    // Replaces the whole configuration, then drops the command record so that commands run while
    // loading don't count as the test's own.
    void config(bool reg, bool enabled = true) {
        reset_all();
        load("{\"server_url\":\"rx.example.org\", \"admin_email\":\"me+radio@example.org\", \"pubdir_dom_sel\":0}",
             std::string("{\"auto_add_nat\":true, \"server_enabled\":") + (enabled ? "true" : "false") +
                 ", \"norvasdr_com_register\":" + (reg ? "true" : "false") + "}");
        unlink(root.path("/sim/commands.log").c_str());
    }
    // Copies the record line by line and leaves out those that start with "mount ". Each kept line
    // keeps its newline, so expected texts need it too; a missing record gives an empty string.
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
    int lines() {
        std::string r = requests();
        return (int) std::count(r.begin(), r.end(), '\n');
    }
    net_t saved;
    static inline int restarts;
    void (*saved_restart)();
};

TEST_F(NetRegPublic, TheRequestAsTheDirectoryReadsIt) {
    config(true);
    serve("api/update", "status 0");
    // In and out: the setting as the last pass saw it. Going from false to true makes this pass
    // log "REG: register", and the flag comes back true.
    bool prev = false;
    EXPECT_EQ(reg_public_pass(host().c_str(), &prev), 30);
    EXPECT_TRUE(prev);
    EXPECT_EQ(mgtest::log_count("REG: register"), 1);
    std::string req = requests();
    ASSERT_FALSE(req.empty());
    // Read by python's own URL parser; every value as sent, in order.
    std::string py = testutil::run("python3 -c 'import sys, urllib.parse as u; r = u.urlsplit(sys.argv[1]); "
                                   "print(r.path); [print(k + \"=\" + v) for k, v in u.parse_qsl(r.query)]' '" +
                                   req.substr(0, req.size() - 1) + "'");
    // The parser would turn a bare plus sign into a space, so getting me+radio back shows that it
    // was sent escaped. The dna value is dna_hi followed by dna_lo, eight hex digits each:
    // 5a5a0123 and 456789ab. The text stops at "up=" because the value after it varies.
    std::string want = "/api/update\nurl=http://rx.example.org:8073\nmac=02:5d:00:10:20:30\nemail=me+radio@example.org\n"
                       "add_nat=1\nver=" + std::to_string(version_maj) + "." + std::to_string(version_min) +
                       "\ndeb=" + std::to_string(debian_maj) + "." + std::to_string(debian_min) +
                       "\ndom=0\ndom_stat=-1\nserno=1234\ndna=5a5a0123456789ab\nreg=1\npvt=192.168.1.10\n"
                       "pub=203.0.113.9\nup=";
    EXPECT_EQ(py.substr(0, want.size()), want) << py;
    EXPECT_EQ(reg_public_status(), std::string("0"));

    // Before the addresses are known, and behind the reverse proxy.
    net.pvt_valid = 0;
    net.pub_valid = false;
    // Without this the e-mail address and auto_add_nat from config() could remain; the URL below
    // expects email=null and add_nat=0.
    reset_all();
    load("{\"server_url\":\"rx.example.org\", \"pubdir_dom_sel\":4}", "{\"norvasdr_com_register\":true}");
    // Shows up as dom_stat=200, where the first request had -1. With domain selection 4 the url
    // field also carries port 8090, although port_ext is still 8073.
    rev_status = 200;
    std::string u = reg_public_url("dir.example", 1);
    // Compares the raw text this time, which fixes the escaping itself: colons and slashes as %3a
    // and %2f in lower case.
    EXPECT_EQ(u.substr(0, u.find("&up=")),
              "https://dir.example/api/update?url=http%3a%2f%2frx.example.org%3a8090&mac=02%3a5d%3a00%3a10%3a20%3a30"
              "&email=null&add_nat=0"
              "&ver=" + std::to_string(version_maj) + "." + std::to_string(version_min) + "&deb=" +
                  std::to_string(debian_maj) + "." + std::to_string(debian_min) +
                  "&dom=4&dom_stat=200&serno=1234&dna=5a5a0123456789ab&reg=1&pvt=not_valid&pub=not_valid");
    // The fixture saves only net, so this global has to be put back by hand.
    rev_status = 0;

    // A server_url that would add fields of its own stays one value (before, it rewrote the
    // serial number and MAC the directory read).
    reset_all();
    load("{\"server_url\":\"rx.example.org&serno=1&mac=00:00:00:00:00:00#\"}", "{\"norvasdr_com_register\":true}");
    u = reg_public_url("dir.example", 1);
    py = testutil::run("python3 -c 'import sys, urllib.parse as u; r = u.urlsplit(sys.argv[1]); "
                       "[print(k + \"=\" + v) for k, v in u.parse_qsl(r.query)]' '" + u + "'");
    // The colon after the # comes before the port, so the whole server_url arrived inside one
    // value.
    EXPECT_NE(py.find("url=http://rx.example.org&serno=1&mac=00:00:00:00:00:00#:"), std::string::npos) << u << "\n" << py;
    // The leading newline ties the match to the start of a printed field; the same name inside the
    // url line can't satisfy it.
    EXPECT_NE(py.find("\nmac=02:5d:00:10:20:30\n"), std::string::npos) << py;
    EXPECT_NE(py.find("\nserno=1234\n"), std::string::npos) << py;
    // Inside the url value serno=1 is followed by &, so only a separate field could end in a
    // newline here.
    EXPECT_EQ(py.find("serno=1\n"), std::string::npos) << py;
}

TEST_F(NetRegPublic, AnswersAndTheirCommandCodes) {
    config(true);
    struct {
        const char *answer;
        // The status expected after the answer, which isn't always its first number: "status 22 42
        // 1234" leaves 42, because the command is addressed to serial number 1234, while 999
        // leaves 22. The "status 43" row follows that 22, so its 0 comes from the answer and is no
        // leftover.
        int status, restarts;
        const char *commands;
    } rows[] = {
        {"status 0", 0, 0, ""},
        {"status 7", 7, 0, ""},
        {"status 22 42 999", 22, 0, ""},      // another board's serial number
        {"status 43", 0, 0, ""},             // commands only inside the addressed form
        {"status 45 1 1234", 0, 0, ""},
        {"<html>Bad gateway</html>", 0, 0, ""},
        {"status 22 42 1234", 42, 1, "touch /root/config/opt.debug\n"},
        {"status 22 43 1234", 43, 0, "reboot\n"},
    };
    for (auto &r : rows) {
        serve("api/update", r.answer);
        unlink(root.path("/sim/commands.log").c_str());
        restarts = 0;
        bool prev = true;
        int min = reg_public_pass(host().c_str(), &prev);
        // A carried-out command returns -1 in place of the 30-minute wait.
        EXPECT_EQ(min, (r.status == 42 || r.status == 43) ? -1 : 30) << r.answer;
        EXPECT_EQ(reg_public_status(), std::to_string(r.status)) << r.answer;
        // Code 42 calls the restart hook once; code 43 leaves it alone and runs the reboot
        // command.
        EXPECT_EQ(restarts, r.restarts) << r.answer;
        EXPECT_EQ(commands(), r.commands) << r.answer;
    }
    // A peer's answer reaches the log escaped.
    serve("api/update", "status 5\n\x1b[2Jfake line");
    bool prev = true;
    reg_public_pass(host().c_str(), &prev);
    // The doubled backslashes stand for single ones in the log: the newline and the escape
    // character appear as text, so the answer stays on one log line.
    EXPECT_EQ(mgtest::log_count("_reg_public <status 5\\x0a\\x1b[2Jfake line>"), 1);
    // A failed request keeps the status.
    bool p2 = true;
    EXPECT_EQ(reg_public_pass("127.0.0.1:1", &p2), 30);
    EXPECT_EQ(reg_public_status(), std::string("5"));
}

TEST_F(NetRegPublic, DeregisterOnceThenQuiet) {
    config(false);
    serve("api/update", "status 0");
    bool prev = true;  // the setting is off at start: the first pass tells the directory
    EXPECT_EQ(reg_public_pass(host().c_str(), &prev), 30);
    EXPECT_EQ(mgtest::log_count("REG: deregister"), 1);
    EXPECT_NE(requests().find("&reg=0&"), std::string::npos);
    // The flag now matches the setting, so the pass sends nothing and returns the shorter wait of
    // 2.
    EXPECT_EQ(reg_public_pass(host().c_str(), &prev), 2);
    EXPECT_EQ(reg_public_pass(host().c_str(), &prev), 2);
    EXPECT_EQ(lines(), 1);
    EXPECT_EQ(reg_public_status(), std::string("0"));

    // On, but the server is disabled: nothing is sent.
    config(true, false);
    // Removes the deregistration request, so that the empty record below speaks for this pass
    // alone.
    unlink((www + "/requests.log").c_str());
    EXPECT_EQ(reg_public_pass(host().c_str(), &prev), 2);
    EXPECT_EQ(requests(), "");
}

TEST_F(NetRegPublic, WakeUpSendsTheNextRequestAtOnce) {
    config(true);
    // The task isn't handed a host as reg_public_pass() is, so the configuration has to name the
    // test server.
    load_admin("{\"norvasdr_com_register\":true, \"server_enabled\":true, \"www_server\":\"" + host() + "\"}");
    serve("api/update", "status 0");
    EXPECT_EQ(reg_public_wakeup(0), 0);  // no task yet
    net.mac_valid = true;
    memset(&net.ips_www, 0, sizeof(net.ips_www));
    net.ips_www.done = 1;  // the look-up found nothing: the name itself is used
    reg_public_start();
    auto count = [&] { return lines(); };
    ASSERT_TRUE(testutil::wait_for([&] { return count() == 1; }, 20000));
    // The task sleeps 30 minutes now; a wake-up ends that.
    ASSERT_TRUE(testutil::wait_for([&] {
        // The request is recorded before the task goes to sleep, so the count alone doesn't show
        // that it is asleep. Its slot is found by name, and the flag is read atomically because
        // the task changes it while this loop polls.
        const task_t *t = nullptr;
        for (int id = 0; id < N_TASKS; id++)
            if (TaskIsInUse(id) && TaskSlot(id)->name && !strcmp(TaskSlot(id)->name, "reg_public")) t = TaskSlot(id);
        return t && __atomic_load_n(&t->sleeping, __ATOMIC_ACQUIRE);
    }));
    EXPECT_EQ(reg_public_wakeup(0), 1);
    EXPECT_TRUE(testutil::wait_for([&] { return count() == 2; }, 20000));
    EXPECT_EQ(reg_public_wakeup(1), 0);  // nothing was left pending
    // Ends the task here, before TearDown puts back the net and the restart hook that it uses.
    for (int id = 0; id < N_TASKS; id++)
        if (TaskIsInUse(id) && TaskSlot(id)->name && !strcmp(TaskSlot(id)->name, "reg_public")) TaskRemove(id);
}

}  // namespace
