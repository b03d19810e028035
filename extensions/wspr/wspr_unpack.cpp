// WSPR message unpacking and the call-sign hash list.
#include "extensions/wspr/wspr_unpack.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Turns a received WSPR block back into text. deinterleave restores the symbol order ahead of
// decoding; unpk then cuts the 50 decoded bits into a 28-bit call field and a 22-bit field, and
// the low 7 bits of the latter select the message type and so which unpack helper reads the rest.
// Types 1 and 2 store their call in hash_list, and type 3 resolves its 15-bit hash there, so a
// call has to be heard in full before its hash can be named. hash_lock guards that list.
const char charset[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ ";

inline uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

inline void mix(uint32_t &a, uint32_t &b, uint32_t &c) {
    a -= c; a ^= rot(c, 4);  c += b;
    b -= a; b ^= rot(a, 6);  a += c;
    c -= b; c ^= rot(b, 8);  b += a;
    a -= c; a ^= rot(c, 16); c += b;
    b -= a; b ^= rot(a, 19); a += c;
    c -= b; c ^= rot(b, 4);  b += a;
}

inline void final_mix(uint32_t &a, uint32_t &b, uint32_t &c) {
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
}

// Builds the word byte by byte, so neither alignment nor the CPU's byte order matters and nothing
// past n is read; missing bytes count as zero. Bytes 0x41 0x42 with n = 2 give 0x4241.
inline uint32_t le32(const uint8_t *k, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n && i < 4; i++) v |= (uint32_t) k[i] << (8 * i);
    return v;
}

bool unpackcall(uint32_t ncall, char call[13]) {
    memset(call, 0, 13);
    // The largest packed call is 37 * 36 * 10 * 27 * 27 * 27 - 1 = 262177559; anything above it
    // would index charset beyond its 37 characters at c[0].
    if (ncall > 262177559) return false;
    char c[6];
    // Digits come off last character first. The + 10 skips the numerals, leaving A-Z and blank:
    // 259047992 yields C, B, A, 1, K and a leading blank, which is dropped to give "K1ABC".
    c[5] = charset[ncall % 27 + 10], ncall /= 27;
    c[4] = charset[ncall % 27 + 10], ncall /= 27;
    c[3] = charset[ncall % 27 + 10], ncall /= 27;
    c[2] = charset[ncall % 10], ncall /= 10;
    c[1] = charset[ncall % 36], ncall /= 36;
    c[0] = charset[ncall];
    char tmp[7];
    int n = 0;
    for (int i = c[0] == ' ' ? 1 : 0; i < 6; i++) tmp[n++] = c[i];
    tmp[n] = 0;
    snprintf(call, 13, "%-6s", tmp);
    // Padding blanks become terminators, so a short call ends at its first blank.
    for (int i = 0; i < 6; i++)
        if (call[i] == ' ') call[i] = 0;
    return true;
}

bool unpackgrid(uint32_t ngrid, char grid[7]) {
    memset(grid, 0, 7);
    if (ngrid > 32399) {
        memcpy(grid, "XXXX", 4);
        return false;
    }
    // 32400 values are 180 longitude steps times 180 latitude steps, with longitude counted
    // backwards. For 22632 the quotient is 125 and the remainder 132, so nlong = 1296 and nlat =
    // 3168, which gives FN42.
    int nlong = 12 * (180 - ((int) (ngrid / 180) * 2 - 178)), nlat = 24 * (int) (ngrid % 180);
    grid[0] = charset[10 + nlong / 240];
    grid[1] = charset[10 + nlat / 240];
    grid[2] = charset[(nlong % 240) / 24];
    grid[3] = charset[(nlat % 240) / 24];
    return true;
}

// Prefix or suffix of a type-2 message joined to the call in place.
bool unpackpfx(uint32_t npfx, char call[13]) {
    char out[16];
    // Below 60000 the value is a prefix of three base-37 characters: 34932 gives 25, 19, 4, which
    // is "PJ4". From 60000 up it is a suffix.
    if (npfx < 60000) {
        char pfx[4] = {0};
        for (int i = 2; i >= 0; i--) {
            int c = npfx % 37;
            npfx /= 37;
            pfx[i] = c < 10 ? '0' + c : c < 36 ? 'A' + c - 10 : ' ';
        }
        // Short prefixes are padded with blanks in front, so the text after the last blank is
        // used.
        const char *p = strrchr(pfx, ' ');
        p = p ? p + 1 : pfx;
        snprintf(out, sizeof out, "%s/%.6s", p, call);
    } else {
        // 60007 appends "/7", 60010 "/A" and 60036 "/10"; codes 36 to 125 cover the two-digit
        // suffixes 10 to 99.
        int c = (npfx - 60000) % 256;
        if (c <= 9)
            snprintf(out, sizeof out, "%.6s/%c", call, '0' + c);
        else if (c <= 35)
            snprintf(out, sizeof out, "%.6s/%c", call, 'A' + c - 10);
        else if (c <= 125)
            snprintf(out, sizeof out, "%.6s/%d%d", call, (c - 26) / 10, (c - 26) % 10);
        else
            return false;
    }
    snprintf(call, 13, "%.12s", out);
    return true;
}

// An empty call marks a free entry, since 0 is a valid hash. Entries fill from the front and are
// not removed singly, so the first free one ends the used part.
struct hash_entry {
    uint16_t hash;
    char call[14];
};
std::mutex hash_lock;
std::vector<hash_entry> hash_list;

}  // namespace

void deinterleave(uint8_t sym[WSPR_NSYM]) {
    uint8_t tmp[WSPR_NSYM];
    int p = 0;
    // Counts i upwards and reverses its 8 bits, skipping results of 162 or more: i = 1 reads
    // sym[128], i = 2 sym[64], i = 3 (192) is skipped. The copy in tmp keeps later reads from
    // seeing moved symbols.
    for (int i = 0; i < 256 && p < WSPR_NSYM; i++) {
        int j = 0;
        for (int b = 0; b < 8; b++)
            if (i & (1 << b)) j |= 0x80 >> b;
        if (j < WSPR_NSYM) tmp[p++] = sym[j];
    }
    memcpy(sym, tmp, WSPR_NSYM);
}

uint32_t wspr_hashlittle(const void *key, size_t length, uint32_t initval) {
    const uint8_t *k = (const uint8_t *) key;
    uint32_t a, b, c;
    a = b = c = 0xdeadbeef + (uint32_t) length + initval;
    // Strictly greater than 12, so a last block of 1 to 12 bytes is left for final_mix.
    while (length > 12) {
        a += le32(k, 4);
        b += le32(k + 4, 4);
        c += le32(k + 8, 4);
        mix(a, b, c);
        length -= 12;
        k += 12;
    }
    if (length == 0) return c;
    a += le32(k, length);
    // The length tests also keep the unsigned subtractions from wrapping, which would make le32
    // read beyond the key.
    if (length > 4) b += le32(k + 4, length - 4);
    if (length > 8) c += le32(k + 8, length - 8);
    final_mix(a, b, c);
    return c;
}

uint32_t nhash(const void *key, size_t length, uint32_t initval) {
    return wspr_hashlittle(key, length, initval) & 32767;
}

void wspr_hash_add(const char *call) {
    uint16_t h = (uint16_t) nhash(call, strlen(call), 146);
    std::lock_guard<std::mutex> g(hash_lock);
    if (hash_list.empty()) hash_list.resize(16, hash_entry{});
    for (auto &e : hash_list) {
        if (!e.call[0]) {
            e.hash = h;
            snprintf(e.call, sizeof e.call, "%.13s", call);
            return;
        }
        if (e.hash == h) {
            // Two calls with equal hashes share one entry, and the most recent call wins.
            if (strcmp(e.call, call)) snprintf(e.call, sizeof e.call, "%.13s", call);
            return;
        }
    }
    // Reached when every entry holds another hash. The list doubles, 16 to 32 for example, and the
    // old size is the index of the first new entry.
    size_t n = hash_list.size();
    hash_list.resize(2 * n, hash_entry{});
    hash_list[n].hash = h;
    snprintf(hash_list[n].call, sizeof hash_list[n].call, "%.13s", call);
}

bool wspr_hash_lookup(uint32_t hash, char call[13]) {
    std::lock_guard<std::mutex> g(hash_lock);
    for (auto &e : hash_list) {
        if (!e.call[0]) break;
        if (e.hash == hash) {
            snprintf(call, 13, "%.12s", e.call);
            return true;
        }
    }
    call[0] = 0;
    return false;
}

int wspr_hash_capacity() {
    std::lock_guard<std::mutex> g(hash_lock);
    return (int) hash_list.size();
}

int wspr_hash_used() {
    std::lock_guard<std::mutex> g(hash_lock);
    int n = 0;
    for (auto &e : hash_list) n += e.call[0] != 0;
    return n;
}

void wspr_hash_reset() {
    std::lock_guard<std::mutex> g(hash_lock);
    hash_list.clear();
}

int unpk(const uint8_t d[7], char *call_loc_pow, char call[13], char grid[7], int *dbm) {
    call_loc_pow[0] = 0;
    memset(call, 0, 13);
    memset(grid, 0, 7);
    *dbm = 0;
    // 8 + 8 + 8 + 4 bits make the call field; the next line takes the other 4 bits of d[3], then 8
    // + 8 + 2. The low six bits of d[6] are ignored.
    uint32_t ncall = (uint32_t) d[0] << 20 | (uint32_t) d[1] << 12 | (uint32_t) d[2] << 4 | d[3] >> 4;
    uint32_t ngp = (uint32_t) (d[3] & 0x0f) << 18 | (uint32_t) d[4] << 10 | (uint32_t) d[5] << 2 | d[6] >> 6;
    uint32_t ngrid = ngp >> 7;
    int ntype = (int) (ngp & 127) - 64;
    char c[13], g[7] = {0};
    if (!unpackcall(ncall, c)) return -1;
    // The 15-bit field is a locator only in type 1; in types 2 and 3 it is a prefix or a
    // hash and takes all of its values.
    if (ntype >= 0 && ntype <= 62) {
        int nu = ntype % 10;
        if (nu == 0 || nu == 3 || nu == 7) {
            if (!unpackgrid(ngrid, g)) return -2;
            memcpy(call, c, 13);
            memcpy(grid, g, 7);
            *dbm = ntype;
            snprintf(call_loc_pow, 32, "%s %s %2d", call, grid, *dbm);
            wspr_hash_add(call);
            return 1;
        }
        // Power levels end in 0, 3 or 7, and the excess over such a digit carries the high part of
        // the prefix number. With ntype = 35, nadd is 2, the power is 33 and npfx is ngrid +
        // 32768.
        int nadd = nu <= 3 ? nu : nu <= 7 ? nu - 3 : nu - 7;
        uint32_t npfx = ngrid + 32768u * (nadd - 1);
        if (!unpackpfx(npfx, c)) return -3;
        memcpy(call, c, 13);
        *dbm = ntype - nadd;
        snprintf(call_loc_pow, 32, "%s no_grid %2d", call, *dbm);
        wspr_hash_add(call);
        return 2;
    }
    if (ntype == 63) return -7;
    // Type 3: the call field carries a 6-character locator, rotated by one.
    int p = -(ntype + 1);
    char loc[8];
    // "FN42AX" travels as "N42AXF", which puts a digit in the third place as the call format
    // demands. If the call came out shorter than six characters, c[5] is zero, loc starts empty
    // and the letter test below rejects it.
    snprintf(loc, sizeof loc, "%c%.5s", c[5], c);
    int nu = p % 10;
    auto letter = [](char x) { return x >= 'A' && x <= 'Z'; };
    auto digit = [](char x) { return x >= '0' && x <= '9'; };
    if ((nu != 0 && nu != 3 && nu != 7) || !letter(loc[0]) || !letter(loc[1]) || !digit(loc[2]) || !digit(loc[3]))
        return -5;
    *dbm = p;
    if (!wspr_hash_lookup(ngrid, call)) snprintf(call, 13, "...");
    snprintf(grid, 7, "%.6s", loc);
    snprintf(call_loc_pow, 32, "<%s> %s %2d", call, grid, *dbm);
    // The outputs are already filled when -6 is returned, unlike the earlier failures.
    return ntype == -64 ? -6 : 3;
}
