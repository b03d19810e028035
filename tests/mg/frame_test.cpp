// WebSocket framing without sockets: the writer's headers and the reader's verdicts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkgs/mg/mg.h"
#include "pkgs/mg/mg_frame.h"

namespace {

// A client frame: first byte, mask bit and length as given, key 0, payload of len bytes.
std::vector<u8> client_frame(u8 b0, u64 len, bool masked = true) {
    std::vector<u8> f = {b0};
    u8 m = masked ? 0x80 : 0;
    // The shortest length form that fits is used. A length of 5 goes into the second byte itself,
    // 300 becomes 126 followed by 01 2c, and 65536 becomes 127 followed by eight bytes, most
    // significant first.
    if (len < 126) {
        f.push_back(m | (u8) len);
    } else if (len <= 0xffff) {
        f.push_back(m | 126);
        f.push_back((u8) (len >> 8));
        f.push_back((u8) len);
    } else {
        f.push_back(m | 127);
        for (int i = 7; i >= 0; i--) f.push_back((u8) (len >> (8 * i)));
    }
    // The four zero bytes are the mask key. XOR with zero changes nothing, so the payload can
    // follow as it is.
    if (masked) f.insert(f.end(), 4, 0);
    f.insert(f.end(), (size_t) len, 'a');
    return f;
}

}  // namespace

// The lengths sit on both sides of each change of form: 125 is the last to fit the second byte,
// 126 and 65535 bound the 16-bit form, and 65536 is the first to need 64 bits. The second bytes
// also show that the writer leaves the mask bit clear.
TEST(MgFrame, HeaderLengthForms) {
    struct {
        size_t len;
        // Headers that hold a zero byte are built with an explicit size, since a string made from
        // the bare literal would end at the first one.
        std::string hdr;
    } rows[] = {
        {0, std::string("\x82\x00", 2)},
        {125, "\x82\x7d"},
        {126, std::string("\x82\x7e\x00\x7e", 4)},
        {65535, "\x82\x7e\xff\xff"},
        {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (auto &r : rows) {
        // Ten bytes hold the longest form: two fixed bytes and a 64-bit length.
        u8 h[10];
        size_t n = mg_ws_header(h, WEBSOCKET_OPCODE_BINARY, r.len);
        EXPECT_EQ(std::string((char *) h, n), r.hdr) << r.len;
    }
}

TEST(MgFrame, ClientFrameVerdicts) {
    using V = mg_ws_verdict;
    struct {
        const char *what;
        std::vector<u8> f;
        // True when an earlier data frame without the final bit left a message open. A
        // continuation is then valid and a new text frame is not, while a ping may still come in
        // between.
        bool fragmented;
        V v;
    } rows[] = {
        {"text", client_frame(0x81, 5), false, V::frame},
        {"binary 126", client_frame(0x82, 126), false, V::frame},
        {"unmasked", client_frame(0x81, 5, false), false, V::protocol_error},
        {"rsv1", client_frame(0xc1, 5), false, V::protocol_error},
        {"rsv3", client_frame(0x91, 5), false, V::protocol_error},
        {"opcode 3", client_frame(0x83, 1), false, V::protocol_error},
        {"opcode 0xb", client_frame(0x8b, 1), false, V::protocol_error},
        {"ping 125", client_frame(0x89, 125), false, V::frame},
        {"ping 126", client_frame(0x89, 126), false, V::protocol_error},
        {"fragmented ping", client_frame(0x09, 1), false, V::protocol_error},
        {"close 65535", client_frame(0x88, 65535), false, V::protocol_error},
        {"continuation without start", client_frame(0x80, 3), false, V::protocol_error},
        {"continuation", client_frame(0x80, 3), true, V::frame},
        {"ping inside a message", client_frame(0x89, 3), true, V::frame},
        {"text inside a message", client_frame(0x81, 3), true, V::protocol_error},
        {"first fragment", client_frame(0x01, 3), false, V::frame},
        {"too big", client_frame(0x82, 65536), false, V::too_big},
    };
    // The last row needs MG_MAX_WS_PAYLOAD to be below 65536; raising the limit past that changes
    // its verdict.
    for (auto &r : rows) {
        mg_ws_frame_info fi;
        EXPECT_EQ(mg_ws_parse(r.f.data(), r.f.size(), r.fragmented, MG_MAX_WS_PAYLOAD, &fi), r.v) << r.what;
    }
    // Incomplete frames wait; a bad header is reported from its first two bytes.
    std::vector<u8> f = client_frame(0x82, 300);
    mg_ws_frame_info fi;
    // The whole frame is 2 + 2 + 4 + 300 = 308 bytes. The cuts fall before and inside the length,
    // one byte short of the full header (7 of 8), and inside the payload.
    for (size_t n : {0, 1, 2, 3, 7, 303})
        EXPECT_EQ(mg_ws_parse(f.data(), n, false, MG_MAX_WS_PAYLOAD, &fi), mg_ws_verdict::need_more) << n;
    EXPECT_EQ(mg_ws_parse(f.data(), f.size(), false, MG_MAX_WS_PAYLOAD, &fi), mg_ws_verdict::frame);
    EXPECT_EQ(fi.len, 300u);
    EXPECT_EQ(fi.header_len, 8u);
    u8 bad[2] = {0x81, 0x05};  // unmasked
    EXPECT_EQ(mg_ws_parse(bad, 2, false, MG_MAX_WS_PAYLOAD, &fi), mg_ws_verdict::protocol_error);
}

// A payload is empty or starts with a two-byte code, high byte first: 03 e8 is 3 * 256 + 232 =
// 1000. The reason after it must be UTF-8 and at most 123 bytes long, because a control frame
// carries no more than 125.
TEST(MgFrame, ClosePayloadsThatMayBeEchoed) {
    struct {
        // The "bye" row splits its literal because a hex escape takes in every hex digit that
        // follows, and b is one.
        std::string p;
        bool ok;
    } rows[] = {
        {"", true},
        {"\x03\xe8", true},                // 1000
        {"\x03\xe8" "bye", true},
        {"\x03\xe8" "\xc3\xa9t\xc3\xa9", true},  // UTF-8 reason
        {"\x03", false},                  // one byte
        {"\x03\xed", false},              // 1005 is never sent
        {"\x03\xee", false},              // 1006 neither
        {"\x03\xf7", false},              // 1015 neither
        {std::string("\x00\x00", 2), false},
        {"\x0b\xb8", true},               // 3000
        {"\x13\x87", true},               // 4999
        {"\x13\x88", false},              // 5000
        {"\x03\xe8\xc3", false},          // cut UTF-8
        {"\x03\xe8\xed\xa0\x80", false},  // surrogate
        {"\x03\xe8\xc0\x80", false},      // overlong
        {"\x03\xe8" + std::string(124, 'a'), false},  // 126 bytes
    };
    for (auto &r : rows) EXPECT_EQ(mg_ws_close_valid((const u8 *) r.p.data(), r.p.size()), r.ok) << r.p.size();
}

// A valid key is the base64 form of 16 bytes: 22 characters and two padding signs.
TEST(MgFrame, HandshakeKeys) {
    EXPECT_TRUE(mg_ws_key_valid("dGhlIHNhbXBsZSBub25jZQ=="));
    EXPECT_TRUE(mg_ws_key_valid("AAAAAAAAAAAAAAAAAAAAAA=="));
    // The key ending in R== has the right length, but its last character carries only two data
    // bits. Q (16) leaves the other four bits zero, while R (17) sets one of them.
    for (const char *k : {"", "abc", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZQ===", "dGhlIHNhbXBsZSBub25jZR==",
                          "dGhlIHNhbXBs ZSBub25jZQ==", "dGhlIHNhbXBsZSBub25jZQ=a"})
        EXPECT_FALSE(mg_ws_key_valid(k)) << k;
    EXPECT_FALSE(mg_ws_key_valid(nullptr));
}
