// The single-producer ring: counts across the wrap, a full ring told from an empty one,
// and a producer thread against a consumer thread.
#include "extensions/CW_skimmer/cws_ring.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Capacities wrapped by a division and by a mask.
TEST(ExtensionsCwsRing, CountsAndOrderAcrossTheWrap) {
    for (size_t cap : {10u, 8u}) {
        SCOPED_TRACE(cap);
        SpRing<int> r(cap);
        int next_in = 0, next_out = 0;
        // Write/read amounts that walk the positions round the ring several times.
        int steps[][2] = {{7, 5}, {8, 9}, {10, 0}, {0, 10}, {3, 3}, {9, 4}, {5, 10}};
        for (auto &s : steps) {
            size_t space = r.space();
            ASSERT_EQ(space + r.available(), cap);
            bool fits = (size_t) s[0] <= space;
            if (fits) {
                for (int i = 0; i < s[0]; i++) r.write_at(i) = next_in + i;
                r.commit_write(s[0]);
                next_in += s[0];
            }
            int n = std::min<int>(s[1], (int) r.available());
            const int *a, *b;
            size_t na, nb;
            ASSERT_EQ(r.runs(a, na, b, nb), r.available());
            for (int i = 0; i < n; i++) {
                EXPECT_EQ(r.read_at(i), next_out + i);
                EXPECT_EQ((size_t) i < na ? a[i] : b[i - na], next_out + i);
            }
            r.commit_read(n);
            next_out += n;
        }
        EXPECT_TRUE(r.fill(42, cap - r.available()));
        EXPECT_EQ(r.space(), 0u);
        EXPECT_FALSE(r.push(1));
        EXPECT_EQ(r.available(), cap);
    }
}

TEST(ExtensionsCwsRing, ProducerAndConsumerThreads) {
    SpRing<unsigned> r(37);
    constexpr unsigned N = 200000;
    std::thread prod([&] {
        for (unsigned v = 0; v < N;)
            if (r.push(v))
                v++;
            else
                std::this_thread::yield();
    });
    unsigned want = 0;
    bool ok = true;
    while (want < N) {
        size_t n = r.available();
        if (!n) {
            std::this_thread::yield();
            continue;
        }
        for (size_t i = 0; i < n; i++) ok &= r.read_at(i) == want + i;
        r.commit_read(n);
        want += (unsigned) n;
    }
    prod.join();
    EXPECT_TRUE(ok);
}

}  // namespace
