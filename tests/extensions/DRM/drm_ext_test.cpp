// DRM extension, server side: the command table on the control record, the message relay
// (newest only, cut values, never a torn slot) and the call slots of dead children.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "extensions/DRM/DRM.h"
#include "extensions/DRM/drm_msg.h"
#include "rx/ext/ext.h"
#include "init/cfg.h"
#include "init/cfg_int.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "rx/rx_cmd.h"
#include "support/child.h"
#include "support/shmem.h"
#include "support/str.h"
#include "tests/extensions/ext_conn_fixture.h"
#include "tests/test_util.h"

namespace {

constexpr int CH = 1;

class ExtensionsDrmExt : public ::testing::Test {
  protected:
    void SetUp() override {
        shmem_init();
        saved_rx_chans = rx_chans;
        rx_chans = 8;
        drm_info = {};
        drm_info.drm_chan = DRM_MAX_RX;
        for (int c = 0; c < DRM_MAX_RX; c++) {
            drm_shmem_t *d = drm_shmem_rec(c);
            d->magic_head = DRM_MAGIC_HEAD;
            d->magic_tail = DRM_MAGIC_TAIL;
            d->rx_chan = c;
            d->info = &drm_info;
        }
        owner.magic = CONN_MAGIC;
        owner.is_local = 1;
        rx_channels[CH].conn = &owner;
        drm_lock_owner = 0;
    }
    void TearDown() override {
        rx_channels[CH].conn = nullptr;
        ext_channel_clear(CH);
        rx_chans = saved_rx_chans;
        drm_lock_owner = 0;
    }
    bool cmd(const char *t, int ch = CH) {
        std::string s = t;
        return DRM_receive_msgs(s.data(), ch);
    }
    conn_t owner{};
    int saved_rx_chans = 0;
};

// Byte ranges of the record a command changed.
std::set<std::string> changed(const drm_shmem_t &a, const drm_shmem_t &b) {
    static const struct {
        const char *name;
        size_t off, len;
    } fields[] = {
#define F(f) {#f, offsetof(drm_shmem_t, f), sizeof(drm_shmem_t::f)}
        F(magic_head), F(rx_chan), F(invoked), F(iq_rd_slot), F(iq_rd_pos), F(iq_rd_left), F(monitor), F(run),
        F(debug), F(dbgUs), F(p_i), F(lpf), F(info), F(reserved), F(iq_samples), F(svc), F(send_iq),
        F(journaline_id), F(journaline_req), F(test), F(test_rd), F(test_played), F(iq_underruns),
        F(audio_underruns), F(msg_key), F(msg_value), F(msg_wr_seq), F(msg_rd_seq), F(data_wr_seq), F(data_rd_seq),
        F(data_len), F(data), F(data_cmd), F(spare), F(magic_tail),
#undef F
    };
    std::set<std::string> out;
    for (const auto &f : fields)
        if (memcmp((const char *) &a + f.off, (const char *) &b + f.off, f.len) != 0) out.insert(f.name);
    return out;
}

// The numeric commands at a listener's extremes keep the child's fields in their ranges
// (before, "SET svc=-2147483648" overflowed, and the object id took any number).
TEST_F(ExtensionsDrmExt, ExtremeArgumentsStayInRange) {
    drm_shmem_t *d = drm_shmem_rec(CH);
    const char *values[] = {"-2147483648", "2147483647", "nan", "inf", "-inf", "-5", "", "1e30", "0", "65536"};
    for (const char *form : {"SET svc=%s", "SET lpf=%s", "SET journaline_objID=%s", "SET test=%s", "SET run=%s",
                             "SET send_iq=%s", "SET monitor=%s"})
        for (const char *v : values) {
            char c[64];
            snprintf(c, sizeof c, form, v);
            SCOPED_TRACE(c);
            cmd(c);
            EXPECT_GE(d->svc, -1);
            EXPECT_LE(d->svc, 3);
            EXPECT_TRUE(d->lpf == 0 || d->lpf == 1) << d->lpf;
            EXPECT_GE(d->journaline_id, -1);
            EXPECT_LE(d->journaline_id, 0xffff);
        }
    cmd("SET run=0");
}

TEST_F(ExtensionsDrmExt, CommandsTouchOnlyTheirFields) {
    server_flags.dbgUs = 1;
    p_i[0] = 11, p_i[1] = 12, p_i[2] = 13, p_i[3] = 14;
    const struct {
        const char *cmd;
        std::set<std::string> fields;
        bool taken;
    } cases[] = {
        {"SET run=1", {"run", "dbgUs", "p_i"}, true},
        {"SET lpf=3", {"lpf"}, true},
        {"SET svc=2", {"svc"}, true},
        {"SET svc=0", {"svc"}, true},  // -1
        {"SET journaline_objID=4660", {"journaline_id", "journaline_req"}, true},
        {"SET debug=2", {"debug"}, true},
        {"SET send_iq=5", {"send_iq"}, true},
        {"SET monitor=1", {"monitor"}, true},
        {"SET test=1", {"test"}, true},  // no test files: back to 0... after a write of the same word
        // The reset also clears a debug word (set above) that would hold the child's reader.
        {"SET reset",
         {"iq_samples", "reserved", "iq_underruns", "audio_underruns", "journaline_id", "journaline_req", "debug"},
         true},
        {"SET lock_clear", {"run"}, true},
        {"SET ext_server_init", {}, true},
        {"SET frobnicate=1", {}, false},
        {"SET lock_set", {}, true},  // invoked stays 1 below: no second call
    };
    drm_shmem_t *d = drm_shmem_rec(CH);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        d->run = 7;  // so that run=1 and lock_clear change it
        d->iq_samples[0] = d->iq_underruns = d->audio_underruns = d->reserved = 9;
        d->journaline_req = 0;
        d->invoked = 1;
        const drm_shmem_t before = *d;
        EXPECT_EQ(cmd(c.cmd), c.taken);
        std::set<std::string> want = c.fields;
        if (std::string(c.cmd) == "SET test=1") want.clear();  // stays 0 without both recordings
        EXPECT_EQ(changed(before, *d), want);
        for (int other : {0, 2, 3}) EXPECT_EQ(drm_shmem_rec(other)->run, 0) << other;
    }
    EXPECT_EQ(d->svc, -1);
    // The close ends a listener's debugging with its session.
    d->debug = 1;
    DRM_close(CH);
    EXPECT_EQ(d->debug, 0);
    EXPECT_EQ(d->run, 0);
    EXPECT_EQ(d->send_iq, 1);
    EXPECT_EQ(d->journaline_id, 0);
    EXPECT_EQ(d->p_i[3], 14);
    // A channel without a record takes the commands and changes nothing.
    const drm_shmem_t before = *drm_shmem_rec(3);
    rx_channels[5].conn = &owner;
    EXPECT_TRUE(cmd("SET run=1", 5));
    EXPECT_TRUE(cmd("SET svc=1", 5));
    rx_channels[5].conn = nullptr;
    EXPECT_TRUE(changed(before, *drm_shmem_rec(3)).empty());
    server_flags.dbgUs = 0;
}

TEST_F(ExtensionsDrmExt, LockAndTheChannelsOwner) {
    exttest::ExtConn ec;
    ASSERT_TRUE(ec.open(CH));
    ext_bind(ec.conn(), ext_find("DRM"));
    drm_shmem_t *d = drm_shmem_rec(CH);
    d->invoked = 1;
    EXPECT_TRUE(cmd("SET lock_set"));
    EXPECT_EQ(drm_lock_owner, 1);
    EXPECT_EQ(owner.drm_locked, 1);
    const std::string reply = ec.next();
    EXPECT_EQ(reply.rfind("EXT inuse=", 0), 0u) << reply;
    EXPECT_NE(reply.find(" heavy=0 locked=1"), std::string::npos) << reply;
    EXPECT_TRUE(cmd("SET lock_clear"));
    EXPECT_EQ(drm_lock_owner, 0);
    EXPECT_EQ(owner.drm_locked, 1);  // keeps its value
    EXPECT_TRUE(cmd("SET ext_server_init"));
    EXPECT_EQ(ec.next(), "EXT ready");
    rx_channels[CH].conn = nullptr;  // no owner: taken, nothing done
    d->run = 0;
    EXPECT_TRUE(cmd("SET run=1"));
    EXPECT_EQ(d->run, 0);
}

// With DRM off, a listener from outside may still hear that the page is ready; any command
// after that sends it away and changes nothing, whether a command of the table or not.
TEST_F(ExtensionsDrmExt, DrmOffAnswersReadyThenSendsARemoteListenerAway) {
    testutil::TempRoot root;
    root.write("/root/config/sondrel.json", R"({"DRM": {"enable": false}})");
    cfg_reset_for_test(cfg);
    ASSERT_EQ(cfg_init(cfg, 0), 1);
    exttest::ExtConn ec;
    ASSERT_TRUE(ec.open(CH));
    ext_bind(ec.conn(), ext_find("DRM"));
    owner.is_local = 0;
    drm_shmem_t *d = drm_shmem_rec(CH);
    EXPECT_TRUE(cmd("SET ext_server_init"));
    EXPECT_EQ(ec.next(), "EXT ready");
    EXPECT_EQ(ec.conn()->killed, 0);
    for (const char *c : {"SET run=1", "SET frobnicate=1"}) {
        ec.conn()->killed = 0;
        EXPECT_TRUE(cmd(c)) << c;
        EXPECT_EQ(ec.conn()->killed, 1) << c;
    }
    EXPECT_EQ(d->run, 0);
    owner.is_local = 1;  // the receiver's own listener uses it even so
    EXPECT_TRUE(cmd("SET run=1"));
    EXPECT_EQ(d->run, 1);
    EXPECT_FALSE(cmd("SET frobnicate=1"));
    cmd("SET run=0");
    cfg_reset_for_test(cfg);
}

TEST_F(ExtensionsDrmExt, RelayForwardsTheNewestAndCutsLongValues) {
    exttest::ExtConn ec;
    ASSERT_TRUE(ec.open(CH));
    ext_bind(ec.conn(), ext_find("DRM"));
    drm_shmem_t *d = drm_shmem_rec(CH);
    drm_post_msg(d, 0, "drm_status_cb", "{\"first\":1}");
    drm_post_msg(d, 0, "drm_status_cb", "{\"second\":2}");
    DRM_poll(CH);
    DRM_poll(CH);  // nothing new
    ec.marker();
    char *enc = str_encode("{\"second\":2}");
    EXPECT_EQ(ec.next(), std::string("EXT drm_status_cb=") + enc);
    free(enc);
    EXPECT_EQ(ec.next(), "marker");

    const std::string big(5000, 'v');
    testing::internal::CaptureStdout();
    drm_post_msg(d, 2, std::string(40, 'k').c_str(), big.c_str());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("WARNING DRM_msg_encoded: msg_type=2 len=5000/4096"), std::string::npos) << log;
    DRM_poll(CH);
    EXPECT_EQ(ec.next(), "EXT " + std::string(31, 'k') + "=" + std::string(4095, 'v'));

    std::vector<u1_t> pts(4738);
    for (size_t i = 0; i < pts.size(); i++) pts[i] = (u1_t) (i * 7);
    EXPECT_TRUE(drm_post_data(d, 0, pts.data(), (int) pts.size()));
    EXPECT_FALSE(drm_post_data(d, 0, pts.data(), DRM_DATA_LEN + 1));  // refused, slot unchanged
    DRM_poll(CH);
    const std::string frame = ec.next();
    ASSERT_EQ(frame.size(), 5 + pts.size());
    EXPECT_EQ(frame.substr(0, 4), "DAT ");
    EXPECT_EQ(frame[4], 0);
    EXPECT_EQ(memcmp(frame.data() + 5, pts.data(), pts.size()), 0);
}

TEST_F(ExtensionsDrmExt, TornSlotIsNeverForwarded) {
    drm_shmem_t *d = drm_shmem_rec(CH);
    constexpr int POSTS = 20000;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Each message says how it must look: key "k<n>", value n % 26 letters of length
        // 100 + n % 3000; data: n, then n % 4000 bytes of n's low byte, command byte n.
        std::string v;
        for (int n = 1; n <= POSTS; n++) {
            v.assign(100 + n % 3000, char('a' + n % 26));
            drm_post_msg(d, 0, ("k" + std::to_string(n)).c_str(), v.c_str());
            std::vector<u1_t> b(4 + n % 4000, (u1_t) n);
            memcpy(b.data(), &n, 4);
            drm_post_data(d, (u1_t) n, b.data(), (int) b.size());
            // Now and then the writer lets the reader catch up, so both sides interleave.
            if (n % 500 == 0)
                for (int spin = 0; spin < 5000000 && __atomic_load_n(&d->msg_rd_seq[0], __ATOMIC_SEQ_CST) !=
                                                         __atomic_load_n(&d->msg_wr_seq[0], __ATOMIC_SEQ_CST);
                     spin++)
                    sched_yield();
        }
        _exit(0);
    }
    static drm_msg_copy_t m;
    static drm_data_copy_t b;
    int taken = 0, bad = 0, last = 0;
    for (;;) {
        const bool writer_done = waitpid(pid, nullptr, WNOHANG) == pid;
        if (drm_take_msg(d, 0, &m)) {
            taken++;
            const int n = atoi(m.key + 1);
            const std::string want(100 + n % 3000, char('a' + n % 26));
            bad += n < last || want != m.value;
            last = n;
        }
        if (drm_take_data(d, &b)) {
            int n = 0;
            memcpy(&n, b.data, 4);
            bool ok = b.len == 4 + n % 4000 && b.cmd == (u1_t) n;
            for (int i = 4; i < b.len; i++) ok &= b.data[i] == (u1_t) n;
            bad += !ok;
        }
        if (writer_done) break;
    }
    // After the writer: the last message is there, whole.
    if (drm_take_msg(d, 0, &m)) last = atoi(m.key + 1);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(last, POSTS);
    EXPECT_GT(taken, 1);
    EXPECT_EQ(d->msg_wr_seq[0] % 2, 0u);
}

TEST(ExtensionsDrmChildren, DeadChildsCallSlotForgetsItsPid) {
    shmem_init();
    const int sig = SIGRTMIN + 20;
    const int pid = shmem_ipc_setup("sondrel.drm-02", sig, DRM_child_main);
    ASSERT_GT(pid, 0);
    shmem_ipc_t *ipc = &shmem->ipc[20];
    EXPECT_EQ(ipc->child_pid, pid);
    kill(pid, SIGKILL);
    ASSERT_TRUE(testutil::wait_for([&] {
        child_pid_reap();
        return __atomic_load_n(&ipc->child_pid, __ATOMIC_SEQ_CST) == 0;
    }));
    const int invokes = ipc->invokes;
    shmem_ipc_invoke(sig, 2, false);  // nothing to signal: a reused pid is never hit
    EXPECT_EQ(ipc->invokes, invokes);
}

// A DRM child killed with -9: the channel's next poll starts a new one and hands it the
// session (before, the channel's DRM stayed dead and nobody was told).
TEST_F(ExtensionsDrmExt, KilledChildIsStartedAgainWithItsSession) {
    const int sig = DRM_SIG(CH);
    const int pid = shmem_ipc_setup("sondrel.drm-01", sig, DRM_child_main);
    ASSERT_GT(pid, 0);
    shmem_ipc_t *ipc = &shmem->ipc[sig - SIGRTMIN];
    drm_shmem_t *d = drm_shmem_rec(CH);
    d->invoked = 1;  // a session runs on it
    DRM_poll(CH);
    EXPECT_EQ(ipc->child_pid, pid);  // alive: left alone
    kill(pid, SIGKILL);
    ASSERT_TRUE(testutil::wait_for([&] {
        child_pid_reap();
        return __atomic_load_n(&ipc->child_pid, __ATOMIC_SEQ_CST) == 0;
    }));
    const int invokes = ipc->invokes;
    DRM_poll(CH);
    const int again = __atomic_load_n(&ipc->child_pid, __ATOMIC_SEQ_CST);
    EXPECT_GT(again, 0);
    EXPECT_NE(again, pid);
    EXPECT_EQ(ipc->invokes, invokes + 1);
    if (again > 0) {
        kill(again, SIGKILL);
        testutil::wait_for([&] {
            child_pid_reap();
            return __atomic_load_n(&ipc->child_pid, __ATOMIC_SEQ_CST) == 0;
        });
    }
}

std::string proc_state(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return "";
    const size_t p = line.rfind(')');
    return p == std::string::npos || p + 2 >= line.size() ? "" : line.substr(p + 2, 1);
}

TEST(ExtensionsDrmChildren, ChildrenEndWithTheServer) {
    // A stand-in server process forks the four children, reports their pids and waits.
    int *pids = (int *) mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pids, MAP_FAILED);
    memset(pids, 0, 4096);
    pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        shmem_init();
        audio_rate = 12000;
        DRM_main();
        for (int c = 0; c < DRM_MAX_RX; c++) __atomic_store_n(&pids[c], shmem->ipc[18 + c].child_pid, __ATOMIC_SEQ_CST);
        for (;;) pause();
    }
    ASSERT_TRUE(testutil::wait_for([&] { return __atomic_load_n(&pids[3], __ATOMIC_SEQ_CST) > 0; }));
    for (int c = 0; c < DRM_MAX_RX; c++) {
        std::string comm;
        EXPECT_TRUE(testutil::wait_for([&] {
            std::ifstream f("/proc/" + std::to_string(pids[c]) + "/comm");
            std::getline(f, comm);
            return comm == "sondrel.drm-0" + std::to_string(c);
        })) << comm;
    }
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    // Gone (or only a zombie left for init) within a second of the server's end.
    EXPECT_TRUE(testutil::wait_for(
        [&] {
            for (int c = 0; c < DRM_MAX_RX; c++) {
                const std::string s = proc_state(pids[c]);
                if (!s.empty() && s != "Z") return false;
            }
            return true;
        },
        1000));
    munmap(pids, 4096);
}

}  // namespace
