// 77-bit message unpacking and the 22-bit call-sign hash. Hashed calls are written with
// HTML entities for the angle brackets: the text goes into HTML pages.
#include <cstdio>
#include <cstring>
#include <string>

#include "extensions/FT8/ft8_core.h"

namespace {
// Turns a 77-bit payload into display text. ft8_message_unpack picks the layout from the type bits
// and hands the call and grid fields to unpack28 and unpack_grid. Calls read in full go to the
// save hook with their 22-bit hash, and fields that carry only a hash are resolved through the
// lookup hook, so the text of a message can depend on those unpacked before it. A bad call or grid
// returns its own code and leaves the text empty.
const char kFree42[] = " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ+-./?";
const char kHash38[] = " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ/";
const char kAlnum37[] = " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char kAlnum36[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char kDigit10[] = "0123456789";
const char kAlpha27[] = " ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The 28-bit call field has three ranges: words such as CQ below kNtokens, then kMax22 (2^22)
// values for hashed calls, then standard call signs.
constexpr uint32_t kNtokens = 2063592;
constexpr uint32_t kMax22 = 4194304;

// Bit 0 is the top bit of the first byte, and len may be up to 64. Bits 74 to 76 are thus bits 5
// to 3 of byte 9, whose lowest three are not part of the message.
uint64_t get_bits(const uint8_t *p, int start, int len) {
    uint64_t v = 0;
    for (int i = start; i < start + len; i++) v = v << 1 | ((p[i / 8] >> (7 - i % 8)) & 1);
    return v;
}

char char_of(const char *set, int n, unsigned idx) {
    return idx < (unsigned) n ? set[idx] : '_';
}

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}

std::string signed2(int v) {
    char b[16];
    snprintf(b, sizeof(b), "%+03d", v);
    return b;
}

// Type 0 is a 22-bit hash, 1 a 12-bit and 2 a 10-bit one. A call that is not found, or a missing
// hook, shows as three dots rather than failing the message.
std::string hashed(const ft8_hash_if_t *h, int type, uint32_t hash) {
    char call[12] = {};
    if (h && h->lookup && h->lookup(h->ctx, type, hash, call)) {
        // A full 11-character call may come back without a terminator, so one is forced here.
        call[11] = 0;
        return "&lt;" + trim(call) + "&gt;";
    }
    return "&lt;...&gt;";
}

// A 28-bit call field; `real` tells that it was a standard call sign (saved in the table).
bool unpack28(uint32_t n28, int suffix, int i3, const ft8_hash_if_t *h, std::string &out, bool &real, int *idx) {
    real = false;
    if (n28 < kNtokens) {
        if (n28 == 0) out = "DE";
        else if (n28 == 1) out = "QRZ";
        else if (n28 == 2) out = "CQ";
        else if (n28 <= 1002) {
            char b[8];
            snprintf(b, sizeof(b), "CQ %03u", n28 - 3);
            out = b;
        } else if (n28 <= 532443) {
            // Four letters or spaces in base 27 give 531441 values, which is why the range ends at
            // 532443. For n28 = 1031, n is 28 and the text is "CQ AA".
            uint32_t n = n28 - 1003;
            char c[5] = {};
            for (int i = 3; i >= 0; i--) c[i] = kAlpha27[n % 27], n /= 27;
            out = "CQ " + trim(c);
        } else {
            return false;
        }
        return true;
    }
    n28 -= kNtokens;
    if (n28 < kMax22) {
        // The call's `real` stays false, so a message whose second call is only a hash is never
        // reported as a grid.
        out = hashed(h, 0, n28);
        return true;
    }
    // The characters come off last first, each with its own base; the third is always the digit,
    // so K1ABC is packed with a leading space. Its n is 3957069: 27 leaves 3 for C, then 2 for B
    // and 1 for A, then digit 1, then 20 for K and 0 for the space.
    uint32_t n = n28 - kMax22;
    char c[7] = {};
    c[5] = kAlpha27[n % 27], n /= 27;
    c[4] = kAlpha27[n % 27], n /= 27;
    c[3] = kAlpha27[n % 27], n /= 27;
    c[2] = kDigit10[n % 10], n /= 10;
    c[1] = kAlnum36[n % 36], n /= 36;
    // The largest 28-bit field leaves 36 here, the last index of the set.
    c[0] = char_of(kAlnum37, 37, n);
    std::string call = c;
    // Calls with the prefixes 3DA0 and 3X do not fit the pattern with the digit in third place, so
    // they travel in disguise: 3D0XYZ is shown as 3DA0XYZ, and QA0XYZ as 3XA0XYZ. This must come
    // before the trim, while the positions are still fixed.
    if (call.compare(0, 3, "3D0") == 0 && call[3] != ' ')
        call = "3DA0" + call.substr(3);
    else if (call[0] == 'Q' && call[1] >= 'A' && call[1] <= 'Z')
        call = "3X" + call.substr(1);
    call = trim(call);
    // Packing pads a call with spaces on the outside only: one inside comes from no real call.
    if (call.size() < 3 || call.find(' ') != std::string::npos) return false;
    if (suffix) {
        if (i3 == 1) call += "/R";
        else if (i3 == 2) call += "/P";
        else return false;
    }
    uint32_t h22;
    // The suffix is already on, so a call with /P is hashed and saved apart from the plain call.
    if (ft8_hash22(call.c_str(), &h22) && h && h->save) h->save(h->ctx, call.c_str(), h22, idx);
    out = call;
    real = true;
    return true;
}

// 15-bit grid or report; `grid` tells a grid square.
bool unpack_grid(uint32_t g, int r, std::string &out, bool &grid) {
    grid = false;
    if (g <= 32400) {
        // Two letters in base 18 and two digits: 10342 is 5 x 1800 + 13 x 100 + 42, which is FN42.
        char b[5] = {(char) ('A' + (g / 1800) % 18), (char) ('A' + (g / 100) % 18), (char) ('0' + (g / 10) % 10),
                     (char) ('0' + g % 10), 0};
        out = r ? std::string("R ") + b : std::string(b);
        grid = true;
        return true;
    }
    switch (g) {
        case 32401: out = ""; break;
        case 32402: out = "RRR"; break;
        case 32403: out = "RR73"; break;
        case 32404: out = "73"; break;
        default:
            if (g < 32405) return false;
            // Reports are offset by 35 from code 32400: 32423 gives -12, or R-12 with the flag
            // set.
            out = (r ? "R" : "") + signed2((int) g - 32435);
    }
    return true;
}

void put(char text[FT8_TEXT_MAX], const std::string &s) {
    snprintf(text, FT8_TEXT_MAX, "%s", s.c_str());
}
}  // namespace

// The call is padded with spaces to 11 characters, and longer ones count only up to there. A
// character outside the set, such as a lower-case letter, returns false and leaves *hash22
// untouched.
bool ft8_hash22(const char *call, uint32_t *hash22) {
    uint64_t n = 0;
    size_t len = strlen(call);
    for (size_t i = 0; i < 11; i++) {
        char ch = i < len ? call[i] : ' ';
        const char *p = ch ? strchr(kHash38, ch) : nullptr;
        if (!p) return false;
        // 38^11 is about 2.4e17, so n fits 64 bits. The product that follows is meant to wrap; its
        // top 22 bits are the hash.
        n = n * 38 + (uint64_t) (p - kHash38);
    }
    *hash22 = (uint32_t) ((n * 47055833459ull) >> 42);
    return true;
}

int ft8_message_unpack(const uint8_t payload[10], const ft8_hash_if_t *h, char text[FT8_TEXT_MAX], int *hash_idx) {
    // n3 selects a subtype only when i3 is 0; in the other types handled here those bits belong to
    // the message itself.
    int i3 = (int) get_bits(payload, 74, 3), n3 = (int) get_bits(payload, 71, 3);
    int idx = -1;
    if (hash_idx) *hash_idx = -1;
    text[0] = 0;
    if (i3 == 0 && n3 == 0) {
        // 71 bits, base 42, most significant character first: long division of the bytes
        // (no 128-bit integers on the board's 32-bit ARM).
        uint8_t v[9];
        // The first byte takes 7 bits and the other eight take 8 each, making 71 with the value
        // right-aligned for the division.
        for (int i = 0; i < 9; i++) v[i] = (uint8_t) get_bits(payload, 8 * i - 1 < 0 ? 0 : 8 * i - 1, i ? 8 : 7);
        char c[14] = {};
        for (int i = 12; i >= 0; i--) {
            unsigned rem = 0;
            for (int j = 0; j < 9; j++) {
                unsigned cur = rem << 8 | v[j];
                // rem is at most 41, so cur is at most 10751 and the quotient at most 255, which
                // fits the byte.
                v[j] = (uint8_t) (cur / 42);
                rem = cur % 42;
            }
            c[i] = kFree42[rem];
        }
        put(text, trim(c));
        return FT8_UNPACK_OK;
    }
    if (i3 == 0 && n3 == 5) {
        char c[19];
        uint64_t hi = get_bits(payload, 0, 7), lo = get_bits(payload, 7, 64);
        snprintf(c, sizeof(c), "%02X%016llX", (unsigned) hi, (unsigned long long) lo);
        put(text, c);
        return FT8_UNPACK_OK;
    }
    if (i3 == 0 && n3 == 1) {
        std::string c1, c2;
        bool real;
        if (!unpack28((uint32_t) get_bits(payload, 0, 28), 0, i3, h, c1, real, &idx)) return FT8_UNPACK_BAD_CALL1;
        if (!unpack28((uint32_t) get_bits(payload, 28, 28), 0, i3, h, c2, real, &idx)) return FT8_UNPACK_BAD_CALL2;
        std::string hc = hashed(h, 2, (uint32_t) get_bits(payload, 56, 10));
        // Five bits in steps of 2 dB cover -30 to +32.
        int report = 2 * (int) get_bits(payload, 66, 5) - 30;
        put(text, c1 + " RR73; " + c2 + " " + hc + " " + signed2(report));
        return FT8_UNPACK_OK;
    }
    if (i3 == 0 && n3 == 6) {
        std::string c1, c2, g;
        bool real, grid;
        if (!unpack28((uint32_t) get_bits(payload, 0, 28), 0, i3, h, c1, real, &idx)) return FT8_UNPACK_BAD_CALL1;
        if (!unpack28((uint32_t) get_bits(payload, 28, 28), 0, i3, h, c2, real, &idx)) return FT8_UNPACK_BAD_CALL2;
        if (!unpack_grid((uint32_t) get_bits(payload, 56, 15), 0, g, grid)) return FT8_UNPACK_BAD_GRID;
        put(text, c1 + " " + c2 + " " + g + " ");
        return FT8_UNPACK_OK;
    }
    if (i3 == 1 || i3 == 2) {
        std::string c1, c2, g;
        bool real1, real2, grid;
        // The first call gets an index of its own, so that the one handed back belongs to the
        // second call, the one the grid goes with. Both calls are saved before the grid is
        // checked, so a message refused for its grid has still passed them to the hook.
        int idx1 = -1;
        if (!unpack28((uint32_t) get_bits(payload, 0, 28), (int) get_bits(payload, 28, 1), i3, h, c1, real1, &idx1))
            return FT8_UNPACK_BAD_CALL1;
        if (!unpack28((uint32_t) get_bits(payload, 29, 28), (int) get_bits(payload, 57, 1), i3, h, c2, real2, &idx))
            return FT8_UNPACK_BAD_CALL2;
        if (!unpack_grid((uint32_t) get_bits(payload, 59, 15), (int) get_bits(payload, 58, 1), g, grid))
            return FT8_UNPACK_BAD_GRID;
        put(text, c1 + " " + c2 + " " + g);
        if (real2 && grid) {
            if (hash_idx) *hash_idx = idx;
            return FT8_UNPACK_GRID;
        }
        return FT8_UNPACK_OK;
    }
    if (i3 == 4) {
        std::string hc = hashed(h, 1, (uint32_t) get_bits(payload, 0, 12));
        uint64_t n58 = get_bits(payload, 12, 58);
        char c[12] = {};
        // Eleven characters in base 38 fit the 58 bits, which leaves room for calls that the
        // 28-bit field cannot hold, such as PJ4/K1ABC.
        for (int i = 10; i >= 0; i--) c[i] = kHash38[n58 % 38], n58 /= 38;
        std::string plain = trim(c);
        uint32_t h22;
        int dummy;
        // Saving the full call lets later messages that carry only its hash show it; texts of one
        // or two characters are left out. The index is dropped because this type has no grid.
        if (plain.size() > 2 && ft8_hash22(plain.c_str(), &h22) && h && h->save) h->save(h->ctx, plain.c_str(), h22, &dummy);
        int h1 = (int) get_bits(payload, 70, 1), r2 = (int) get_bits(payload, 71, 2), c1 = (int) get_bits(payload, 73, 1);
        if (c1) {
            put(text, "CQ " + (h1 ? hc : plain));
            return FT8_UNPACK_OK;
        }
        static const char *const kR2[4] = {"", "RRR", "RR73", "73"};
        // h1 tells which call comes first: set, the plain one leads and the hashed one follows.
        std::string s = h1 ? plain + " " + hc : hc + " " + plain;
        if (r2) s += std::string(" ") + kR2[r2];
        put(text, s);
        return FT8_UNPACK_OK;
    }
    put(text, "Unsupported message type");
    return FT8_UNPACK_UNSUPPORTED;
}

