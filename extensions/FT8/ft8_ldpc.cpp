// CRC-14, LDPC (174, 91) encoding, belief propagation and the ordered-statistics fallback.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "extensions/FT8/ft8_core.h"
#include "extensions/FT8/ft8_ldpc_tables.h"

namespace {
constexpr uint16_t kCrcPoly = 0x2757;

// Bit n's three checks, made once from the check table.
struct bit_checks_t {
    int8_t n_checks[FTX_LDPC_M];
    int16_t checks[FTX_LDPC_N][3];
    bit_checks_t() {
        int count[FTX_LDPC_N] = {};
        for (int m = 0; m < FTX_LDPC_M; m++) {
            n_checks[m] = 0;
            for (int i = 0; i < 7 && kCheckBits[m][i] >= 0; i++) {
                int n = kCheckBits[m][i];
                checks[n][count[n]++] = (int16_t) m;
                n_checks[m]++;
            }
        }
    }
};
const bit_checks_t &bit_checks() {
    static const bit_checks_t t;
    return t;
}

float fast_tanh(float x) {
    if (x < -4.97f) return -1.0f;
    if (x > 4.97f) return 1.0f;
    float x2 = x * x;
    return x * (945.0f + x2 * (105.0f + x2)) / (945.0f + x2 * (420.0f + x2 * 15.0f));
}

float fast_atanh(float x) {
    float x2 = x * x;
    return x * (945.0f + x2 * (-735.0f + x2 * 64.0f)) / (945.0f + x2 * (-1050.0f + x2 * 225.0f));
}

int parity8(uint8_t x) {
    return __builtin_parity(x);
}

int unsatisfied_checks(const uint8_t bits[FTX_LDPC_N]) {
    int errors = 0;
    for (int m = 0; m < FTX_LDPC_M; m++) {
        int x = 0;
        for (int i = 0; i < 7 && kCheckBits[m][i] >= 0; i++) x ^= bits[kCheckBits[m][i]];
        errors += x;
    }
    return errors;
}
}  // namespace

uint16_t ft8_crc14(const uint8_t *bits, int n_bits) {
    uint16_t r = 0;
    for (int i = 0; i < n_bits; i++) {
        int top = (r >> 13) & 1;
        r = (uint16_t) ((r << 1) & 0x3fff);
        if (top ^ (bits[i] & 1)) r ^= kCrcPoly;
    }
    return r;
}

uint16_t ft8_crc14_bytes(const uint8_t *bytes, int n_bits) {
    uint8_t bits[128];
    assert(n_bits <= 128);
    for (int i = 0; i < n_bits; i++) bits[i] = (bytes[i / 8] >> (7 - i % 8)) & 1;
    return ft8_crc14(bits, n_bits);
}

bool ft8_check_crc(const uint8_t bits91[FTX_LDPC_K]) {
    uint8_t msg[82];
    memcpy(msg, bits91, 77);
    memset(msg + 77, 0, 5);
    uint16_t got = 0;
    for (int i = 77; i < 91; i++) got = (uint16_t) ((got << 1) | (bits91[i] & 1));
    return ft8_crc14(msg, 82) == got;
}

void ft8_add_crc(const uint8_t payload[10], uint8_t a91[12]) {
    memcpy(a91, payload, 10);
    a91[9] &= 0xf8;
    a91[10] = a91[11] = 0;
    uint16_t crc = ft8_crc14_bytes(a91, 82);
    a91[9] |= (uint8_t) (crc >> 11);
    a91[10] = (uint8_t) (crc >> 3);
    a91[11] = (uint8_t) (crc << 5);
}

void ft8_ldpc_encode(const uint8_t a91[12], uint8_t code[FTX_LDPC_N]) {
    for (int i = 0; i < FTX_LDPC_K; i++) code[i] = (a91[i / 8] >> (7 - i % 8)) & 1;
    for (int j = 0; j < FTX_LDPC_M; j++) {
        int p = 0;
        for (int b = 0; b < 12; b++) p ^= parity8(kGenerator[j][b] & a91[b]);
        code[FTX_LDPC_K + j] = (uint8_t) p;
    }
}

int ft8_bp_decode(const float llr[FTX_LDPC_N], int max_iterations, uint8_t bits[FTX_LDPC_N]) {
    const bit_checks_t &bc = bit_checks();
    float tov[FTX_LDPC_N][3] = {};  // check-to-bit messages
    float toc[FTX_LDPC_M][7];       // bit-to-check messages
    int min_errors = FTX_LDPC_M, last_better = 0;
    for (int iter = 0; iter < max_iterations; iter++) {
        bool any = false;
        for (int n = 0; n < FTX_LDPC_N; n++) {
            bits[n] = llr[n] + tov[n][0] + tov[n][1] + tov[n][2] > 0;
            any |= bits[n];
        }
        if (!any) break;  // the all-zero word is never a decode
        int errors = unsatisfied_checks(bits);
        if (errors < min_errors) min_errors = errors, last_better = iter;
        if (errors == 0) break;
        // Past the first iterations, a word that has not come nearer in five will not converge.
        if (iter >= 10 && iter - last_better >= 5) break;
        for (int m = 0; m < FTX_LDPC_M; m++) {
            for (int i = 0; i < bc.n_checks[m]; i++) {
                int n = kCheckBits[m][i];
                float t = llr[n];
                for (int j = 0; j < 3; j++)
                    if (bc.checks[n][j] != m) t += tov[n][j];
                toc[m][i] = fast_tanh(-t / 2);
            }
        }
        for (int n = 0; n < FTX_LDPC_N; n++) {
            for (int j = 0; j < 3; j++) {
                int m = bc.checks[n][j];
                float prod = 1.0f;
                for (int i = 0; i < bc.n_checks[m]; i++)
                    if (kCheckBits[m][i] != n) prod *= toc[m][i];
                tov[n][j] = -2 * fast_atanh(prod);
            }
        }
    }
    return min_errors;
}

namespace {
// A 174-bit row of the generator in reliability order.
struct row_t {
    uint64_t w[3];
    int get(int i) const { return (w[i >> 6] >> (i & 63)) & 1; }
    void flip(int i) { w[i >> 6] ^= 1ull << (i & 63); }
    void operator^=(const row_t &o) {
        w[0] ^= o.w[0];
        w[1] ^= o.w[1];
        w[2] ^= o.w[2];
    }
};

// Reduces the generator, columns in reliability order, to the identity on its first 91
// columns, swapping in the next dependable column where one is dependent on those before.
bool gauss_jordan(row_t rows[FTX_LDPC_K], int order[FTX_LDPC_N]) {
    for (int i = 0; i < FTX_LDPC_K; i++) {
        int col = i, pivot = -1;
        for (; col < FTX_LDPC_N && pivot < 0; col++) {
            for (int r = i; r < FTX_LDPC_K; r++)
                if (rows[r].get(col)) {
                    pivot = r;
                    break;
                }
        }
        if (pivot < 0) return false;
        col--;
        if (col != i) {
            for (int r = 0; r < FTX_LDPC_K; r++) {
                int a = rows[r].get(i), b = rows[r].get(col);
                if (a != b) rows[r].flip(i), rows[r].flip(col);
            }
            std::swap(order[i], order[col]);
        }
        std::swap(rows[i], rows[pivot]);
        for (int r = 0; r < FTX_LDPC_K; r++)
            if (r != i && rows[r].get(i)) rows[r] ^= rows[i];
    }
    return true;
}

// Weighted distance of a word from the hard decisions: the reliabilities where they disagree.
float osd_distance(const row_t &c, const row_t &hard, const float *rel) {
    float d = 0;
    for (int w = 0; w < 3; w++)
        for (uint64_t x = c.w[w] ^ hard.w[w]; x; x &= x - 1) d += rel[64 * w + __builtin_ctzll(x)];
    return d;
}

// The message bits (where[m]: the reordered place of message bit m) must be other than zero
// and pass the CRC; only then are all 174 put back in their order.
bool osd_accept(const row_t &c, const int order[FTX_LDPC_N], const int where[FTX_LDPC_K], uint8_t bits[FTX_LDPC_N]) {
    uint8_t msg[FTX_LDPC_K];
    bool any = false;
    for (int m = 0; m < FTX_LDPC_K; m++) any |= (msg[m] = (uint8_t) c.get(where[m])) != 0;
    if (!any || !ft8_check_crc(msg)) return false;
    for (int i = 0; i < FTX_LDPC_N; i++) bits[order[i]] = (uint8_t) c.get(i);
    return true;
}

// The generator with its columns in decreasing reliability, reduced to the identity on the
// first 91 (the most reliable independent positions).
bool osd_basis(const float llr[FTX_LDPC_N], row_t rows[FTX_LDPC_K], int order[FTX_LDPC_N]) {
    for (int i = 0; i < FTX_LDPC_N; i++) order[i] = i;
    std::sort(order, order + FTX_LDPC_N, [&](int a, int b) { return fabsf(llr[a]) > fabsf(llr[b]); });
    for (int r = 0; r < FTX_LDPC_K; r++) rows[r] = {};
    for (int i = 0; i < FTX_LDPC_N; i++) {
        int p = order[i];
        for (int r = 0; r < FTX_LDPC_K; r++) {
            int v = p < FTX_LDPC_K ? (p == r) : (kGenerator[p - FTX_LDPC_K][r / 8] >> (7 - r % 8)) & 1;
            if (v) rows[r].flip(i);
        }
    }
    return gauss_jordan(rows, order);
}
}  // namespace

// Order 0 (the hard decisions of the 91 most reliable independent bits), then every single
// flip of those bits, then every pair among the `depth` least reliable of them: the word
// nearest the likelihoods that passes the CRC wins.
bool ft8_osd_decode(const float llr[FTX_LDPC_N], int depth, uint8_t bits[FTX_LDPC_N], int *pattern) {
    int order[FTX_LDPC_N];
    row_t rows[FTX_LDPC_K];
    if (!osd_basis(llr, rows, order)) return false;
    float rel[FTX_LDPC_N];
    row_t hard = {};
    for (int i = 0; i < FTX_LDPC_N; i++) {
        rel[i] = fabsf(llr[order[i]]);
        if (llr[order[i]] > 0) hard.flip(i);
    }
    row_t c0 = {};
    for (int i = 0; i < FTX_LDPC_K; i++)
        if (hard.get(i)) c0 ^= rows[i];
    int where[FTX_LDPC_K];
    for (int i = 0; i < FTX_LDPC_N; i++)
        if (order[i] < FTX_LDPC_K) where[order[i]] = i;
    uint8_t trial[FTX_LDPC_N];
    float best = 1e30f;
    int best_pattern = -1;
    auto consider = [&](const row_t &c, int pat) {
        float d = osd_distance(c, hard, rel);
        if (d < best && osd_accept(c, order, where, trial)) {
            best = d;
            best_pattern = pat;
            memcpy(bits, trial, FTX_LDPC_N);
        }
    };
    consider(c0, 0);
    for (int i = 0; i < FTX_LDPC_K; i++) {
        row_t c = c0;
        c ^= rows[i];
        consider(c, 1);
    }
    int lo = std::max(0, FTX_LDPC_K - depth);
    for (int i = lo; i < FTX_LDPC_K; i++) {
        row_t ci = c0;
        ci ^= rows[i];
        for (int j = i + 1; j < FTX_LDPC_K; j++) {
            row_t c = ci;
            c ^= rows[j];
            consider(c, 2);
        }
    }
    if (best_pattern < 0) return false;
    *pattern = best_pattern;
    return true;
}
