// WSPR sequential decoders and metric table.
#include "extensions/wspr/wspr_fano.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/log.h"

namespace {

// Recovers a convolutionally encoded message from soft symbols by searching the code tree, with a
// choice of two searches. A log-likelihood table gives integer metrics per symbol value,
// branch_metrics sums them per bit for the four possible symbol pairs, and both searches add the
// sum picked by encode_sym to a path's running metric. fano follows a single path forward and back
// under a moving threshold; jelinek keeps many partial paths in the caller's array and extends one
// from the best bucket. Both force the last 31 bits to zero and stop at full depth or at the cycle
// limit.
struct parity_table {
    uint8_t p[256];
    constexpr parity_table() : p() {
        for (int i = 0; i < 256; i++) {
            int v = i, b = 0;
            while (v) b ^= v & 1, v >>= 1;
            p[i] = (uint8_t) b;
        }
    }
};
constexpr parity_table partab;

// Folding the halves together with XOR keeps the parity, so 32 bits shrink to one table index:
// 0x10300 folds to 0x0301, then to 0x02, which is odd like the three bits set in the input.
inline int parity(uint32_t x) {
    x ^= x >> 16;
    return partab.p[(x ^ (x >> 8)) & 0xff];
}

// The first symbol of the pair lands in bit 1 and the second in bit 0; branch_metrics orders its
// four columns the same way, so the result indexes them directly.
inline int encode_sym(uint32_t state) { return parity(state & WSPR_POLY1) << 1 | parity(state & WSPR_POLY2); }

// Log-likelihood of a soft symbol given a sent 0, through these points; monotone cubic
// (Fritsch-Carlson) in between, so the curve falls smoothly and never overshoots.
constexpr double knot_s[] = {0, 64, 96, 120, 127, 128, 136, 160, 192, 255};
constexpr double knot_m[] = {0.9999, 0.9832, 0.8457, 0.3132, 0.0, -0.0510, -0.5266, -2.4820, -5.6431, -13.2539};

// Row 0 scores a sent 0 and row 1, its mirror image, a sent 1. The 0.45 bias makes doubtful
// symbols cost a little, so wrong paths sink: for a sent 0, value 0 scores 5, 127 scores -4 and
// 255 scores -137.
struct metric_table {
    int t[2][256];
    metric_table() {
        constexpr int n = sizeof knot_s / sizeof knot_s[0];
        double h[n - 1], d[n - 1], slope[n];
        for (int k = 0; k < n - 1; k++) h[k] = knot_s[k + 1] - knot_s[k], d[k] = (knot_m[k + 1] - knot_m[k]) / h[k];
        slope[0] = d[0], slope[n - 1] = d[n - 2];
        for (int k = 1; k < n - 1; k++) {
            if (d[k - 1] * d[k] <= 0) {
                slope[k] = 0;
            } else {
                // Weighted harmonic mean of the neighbouring secants; it stays near the flatter
                // one, which keeps the cubic monotone.
                double w1 = 2 * h[k] + h[k - 1], w2 = h[k] + 2 * h[k - 1];
                slope[k] = (w1 + w2) / (w1 / d[k - 1] + w2 / d[k]);
            }
        }
        double m[256];
        for (int s = 0, k = 0; s < 256; s++) {
            while (k < n - 2 && s > knot_s[k + 1]) k++;
            double u = (s - knot_s[k]) / h[k], u2 = u * u, u3 = u2 * u;
            m[s] = (2 * u3 - 3 * u2 + 1) * knot_m[k] + (u3 - 2 * u2 + u) * h[k] * slope[k] +
                   (-2 * u3 + 3 * u2) * knot_m[k + 1] + (u3 - u2) * h[k] * slope[k + 1];
        }
        // Ties (a value of exactly -4.5) go to even, as the reference rows have them.
        for (int s = 0; s < 256; s++) {
            t[0][s] = (int) std::nearbyint(10 * (m[s] - 0.45));
            t[1][s] = (int) std::nearbyint(10 * (m[255 - s] - 0.45));
        }
    }
};

void branch_metrics(int (*out)[4], const uint8_t *symbols, unsigned nbits, const wspr_mettab_t &mt) {
    for (unsigned k = 0; k < nbits; k++) {
        int s0 = symbols[2 * k], s1 = symbols[2 * k + 1];
        out[k][0] = mt[0][s0] + mt[0][s1];
        out[k][1] = mt[0][s0] + mt[1][s1];
        out[k][2] = mt[1][s0] + mt[0][s1];
        out[k][3] = mt[1][s0] + mt[1][s1];
    }
}

struct fnode {
    uint32_t encstate;
    int gamma;
    int metrics[4];
    int tm[2];
    int i;
};

constexpr int NBUCKETS = 1000;

}  // namespace

// Buckets are 32 metric units wide, with 0 in bucket 200 and 64 in 202; the clamp keeps extreme
// metrics inside the array.
int wspr_stack_bucket(int metric) { return std::clamp((metric >> 5) + 200, 0, NBUCKETS - 1); }

int wspr_encode_sym(uint32_t state) { return encode_sym(state); }

const wspr_mettab_t &wspr_mettab() {
    static const metric_table mt;
    return mt.t;
}

// Returns 1 when all nbits are placed. delta must be positive, or the tightening loop below would
// not end. A refused nbits leaves the outputs untouched.
int fano(int *metric, unsigned *cycles, unsigned *maxnp, uint8_t *data, const uint8_t *symbols, unsigned nbits,
         const wspr_mettab_t &mettab, int delta, unsigned maxcycles) {
    // The nodes live on the stack: a decode attempt allocates nothing.
    if (nbits < 32 || nbits > WSPR_MAX_BITS) {
        log_printf("fano: nbits=%u out of range\n", nbits);
        return 0;
    }
    fnode nodes[WSPR_MAX_BITS + 1];
    int bm[WSPR_MAX_BITS][4];
    branch_metrics(bm, symbols, nbits, mettab);
    for (unsigned k = 0; k < nbits; k++) memcpy(nodes[k].metrics, bm[k], sizeof bm[k]);

    fnode *np = nodes, *lastnode = nodes + nbits, *tail = nodes + nbits - 31;
    np->encstate = 0;
    int lsym = encode_sym(0);
    // The complement 3 ^ lsym stands for a 1 as the newest bit, which requires both polynomials to
    // have their lowest bit set. The better branch goes into tm[0] and encstate's low bit follows
    // it.
    int m0 = np->metrics[lsym], m1 = np->metrics[3 ^ lsym];
    if (m0 > m1) {
        np->tm[0] = m0, np->tm[1] = m1;
    } else {
        np->tm[0] = m1, np->tm[1] = m0;
        np->encstate++;
    }
    np->i = 0;
    np->gamma = 0;
    int t = 0;
    fnode *furthest = np;  // a local: the out-parameter could alias the nodes' ints
    unsigned long limit = (unsigned long) maxcycles * nbits, i;
    bool done = false;
    for (i = 1; i <= limit; i++) {
        if (np > furthest) furthest = np;
        int ngamma = np->gamma + np->tm[np->i];
        if (ngamma >= t) {
            // Tighten only on a first visit, that is when this node could not have passed the next
            // higher threshold; otherwise a lowered threshold would be raised again on old ground
            // and the search could cycle. With t 0, delta 60 and ngamma 130, t becomes 120.
            if (np->gamma < t + delta)
                while (ngamma >= t + delta) t += delta;
            np[1].gamma = ngamma;
            np[1].encstate = np->encstate << 1;
            if (++np == lastnode) {
                done = true;
                break;
            }
            lsym = encode_sym(np->encstate);
            if (np >= tail) {
                np->tm[0] = np->metrics[lsym];
            } else {
                m0 = np->metrics[lsym], m1 = np->metrics[3 ^ lsym];
                if (m0 > m1) {
                    np->tm[0] = m0, np->tm[1] = m1;
                } else {
                    np->tm[0] = m1, np->tm[1] = m0;
                    np->encstate++;
                }
            }
            np->i = 0;
            continue;
        }
        for (;;) {
            // No way back under this threshold: loosen it by one step and go forward again from
            // the better branch.
            if (np == nodes || np[-1].gamma < t) {
                t -= delta;
                if (np->i != 0) {
                    np->i = 0;
                    np->encstate ^= 1;
                }
                break;
            }
            // Tail nodes have no second branch, so the walk passes back over them.
            if (--np < tail && np->i != 1) {
                np->i++;
                np->encstate ^= 1;
                break;
            }
        }
    }
    *maxnp = (unsigned) (furthest - nodes);
    *metric = np->gamma;
    // A node's encstate ends in its own bit, so the low byte at node 7 holds bits 0 to 7, at node
    // 15 bits 8 to 15.
    for (unsigned k = 0; k < nbits / 8; k++) data[k] = (uint8_t) nodes[8 * k + 7].encstate;
    *cycles = (unsigned) (i + 1);
    return done ? 1 : 0;
}

// The stack array holds linked lists, one per metric bucket, newest node first. Index 0 means an
// empty list, so slot 0 is never used. Within a bucket the order ignores the exact metric, which
// spares any sorting.
int jelinek(int *metric, unsigned *cycles, uint8_t *data, const uint8_t *symbols, unsigned nbits, unsigned stacksize,
            wspr_snode_t *stack, const wspr_mettab_t &mettab, unsigned maxcycles) {
    if (nbits < 32 || nbits > WSPR_MAX_BITS || stacksize < 3 || !stack) return 0;
    int buckets[NBUCKETS] = {0};
    int bm[WSPR_MAX_BITS][4];
    branch_metrics(bm, symbols, nbits, mettab);
    memset(stack, 0, sizeof(wspr_snode_t) * stacksize);

    uint64_t encstate = 0;
    int depth = 0, gamma = 0, low = NBUCKETS - 1, high = 0;
    unsigned ptr = 1, node = 1;
    auto push = [&](unsigned slot, uint64_t e, int m, int dep) {
        int b = wspr_stack_bucket(m);
        low = std::min(low, b);
        high = std::max(high, b);
        stack[slot] = {e, m, dep, buckets[b]};
        buckets[b] = (int) slot;
    };
    unsigned long limit = (unsigned long) maxcycles * nbits, i;
    bool done = false;
    for (i = 1; i <= limit; i++) {
        int lsym;
        if (depth < 56) {
            encstate <<= 1;
            lsym = encode_sym((uint32_t) encstate);
        } else {
            // From depth 56 encstate stays frozen with the first 56 bits, and the shift supplies
            // the zero tail bits to the encoder.
            lsym = encode_sym((uint32_t) (encstate << (depth - 55)));
        }
        int m0 = gamma + bm[depth][lsym], m1 = gamma + bm[depth][3 ^ lsym];
        depth++;
        // The 0 branch reuses the slot of the node just popped, so only the 1 branch needs a new
        // one.
        push(node, encstate, m0, depth);
        // With 81 bits, depths 1 to 50 branch and 51 to 81 are tail.
        if (depth <= (int) nbits - 31) {
            unsigned slot;
            if (ptr < stacksize - 1) {
                slot = ++ptr;
            } else {
                // Full: the newest node of the poorest bucket makes room.
                while (low < NBUCKETS - 1 && buckets[low] == 0) low++;
                slot = (unsigned) buckets[low];
                buckets[low] = stack[slot].jpointer;
            }
            push(slot, encstate + 1, m1, depth);
        }
        while (high > 0 && buckets[high] == 0) high--;
        node = (unsigned) buckets[high];
        buckets[high] = stack[node].jpointer;
        depth = stack[node].depth;
        gamma = stack[node].gamma;
        encstate = stack[node].encstate;
        if (depth == (int) nbits) {
            done = true;
            break;
        }
    }
    *cycles = (unsigned) (i + 1);
    *metric = gamma;
    // The first bit sits at bit 55, so byte 0 comes from a shift by 48.
    for (int k = 0; k < 7; k++) data[k] = (uint8_t) (encstate >> (8 * (6 - k)));
    for (unsigned k = 7; k < nbits / 8; k++) data[k] = 0;
    return done ? 1 : 0;
}
