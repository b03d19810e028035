// Connection message queues: flow control, lazy freeing, queue readers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/ndesc.h"
#include "rx/conn.h"

namespace {

web_conn *owner() { return reinterpret_cast<web_conn *>(0x1000); }  // never dereferenced

struct NetNdesc : ::testing::Test {
    void SetUp() override {
        c = std::make_unique<conn_t>();
        memset(c.get(), 0, sizeof(conn_t));
        ndesc_init(&c->c2s, owner());
        ndesc_init(&c->s2c, owner());
    }
    void TearDown() override { conn_queues_purge(c.get()); }
    void put(ndesc_t *nd, int i) {
        std::string s = "m" + std::to_string(i);
        nbuf_enqueue(nd, s.data(), (int) s.size());
    }
    int list_len(ndesc_t *nd) {
        int n = 0;
        for (nbuf_t *b = nd->oldest; b; b = b->newer) n++;
        return n;
    }
    std::unique_ptr<conn_t> c;
};

}  // namespace

TEST_F(NetNdesc, FlowControlDropsUntilBacklogHalved) {
    ndesc_t *nd = &c->c2s;
    for (int i = 0; i < 65; i++) put(nd, i);
    EXPECT_EQ(nd->count, 65);
    EXPECT_EQ(nd->overflow, 0);
    put(nd, 65);  // the 66th
    EXPECT_EQ(nd->count, 65);
    EXPECT_EQ(nd->overflow, 1);
    for (int i = 0; i < 33; i++) conn_queue_done(c.get(), nbuf_dequeue(nd));
    put(nd, 66);  // count 32: still refused
    EXPECT_EQ(nd->count, 32);
    conn_queue_done(c.get(), nbuf_dequeue(nd));  // 34 taken, count 31
    put(nd, 67);
    EXPECT_EQ(nd->overflow, 0);
    EXPECT_EQ(nd->count, 32);
    // Order kept: the next messages are m34..m64, then m67.
    nbuf_t *b = nullptr;
    for (int i = 34; i <= 64; i++) {
        b = nbuf_dequeue(nd);
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(b->buf, ("m" + std::to_string(i)).c_str());
        b->done = 1;
    }
    b = nbuf_dequeue(nd);
    EXPECT_STREQ(b->buf, "m67");
    EXPECT_EQ(nbuf_dequeue(nd), nullptr);
    EXPECT_EQ(nbuf_pending(nd), 0);
}

TEST_F(NetNdesc, UndoneMessageHoldsBackFreeing) {
    ndesc_t *nd = &c->c2s;
    put(nd, 1);
    put(nd, 2);
    put(nd, 3);
    nbuf_t *a = nbuf_dequeue(nd);  // taken, never marked done (yet)
    conn_queue_done(c.get(), nbuf_dequeue(nd));
    conn_queue_done(c.get(), nbuf_dequeue(nd));
    put(nd, 4);
    EXPECT_EQ(list_len(nd), 4);  // freeing stops at the first message not done
    EXPECT_EQ(nd->oldest, a);
    conn_queue_done(c.get(), a);
    put(nd, 5);
    EXPECT_EQ(list_len(nd), 2);
    EXPECT_STREQ(nd->oldest->buf, "m4");
    EXPECT_EQ(nd->count, 2);
}

TEST_F(NetNdesc, QueueReaders) {
    nbuf_t *nb;
    EXPECT_EQ(conn_queue_next(c.get(), &nb, false), 0);  // empty
    nbuf_enqueue(&c->c2s, "SET x=1", 7);
    c->stop_data = 1;
    EXPECT_EQ(conn_queue_next(c.get(), &nb, false), 0);  // stopping: nothing even though one waits
    EXPECT_EQ(nb, nullptr);
    c->stop_data = 0;
    EXPECT_EQ(conn_queue_next(c.get(), &nb, false), 7);
    EXPECT_EQ(memcmp(nb->buf, "SET x=1", 8), 0);  // zero-terminated copy
    conn_queue_done(c.get(), nb);
    EXPECT_TRUE(nb->done);
    ndesc_t saved = c->s2c;
    c->s2c.mc = nullptr;
    EXPECT_EQ(conn_queue_next(c.get(), &nb, true), -1);  // no owner
    c->s2c = saved;
}

TEST_F(NetNdesc, FramesForLoopbackRecordsAndLimits) {
    conn_send_frame(c.get(), "SND xyz", 7);
    EXPECT_EQ(c->s2c.count, 1);
    c->stop_data = 1;
    conn_send_frame(c.get(), "SND xyz", 7);
    EXPECT_EQ(c->s2c.count, 1);
    c->stop_data = 0;
    c->internal_conn = 1;
    struct {
        const char *frame;
        bool snd_cap, wf_cap, queued;
    } cases[] = {
        {"SND a", true, false, true}, {"SND a", false, true, false}, {"W/F a", false, true, true},
        {"W/F a", true, false, false}, {"MSG a", true, true, false}, {"DAT a", true, true, false},
    };
    for (auto &k : cases) {
        c->iconn_snd_capture = k.snd_cap;
        c->iconn_wf_capture = k.wf_cap;
        int before = c->s2c.count;
        conn_send_frame(c.get(), k.frame, (int) strlen(k.frame));
        EXPECT_EQ(c->s2c.count - before, k.queued ? 1 : 0) << k.frame << k.snd_cap << k.wf_cap;
    }
    // The 16-bit length: 65535 fits, more is refused instead of wrapping.
    std::string big(65536, 'z');
    nbuf_enqueue(&c->c2s, big.data(), 65535);
    nbuf_enqueue(&c->c2s, big.data(), 65536);
    EXPECT_EQ(c->c2s.count, 1);
    EXPECT_EQ(c->c2s.newest->len, 65535);
    for (int i = 0; i < 70; i++) put(&c->c2s, i);
    conn_queues_purge(c.get());
    EXPECT_EQ(c->c2s.count, 0);
    EXPECT_EQ(c->c2s.overflow, 0);
    EXPECT_EQ(c->c2s.oldest, nullptr);
    EXPECT_EQ(c->s2c.count, 0);
}

TEST_F(NetNdesc, ProducerConsumerKeepOrder) {
    ndesc_t *nd = &c->c2s;
    std::atomic<bool> done{false};
    std::thread prod([&] {
        for (int i = 0; i < 20000; i++) {
            put(nd, i);
            if (i % 50 == 0) std::this_thread::yield();
        }
        done = true;
    });
    int last = -1, got = 0;
    bool ordered = true;
    while (!done || nbuf_pending(nd)) {
        nbuf_t *b = nbuf_dequeue(nd);
        if (!b) {
            std::this_thread::yield();
            continue;
        }
        int v = atoi(b->buf + 1);
        if (v <= last) ordered = false;
        last = v;
        got++;
        conn_queue_done(c.get(), b);
    }
    prod.join();
    EXPECT_TRUE(ordered);
    EXPECT_GT(got, 0);
}

// A purge while the writer still holds a message it was handed: that message stays
// readable until the writer marks it, and a later purge frees it.
TEST_F(NetNdesc, PurgeKeepsWhatTheConsumerStillHolds) {
    ndesc_t *nd = &c->s2c;
    std::string frame(1000, 'f');
    nbuf_enqueue(nd, frame.data(), (int) frame.size());
    put(nd, 2);
    nbuf_t *held = nbuf_dequeue(nd);  // the writer is sending it
    ASSERT_NE(held, nullptr);
    nbuf_purge(nd);
    EXPECT_EQ(nd->count, 0);
    EXPECT_EQ(nd->oldest, nullptr);
    // Fresh allocations of the same size would reuse freed memory.
    std::vector<std::unique_ptr<char[]>> reuse;
    for (int i = 0; i < 64; i++) {
        reuse.emplace_back(new char[1001]);
        memset(reuse.back().get(), 'x', 1001);
    }
    EXPECT_EQ(held->len, 1000);
    EXPECT_EQ(std::string(held->buf, held->len), frame);
    conn_queue_done(c.get(), held);
    ndesc_t other;
    ndesc_init(&other, owner());
    nbuf_purge(&other);  // frees the orphan now that it is done (ASan sees a leak otherwise)
}
