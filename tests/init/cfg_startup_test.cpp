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
    ASSERT_EQ(testutil::prepare_sim_root(root.dir()), 0);
    int port = 0;  // the system picks it
    root.write("/root/config/admin.json", "{\"snd_rate\":9,\"port\":" + std::to_string(port) + "}");
    testutil::ServerProcess s(root.dir());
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
    std::vector<int> kids = children_of(s.pid());
    // ... and end with the server, even when it is killed.
    kill(s.pid(), SIGKILL);
    s.wait_exit(3000);
    EXPECT_TRUE(testutil::wait_for([&] {
        for (int k : kids)
            if (kill(k, 0) == 0) return false;
        return true;
    }, 5000));
}

TEST(CfgStartup, MalformedMainFileStopsWithReport) {
    testutil::TempRoot root;
    testutil::prepare_sim_root(root.dir());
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

}  // namespace
