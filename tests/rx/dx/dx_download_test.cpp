// The community download against a local HTTPS server (python3's http.server behind a
// throwaway certificate made here): small replies, error pages and bodies that are not
// label files never replace the local file; a differing file replaces it whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "init/cfg.h"
#include "services/file_get.h"
#include "net/services.h"
#include "services/update.h"
#include "rx/conn.h"
#include "rx/dx/dx.h"
#include "support/log.h"
#include "tests/init/cfg_fixture.h"
#include "tests/net/https_server.h"
#include "tests/mg/mg_fixture.h"
#include "tests/rx/dx/dx_fixture.h"

namespace {

class RxDxDownloadTest : public CfgTest {
  protected:
    std::string www;
    testutil::HttpsServer https;
    int port = 0;

    void SetUp() override {
        CfgTest::SetUp();
        www = root.path("/www");
        testutil::run("mkdir -p '" + www + "/webconfig'");
        ASSERT_TRUE(https.start(root.dir(), www)) << "the local HTTPS server did not start";
        port = https.port;
        load("{}", "{\"dx_comm_auto_download\":true, \"download_server\":\"127.0.0.1:" + std::to_string(port) + "\"}");
        log_save_init();  // an empty ring: the counts below see every line
        mgtest::log_mark();
    }
    void serve(const std::string &name, const std::string &body, int status = 200) {
        root.write("/www/webconfig/" + name, body);
        std::string st = www + "/webconfig/" + name + ".status";
        if (status != 200) root.write("/www/webconfig/" + name + ".status", std::to_string(status));
        else unlink(st.c_str());
    }
    ino_t inode(const char *abs) {
        struct stat st;
        return stat(root.path(abs).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    bool tmp_left() {
        return root.exists("/root/config/dx_community.json.tmp") ||
               root.exists("/root/config/dx_community_config.json.tmp");
    }
};

const std::string config_json = "{\"dx_type\":[" + std::string(300, ' ') + "{\"key\":0, \"name\":\"community\"}]}";

TEST_F(RxDxDownloadTest, InstalledWhenItDiffersAndOnlyThen) {
    std::string list = dxfix::dx_fixture_json(20, 3);
    serve("dx_community_config.json", config_json);
    serve("dx_community.json", list);
    EXPECT_EQ(dx_community_get(), 1);
    EXPECT_EQ(file("/root/config/dx_community.json"), list);
    EXPECT_EQ(file("/root/config/dx_community_config.json"), config_json);
    EXPECT_EQ(mgtest::log_count("DX: new file installed, need RESTART"), 2);
    EXPECT_FALSE(tmp_left());

    // The same files again: nothing is touched.
    ino_t before = inode("/root/config/dx_community.json");
    EXPECT_EQ(dx_community_get(), 0);
    EXPECT_EQ(mgtest::log_count("DX: CURRENT /root/config/dx_community.json"), 1);
    EXPECT_EQ(inode("/root/config/dx_community.json"), before);
    EXPECT_FALSE(tmp_left());

    // A changed list replaces the file whole (a new file renamed over the old one).
    std::string list2 = dxfix::dx_fixture_json(21, 4);
    serve("dx_community.json", list2);
    EXPECT_EQ(dx_community_get(), 1);
    EXPECT_EQ(file("/root/config/dx_community.json"), list2);
    EXPECT_NE(inode("/root/config/dx_community.json"), before);
    EXPECT_FALSE(tmp_left());
}

TEST_F(RxDxDownloadTest, SmallRepliesErrorPagesAndBadBodiesAreNeverInstalled) {
    std::string good = dxfix::dx_fixture_json(20, 5);
    root.write("/root/config/dx_community.json", good);
    root.write("/root/config/dx_community_config.json", config_json);
    std::string other = dxfix::dx_fixture_json(25, 6);
    struct {
        const char *what;
        std::string list;
        int status;
    } cases[] = {
        {"256 bytes", std::string("{\"dx\":[\n") + std::string(244, ' ') + "\n]}\n", 200},
        {"a server error with a label file", other, 500},
        {"a redirect", other, 302},
        {"a body that is no label file", "<html>" + std::string(400, 'x') + "</html>", 200},
        {"a label file cut short", other.substr(0, other.size() / 2), 200},
        // A number no browser reads: "f":nan in every listener's labels (before, installed).
        {"a label with nan", "{\"dx\":[\n[7000.00, \"AM\", \"a\", \"\", {\"lo\":nan}]," + std::string(300, ' ') + "\n]}\n",
         200},
    };
    for (auto &c : cases) {
        if (c.what[0] == '2') {
            ASSERT_EQ(c.list.size(), 256u);
        } else {
            ASSERT_GT(c.list.size(), 256u) << c.what;
        }
        serve("dx_community_config.json", config_json);
        serve("dx_community.json", c.list, c.status);
        EXPECT_EQ(dx_community_get(), 0) << c.what;
        EXPECT_EQ(file("/root/config/dx_community.json"), good) << c.what;
        EXPECT_FALSE(tmp_left()) << c.what;
    }
    // Missing on the server: its 404 page is long enough, and still refused.
    unlink((www + "/webconfig/dx_community.json").c_str());
    unlink((www + "/webconfig/dx_community.json.status").c_str());
    EXPECT_EQ(dx_community_get(), 0);
    EXPECT_EQ(file("/root/config/dx_community.json"), good);
    EXPECT_GE(mgtest::log_count("DX: REFUSED https://127.0.0.1:" + std::to_string(port) +
                                "/webconfig/dx_community.json (HTTP status 404)"),
              1);
    // A configuration document that does not parse is refused too.
    serve("dx_community_config.json", "{\"dx_type\":[" + std::string(300, '[') + "}");
    EXPECT_EQ(dx_community_get(), 0);
    EXPECT_EQ(file("/root/config/dx_community_config.json"), config_json);
}

TEST_F(RxDxDownloadTest, OnlyWhenEnabledOrAskedOnce) {
    serve("dx_community_config.json", config_json);
    serve("dx_community.json", dxfix::dx_fixture_json(20, 3));
    load_admin("{\"dx_comm_auto_download\":false, \"download_server\":\"127.0.0.1:" + std::to_string(port) + "\"}");
    EXPECT_EQ(dx_community_get(), 0);
    EXPECT_FALSE(root.exists("/root/config/dx_community.json"));
    root.write("/tmp/.norva_dx_community_download", "");
    EXPECT_EQ(dx_community_get(), 1);
    EXPECT_EQ(mgtest::log_count("DX: dx_community_download ONESHOT"), 1);
    EXPECT_FALSE(root.exists("/tmp/.norva_dx_community_download"));
    // No server set: nothing is asked for.
    load_admin("{\"dx_comm_auto_download\":true}");
    EXPECT_EQ(dx_community_get(), 0);
    EXPECT_EQ(mgtest::log_count("DX: no download server set"), 1);
}

TEST_F(RxDxDownloadTest, AnUntrustedCertificateFails) {
    unsetenv("SONDREL_CA_FILE");
    serve("dx_community_config.json", config_json);
    serve("dx_community.json", dxfix::dx_fixture_json(20, 3));
    EXPECT_EQ(dx_community_get(), 0);
    EXPECT_FALSE(root.exists("/root/config/dx_community.json"));
    EXPECT_GE(mgtest::log_count("DX: ERROR status=-1"), 1);
}

// The refresh on the statistics task's minute ticks: once at start, then only at the
// update minute of the night (01:00 + serial mod 300 local), each changed file restarting.
int fake_hour, restarts;

class RxDxDownloadWindowTest : public RxDxDownloadTest {
  protected:
    void (*saved_run)(int) = nullptr;
    void (*saved_restart)() = nullptr;
    bool (*saved_hour)(int *) = nullptr;
    int saved_serial = 0;
    void (*saved_spawn)(conn_t *) = nullptr;
    void (*saved_body)(conn_t *) = nullptr;
    void SetUp() override {
        RxDxDownloadTest::SetUp();
        // The update check itself is not what these cases look at: it ends at once, in the caller.
        saved_spawn = update_task_spawn;
        saved_body = update_run_body;
        update_task_spawn = update_task_body;
        update_run_body = [](conn_t *) {};
        saved_run = file_get_run;
        saved_restart = file_get_restart;
        saved_hour = update_window_hour;
        saved_serial = serial_number;
        file_get_run = [](int restart_only) { file_GET(restart_only); };  // at once, not as a task
        file_get_restart = [] { restarts++; };
        update_window_hour = [](int *h) {
            *h = fake_hour;
            return true;
        };
        serial_number = 307;  // the update minute is 01:07
        restarts = 0;
        update_window_reset();
    }
    void TearDown() override {
        file_get_run = saved_run;
        file_get_restart = saved_restart;
        update_window_hour = saved_hour;
        serial_number = saved_serial;
        update_task_spawn = saved_spawn;
        update_run_body = saved_body;
        update_window_reset();
        RxDxDownloadTest::TearDown();
    }
    // The ticks of a stretch of the day, one per minute.
    void ticks(int from_min, int to_min) {
        for (int t = from_min; t <= to_min; t++) {
            fake_hour = (t / 60) % 24;
            update_window_tick(t % 60);
        }
    }
};

TEST_F(RxDxDownloadWindowTest, AtStartThenInTheUpdateMinuteOnly) {
    for (const char *update_check : {"\"update_check\":false,", ""}) {
        SCOPED_TRACE(update_check);
        update_window_reset();
        restarts = 0;
        unlink(root.path("/root/config/dx_community.json").c_str());
        load_admin(std::string("{") + update_check + "\"dx_comm_auto_download\":true, \"download_server\":\"127.0.0.1:" +
                   std::to_string(port) + "\"}");
        std::string list = dxfix::dx_fixture_json(20, 3), list2 = dxfix::dx_fixture_json(22, 4);
        serve("dx_community_config.json", config_json);
        serve("dx_community.json", list);
        file_get_startup();
        EXPECT_EQ(file("/root/config/dx_community.json"), list);
        EXPECT_EQ(restarts, 1);

        // The first tick is the start-up check: without the update check it fetches too.
        int runs = mgtest::log_count("file_GET: running");
        ticks(12 * 60, 12 * 60);
        EXPECT_EQ(mgtest::log_count("file_GET: running"), runs + (*update_check ? 1 : 0));
        EXPECT_EQ(restarts, 1);  // the same files

        // A new list on the server waits for the update minute.
        serve("dx_community.json", list2);
        runs = mgtest::log_count("file_GET: running");
        ticks(12 * 60 + 1, 24 * 60 + 66);  // to 01:06 the next night
        EXPECT_EQ(file("/root/config/dx_community.json"), list);
        EXPECT_EQ(restarts, 1);
        EXPECT_EQ(mgtest::log_count("file_GET: running"), runs);
        ticks(24 * 60 + 67, 24 * 60 + 67);
        EXPECT_EQ(file("/root/config/dx_community.json"), list2);
        EXPECT_EQ(restarts, 2);
        EXPECT_EQ(mgtest::log_count("file_GET: running"), runs + 1);
        ticks(24 * 60 + 68, 48 * 60 + 66);  // the rest of the day: nothing
        EXPECT_EQ(mgtest::log_count("file_GET: running"), runs + 1);
        ticks(48 * 60 + 67, 48 * 60 + 67);  // the next night again
        EXPECT_EQ(mgtest::log_count("file_GET: running"), runs + 2);
        EXPECT_EQ(restarts, 2);  // nothing new
        EXPECT_FALSE(tmp_left());
    }
}

TEST_F(RxDxDownloadWindowTest, NoServerSetDownloadsNothing) {
    load_admin("{\"update_check\":false, \"dx_comm_auto_download\":true, \"download_server\":\"\"}");
    serve("dx_community_config.json", config_json);
    serve("dx_community.json", dxfix::dx_fixture_json(20, 3));
    file_get_startup();
    ticks(0, 24 * 60 + 67);
    EXPECT_FALSE(root.exists("/root/config/dx_community.json"));
    EXPECT_FALSE(root.exists("/root/config/dx_community_config.json"));
    EXPECT_EQ(restarts, 0);
    EXPECT_GE(mgtest::log_count("DX: no download server set"), 2);  // at start and in the window
}

// With the update check on, the refresh waits while a listener is on: it runs once the last
// connection has gone (the removal's trigger), not while someone listens.
TEST_F(RxDxDownloadWindowTest, WaitsForTheLastListenerToLeave) {
    load_admin("{\"dx_comm_auto_download\":true, \"download_server\":\"127.0.0.1:" + std::to_string(port) + "\"}");
    serve("dx_community_config.json", config_json);
    serve("dx_community.json", dxfix::dx_fixture_json(20, 3));
    ticks(12 * 60, 12 * 60);  // the start-up check, nothing held back
    int runs = mgtest::log_count("file_GET: running");
    conn_t &listener = conns[0];
    listener.valid = true;
    listener.type = STREAM_SOUND;
    ticks(60 + 7, 60 + 7);
    update_check_trigger(0, nullptr);  // another connection left, the listener stays
    EXPECT_EQ(mgtest::log_count("file_GET: running"), runs);
    EXPECT_FALSE(root.exists("/root/config/dx_community.json"));
    listener.valid = false;
    update_check_trigger(0, nullptr);
    EXPECT_EQ(mgtest::log_count("file_GET: running, download/diff/restart only"), runs + 1);
    EXPECT_TRUE(root.exists("/root/config/dx_community.json"));
    update_check_trigger(0, nullptr);  // once only
    EXPECT_EQ(mgtest::log_count("file_GET: running"), runs + 1);
}

}  // namespace
