#pragma once
// SHA-256 (FIPS 180-4), the authentication key, and SHA-512 crypt password helpers.
#include <cstddef>

#include "support/types.h"

#define SHA256_BLOCK_SIZE 32  // digest bytes
#define SHA256_HEX_LEN 64

// The running state of one digest, computed by OpenSSL's EVP interface. A context that
// is never finished frees its state when it goes out of scope.
struct evp_md_ctx_st;
struct sha256_ctx_t {
    evp_md_ctx_st *md = nullptr;
    sha256_ctx_t() = default;
    sha256_ctx_t(const sha256_ctx_t &) = delete;
    sha256_ctx_t &operator=(const sha256_ctx_t &) = delete;
    ~sha256_ctx_t();
};

void sha256_init(sha256_ctx_t *ctx);
void sha256_update(sha256_ctx_t *ctx, const void *data, size_t len);
void sha256_final(sha256_ctx_t *ctx, u1_t digest[SHA256_BLOCK_SIZE]);
// 0 when the digest of text equals the 64-digit lower-case hex string.
int sha256_compare(const char *text, const char *hex);

// 64 lower-case hex digits from /dev/urandom; the caller frees it. Never log it.
char *norva_authkey();

#define N_SALT 16
#define N_CRYPT_HASH 86
// Salt of N_SALT crypt-alphabet characters into salt[N_SALT + 1].
void crypt_salt_make(char *salt);
// "$6$<salt>$<hash>" of key; newly allocated, or null on failure.
char *crypt_sha512(const char *key, const char *salt);
// Reads a crypt file "$6$<salt>$<hash>"; salt[N_SALT + 1], hash[N_CRYPT_HASH + 1]. 0 or -1.
int crypt_file_read(const char *path, char *salt, char *hash);
// True when key hashes to the stored hash with the stored salt.
bool crypt_validate(const char *key, const char *salt, const char *hash);
