/*
 * Wraps OpenSSL's SHA-256 and the C library's crypt, and makes random keys and salts. A digest
 * runs through init, any number of updates, then final, which frees the context. For passwords,
 * crypt_file_read splits a stored line into salt and hash, and crypt_validate hashes the offered
 * key with that salt and compares. Buffers that held secrets are wiped before they are released.
 */
#include "support/sha256.h"

#include <crypt.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/log.h"
#include "support/utils.h"

// The kernel's random source, not a board device: it is never moved under the board root.
#define RANDOM_DEV "/dev/urandom"

namespace {
const char crypt_alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Wipes memory that held a secret, in a way the compiler keeps.
void wipe(void *p, size_t n) { explicit_bzero(p, n); }
}  // namespace

sha256_ctx_t::~sha256_ctx_t() { EVP_MD_CTX_free(md); }

void sha256_init(sha256_ctx_t *ctx) {
    // An existing context is reused, so md must be null or valid on entry.
    if (!ctx->md) ctx->md = EVP_MD_CTX_new();
    if (!ctx->md || EVP_DigestInit_ex(ctx->md, EVP_sha256(), nullptr) != 1) panic("sha256_init");
}

void sha256_update(sha256_ctx_t *ctx, const void *data, size_t len) {
    if (len && EVP_DigestUpdate(ctx->md, data, len) != 1) panic("sha256_update");
}

void sha256_final(sha256_ctx_t *ctx, u1_t digest[SHA256_BLOCK_SIZE]) {
    unsigned n = 0;
    if (EVP_DigestFinal_ex(ctx->md, digest, &n) != 1 || n != SHA256_BLOCK_SIZE) panic("sha256_final");
    EVP_MD_CTX_free(ctx->md);  // no state of the text is kept
    ctx->md = nullptr;
}

int sha256_compare(const char *text, const char *hex) {
    sha256_ctx_t ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, text, strlen(text));
    u1_t d[SHA256_BLOCK_SIZE];
    sha256_final(&ctx, d);
    char mine[SHA256_HEX_LEN + 1];
    // Each call writes two digits and a terminator that the next one overwrites; the last
    // terminator ends the string.
    for (int i = 0; i < SHA256_BLOCK_SIZE; i++) snprintf(mine + i * 2, 3, "%02x", d[i]);
    // The digits are made in lower case, so hex must be too. 0 means equal, as with strcmp.
    int r = strcmp(mine, hex) ? 1 : 0;
    wipe(d, sizeof(d));
    return r;
}

char *norva_authkey() {
    u4_t words[8];
    int n = norva_file_read("norva_authkey", RANDOM_DEV, (char *) words, sizeof(words));
    check(n == 32);
    char *key = (char *) malloc(SHA256_HEX_LEN + 1);
    if (!key) panic("norva_authkey");
    // Eight words of eight digits make 64 characters; the caller frees the key.
    for (int i = 0; i < 8; i++) snprintf(key + i * 8, 9, "%08x", words[i]);
    wipe(words, sizeof(words));
    return key;
}

void crypt_salt_make(char *salt) {
    u1_t r[N_SALT];
    int n = norva_file_read("crypt_salt", RANDOM_DEV, (char *) r, sizeof(r));
    check(n == N_SALT);
    // 256 is a multiple of 64, so the mask makes each letter equally likely.
    for (int i = 0; i < N_SALT; i++) salt[i] = crypt_alphabet[r[i] & 63];
    salt[N_SALT] = '\0';
    wipe(r, sizeof(r));
}

char *crypt_sha512(const char *key, const char *salt) {
    char setting[4 + N_SALT + 1];
    snprintf(setting, sizeof(setting), "$6$%.*s", N_SALT, salt);
    struct crypt_data *cd = (struct crypt_data *) calloc(1, sizeof(struct crypt_data));
    if (!cd) return nullptr;
    // crypt_r may report failure by null or by a string starting with '*', hence the test for '$'.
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
        // A line end after the hash is allowed; salt and hash must have their exact lengths, and
        // the outputs are written only then.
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
    // Equal lengths keep the loop inside both strings.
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
