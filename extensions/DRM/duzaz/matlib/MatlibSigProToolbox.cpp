/*
 * Computes window functions, filters sample blocks, solves Toeplitz systems and does small numeric
 * jobs such as searches and integration on Matlib vectors. Most windows supply a formula for the
 * first half and share one helper that reflects it, while the Nuttall and Kaiser windows fill
 * their vectors themselves. Both stream filters keep their history in the caller's z, so the
 * blocks of one stream must be passed in order with the same z. The real and complex Levinson
 * solvers use different recursions, both growing the solution by one equation per step. Integral
 * hands its work to a recursive Simpson helper that also records failure.
 */
#include "extensions/DRM/duzaz/matlib/MatlibSigProToolbox.h"

#include <algorithm>
#include <cstdlib>

namespace {

// q followed by q reversed; for odd N the centre element once.
CRealVector Mirror(const CRealVector &q, int iN) {
    CRealVector r(iN);
    const int iH = q.Size();
    for (int i = 0; i < iH; i++) r[i] = q[i];
    // For iN = 5, q has three elements and this gives r[3] = q[1], r[4] = q[0]; for iN = 4, q has
    // two and r[2] = q[1], so the middle value appears twice.
    for (int i = iH; i < iN; i++) r[i] = q[iN - 1 - i];
    return r;
}

// Mirroring is sound for every N >= 1 (the short ones equal the textbook windows).
template <class F>
CRealVector MirroredWindow(int iN, F q) {
    if (iN <= 0) return CRealVector(0);
    // Rounding up gives odd lengths their centre element; the formula q is evaluated for these
    // indices alone.
    CRealVector h((iN + 1) / 2);
    for (int i = 0; i < h.Size(); i++) h[i] = q(i);
    return Mirror(h, iN);
}

CReal CosineArg(int i, int iN) {
    if (iN <= 1) return 0;
    CReal t = float(i) * crTwoPi;
    return t * (1.0f / float(iN - 1));
}

}  // namespace

// A window of one sample is that sample (the formula would divide by N - 1 = 0).
CRealVector HannWindow(int iN) {
    // For iN = 5 the half is 0, 0.5, 1, which mirrors to 0, 0.5, 1, 0.5, 0.
    return MirroredWindow(iN, [iN](int i) { return iN == 1 ? 1.0f : (1.0f - cosf(CosineArg(i, iN))) * 0.5f; });
}

CRealVector HammingWindow(int iN) {
    // The ends stay at 0.54 - 0.46 = 0.08 rather than falling to zero.
    return MirroredWindow(iN, [iN](int i) { return iN == 1 ? 1.0f : 0.54f - cosf(CosineArg(i, iN)) * 0.46f; });
}

CRealVector TriangularWindow(int iN) {
    return MirroredWindow(iN, [iN](int i) {
        // Odd and even lengths need different steps to keep the ends above zero: iN = 3 gives 0.5,
        // 1, 0.5 and iN = 4 gives 0.25, 0.75, 0.75, 0.25.
        if (iN % 2 == 1) return (1.0f / float(iN + 1)) * 2.0f * float(i + 1);
        return (1.0f / float(iN)) * (2.0f * float(i + 1) - 1.0f);
    });
}

CRealVector BartlettWindow(int iN) {
    return MirroredWindow(iN, [iN](int i) {
        if (iN <= 1) return 1.0f;
        // Unlike the triangular window this one starts at zero: iN = 5 gives 0, 0.5, 1, 0.5, 0.
        return float(i) * ((1.0f / float(iN - 1)) * 2.0f);
    });
}

CRealVector NuttallWindow(int iN) {
    CRealVector w(iN > 0 ? iN : 0);
    if (iN <= 0) return w;
    // The formula below at x = 0, worked out beforehand: 0.3635819 - 0.4891775 + 0.1365995 -
    // 0.0106411 = 0.0003628.
    w[0] = 0.0003627818f;
    const CReal rStep = iN > 1 ? crTwoPi / float(iN - 1) : 0;
    for (int i = 1; i < iN; i++) {
        const CReal x = float(i) * rStep;
        w[i] = 0.3635819f - 0.4891775f * cosf(x) + 0.1365995f * cosf(2 * x) - 0.0106411f * cosf(3 * x);
    }
    return w;
}

// Sums the power series whose k-th term is ((x/2)^k / k!)^2, building each root from the one
// before so that no factorial is formed. It stops after 25 terms, or once a term no longer matters
// to a float sum. For x = 2 the terms are 1, 1, 0.25, 0.0278 and so on, about 2.28 in total.
CReal BesselI0(CReal rX) {
    CReal rSum = 1, rTerm = 1, rLast = 1;
    for (int k = 1; k <= 25 && rLast >= 1e-8f * rSum; k++) {
        rTerm *= (rX / 2) / float(k);
        rLast = rTerm * rTerm;
        rSum += rLast;
    }
    return rSum;
}

CRealVector KaiserWindow(int iN, CReal rBeta) {
    if (iN <= 0) return CRealVector(0);
    // Handled apart because u below divides by iN - 1.
    if (iN == 1) {
        CRealVector w(1);
        w[0] = 1;
        return w;
    }
    const int iH = (iN + 1) / 2;
    const CReal rI0b = fabsf(BesselI0(rBeta));
    CRealVector r(iH);
    for (int j = 0; j < iH; j++) {
        // Distance from the window's centre, which is a sample for odd iN and lies between two
        // samples for even iN. With iN = 4 the distances are 0.5 and 1.5, so u is 1/3 and 1.
        const CReal d = iN % 2 == 1 ? float(j) : float(j) + 0.5f;
        const CReal u = 2 * d / float(iN - 1);
        // Rounding can push u * u just above 1 at the edge; the clamp keeps sqrtf from returning
        // NaN.
        r[j] = BesselI0(rBeta * sqrtf(std::max(0.0f, 1 - u * u))) / rI0b;
    }
    CRealVector w(iN);
    const int e = iN % 2;
    int k = 0;
    // r runs from the centre outwards, so it is written backwards and then forwards. For odd iN, e
    // = 1 leaves the centre to the second loop: iN = 5 gives r2 r1 r0 r1 r2, iN = 4 gives r1 r0 r0
    // r1.
    for (int j = iH - 1; j >= e; j--) w[k++] = fabsf(r[j]);
    for (int j = 0; j < iH; j++) w[k++] = fabsf(r[j]);
    return w;
}

// Seven centred uniforms scaled to unit variance (sqrt(12/7)): centring the sum only by
// 0.5 would leave a mean of 3.9.
CRealVector Randn(int iN) {
    CRealVector v(iN > 0 ? iN : 0);
    for (int i = 0; i < v.Size(); i++) {
        double s = 0;
        // The sum lies within ±3.5, so no output exceeds about 4.58 in magnitude. rand() is the
        // process-wide generator, so the sequence depends on srand and on other users of it.
        for (int k = 0; k < 7; k++) s += double(rand()) / RAND_MAX - 0.5;
        v[i] = float(s * 1.3092999458312988);
    }
    return v;
}

// Takes one of two paths, and z means something different in each. With a equal to {1} it
// convolves directly and z holds past input samples; otherwise it runs the transposed direct form
// and z holds partial sums. A state built by one path can't be continued by the other.
CRealVector Filter(const CRealVector &b, const CRealVector &a, const CRealVector &x, CRealVector &z) {
    const int iLx = x.Size();
    CRealVector y(iLx);
    if (a.Size() == 1 && a[0] == 1.0f) {
        const int iLb = b.Size(), iLz = z.Size();
        const CRealVector t = Concat(z, x);
        const CReal *pt = t.Data(), *pb = b.Data();
        for (int i = 0; i < iLx; i++) {
            // A state shorter than the taps reads zeros before the stream.
            const int iK = std::min(iLb, iLz + i + 1);
            // Points at x[i] inside the joined vector, so pe[-k] reaches back into the old state
            // without a special case at the block's start.
            const CReal *pe = pt + iLz + i;
            CReal s = 0;
            for (int k = 0; k < iK; k++) s += pb[k] * pe[-k];
            y[i] = s;
        }
        // Keeps the newest iLz samples of state and input together, so a block shorter than the
        // state retains part of the old one: {1, 2, 3} followed by {4} leaves {2, 3, 4}.
        for (int i = 0; i < iLz; i++) z[i] = t[t.Size() - iLz + i];
        return y;
    }
    const int n = int(std::max(float(a.Size()), float(b.Size())));
    // A state that is too short is refused before anything is filtered, and z stays as it was.
    if (n == 0 || z.Size() < n) return y;
    CRealVector ae(n), be(n);
    for (int i = 0; i < a.Size(); i++) ae[i] = a[i];
    for (int i = 0; i < b.Size(); i++) be[i] = b[i];
    // Only the output is divided by a[0]; the sums in z stay unscaled, which is consistent because
    // they are divided when they reach z[0]. a[0] must not be zero.
    const CReal rInvA0 = 1.0f / ae[0];
    for (int i = 0; i < iLx; i++) {
        y[i] = (z[0] + be[0] * x[i]) * rInvA0;
        // Ascending k matters, since each z[k] must be read before the next turn overwrites it.
        // The last used element, z[n - 1], is read but never written, so it keeps the caller's
        // value and should start at zero.
        for (int k = 1; k < n; k++) z[k - 1] = z[k] + be[k] * x[i] - ae[k] * y[i];
    }
    return y;
}

CRealVector FirLowPass(const CRealVector &w, CReal rFc) {
    const int iN = w.Size();
    CRealVector h(iN);
    const int iC = int(floorf(float(iN) * 0.5f));
    for (int k = 0; k < iN; k++) {
        const CReal x = rFc * float(k - iC);
        // The sinc has the limit 1 at its centre, where the division would be 0 / 0. The constant
        // is 1 / pi.
        h[k] = x == 0 ? rFc : (sinf(x * crPi) * 0.31830987f / x) * rFc;
        h[k] = h[k] * w[k];
    }
    return h;
}

CComplexVector DecimatingFir(const CComplexVector &h, const CComplexVector &x, CComplexVector &z, int iD) {
    const int iL = h.Size();
    CComplexVector t = Concat(z, x);
    const int n = t.Size();
    // Number of whole windows that fit. With 4 taps, iD = 2 and 8 joined samples it is 4 / 2 + 1 =
    // 3, with windows ending at t[3], t[5] and t[7].
    const int c = (iD > 0 && n >= iL && iL > 0) ? int(float(n - iL) / float(iD) + 1) : 0;
    CComplexVector y(c);
    for (int j = 0; j < c; j++) {
        CComplex s = 0;
        for (int i = 0; i < iL; i++) s += h[i] * t[iL - 1 + j * iD - i];
        y[j] = s;
    }
    // What remains begins where the next window starts. In the example above 8 - 3 * 2 = 2 samples
    // stay, t[6] and t[7]; if no window fitted, the whole joined stream is kept.
    const int iKeep = n - c * std::max(iD, 0);
    z.Init(iKeep);
    for (int i = 0; i < iKeep; i++) z[i] = t[c * iD + i];
    return y;
}

// Grows the solution by one equation per turn: a is the prediction filter, rAlpha its remaining
// error and k the reflection coefficient. With r = {2, 1} and b = {3, 3}, x starts at 1.5, then k
// = -0.5, rAlpha = 1.5 and x[1] = 1, which corrects x[0] to 1. r[0] and every rAlpha are divisors,
// so no leading subsystem may be singular.
template <class T, class R>
static CMatlibVector<T> LevinsonT(const CMatlibVector<T> &r, const CMatlibVector<T> &b, R rAlpha0) {
    // Real only: see LevinsonComplex.
    const int iP = r.Size();
    CMatlibVector<T> x(iP);
    if (iP == 0) return x;
    CMatlibVector<T> a(iP), at(iP);
    a[0] = 1;
    x[0] = b[0] / r[0];
    R rAlpha = rAlpha0;
    for (int j = 1; j < iP; j++) {
        T g = r[j];
        for (int i = 1; i < j; i++) g += a[i] * r[j - i];
        const T k = -g / rAlpha;
        // Goes through at because a[j - i] must still be the previous order's value when a[i] is
        // renewed.
        for (int i = 1; i < j; i++) at[i] = a[i] + k * a[j - i];
        for (int i = 1; i < j; i++) a[i] = at[i];
        a[j] = k;
        rAlpha = rAlpha * (1 - std::norm(k));
        T s = b[j];
        for (int i = 0; i < j; i++) s -= x[i] * r[j - i];
        x[j] = s / rAlpha;
        for (int i = 0; i < j; i++) x[i] += x[j] * a[j - i];
    }
    return x;
}

CRealVector Levinson(const CRealVector &r, const CRealVector &b) {
    return LevinsonT<CReal, CReal>(r, b, r.Size() > 0 ? r[0] : 0.0f);
}

// The Hermitian system (first column r, first row conj r) by forward and backward vectors:
// the real recursion carried over with |k|^2 but without conjugates solves neither the
// Hermitian nor the complex-symmetric system.
CComplexVector LevinsonComplex(const CComplexVector &r, const CComplexVector &b) {
    const int iP = r.Size();
    CComplexVector x(iP);
    if (iP == 0) return x;
    // t(m) = R(i, i - m)
    auto t = [&r](int m) { return m >= 0 ? r[m] : std::conj(r[-m]); };
    // For the leading subsystem solved so far, f solves for the first unit vector and bk for the
    // last one.
    CComplexVector f(iP), bk(iP), nf(iP), nb(iP);
    f[0] = bk[0] = 1.0f / r[0];
    x[0] = b[0] / r[0];
    for (int n = 1; n < iP; n++) {
        CComplex ef = 0, eb = 0, ex = 0;
        for (int i = 0; i < n; i++) {
            ef += t(n - i) * f[i];
            eb += t(-(i + 1)) * bk[i];
            ex += t(n - i) * x[i];
        }
        // ef is the error that f, extended by a zero, leaves in the new last row; eb is the error
        // that bk, shifted down by one, leaves in the first row. Combining the two vectors cancels
        // both errors, and d restores the unit entry.
        const CComplex d = 1.0f - ef * eb;
        for (int i = 0; i <= n; i++) {
            const CComplex fi = i < n ? f[i] : 0.0f, bi = i > 0 ? bk[i - 1] : 0.0f;
            nf[i] = (fi - ef * bi) / d;
            nb[i] = (bi - eb * fi) / d;
        }
        // Copied only when both are complete, because each new element is made from the old f and
        // the old bk.
        for (int i = 0; i <= n; i++) f[i] = nf[i], bk[i] = nb[i];
        const CComplex c = b[n] - ex;
        // bk now yields zero in every row but the last, so adding c times it meets equation n
        // without disturbing the earlier ones.
        for (int i = 0; i <= n; i++) x[i] += c * bk[i];
    }
    return x;
}

CReal RegressionSlope(const CRealVector &x, const CRealVector &y) {
    // Least-squares slope: the covariance of x and y over the variance of x. x needs at least two
    // different values, or den is zero, and y must be at least as long as x.
    const CReal mx = Sum(x) / float(x.Size()), my = Sum(y) / float(y.Size());
    CReal num = 0, den = 0;
    for (int i = 0; i < x.Size(); i++) {
        num += (x[i] - mx) * (y[i] - my);
        den += (x[i] - mx) * (x[i] - mx);
    }
    return num / den;
}

CReal Min(const CRealVector &v) {
    // An empty vector answers 0, which a caller can't tell from a real minimum of 0.
    if (v.Size() == 0) return 0;
    CReal m = v[0];
    for (int i = 1; i < v.Size(); i++)
        if (v[i] < m) m = v[i];
    return m;
}

CReal Max(const CRealVector &v) {
    if (v.Size() == 0) return 0;
    CReal m = v[0];
    for (int i = 1; i < v.Size(); i++)
        if (v[i] > m) m = v[i];
    return m;
}

// The strict comparison reports the first of equal maxima: {3, 7, 7} gives 7 at index 1. An empty
// vector gives value 0 and index 0, so check the size before using the index.
void MaxWithIndex(CReal &rValue, int &iIndex, const CRealVector &v) {
    rValue = v.Size() > 0 ? v[0] : 0;
    iIndex = 0;
    for (int i = 1; i < v.Size(); i++)
        if (v[i] > rValue) rValue = v[i], iIndex = i;
}

void MinWithIndex(CReal &rValue, int &iIndex, const CRealVector &v) {
    rValue = v.Size() > 0 ? v[0] : 0;
    iIndex = 0;
    for (int i = 1; i < v.Size(); i++)
        if (v[i] < rValue) rValue = v[i], iIndex = i;
}

CRealVector Sort(const CRealVector &v) {
    CRealVector s(v);
    const int n = s.Size();
    // Bubble sort, ascending, on a copy of the input. The cost grows with the square of the
    // length, which suits short vectors.
    for (int p = 0; p < n - 1; p++)
        for (int i = 0; i < n - 1; i++)
            if (s[i] > s[i + 1]) std::swap(s[i], s[i + 1]);
    return s;
}

// Power iteration from a vector of ones. The result isn't normalised: once settled, its largest
// magnitude is the eigenvalue estimate. For a diagonal matrix of 2 and 1, x goes from (1, 1) to
// (2, 1) to (2, 0.5) and on towards (2, 0).
CRealVector DominantEigenvector(const CRealMatrix &a, CReal rTol) {
    const int n = a.NumColumns();
    CRealVector x(n);
    for (int i = 0; i < n; i++) x[i] = 1;
    if (rTol >= 3.4e38f || n == 0) return x;
    CReal rPrevM = 0;
    for (int it = 0; it < 150; it++) {
        const CReal m = Max(Abs(x));
        // The matrix has mapped x to zero; stopping here avoids dividing by m.
        if (m == 0) break;
        CRealVector nx(n);
        for (int i = 0; i < a.NumRows() && i < n; i++) {
            CReal s = 0;
            for (int j = 0; j < n; j++) s += a[i][j] / m * x[j];
            nx[i] = s;
        }
        // Both the scale and every element must settle. As m is 1 on the first turn and rPrevM is
        // 0, a tolerance below 1 takes at least two turns.
        CReal rChange = fabsf(m - rPrevM);
        for (int i = 0; i < n; i++) rChange = std::max(rChange, fabsf(nx[i] - x[i]));
        x = nx;
        rPrevM = m;
        if (rChange <= rTol) break;
    }
    return x;
}

namespace {

struct CSimpson {
    // Held by reference, so the function must outlive this object.
    const std::function<CComplex(CReal)> &f;
    bool bFailed = false;
    static constexpr int iMaxDepth = 40;

    CComplex Panel(CReal a, CReal h) const { return (h / 6) * (f(a) + 4.0f * f(a + h / 2) + f(a + h)); }

    CComplex Run(CReal a, CReal h, CComplex whole, CReal tol, int depth) {
        const CComplex left = Panel(a, h / 2), right = Panel(a + h / 2, h / 2);
        const CComplex two = left + right;
        // Halving the step cuts Simpson's error about sixteenfold, so a fifteenth of the
        // difference estimates what is still wrong with the finer sum, and adding it improves the
        // result.
        const CComplex corr = (two - whole) / 15.0f;
        if (std::abs(corr) <= tol) return two + corr;
        // Besides the depth limit, this stops when the midpoint is no longer distinct from an end
        // in float, as further halving would gain nothing.
        if (depth >= iMaxDepth || a + h / 2 == a || a + h / 2 == a + h) {
            if (!bFailed) fprintf(stderr, "integral: Error 1\n");
            bFailed = true;
            return two;
        }
        // Each half gets half the tolerance, so the accepted error estimates add up to no more
        // than the original tol.
        return Run(a, h / 2, left, tol / 2, depth + 1) + Run(a + h / 2, h / 2, right, tol / 2, depth + 1);
    }
};

}  // namespace

CComplex Integral(const std::function<CComplex(CReal)> &f, CReal rA, CReal rB, CReal rTol) {
    CSimpson s{f};
    const CReal h = rB - rA;
    const CComplex r = s.Run(rA, h, s.Panel(rA, h), rTol, 0);
    // If any panel failed, the partial sum is discarded and a huge real value reports the failure
    // to the caller.
    return s.bFailed ? CComplex(3.4e38f, 0) : r;
}
