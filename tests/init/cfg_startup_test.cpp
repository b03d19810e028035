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

#include "tests/test_util.h"

namespace {

struct server_t {
    pid_t pid = -1;
    std::string log;
    ~server_t() { stop(); }
    void start(const std::string &root) {
        log = root + "/server.log";
        pid = fork();
        if (pid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            setenv("SONDREL_ROOT", root.c_str(), 1);
            setenv("SONDREL_BOARD", "sim", 1);
            execl(SONDREL_BINARY, SONDREL_BINARY, (char *) nullptr);
            _exit(127);
        }
    }
    std::string output() const {
        std::string s;
        FILE *f = fopen(log.c_str(), "r");
        if (!f) return s;
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof(b), f)) > 0) s.append(b, n);
        fclose(f);
        return s;
    }
    int wait_exit(int timeout_ms) {
        int st = 0;
        for (int t = 0; t < timeout_ms; t += 10) {
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            }
            usleep(10000);
        }
        return -1000;
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        if (wait_exit(3000) == -1000) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// Processes whose parent is `ppid`.
std::vector<int> children_of(pid_t ppid) {
    std::vector<int> n;
    DIR *d = opendir("/proc");
    while (struct dirent *e = readdir(d)) {
        std::string stat = std::string("/proc/") + e->d_name + "/stat";
        FILE *f = fopen(stat.c_str(), "r");
        if (!f) continue;
        char buf[512] = {};
        size_t len = fread(buf, 1, sizeof(buf) - 1, f);
        fclose(f);
        buf[len] = '\0';
        const char *p = strrchr(buf, ')');
        int pp = 0;
        if (p && sscanf(p + 2, "%*c %d", &pp) == 1 && pp == ppid) n.push_back(atoi(e->d_name));
    }
    closedir(d);
    return n;
}

TEST(CfgStartup, ServerStartsWithDefaultsAndDrmChildren) {
    testutil::TempRoot root;
    int rc;
    testutil::run(std::string("bash ") + SONDREL_SOURCE_DIR + "/scripts/prepare_sim_root.sh " + root.dir(), &rc);
    ASSERT_EQ(rc, 0);
    int port = testutil::free_port();
    root.write("/root/config/admin.json", "{\"snd_rate\":9,\"port\":" + std::to_string(port) + "}");
    server_t s;
    s.start(root.dir());
    ASSERT_TRUE(testutil::wait_for([&] { return s.output().find("device DNA") != std::string::npos; }, 20000))
        << s.output();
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
    EXPECT_TRUE(testutil::wait_for([&] { return children_of(s.pid).size() >= 4; }, 5000));
    std::vector<int> kids = children_of(s.pid);
    // ... and end with the server, even when it is killed.
    kill(s.pid, SIGKILL);
    s.wait_exit(3000);
    EXPECT_TRUE(testutil::wait_for([&] {
        for (int k : kids)
            if (kill(k, 0) == 0) return false;
        return true;
    }, 5000));
}

TEST(CfgStartup, MalformedMainFileStopsWithReport) {
    testutil::TempRoot root;
    int rc;
    testutil::run(std::string("bash ") + SONDREL_SOURCE_DIR + "/scripts/prepare_sim_root.sh " + root.dir(), &rc);
    const std::string bad = "{\"rx_name\":\"x\",\n\"a\":[1,2}";
    root.write("/root/config/sondrel.json", bad);
    server_t s;
    s.start(root.dir());
    EXPECT_EQ(s.wait_exit(15000), 255);
    std::string out = s.output();
    EXPECT_NE(out.find("cfg_parse_json: file /root/config/sondrel.json position=24"), std::string::npos) << out;
    EXPECT_NE(out.find("^ JSON error position"), std::string::npos) << out;
    EXPECT_NE(out.find("PANIC: \"cfg_init json\""), std::string::npos) << out;
    EXPECT_EQ(root.read("/root/config/sondrel.json"), bad);
}

}  // namespace
