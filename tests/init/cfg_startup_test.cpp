// The server on the simulated board: configuration and shared memory at start-up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <vector>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

// Processes whose parent is `ppid`.
std::vector<int> children_of(pid_t ppid) {
    // The result comes from one pass over /proc, so it is a snapshot: a process that starts or
    // ends meanwhile may be missed or still listed.
    std::vector<int> n;
    DIR *d = opendir("/proc");
    while (struct dirent *e = readdir(d)) {
        // A name without a stat file, or a process that ended since readdir gave its name, fails
        // at fopen and is skipped. The entry "." leads to the system-wide /proc/stat, which has no
        // ")" and drops out below.
        std::string stat = std::string("/proc/") + e->d_name + "/stat";
        FILE *f = fopen(stat.c_str(), "r");
        if (!f) continue;
        char buf[512] = {};
        size_t len = fread(buf, 1, sizeof(buf) - 1, f);
        fclose(f);
        buf[len] = '\0';
        // The command name stands in parentheses and may itself hold blanks or ")", so the fields
        // are counted from the last ")". For "42 (a) b) S 7 ..." p + 2 points at S, %*c skips it
        // and pp becomes 7.
        const char *p = strrchr(buf, ')');
        int pp = 0;
        if (p && sscanf(p + 2, "%*c %d", &pp) == 1 && pp == ppid) n.push_back(atoi(e->d_name));
    }
    closedir(d);
    return n;
}

TEST(InitCfgStartup, ServerStartsWithDefaultsAndDrmChildren) {
    testutil::TempRoot root;
    ASSERT_EQ(testutil::prepare_sim_root(root.dir()), 0);
    int port = 0;  // the system picks it
    // The stored snd_rate of 9 has to come back as 0 below, which shows that the start rewrote the
    // file and did not just read it.
    root.write("/root/config/admin.json", "{\"snd_rate\":9,\"port\":" + std::to_string(port) + "}");
    testutil::ServerProcess s(root.dir());
    // The output and the files are looked at only after this line is logged; read earlier, they
    // could still be incomplete.
    ASSERT_TRUE(s.wait_output("device DNA", 20000)) << s.output();
    std::string out = s.output();
    EXPECT_NE(out.find("SHMEM="), std::string::npos) << out;
    EXPECT_NE(out.find("reading configuration from file /root/config/sondrel.json"), std::string::npos) << out;
    EXPECT_NE(out.find("firmware: rx_decim=10240 sndrate=12kHz"), std::string::npos) << out;
    std::string adm = root.read("/root/config/admin.json");
    // The web server adds its own defaults after these.
    std::string want = "{\"snd_rate\":0,\"port\":" + std::to_string(port) +
                       ",\"airband\":false,\"wf_share\":false,\"narrowband\":false";
    EXPECT_EQ(adm.substr(0, want.size()), want) << adm;
    EXPECT_EQ(root.read("/media/mmcblk0p1/config/admin.json"), adm);
    EXPECT_NE(root.read("/root/config/sondrel.json").find("\"passbands\":{"), std::string::npos);
    // The four DRM children wait for their signal.
    EXPECT_TRUE(testutil::wait_for([&] { return children_of(s.pid()).size() >= 4; }, 5000));
    // The list is taken while the server still lives. After the kill the kernel gives orphans
    // another parent, and a search by the server's pid would no longer find them.
    std::vector<int> kids = children_of(s.pid());
    // ... and end with the server, even when it is killed.
    kill(s.pid(), SIGKILL);
    s.wait_exit(3000);
    EXPECT_TRUE(testutil::wait_for([&] {
        // Signal 0 delivers nothing and only asks whether the pid exists. A child that has ended
        // but is not yet reaped still counts as there, so the check is repeated for up to 5 s.
        for (int k : kids)
            if (kill(k, 0) == 0) return false;
        return true;
    }, 5000));
}

TEST(InitCfgStartup, MalformedMainFileStopsWithReport) {
    testutil::TempRoot root;
    testutil::prepare_sim_root(root.dir());
    // The first line takes offsets 0 to 15 with its line end. The array opens at 20 and meets a
    // brace at 24, hence position=24 below.
    const std::string bad = "{\"rx_name\":\"x\",\n\"a\":[1,2}";
    root.write("/root/config/sondrel.json", bad);
    testutil::ServerProcess s(root.dir());
    EXPECT_EQ(s.wait_exit(15000), 255);
    std::string out = s.output();
    EXPECT_NE(out.find("cfg_parse_json: file /root/config/sondrel.json position=24"), std::string::npos) << out;
    EXPECT_NE(out.find("^ JSON error position"), std::string::npos) << out;
    EXPECT_NE(out.find("PANIC: \"cfg_init json\""), std::string::npos) << out;
    EXPECT_EQ(root.read("/root/config/sondrel.json"), bad);
}

// Configuration that once stopped the server: it starts and serves, or it refuses with
// a clear message and leaves the files as they were.
class InitCfgStartupRefusals : public ::testing::Test {
  protected:
    testutil::TempRoot root;
    // A failed ASSERT in SetUp keeps the test body from running, so no server is started on a
    // half-prepared root.
    void SetUp() override { ASSERT_EQ(testutil::prepare_sim_root(root.dir()), 0); }
    // The system picks the web port; the server logs the one it bound.
    std::string admin(const std::string &extra = "") { return "{\"port\":0" + extra + "}"; }
    // Takes the port from the server object, then polls with curl until a page comes back. No port
    // gives false at once; a refused or timed-out request prints nothing and is tried again until
    // the 20 s are over.
    bool serves(testutil::ServerProcess &s) {
        int port = s.port();
        return port > 0 && testutil::wait_for(
                               [&] {
                                   return !testutil::run("curl -s --max-time 2 http://127.0.0.1:" +
                                                         std::to_string(port) + "/")
                                               .empty();
                               },
                               20000);
    }
};

TEST_F(InitCfgStartupRefusals, ManyTemplateParametersAreDropped) {
    std::string params;
    // Builds "P0":"v" to "P299":"v" with a comma before each but the first. With 252 used, 48 are
    // over the limit.
    for (int i = 0; i < 300; i++) params += (i ? "," : "") + std::string("\"P") + std::to_string(i) + "\":\"v\"";
    root.write("/root/config/sondrel.json", "{\"passbands\":{},\"index_html_params\":{" + params + "}}");
    root.write("/root/config/admin.json", admin());
    testutil::ServerProcess s(root.dir());
    ASSERT_TRUE(serves(s)) << s.output();
    ASSERT_TRUE(s.wait_output("only the first 252 are used", 5000)) << s.output();
    // A crash caused by the dropped parameters could come after the message, so the server gets
    // 0.3 s before it is checked again.
    usleep(300000);
    EXPECT_TRUE(s.running()) << s.output();
    EXPECT_TRUE(serves(s));
}

TEST_F(InitCfgStartupRefusals, DeepDocumentStartsInLinearTime) {
    const int depth = 100000;
    std::string deep = std::string(depth, '[') + std::string(depth, ']');
    root.write("/root/config/sondrel.json", "{\"passbands\":{},\"deep\":" + deep + "}");
    root.write("/root/config/admin.json", admin());
    testutil::ServerProcess s(root.dir());
    // The backward scan took about 40 s here; parsing is linear now.
    ASSERT_TRUE(s.wait_output("device DNA", 15000)) << s.output().substr(0, 2000);
    EXPECT_NE(root.read("/root/config/sondrel.json").find(deep), std::string::npos);
}

TEST_F(InitCfgStartupRefusals, BadStoredPortsKeepTheirDefaultsAndWriteNothing) {
    // One good start writes every default, and the one-time password check its mark, so that
    // any later write would show.
    root.write("/root/config/admin.json", admin());
    {
        // The inner block destroys this server object before the files are read as the baseline
        // and before the next server uses the same root.
        testutil::ServerProcess s(root.dir());
        ASSERT_TRUE(serves(s)) << s.output();
        ASSERT_TRUE(s.wait_output("SECURITY: One-time check of Linux passwords", 30000)) << s.output();
    }
    const std::string good = root.read("/root/config/admin.json");
    const std::string main_before = root.read("/root/config/sondrel.json");
    // The loop below edits the text after a key, so these keys must be there in just this
    // spelling, with no blank before the colon.
    ASSERT_NE(good.find("\"port\":0"), std::string::npos) << good;
    ASSERT_NE(good.find("\"port_ext\":"), std::string::npos) << good;
    // A bad web port falls back to the usual one, which another process here may hold:
    // those cases only show the choice, the others must serve on the system-picked port.
    struct {
        // An empty listening means that the server must answer requests; otherwise only the log
        // line with that port is awaited.
        std::string key, value, message, listening;
    } cases[] = {
        {"port", "\"abc\"", "admin configuration: port \"abc\" is not a port (0-65535): using 8073",
         "listening on port 8073/"},
        {"port", "-5", "admin configuration: port -5 is not a port (0-65535): using 8073", "listening on port 8073/"},
        {"port", "99999999999", "admin configuration: port 99999999999 is not a port (0-65535): using 8073",
         "listening on port 8073/"},
        {"port", "80.5", "admin configuration: port 80.5 is not a port (0-65535): using 8073", "listening on port 8073/"},
        {"port_ext", "70000", "admin configuration: port_ext 70000 is not a port (0-65535): using 0", ""},
        {"port_ext", "\"x\"", "admin configuration: port_ext \"x\" is not a port (0-65535): using 0", ""},
        {"port_http_local", "-1", "admin configuration: port_http_local -1 is not a port (1-65535): using 100", ""},
    };
    for (auto &c : cases) {
        std::string adm = good;
        size_t at = adm.find("\"" + c.key + "\":");
        // The key length plus 3 steps over two quotes and the colon. For "port":0, vstart is at +
        // 7, on the 0, and vend is the comma after it. The quotes in the search keep port from
        // matching port_ext.
        size_t vstart = at + c.key.size() + 3, vend = adm.find_first_of(",}", vstart);
        adm.replace(vstart, vend - vstart, c.value);
        root.write("/root/config/admin.json", adm);
        testutil::ServerProcess s(root.dir());
        if (c.listening.empty()) {
            EXPECT_TRUE(serves(s)) << s.output();
        } else {
            EXPECT_TRUE(s.wait_output("webserver: " + c.listening, 15000)) << s.output();
        }
        EXPECT_NE(s.output().find(c.message), std::string::npos) << s.output();
        EXPECT_EQ(s.output().find("PANIC"), std::string::npos) << s.output();
        EXPECT_EQ(root.read("/root/config/admin.json"), adm) << "the bad value is left for the admin to mend";
        EXPECT_EQ(root.read("/root/config/sondrel.json"), main_before);
    }
}

TEST_F(InitCfgStartupRefusals, BadPortOfTheMainFileMovesAndKeepsItsDefault) {
    // Without an admin file the port moves over from the main one, bad as it is.
    root.write("/root/config/sondrel.json", "{\"passbands\":{},\"port\":\"abc\"}");
    unlink((root.dir() + "/root/config/admin.json").c_str());
    testutil::ServerProcess s(root.dir());
    EXPECT_TRUE(s.wait_output("webserver: listening on port 8073/", 15000)) << s.output();
    EXPECT_NE(s.output().find("admin configuration: port \"abc\" is not a port (0-65535): using 8073"),
              std::string::npos)
        << s.output();
    EXPECT_EQ(s.output().find("PANIC"), std::string::npos) << s.output();
}

TEST_F(InitCfgStartupRefusals, ByteOrderMarkIsSkipped) {
    root.write("/root/config/sondrel.json", "\xef\xbb\xbf{\"passbands\":{},\"rx_name\":\"bom\"}");
    root.write("/root/config/admin.json", "\xef\xbb\xbf" + admin());
    testutil::ServerProcess s(root.dir());
    ASSERT_TRUE(serves(s)) << s.output();
    // Parse errors are logged under the name cfg_parse_json, so its absence shows that neither
    // file was rejected.
    EXPECT_EQ(s.output().find("cfg_parse_json"), std::string::npos) << s.output();
}

}  // namespace
