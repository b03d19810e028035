#include "support/sha256.h"

#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/log.h"
#include "support/utils.h"

// The kernel's random source, not a board device: it is never moved under the board root.
#define RANDOM_DEV "/dev/urandom"

namespace {
const u4_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline u4_t rotr(u4_t x, int n) { return (x >> n) | (x << (32 - n)); }

const char crypt_alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Wipes memory that held a secret, in a way the compiler keeps.
void wipe(void *p, size_t n) { explicit_bzero(p, n); }
}  // namespace

void sha256_transform(SHA256_CTX *ctx, const u1_t data[64]) {
    u4_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = (u4_t) data[i * 4] << 24 | (u4_t) data[i * 4 + 1] << 16 | (u4_t) data[i * 4 + 2] << 8 | data[i * 4 + 3];
    for (int i = 16; i < 64; i++) {
        u4_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        u4_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    u4_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    u4_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
    for (int i = 0; i < 64; i++) {
        u4_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        u4_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    ctx->state[0] += a, ctx->state[1] += b, ctx->state[2] += c, ctx->state[3] += d;
    ctx->state[4] += e, ctx->state[5] += f, ctx->state[6] += g, ctx->state[7] += h;
}

void sha256_init(SHA256_CTX *ctx) {
    ctx->datalen = 0;
    ctx->bitlen = 0;
    static const u4_t H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(ctx->state, H0, sizeof(H0));
}

void sha256_update(SHA256_CTX *ctx, const void *data, size_t len) {
    const u1_t *p = (const u1_t *) data;
    while (len > 0) {
        if (ctx->datalen == 0 && len >= 64) {
            sha256_transform(ctx, p);
            ctx->bitlen += 512;
            p += 64, len -= 64;
            continue;
        }
        size_t take = MIN((size_t) (64 - ctx->datalen), len);
        memcpy(ctx->data + ctx->datalen, p, take);
        ctx->datalen += (u4_t) take;
        p += take, len -= take;
        if (ctx->datalen == 64) {
            sha256_transform(ctx, ctx->data);
            ctx->bitlen += 512;
            ctx->datalen = 0;
        }
    }
}

void sha256_final(SHA256_CTX *ctx, u1_t digest[SHA256_BLOCK_SIZE]) {
    u64_t bits = ctx->bitlen + (u64_t) ctx->datalen * 8;
    u4_t i = ctx->datalen;
    ctx->data[i++] = 0x80;
    if (i > 56) {
        memset(ctx->data + i, 0, 64 - i);
        sha256_transform(ctx, ctx->data);
        i = 0;
    }
    memset(ctx->data + i, 0, 56 - i);
    for (int k = 0; k < 8; k++) ctx->data[63 - k] = (u1_t) (bits >> (8 * k));
    sha256_transform(ctx, ctx->data);
    for (int w = 0; w < 8; w++)
        for (int k = 0; k < 4; k++) digest[w * 4 + k] = (u1_t) (ctx->state[w] >> (24 - 8 * k));
}

int sha256_compare(const char *text, const char *hex) {
    SHA256_CTX ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, text, strlen(text));
    u1_t d[SHA256_BLOCK_SIZE];
    sha256_final(&ctx, d);
    char mine[SHA256_HEX_LEN + 1];
    for (int i = 0; i < SHA256_BLOCK_SIZE; i++) snprintf(mine + i * 2, 3, "%02x", d[i]);
    int r = strcmp(mine, hex) ? 1 : 0;
    wipe(&ctx, sizeof(ctx));
    wipe(d, sizeof(d));
    return r;
}

char *norva_authkey() {
    u4_t words[8];
    int n = norva_file_read("norva_authkey", RANDOM_DEV, (char *) words, sizeof(words));
    check(n == 32);
    char *key = (char *) malloc(SHA256_HEX_LEN + 1);
    if (!key) panic("norva_authkey");
    for (int i = 0; i < 8; i++) snprintf(key + i * 8, 9, "%08x", words[i]);
    wipe(words, sizeof(words));
    return key;
}

void crypt_salt_make(char *salt) {
    u1_t r[N_SALT];
    int n = norva_file_read("crypt_salt", RANDOM_DEV, (char *) r, sizeof(r));
    check(n == N_SALT);
    for (int i = 0; i < N_SALT; i++) salt[i] = crypt_alphabet[r[i] & 63];
    salt[N_SALT] = '\0';
    wipe(r, sizeof(r));
}

char *crypt_sha512(const char *key, const char *salt) {
    char setting[4 + N_SALT + 1];
    snprintf(setting, sizeof(setting), "$6$%.*s", N_SALT, salt);
    struct crypt_data *cd = (struct crypt_data *) calloc(1, sizeof(struct crypt_data));
    if (!cd) return nullptr;
    const char *h = crypt_r(key, setting, cd);
    char *r = (h && h[0] == '$') ? strdup(h) : nullptr;
    wipe(cd, sizeof(*cd));
    free(cd);
    return r;
}

int crypt_file_read(const char *path, char *salt, char *hash) {
    char buf[256];
    int n = norva_file_read("crypt_file_read", path, buf, sizeof(buf) - 1, true);
    int rc = -1;
    if (n >= 3 + N_SALT + 1 + N_CRYPT_HASH) {
        buf[n] = '\0';
        // "$6$" salt "$" hash
        char *p = buf + 3;
        char *d = strncmp(buf, "$6$", 3) == 0 ? strchr(p, '$') : nullptr;
        if (d && d - p == N_SALT && strcspn(d + 1, "\r\n") == N_CRYPT_HASH) {
            memcpy(salt, p, N_SALT);
            salt[N_SALT] = '\0';
            memcpy(hash, d + 1, N_CRYPT_HASH);
            hash[N_CRYPT_HASH] = '\0';
            rc = 0;
        }
    }
    wipe(buf, sizeof(buf));
    return rc;
}

bool crypt_validate(const char *key, const char *salt, const char *hash) {
    char *h = crypt_sha512(key, salt);
    if (!h) return false;
    // h is "$6$" salt "$" hash
    const char *mine = strrchr(h, '$');
    bool ok = false;
    if (mine && strlen(mine + 1) == strlen(hash)) {
        // Same time for every mismatch position.
        u1_t diff = 0;
        for (size_t i = 0; hash[i]; i++) diff |= (u1_t) (mine[1 + i] ^ hash[i]);
        ok = diff == 0;
    }
    wipe(h, strlen(h));
    free(h);
    return ok;
}
