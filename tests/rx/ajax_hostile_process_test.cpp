// The real server's HTTP endpoints on the simulated board against clients that use up
// what the server shares among them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

class RxAjaxHostileProcess : public testutil::ServerTest {
  protected:
    RxAjaxHostileProcess() : ServerTest("ajax-hostile") {}
};

// Monitor connections up to the task table's limit for clients, then S-meter readings by
// the hundred at once: each would be a task, and running out of tasks ends the process;
// they are answered busy and the server goes on.
TEST_F(RxAjaxHostileProcess, SmeterFloodAtTheTaskLimitIsAnsweredBusy) {
    // No task may end while the table is full: the SNR measurement stays off, and the flood
    // waits for the start-up's one-time services (the directory registration, 5 s on, is
    // the last), else a slot they leave, on a busy machine within the flood, takes a reading.
    set_json("/root/config/sondrel.json", R"({"snr_meas_interval_hrs": 0})");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(logged("REG: no directory server set", 60000)) << server->output();
    int rc = 0;
    std::string out = testutil::run_python("rx/py/hostile_ws.py", std::to_string(port) + " smeter_flood 4 100", 120, &rc);
    size_t at = out.find("monitors ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GT(atoi(out.c_str() + at + 9), 20) << out;
    EXPECT_NE(out.find("400 x s-meter: all channels busy"), std::string::npos) << out;
    EXPECT_TRUE(server->running());
    EXPECT_FALSE(logged("no tasks available", 100)) << server->output();
}

// Two dozen S-meter request loops from two addresses while listeners arrive one by one:
// readings are few and give way to listeners, so every listener gets a channel (before,
// the loops held all eight channels and arriving listeners were turned away).
TEST_F(RxAjaxHostileProcess, SmeterLoopsLeaveEveryChannelToListeners) {
    ASSERT_NO_FATAL_FAILURE(start());
    int rc = 0;
    std::string out;
    std::atomic<bool> done{false};
    std::thread clients([&] {
        out = testutil::run_python("rx/py/hostile_ws.py", std::to_string(port) + " smeter_listeners 24 8 8", 120, &rc);
        done = true;
    });
    // Each reading logs two lines: a full pipe would stop the server.
    while (!done) server->drain(200);
    clients.join();
    if (out.find("admitted 8 of 8") == std::string::npos) {
        std::string so = server->output(), lines;
        for (size_t p = 0, e; p < so.size(); p = e + 1) {
            e = so.find('\n', p);
            if (e == std::string::npos) e = so.size();
            std::string l = so.substr(p, e - p);
            if (l.find("PREEMPT") != std::string::npos || l.find("too_busy") != std::string::npos ||
                l.find("S-meter") != std::string::npos)
                lines += l + "\n";
        }
        ADD_FAILURE() << out << lines.substr(lines.size() > 4000 ? lines.size() - 4000 : 0);
    }
    EXPECT_NE(out.find("/s-meter: "), std::string::npos) << "some readings were made\n" << out;
    EXPECT_TRUE(server->running());
}

// Campers fill the task table: the listeners' streams keep their reserve, so two tabs
// each get their audio channel and their waterfall (before, the second waterfall was
// refused, "task table nearly full").
TEST_F(RxAjaxHostileProcess, CampersLeaveListenersTheirTasks) {
    ASSERT_NO_FATAL_FAILURE(start());
    int rc = 0;
    std::string out = testutil::run_python("rx/py/hostile_ws.py", std::to_string(port) + " campers_then_listeners 2", 120, &rc);
    size_t at = out.find("monitors ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GT(atoi(out.c_str() + at + 9), 10) << out;
    EXPECT_NE(out.find("listeners served 2"), std::string::npos) << out;
    EXPECT_FALSE(logged("W/F refused", 100)) << out;
    EXPECT_TRUE(server->running());
}

// Admin (and mfg) sockets that never log in, each reopened when closed, from one address,
// from twenty and from 120 (127.x.y.z): a listener and the administrator still get in
// (before, they took the task table and both were refused, "task table nearly full" and
// "too_busy"; from twenty addresses and more the administrator was still refused).
TEST_F(RxAjaxHostileProcess, AdminSocketsWithoutLoginLockNobodyOut) {
    admin_set("{\"admin_password\": \"Right-1\"}");
    ASSERT_NO_FATAL_FAILURE(start());
    for (const char *args : {" 60 1 Right-1 admin", " 60 20 Right-1 mfg", " 120 120 Right-1 admin"}) {
        int rc = 0;
        std::string out;
        std::atomic<bool> done{false};
        std::thread clients([&] {
            out = testutil::run_python("rx/py/hostile_ws.py", std::to_string(port) + " admin_campers" + args, 120, &rc);
            done = true;
        });
        while (!done) server->drain(200);
        clients.join();
        EXPECT_EQ(rc, 0) << out;
        for (const char *who : {"listener 0", "listener 1"})
            EXPECT_NE(out.find(std::string(who) + ": MSG badp=0"), std::string::npos) << args << "\n" << out;
        for (const char *who : {"administrator 0", "administrator 1"})
            EXPECT_NE(out.find(std::string(who) + ": MSG badp=0"), std::string::npos) << args << "\n" << out;
        size_t at = out.find("campers opened");
        if (at != std::string::npos) printf("%s", out.substr(at).c_str());
    }
    EXPECT_TRUE(server->running());
    EXPECT_FALSE(logged("no tasks available", 100));
}

// Clients without a login flood what they can (junk commands, S-meter readings, EXT sockets
// without their audio socket, junk on admin sockets, unknown streams, a SpyServer client's
// pings and settings): past the first bursts the log grows by a few kB a second (before,
// megabytes: every command a line, and the connection table at each lone EXT socket).
TEST_F(RxAjaxHostileProcess, FloodsWithoutLoginKeepTheLogSmall) {
    int spy = start_with_spyserver();
    ASSERT_GT(spy, 0);
    int rc = 0;
    std::string out;
    std::atomic<bool> done{false};
    server->drain(300);
    size_t quiet = server->output().size();
    std::thread clients([&] {
        out = testutil::run_python("rx/py/hostile_ws.py", std::to_string(port) + " log_flood 9 " + std::to_string(spy),
                                   120, &rc);
        done = true;
    });
    // The clients' start (python, seconds on a busy machine), then the bursts each kind of
    // line may have.
    testutil::wait_for([&] { return done || server->output().size() > quiet + 1024; }, 30000);
    server->drain(3000);
    size_t at = server->output().size();
    server->drain(5000);
    size_t grown = server->output().size() - at;
    while (!done) server->drain(200);
    clients.join();
    EXPECT_EQ(rc, 0) << out;
    printf("%s%zu bytes of log in 5 s of flood\n", out.c_str(), grown);
    EXPECT_LE(grown, 5u * 4096) << server->output().substr(at, 6000);
    EXPECT_EQ(server->output().find("dump --------"), std::string::npos);
    EXPECT_TRUE(server->running());
}
