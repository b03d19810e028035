// Segment reassembly: any order, repeats, gaps, huge indices.
#include <gtest/gtest.h>

#include "extensions/DRM/duzaz/util/Reassemble.h"

namespace {

// Segment n is filled with n + 1, so each byte tells which segment it came from and none looks
// like a zero-filled gap.
std::vector<uint8_t> seg(int n, size_t len) { return std::vector<uint8_t>(len, uint8_t(n + 1)); }

TEST(ExtensionsDrmReassemble, OrdersRepeatsAndGaps) {
    struct Arrival {
        int n;
        bool last;
    };
    const struct {
        const char *name;
        std::vector<Arrival> arrivals;
        int ready_after;  // arrival index after which it is ready; -1 never
        size_t size;
    } cases[] = {
        {"in order", {{0, false}, {1, false}, {2, true}}, 2, 240},
        {"last first", {{2, true}, {0, false}, {1, false}}, 2, 240},
        {"last in the middle", {{1, false}, {2, true}, {0, false}}, 2, 240},
        {"repeat", {{2, true}, {1, false}, {1, false}, {2, true}, {0, false}}, 4, 240},
        {"single segment", {{0, true}}, 0, 40},
        {"gap", {{0, false}, {2, true}}, -1, 0},
        {"no last", {{0, false}, {1, false}}, -1, 0},
    };
    for (const auto &c : cases) {
        CReassemblerN r;
        // Keeps only the first arrival that completes the object, so being ready too early fails
        // as surely as too late.
        int ready_at = -1;
        for (size_t i = 0; i < c.arrivals.size(); i++) {
            const Arrival &a = c.arrivals[i];
            // Full segments have 100 bytes and the last 40, so three make 240. The last one's own
            // length does not give its offset; when it comes first, that must wait for a full
            // segment.
            r.AddSegment(seg(a.n, a.last ? 40 : 100), a.n, a.last);
            if (r.Ready() && ready_at < 0) ready_at = int(i);
        }
        EXPECT_EQ(ready_at, c.ready_after) << c.name;
        if (c.ready_after < 0) continue;
        ASSERT_EQ(r.vecData.size(), c.size) << c.name;
        // Bytes 0-99 must be 1, 100-199 must be 2 and 200-239 must be 3.
        for (size_t k = 0; k < c.size; k++) ASSERT_EQ(r.vecData[k], uint8_t(k / 100 + 1)) << c.name << " byte " << k;
    }
}

TEST(ExtensionsDrmReassemble, HugeIndicesAreRefused) {
    const struct {
        int n;
        bool last;
        size_t len;
    } cases[] = {{0x7FFFFFFF, false, 100}, {0x7FFFFFFF, true, 1}, {1 << 20, false, 1000}, {-5, false, 10}};
    // Index times length overflows an int in the first case, while 1048576 * 1000 fits but is far
    // too large.
    for (const auto &c : cases) {
        CReassemblerN r;
        r.AddSegment(std::vector<uint8_t>(c.len, 1), c.n, c.last);
        EXPECT_LE(r.vecData.size(), CReassemblerN::MAX_OBJECT_BYTES) << c.n;
        EXPECT_LE(r.vecbRecFlags.size(), CReassemblerN::MAX_OBJECT_BYTES) << c.n;
        EXPECT_FALSE(r.Ready()) << c.n;
    }
    // A held last segment far out, then big segments: still bounded, never ready.
    CReassemblerN r;
    // With 4096-byte segments this byte would belong at offset 4096000000, beyond a signed 32-bit
    // int.
    r.AddSegment({1}, 1000000, true);
    for (int i = 0; i < 3; i++) r.AddSegment(std::vector<uint8_t>(4096, 2), i, false);
    EXPECT_LE(r.vecData.size(), CReassemblerN::MAX_OBJECT_BYTES);
    EXPECT_FALSE(r.Ready());
}

}  // namespace
