// SHA-256 against the FIPS 180-4 examples and sha256sum; the authentication key.
#include <gtest/gtest.h>
#include <openssl/sha.h>  // beside ours: no name clashes
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/board.h"
#include "support/sha256.h"
#include "tests/test_util.h"

namespace {
using testutil::hex;
// Digest of buf fed in pieces whose sizes come from sizes (cycled).
std::string digest_in_pieces(const std::string &buf, const std::vector<size_t> &sizes) {
    sha256_ctx_t ctx;
    sha256_init(&ctx);
    size_t off = 0, k = 0;
    while (off < buf.size()) {
        // Takes the next size, starting over at the end of the list, and clips the last piece: 200
        // bytes with {63} go in as 63, 63, 63 and 11. The list must not be empty, because of the
        // modulo, and needs a nonzero entry or the loop would not end.
        size_t n = std::min(sizes[k++ % sizes.size()], buf.size() - off);
        sha256_update(&ctx, buf.data() + off, n);
        off += n;
    }
    // Despite its name the constant is the length of the digest, 32 bytes or 64 hex digits, and
    // not the 64-byte block that SHA-256 works on.
    u1_t d[SHA256_BLOCK_SIZE];
    sha256_final(&ctx, d);
    return hex(d, SHA256_BLOCK_SIZE);
}
}  // namespace

TEST(SupportSha256, Fips180Examples) {
    struct {
        std::string msg, want;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (auto &c : cases) {
        // For the empty message no piece is fed at all, so its digest comes from init and final
        // alone.
        EXPECT_EQ(digest_in_pieces(c.msg, {c.msg.size() ? c.msg.size() : 1}), c.want) << c.msg.size();
        // The sizes fall one short of the 64-byte block, exactly on it and beyond it, so partly
        // filled blocks are carried from one update to the next.
        for (std::vector<size_t> p : {std::vector<size_t>{1}, {63}, {200}, {64}, {1, 63, 200, 65, 7}})
            EXPECT_EQ(digest_in_pieces(c.msg, p), c.want) << c.msg.size() << " pieces " << p[0];
    }
    // Returns 0 on a match, as strcmp does.
    EXPECT_EQ(sha256_compare("abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), 0);
    EXPECT_NE(sha256_compare("abd", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), 0);
}

TEST(SupportSha256, AgreesWithSha256sum) {
    testutil::TempRoot root;
    // The fixed seed gives the same buffers and piece sizes on every run.
    std::mt19937 rng(99);
    // Lengths around the padding boundaries (55, 56, 64) and some larger buffers.
    std::vector<size_t> lens = {1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4097, 65536 + 13};
    for (size_t len : lens) {
        std::string buf(len, '\0');
        for (auto &c : buf) c = (char) (rng() & 0xff);
        root.write("/tmp/sha.bin", buf);
        int rc = -1;
        std::string out = testutil::run("sha256sum '" + root.path("/tmp/sha.bin") + "'", &rc);
        ASSERT_EQ(rc, 0);
        // sha256sum prints the 64 hex digits first and the file name after them.
        std::string want = out.substr(0, 64);
        std::vector<size_t> sizes;
        // Sizes run from 1 to 300, so no piece is empty.
        for (int i = 0; i < 16; i++) sizes.push_back(1 + rng() % 300);
        EXPECT_EQ(digest_in_pieces(buf, sizes), want) << "len " << len;
        EXPECT_EQ(digest_in_pieces(buf, {buf.size()}), want) << "len " << len;
    }
}

TEST(SupportSha256, AuthKeyIsFreshHexAndNeverLogged) {
    std::set<std::string> seen;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 20; i++) {
        char *k = norva_authkey();
        ASSERT_NE(k, nullptr);
        std::string s = k;
        // The returned key belongs to the caller and has to be freed; the copy in s outlives it.
        free(k);
        EXPECT_EQ(s.size(), 64u);
        EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
        seen.insert(s);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(seen.size(), 20u);
    // Searches for the first 16 digits only, so a shortened key in the output would be found too.
    for (auto &s : seen) EXPECT_EQ(out.find(s.substr(0, 16)), std::string::npos);
}

TEST(SupportSha256, CryptHelpers) {
    char salt[N_SALT + 1];
    crypt_salt_make(salt);
    EXPECT_EQ(strlen(salt), (size_t) N_SALT);
    // strspn counts the leading characters that are in the set, so a result of N_SALT means that
    // the whole salt uses crypt's alphabet.
    EXPECT_EQ(strspn(salt, "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"), (size_t) N_SALT);

    char *h = crypt_sha512("secret", salt);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(strncmp(h, "$6$", 3), 0);
    // Three characters of "$6$", the salt, one more "$" and the hash.
    EXPECT_EQ(strlen(h), 3u + N_SALT + 1 + N_CRYPT_HASH);

    testutil::TempRoot root;
    root.write("/root/config/pwd", std::string(h) + "\n");
    free(h);
    char s2[N_SALT + 1], hash[N_CRYPT_HASH + 1];
    ASSERT_EQ(crypt_file_read(board_path("/root/config/pwd").c_str(), s2, hash), 0);
    // The salt read back from the file must be the one the hash was made with, or the right
    // password would not validate below.
    EXPECT_STREQ(s2, salt);
    EXPECT_TRUE(crypt_validate("secret", s2, hash));
    EXPECT_FALSE(crypt_validate("Secret", s2, hash));

    // A line whose salt and hash are too short is refused with -1, just like a file that does not
    // exist.
    root.write("/root/config/short", "$6$abc$def\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(crypt_file_read(board_path("/root/config/short").c_str(), s2, hash), -1);
    EXPECT_EQ(crypt_file_read(board_path("/root/config/none").c_str(), s2, hash), -1);
    testing::internal::GetCapturedStdout();
}

namespace {

// The API over EVP agrees with OpenSSL's own one-shot digest, and a context that is
// reset before it was finished starts afresh.
TEST(SupportSha256, AgreesWithOpenSslAndRestarts) {
    std::string buf(100000, '\0');
    // 131 is odd, so the low byte runs through all 256 values before it repeats.
    for (size_t i = 0; i < buf.size(); i++) buf[i] = (char) (i * 131 + 7);
    unsigned char want[SHA256_DIGEST_LENGTH];
    SHA256((const unsigned char *) buf.data(), buf.size(), want);
    EXPECT_EQ(digest_in_pieces(buf, {1, 63, 200, 4096}), testutil::hex(want, sizeof(want)));
    sha256_ctx_t ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, "junk", 4);
    // Drops the four bytes already fed, so the digest is that of "abc" alone.
    sha256_init(&ctx);
    sha256_update(&ctx, "abc", 3);
    u1_t d[SHA256_BLOCK_SIZE];
    sha256_final(&ctx, d);
    EXPECT_EQ(testutil::hex(d, sizeof(d)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
