// CRC-8 and CRC-16 against python3-crcmod (CRC-8/SAE-J1850, CRC-16/GENIBUS).
#include <gtest/gtest.h>

#include <random>

#include "extensions/DRM/duzaz/util/CRC.h"
#include "tests/extensions/DRM/duzaz/drm_ref.h"

namespace {

// Feeds messages to CCRC and compares the result with fixed check values and with a reference run
// over about a thousand random messages. Both helpers start with Reset, which sets the CRC length
// and clears what an earlier message left. Messages are rows of doubles because the reference
// takes that type; bytes and 16-bit CRCs fit a double exactly.
uint32_t crc_bytes(int len, const std::vector<double> &msg) {
    CCRC c;
    c.Reset(len);
    for (double b : msg) c.AddByte(uint8_t(b));
    return c.GetCRC();
}

// Feeds each byte highest bit first, which must give the same CRC as AddByte.
uint32_t crc_bits(int len, const std::vector<double> &msg) {
    CCRC c;
    c.Reset(len);
    for (double b : msg)
        for (int i = 7; i >= 0; i--) c.AddBit((uint8_t(b) >> i) & 1);
    return c.GetCRC();
}

TEST(ExtensionsDrmCrc, CheckValuesAndRandomMessagesEqualCrcmod) {
    std::mt19937 rng(8);
    std::vector<drmref::Row> msgs = {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, {'a', 'b', 'c'}};
    for (int i = 0; i < 1000; i++) {
        drmref::Row m(1 + rng() % 300);
        for (double &b : m) b = double(rng() % 256);
        msgs.push_back(m);
    }
    EXPECT_EQ(crc_bytes(8, msgs[0]), 0x4Bu);
    EXPECT_EQ(crc_bytes(16, msgs[0]), 0xD64Eu);
    EXPECT_EQ(crc_bytes(8, msgs[1]), 0x9Au);
    EXPECT_EQ(crc_bytes(16, msgs[1]), 0xAEB5u);
    for (int len : {8, 16}) {
        const drmref::Row want = drmref::flat(len == 8 ? "crc8" : "crc16", msgs);
        ASSERT_EQ(want.size(), msgs.size());
        for (size_t i = 0; i < msgs.size(); i++) {
            ASSERT_EQ(crc_bytes(len, msgs[i]), uint32_t(want[i])) << len << " message " << i;
            ASSERT_EQ(crc_bits(len, msgs[i]), uint32_t(want[i])) << len << " message " << i;
        }
    }
}

TEST(ExtensionsDrmCrc, CheckingDetectsAChangedBit) {
    CCRC c;
    c.Reset(16);
    // With no data the register still holds its preset ones, and the final complement turns them
    // into 0.
    EXPECT_EQ(c.GetCRC(), 0u);
    c.Reset(16);
    EXPECT_TRUE(c.CheckCRC(0));
    const std::vector<double> data = {0x12, 0x34, 0x56, 0x78};
    const uint32_t good = crc_bytes(16, data);
    // Flips each of the 32 data bits in turn while the expected CRC stays that of the unchanged
    // data.
    for (int bit = 0; bit < 32; bit++) {
        std::vector<double> bad = data;
        bad[bit / 8] = double(uint8_t(bad[bit / 8]) ^ (1 << (bit % 8)));
        c.Reset(16);
        for (double b : bad) c.AddByte(uint8_t(b));
        EXPECT_FALSE(c.CheckCRC(good)) << bit;
    }
    c.Reset(16);
    for (double b : data) c.AddByte(uint8_t(b));
    EXPECT_TRUE(c.CheckCRC(good));
}

}  // namespace
