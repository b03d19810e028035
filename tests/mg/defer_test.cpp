// Deferred replies: the state behind a ticket, and the layer answering other clients while
// one reply is owed, writing it when another task completes it, and answering a time-out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "pkgs/mg/mg_defer.h"
#include "tests/mg/mg_fixture.h"
#include "tests/test_util.h"

using namespace mgtest;

namespace {

// "/slow" defers (time-out 600 ms, body "timed out\n") and hands its ticket to the test;
// "/fast" answers at once.
std::mutex tickets_mu;
std::vector<mg_defer_t> tickets;
std::atomic<int> closes;

int handler(web_conn *mc, mg_event ev) {
    if (ev == MG_AUTH) return MG_TRUE;
    if (ev == MG_CLOSE) {
        closes++;
        return MG_TRUE;
    }
    if (ev == MG_DEFERRED) {
        char len[24];
        snprintf(len, sizeof(len), "%zu", mc->content_len);
        mg_send_header(mc, "Content-Length", len);
        mg_send_data(mc, mc->content, (int) mc->content_len);
        return MG_TRUE;
    }
    if (ev != MG_REQUEST) return MG_FALSE;
    if (strcmp(mc->uri, "/slow") == 0) {
        mg_defer_t t = mg_defer_begin(mc, 600, "timed out\n");
        if (!t.seq) return MG_FALSE;
        // A second deferral of the same request is refused.
        if (mg_defer_begin(mc, 600, "x").seq) return MG_FALSE;
        std::lock_guard<std::mutex> g(tickets_mu);
        tickets.push_back(t);
        return MG_MORE;
    }
    if (strcmp(mc->uri, "/fast") == 0) {
        mg_send_header(mc, "Content-Length", "4");
        mg_send_data(mc, "fast", 4);
        return MG_TRUE;
    }
    return MG_FALSE;
}

class MgDefer : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> g(tickets_mu);
            tickets.clear();
        }
        closes = 0;
        port = s.listen_local();
        ASSERT_GT(port, 0);
        s.start();
    }
    // Others are served while a reply is owed; timed, each at once.
    void others_served_while_a_reply_is_owed(bool timed);
    // The ticket of the n-th "/slow" request, once the layer has dispatched it.
    bool ticket(size_t n, mg_defer_t *t) {
        bool ok = testutil::wait_for([&] {
            std::lock_guard<std::mutex> g(tickets_mu);
            return tickets.size() > n;
        }, 3000);
        if (ok) {
            std::lock_guard<std::mutex> g(tickets_mu);
            *t = tickets[n];
        }
        return ok;
    }
    static s64 ms_since(std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    }
    Server s{handler};
    int port = 0;
};

TEST_F(MgDefer, OneAnswerPerTicket) {
    mg_defer_state d;
    u32 a = 0, b = 0;
    std::string out;
    ASSERT_TRUE(mg_defer_open(d, 1000, 500, "late\n", &a));
    EXPECT_FALSE(mg_defer_open(d, 1000, 500, "x", &b));  // one at a time
    EXPECT_FALSE(mg_defer_take(d, &out));                // nothing ready yet
    EXPECT_FALSE(mg_defer_expire(d, 1499));
    EXPECT_FALSE(mg_defer_fill(d, a + 1, "other", 5));  // a ticket that was never issued
    EXPECT_TRUE(mg_defer_fill(d, a, "first", 5));
    EXPECT_FALSE(mg_defer_fill(d, a, "second", 6));  // answered once
    EXPECT_FALSE(mg_defer_expire(d, 9999));          // an answer beats the clock
    ASSERT_TRUE(mg_defer_take(d, &out));
    EXPECT_EQ(out, "first");
    EXPECT_FALSE(mg_defer_fill(d, a, "after", 5));  // the deferral is over

    // Timed out: the time-out body, once; the late answer finds nothing.
    ASSERT_TRUE(mg_defer_open(d, 2000, 500, "late\n", &b));
    EXPECT_NE(a, b);
    EXPECT_TRUE(mg_defer_expire(d, 2500));
    EXPECT_FALSE(mg_defer_expire(d, 2600));
    EXPECT_FALSE(mg_defer_fill(d, b, "too late", 8));
    ASSERT_TRUE(mg_defer_take(d, &out));
    EXPECT_EQ(out, "late\n");

    // A reused record forgets the open deferral but never issues an old number again.
    u32 c = 0;
    ASSERT_TRUE(mg_defer_open(d, 3000, 500, "", &c));
    mg_defer_clear(d);
    EXPECT_FALSE(mg_defer_fill(d, c, "x", 1));
    u32 e = 0;
    ASSERT_TRUE(mg_defer_open(d, 3000, 500, "", &e));
    EXPECT_GT(e, c);
}

const char kSlow[] = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
const char kFast[] = "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";

// The time limits, on the real clock: run alone, after the rest.
class MgDeferTimed : public MgDefer {};

void MgDefer::others_served_while_a_reply_is_owed(bool timed) {
    int slow = tcp_connect(port);
    ASSERT_TRUE(send_all(slow, kSlow));
    mg_defer_t t;
    ASSERT_TRUE(ticket(0, &t));
    // Other clients, one after another, each answered at once.
    for (int i = 0; i < 20; i++) {
        auto t0 = std::chrono::steady_clock::now();
        int fd = tcp_connect(port);
        ASSERT_TRUE(send_all(fd, kFast));
        std::string r = read_until(fd, "fast", 2000);
        s64 took = ms_since(t0);
        close(fd);
        ASSERT_NE(r.find("\r\n\r\nfast"), std::string::npos) << r;
        if (timed) {
            EXPECT_LT(took, 100) << "request " << i;
        }
    }
    // Another task completes the reply; the layer writes it out.
    std::string body = "reading 42\n";
    std::thread other([&] { EXPECT_TRUE(mg_defer_complete(t, body.data(), body.size())); });
    other.join();
    std::string r = read_until(slow, "reading 42\n", 2000);
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("Content-Length: 11\r\n"), std::string::npos) << r;
    EXPECT_FALSE(mg_defer_complete(t, "again", 5));  // answered once
    // The connection stays for its next request.
    ASSERT_TRUE(send_all(slow, kFast));
    EXPECT_NE(read_until(slow, "fast", 2000).find("fast"), std::string::npos);
    close(slow);
}

TEST_F(MgDefer, OthersAreServedWhileAReplyIsOwed) { others_served_while_a_reply_is_owed(false); }
TEST_F(MgDeferTimed, OthersAreServedAtOnceWhileAReplyIsOwed) { others_served_while_a_reply_is_owed(true); }

TEST_F(MgDefer, PipelinedRequestWaitsForTheOwedReply) {
    int fd = tcp_connect(port);
    ASSERT_TRUE(send_all(fd, std::string(kSlow) + kFast));
    mg_defer_t t;
    ASSERT_TRUE(ticket(0, &t));
    // Nothing may overtake the owed reply on its own connection.
    EXPECT_EQ(read_n(fd, 1, 200), "");
    ASSERT_TRUE(mg_defer_complete(t, "first\n", 6));
    std::string r = read_until(fd, "fast", 2000);
    size_t a = r.find("first\n"), b = r.find("fast");
    ASSERT_NE(a, std::string::npos) << r;
    ASSERT_NE(b, std::string::npos) << r;
    EXPECT_LT(a, b) << r;
    close(fd);
}

TEST_F(MgDeferTimed, TimeOutAnswersInBoundedTime) {
    int fd = tcp_connect(port);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_all(fd, kSlow));
    mg_defer_t t;
    ASSERT_TRUE(ticket(0, &t));
    std::string r = read_until(fd, "timed out\n", 3000);
    s64 took = ms_since(t0);
    EXPECT_NE(r.find("\r\n\r\ntimed out\n"), std::string::npos) << r;
    EXPECT_GE(took, 600);
    EXPECT_LT(took, 1500);  // the layer looks every 100 ms
    // The answer that comes too late is dropped, and the connection carries on.
    EXPECT_FALSE(mg_defer_complete(t, "late", 4));
    ASSERT_TRUE(send_all(fd, kFast));
    EXPECT_EQ(read_until(fd, "fast", 2000).find("late"), std::string::npos);
    close(fd);
}

TEST_F(MgDefer, LateCompletionForAClosedConnectionDoesNothing) {
    int fd = tcp_connect(port);
    ASSERT_TRUE(send_all(fd, kSlow));
    mg_defer_t t;
    ASSERT_TRUE(ticket(0, &t));
    close(fd);
    ASSERT_TRUE(testutil::wait_for([] { return closes.load() == 1; }, 3000));
    EXPECT_FALSE(mg_defer_complete(t, "nobody", 6));
    // The record's next client is not answered with it.
    int next = tcp_connect(port);
    ASSERT_TRUE(send_all(next, kSlow));
    mg_defer_t t2;
    ASSERT_TRUE(ticket(1, &t2));
    EXPECT_FALSE(mg_defer_complete(t, "nobody", 6));
    ASSERT_TRUE(mg_defer_complete(t2, "mine\n", 5));
    std::string r = read_until(next, "mine\n", 2000);
    EXPECT_EQ(r.find("nobody"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\n\r\nmine\n"), std::string::npos) << r;
    close(next);
}

TEST_F(MgDefer, OnlyAnOpenHttpRequestDefers) {
    web_conn stray{};
    EXPECT_EQ(mg_defer_begin(&stray, 100, "x").seq, 0u);
    EXPECT_EQ(mg_defer_begin(nullptr, 100, "x").seq, 0u);
    EXPECT_FALSE(mg_defer_complete(mg_defer_t{}, "x", 1));
    mg_defer_t bogus{999999, 1, 1};
    EXPECT_FALSE(mg_defer_complete(bogus, "x", 1));
}

}  // namespace
