/*
 * Turns each equalized cell into pairs of weighted distances, one for bit 0 and one for bit 1 of
 * the level being decoded. ComputeMetrics selects the axis alphabet from the scheme given to Init,
 * then, for each axis element, Known gathers the bits of other levels and a search keeps the
 * nearest point that agrees with them. Elements go through four at a time while four remain, and
 * Scalar takes the rest. A final pass clears the metrics of erased cells. Init must come first,
 * since a block size of zero returns without writing anything.
 */
#include "extensions/DRM/duzaz/mlc/Metric.h"

#include <cmath>
#include <cstdint>

const float McTab4QAM[2] = {0.70710677f, -0.70710677f};
// Level 0 alternates between neighbouring points, so knowing it doubles the spacing: with level 0
// equal to 0 only 0.949 and -0.316 remain, 1.265 apart instead of 0.632.
const float McTab16QAM[4] = {0.9486833f, -0.31622776f, 0.31622776f, -0.9486833f};
const float McTab64SM[8] = {1.0801234f, -0.15430336f, 0.46291006f, -0.77151674f,
                            0.77151674f, -0.46291006f, 0.15430336f, -1.0801234f};
// Here the top index bit is the sign: entries 0 to 3 are positive and 4 to 7 negative, so level 0
// alone decides the half of the axis.
const float McTab64HMsym[8] = {1.0801234f, 0.46291006f, 0.77151674f, 0.15430336f,
                               -0.15430336f, -0.77151674f, -0.46291006f, -1.0801234f};

namespace {
typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));

constexpr float kHuge = 3.4028235e38f;

// One axis of a constellation as the level being decoded sees it.
struct CAxis {
    const float *tab;
    int nbits;     // levels on the axis
    int a;         // axis level decoded
    int lev[3];    // MLC level of each axis level
    int step;      // element stride between the values of one axis (2: re/im interleaved)
    int off;       // 0 real part, 1 imaginary part
};

inline float Dist(float x, float p) { return std::fabs(x - p); }

// Known-bit index and care mask of element e.
inline void Known(const CAxis &ax, const CVector<unsigned char> *sub, int e, bool later, int &known, int &care) {
    known = 0;
    care = 0;
    for (int j = 0; j < ax.nbits; j++) {
        if (j == ax.a) continue;
        // Levels after the current one count as known only when the caller says so; otherwise both
        // of their values stay possible.
        if (j > ax.a && !later) continue;
        const int bit = 1 << (ax.nbits - 1 - j);
        // For three levels with a = 1 and later false, only level 0 is considered: care becomes 4,
        // and a decided 1 makes known 4 too, leaving points 4 to 7.
        care |= bit;
        if (sub[ax.lev[j]][e] & 1) known |= bit;
    }
}

void Scalar(const CAxis &ax, float x, int known, int care, float &d0, float &d1) {
    const int abit = 1 << (ax.nbits - 1 - ax.a);
    // The care mask leaves out the level being decoded, so each hypothesis keeps at least one
    // point and finite input replaces both start values.
    d0 = d1 = kHuge;
    for (int p = 0; p < (1 << ax.nbits); p++) {
        if (((p ^ known) & care) != 0) continue;
        const float d = Dist(x, ax.tab[p]);
        if (p & abit) d1 = d < d1 ? d : d1;
        else d0 = d < d0 ? d : d0;
    }
}
}  // namespace

void CMLCMetric::Init(int iNewInputBlockSize, int eNewCodingScheme) {
    iInputBlockSize = iNewInputBlockSize;
    eMapType = eNewCodingScheme;
}

void CMLCMetric::ComputeMetrics(const CVector<CEquSig> &vecInput, CVector<CDistance> &vecOutputMetrics,
                                const CVector<unsigned char> *vecSubsetDef, int iLevel, bool bIteration) const {
    const int n = iInputBlockSize;
    if (n <= 0) return;
    const bool mix = eMapType == CS_64QAM_HMMIX;
    CAxis axes[2];
    int nax = 2;
    switch (eMapType) {
    case CS_4QAM: axes[0] = {McTab4QAM, 1, 0, {0, 0, 0}, 2, 0}; break;
    case CS_16QAM: axes[0] = {McTab16QAM, 2, iLevel, {0, 1, 0}, 2, 0}; break;
    case CS_64QAM_SM: axes[0] = {McTab64SM, 3, iLevel, {0, 1, 2}, 2, 0}; break;
    case CS_64QAM_HMSYM: axes[0] = {McTab64HMsym, 3, iLevel, {0, 1, 2}, 2, 0}; break;
    default:
        nax = 1;
        // HMmix gives odd levels to the imaginary axis and even ones to the real axis, each with
        // its own alphabet. Level 3, for instance, is axis level 1 of the imaginary part, and its
        // neighbours there are levels 1 and 5.
        if (iLevel & 1) axes[0] = {McTab64SM, 3, iLevel / 2, {1, 3, 5}, 1, 1};
        else axes[0] = {McTab64HMsym, 3, iLevel / 2, {0, 2, 4}, 1, 0};
        break;
    }
    if (nax == 2) {
        axes[1] = axes[0];
        axes[1].off = 1;
    }
    const int nel = mix ? n : 2 * n;

    // Element e: cell e / step, axis e % step (or the one axis of HMmix).
    auto value = [&](int e, float &x, float &w, int &axi) {
        // Outside HMmix, real and imaginary parts alternate: element 5 is the imaginary part of
        // cell 2.
        const int k = mix ? e : e >> 1;
        axi = mix ? 0 : (e & 1);
        const CEquSig &c = vecInput[k];
        x = (mix ? axes[0].off : axi) ? c.cValue.imag() : c.cValue.real();
        w = c.rChanWeight;
    };

    int e0 = 0;
    if (bUseSimd) {
        const CAxis &ax = axes[0];  // the lanes' axes share table and levels
        const int npts = 1 << ax.nbits;
        const int abit = 1 << (ax.nbits - 1 - ax.a);
        // e0 keeps its place for the plain loop below: 5 cells give 10 elements, of which 0 to 7
        // run here and 8 and 9 there.
        for (; e0 + 4 <= nel; e0 += 4) {
            v4f x, w;
            v4i known, care;
            for (int i = 0; i < 4; i++) {
                float xs, ws;
                int axi, kn, ca;
                value(e0 + i, xs, ws, axi);
                Known(ax, vecSubsetDef, e0 + i, bIteration, kn, ca);
                x[i] = xs, w[i] = ws, known[i] = kn, care[i] = ca;
            }
            v4f d0 = {kHuge, kHuge, kHuge, kHuge}, d1 = d0;
            for (int p = 0; p < npts; p++) {
                const v4f pt = {ax.tab[p], ax.tab[p], ax.tab[p], ax.tab[p]};
                v4f diff = x - pt;
                // |x - p| by clearing the sign bit
                const v4i mag = (v4i)diff & 0x7FFFFFFF;  // a vector cast keeps the bits
                const v4f d = (v4f)mag;
                // A vector comparison yields all ones or all zeros per lane, so the results can be
                // combined with & and used as a selection mask.
                const v4i ok = ((known ^ p) & care) == 0;
                v4f &dst = (p & abit) ? d1 : d0;
                const v4i take = ok & (d < dst);
                dst = take ? d : dst;
            }
            // The weight is common to all points of an element, so one multiplication after the
            // search is enough.
            d0 *= w;
            d1 *= w;
            for (int i = 0; i < 4; i++) vecOutputMetrics[e0 + i] = {d0[i], d1[i]};
        }
    }
    for (int e = e0; e < nel; e++) {
        float x, w, d0, d1;
        int axi, kn, ca;
        value(e, x, w, axi);
        Known(axes[axi], vecSubsetDef, e, bIteration, kn, ca);
        Scalar(axes[axi], x, kn, ca, d0, d1);
        vecOutputMetrics[e] = {w * d0, w * d1};
    }
    // Equal zeros make an erased cell favour neither bit and add nothing to the path costs. The
    // comparison is exact, so an erasure must carry this very constant.
    for (int k = 0; k < n; k++)
        if (vecInput[k].rChanWeight == MC_ERASURE_WEIGHT) {
            if (mix) vecOutputMetrics[k] = {0, 0};
            else vecOutputMetrics[2 * k] = vecOutputMetrics[2 * k + 1] = {0, 0};
        }
}
