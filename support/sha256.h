#pragma once
// SHA-256 (FIPS 180-4), the authentication key, and SHA-512 crypt password helpers.
#include <cstddef>

#include "support/types.h"

#define SHA256_BLOCK_SIZE 32  // digest bytes
#define SHA256_HEX_LEN 64

struct SHA256_CTX {
    u1_t data[64];
    u4_t datalen;
    u64_t bitlen;
    u4_t state[8];
};

void sha256_init(SHA256_CTX *ctx);
void sha256_update(SHA256_CTX *ctx, const void *data, size_t len);
void sha256_final(SHA256_CTX *ctx, u1_t digest[SHA256_BLOCK_SIZE]);
void sha256_transform(SHA256_CTX *ctx, const u1_t data[64]);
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
