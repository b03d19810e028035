// The vector and matrix library, the signal toolbox and the FFTs against numpy/scipy.
#include <gtest/gtest.h>

#include <random>

#include "extensions/DRM/duzaz/matlib/MatlibSigProToolbox.h"
#include "extensions/DRM/duzaz/matlib/MatlibStdToolbox.h"
#include "tests/extensions/DRM/duzaz/drm_ref.h"

namespace {

// Both overloads flatten a library vector into the Row type that the reference requests and
// expect_near take. An empty vector gives an empty Row, so size-zero results can be compared in
// the same way.
drmref::Row row(const CRealVector &v) { return drmref::Row(v.Data(), v.Data() + v.Size()); }
drmref::Row row(const CComplexVector &v) {
    return drmref::interleave(std::vector<CComplex>(v.Data(), v.Data() + v.Size()));
}

CRealVector real_vec(const std::vector<float> &v) {
    CRealVector r(int(v.size()));
    for (size_t i = 0; i < v.size(); i++) r[int(i)] = v[i];
    return r;
}

// The engine comes in by reference, so each call carries on the caller's sequence. Adding or
// reordering draws in a test changes every later input of that test, though the same seed repeats
// the same run.
CRealVector random_real(int n, std::mt19937 &rng) {
    std::normal_distribution<float> d;
    CRealVector v(n);
    for (int i = 0; i < n; i++) v[i] = d(rng);
    return v;
}

// The compiler chooses which of the two draws runs first, so real and imaginary parts may swap
// between builds. Comparisons hold because the reference is computed from the very vector made
// here, not from stored numbers.
CComplexVector random_complex(int n, std::mt19937 &rng) {
    std::normal_distribution<float> d;
    CComplexVector v(n);
    for (int i = 0; i < n; i++) v[i] = CComplex(d(rng), d(rng));
    return v;
}

// Relative to the largest reference magnitude: single precision.
void expect_near(const drmref::Row &got, const drmref::Row &want, double tol, const std::string &what) {
    // Sizes must agree before the loop indexes both rows. A failed ASSERT leaves only this helper,
    // so the calling test carries on with its next check.
    ASSERT_EQ(got.size(), want.size()) << what;
    // One scale serves the whole row: with want {2, -4} and tol 1e-5 each entry may be off by
    // 4e-5, even one whose reference is 0. The floor of 1e-30 keeps the scale positive for an
    // all-zero reference, and a tol of 0 demands exact equality.
    double scale = 1e-30;
    for (double w : want) scale = std::max(scale, std::abs(w));
    for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], want[i], tol * scale) << what << " [" << i << "]";
}

TEST(ExtensionsDrmMatlib, MovesStealCopiesCopy) {
    CRealVector a(4);
    a[2] = 3;
    // The move must leave the source at size 0, so that a later loop over it, as in Sum, does
    // nothing.
    CRealVector b(std::move(a));
    EXPECT_EQ(b[2], 3.0f);
    EXPECT_EQ(a.Size(), 0);  // nothing left to read out of bounds
    EXPECT_EQ(Sum(a), 0.0f);
    CRealVector c(3);
    // Assigning a longer vector must grow c from 3 to 4 elements, and the write to c[2] afterwards
    // must not show up in b.
    c = b;
    c[2] = 1;
    EXPECT_EQ(b[2], 3.0f);
    EXPECT_EQ(c.Size(), 4);
    // Zero and negative lengths are both accepted as empty; the negative one holds no array at
    // all.
    CRealVector empty(0), neg(-3);
    EXPECT_EQ(Sum(empty), 0.0f);
    EXPECT_EQ(neg.Data(), nullptr);
    // Both ends of a range are inclusive, and a start above the end reads backwards: indices 3, 2,
    // 1 give 4, 3, 2.
    const CRealVector r = real_vec({1, 2, 3, 4})(3, 1);
    EXPECT_EQ(row(r), (drmref::Row{4, 3, 2}));
    EXPECT_EQ(row(Concat(real_vec({1}), real_vec({2, 3}))), (drmref::Row{1, 2, 3}));
    EXPECT_EQ(row(2.0f - real_vec({1, 3}) * 2.0f), (drmref::Row{0, -4}));
    CComplexVector x(1), y(1);
    // The product is element by element: (1+2i)(3-i) = 3 - i + 6i + 2 = 5+5i.
    x[0] = {1, 2}, y[0] = {3, -1};
    EXPECT_EQ((x * y)[0], CComplex(5, 5));
}

TEST(ExtensionsDrmMatlib, MatrixOperations) {
    CComplexVector v(3);
    v[0] = {1, 1}, v[1] = {2, -1}, v[2] = {3, 2};
    // The first row is v itself and the first column its conjugate. They meet at [0][0], where the
    // conjugate wins; v[0] has an imaginary part so that this can be seen.
    const CComplexMatrix t = Toeplitz(v);
    EXPECT_EQ(t[0][0], std::conj(v[0]));
    EXPECT_EQ(t[0][2], v[2]);
    EXPECT_EQ(t[2][0], std::conj(v[2]));
    EXPECT_EQ(t[1][2], v[1]);
    CComplexMatrix m(2, 3);
    // A single entry in a non-square matrix shows both the swapped shape and that the transpose
    // does not conjugate: [1][2] turns up at [2][1] with its sign unchanged.
    m[1][2] = {5, -7};
    const CComplexMatrix tr = Transp(m);
    EXPECT_EQ(tr.NumRows(), 3);
    EXPECT_EQ(tr.NumColumns(), 2);
    EXPECT_EQ(tr[2][1], CComplex(5, -7));
    EXPECT_EQ(Transp(CComplexMatrix()).NumRows(), 0);
    EXPECT_EQ(Trace(Eye(4)), 4.0f);
    EXPECT_EQ(Trace(CRealMatrix()), 0.0f);
    EXPECT_EQ(Diag(v)[2][2], v[2]);
    EXPECT_EQ(Diag(v)[0][1], CComplex(0, 0));

    // Inverse times the matrix is the identity; singular matrices give the identity.
    const CComplexMatrix inv = Inv(t);
    // The product is summed by hand, so the check of the inverse does not lean on the library's
    // own matrix multiplication.
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            CComplex s = 0;
            for (int k = 0; k < 3; k++) s += t[i][k] * inv[k][j];
            EXPECT_NEAR(std::abs(s - CComplex(i == j ? 1.0f : 0.0f)), 0, 1e-5) << i << j;
        }
    // Two ways to be singular: a first column of zeros, which leaves no pivot at the start, and a
    // second row twice the first, where 1*4 - 2*2 = 0 appears only after elimination.
    CComplexMatrix zero_col(2, 2), rank1(2, 2);
    zero_col[0][1] = 1, zero_col[1][1] = 2;
    rank1[0][0] = 1, rank1[0][1] = 2, rank1[1][0] = 2, rank1[1][1] = 4;
    for (const CComplexMatrix *s : {&zero_col, &rank1}) {
        // Captures cannot be nested, so each pass must fetch its text before the next one starts
        // capturing.
        testing::internal::CaptureStderr();
        const CComplexMatrix e = Inv(*s);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "couldn't invert matrix, possibly singular.\n");
        EXPECT_EQ(e[0][0], CComplex(1)); EXPECT_EQ(e[1][1], CComplex(1)); EXPECT_EQ(e[0][1], CComplex(0));
    }
    EXPECT_EQ(Inv(CComplexMatrix()).NumRows(), 0);
}

TEST(ExtensionsDrmToolbox, WindowsEqualScipy) {
    const struct {
        int kind;
        CRealVector (*fn)(int);
    } kinds[] = {{0, HannWindow}, {1, HammingWindow}, {2, TriangularWindow}, {3, NuttallWindow}};
    // A Nuttall window of one sample is the formula at 0 (scipy gives 1): from 2 on.
    const int sizes[] = {2, 3, 4, 5, 8, 9, 64, 255, 256, 1024};
    std::vector<std::vector<drmref::Row>> req;
    // Requests are built in the same kind-then-size order as the comparison loop below, which
    // walks the answers with a plain counter. Both loops must change together.
    for (const auto &k : kinds)
        for (int n : sizes) req.push_back({{double(k.kind), double(n)}});
    const std::vector<drmref::Row> want = drmref::flats("window", req);
    size_t r = 0;
    for (const auto &k : kinds) {
        for (int n : sizes) {
            const drmref::Row got = row(k.fn(n)), &w = want[r++];
            ASSERT_EQ(got.size(), w.size());
            for (size_t i = 0; i < w.size(); i++) ASSERT_NEAR(got[i], w[i], 2e-6) << k.kind << " N=" << n << " [" << i << "]";
        }
    }
    // Lengths one and zero are special: a symmetric window divides by N - 1, which is 0 for one
    // sample, so Hann is expected to give 1 there.
    EXPECT_EQ(row(HannWindow(1)), (drmref::Row{1}));
    EXPECT_EQ(row(TriangularWindow(1)), (drmref::Row{1}));
    EXPECT_EQ(NuttallWindow(1)[0], 0.0003627818f);
    EXPECT_EQ(HannWindow(0).Size(), 0);
    EXPECT_EQ(HannWindow(8)[0], 0.0f);
    EXPECT_EQ(HannWindow(8)[7], 0.0f);
    EXPECT_NEAR(NuttallWindow(9)[4], 1.0f, 1e-6);
    // The triangle does not reach zero at its ends, unlike the Hann window above.
    EXPECT_EQ(row(TriangularWindow(4)), (drmref::Row{0.25, 0.75, 0.75, 0.25}));
}

// Each filter runs over 300 samples in random pieces and must match one reference run over the
// whole signal, which it can only do if z carries the full state from call to call.
TEST(ExtensionsDrmToolbox, FiltersCarryStateAcrossBlocks) {
    std::mt19937 rng(1);
    const struct {
        const char *name;
        std::vector<float> b, a;
    } cases[] = {
        {"fir", {0.25f, 0.5f, 0.25f, -0.1f}, {1}},
        {"one pole", {1}, {1, -0.5f}},
        {"biquad", {0.2f, 0.4f, 0.2f}, {1, -0.6f, 0.3f}},
        {"a0 not 1", {0.5f, 0.1f}, {2, -0.4f, 0.1f}},
    };
    std::vector<std::vector<drmref::Row>> req;
    std::vector<drmref::Row> got_all;
    for (const auto &c : cases) {
        const CRealVector b = real_vec(c.b), a = real_vec(c.a);
        // The state is as long as the longer coefficient set, so the last case, with two b and
        // three a values, needs three. It must start at zero to match a reference that starts from
        // rest.
        CRealVector z(std::max(b.Size(), a.Size()));
        const CRealVector x = random_real(300, rng);
        drmref::Row got;
        for (int start = 0; start < 300;) {
            // Pieces are 1 to 70 samples long, the last cut to what remains. Very short pieces
            // matter, as they can be shorter than the filter's memory.
            const int len = std::min(300 - start, 1 + int(rng() % 70));
            const drmref::Row y = row(Filter(b, a, x(start, start + len - 1), z));
            got.insert(got.end(), y.begin(), y.end());
            start += len;
        }
        req.push_back({row(b), row(a), row(x)});
        got_all.push_back(got);
    }
    const std::vector<drmref::Row> want = drmref::flats("lfilter", req);
    for (size_t i = 0; i < req.size(); i++) expect_near(got_all[i], want[i], 1e-5, cases[i].name);
    CRealVector z1(1);
    EXPECT_EQ(row(Filter(real_vec({1}), real_vec({1}), real_vec({4, 5}), z1)), (drmref::Row{4, 5}));
    EXPECT_EQ(z1[0], 5.0f);
    CRealVector z2(2);
    // The recursion is y[n] = x[n] + 0.5 y[n-1], so an impulse decays as 1, 0.5, 0.25.
    EXPECT_EQ(row(Filter(real_vec({1}), real_vec({1, -0.5f}), real_vec({1, 0, 0}), z2)), (drmref::Row{1, 0.5, 0.25}));
}

TEST(ExtensionsDrmToolbox, FirDesignDecimationLevinsonRegression) {
    std::vector<std::vector<drmref::Row>> req;
    std::vector<drmref::Row> got;
    for (int n : {5, 31, 127})
        for (float fc : {0.1f, 0.25f, 0.5f}) {
            const CRealVector w = HammingWindow(n);
            // The window's length sets the number of taps, and the same window goes to the
            // reference, so only the filter design is compared.
            got.push_back(row(FirLowPass(w, fc)));
            req.push_back({{double(n), fc}, row(w)});
        }
    std::vector<drmref::Row> want = drmref::flats("firwin", req);
    for (size_t i = 0; i < req.size(); i++) expect_near(got[i], want[i], 2e-6, "firlowpass " + std::to_string(i));
    // The cutoff is a fraction of half the sample rate: the centre tap equals it, 0.5, and two
    // taps away the sinc passes through sin(pi) = 0, up to rounding.
    const CRealVector h5 = FirLowPass(real_vec({1, 1, 1, 1, 1}), 0.5f);
    EXPECT_EQ(h5[2], 0.5f);
    EXPECT_NEAR(h5[0], 0.0f, 1e-7);
    EXPECT_EQ(FirLowPass(CRealVector(0), 0.5f).Size(), 0);

    std::mt19937 rng(2);
    req.clear(), got.clear();
    for (int d : {1, 2, 3, 8}) {
        const CComplexVector h = random_complex(13, rng), x = random_complex(400, rng);
        // The state starts empty and DecimatingFir sizes it. Blocks of 50 do not divide evenly by
        // 3 or 8, so the position within the decimation step has to survive from block to block as
        // well.
        CComplexVector z(0);
        drmref::Row g;
        for (int start = 0; start < 400; start += 50) {
            const drmref::Row y = row(DecimatingFir(h, x(start, start + 49), z, d));
            g.insert(g.end(), y.begin(), y.end());
        }
        got.push_back(g);
        req.push_back({row(h), row(x), {double(d)}});
    }
    want = drmref::flats("decim", req);
    for (size_t i = 0; i < req.size(); i++) expect_near(got[i], want[i], 1e-5, "decim " + std::to_string(i));
    CComplexVector z(0);
    // Output starts only once all taps have samples: three taps over seven samples at step 2 fit
    // at 0, 2 and 4. The next start is 6, so one sample stays in z for the following call.
    EXPECT_EQ(DecimatingFir(random_complex(3, rng), random_complex(7, rng), z, 2).Size(), 3);
    EXPECT_EQ(z.Size(), 1);
    CComplexVector zs(0);
    // Three samples cannot fill eight taps, so nothing comes out and all three are kept.
    EXPECT_EQ(DecimatingFir(random_complex(8, rng), random_complex(3, rng), zs, 2).Size(), 0);
    EXPECT_EQ(zs.Size(), 3);

    req.clear(), got.clear();
    for (int p : {1, 2, 5, 16}) {
        // A decaying autocorrelation is positive definite.
        CRealVector r(p);
        for (int i = 0; i < p; i++) r[i] = powf(0.6f, float(i)) + (i == 0 ? 0.5f : 0.0f);
        const CRealVector b = random_real(p, rng);
        got.push_back(row(Levinson(r, b)));
        req.push_back({row(r), row(b)});
    }
    want = drmref::flats("levinson", req);
    for (size_t i = 0; i < req.size(); i++) expect_near(got[i], want[i], 1e-4, "levinson " + std::to_string(i));
    CRealVector r2 = real_vec({1, 0.5f});
    // The system is [[1, 0.5], [0.5, 1]] x = [1, 1], so each unknown is 1 / 1.5 = 2/3.
    expect_near(row(Levinson(r2, real_vec({1, 1}))), {2.0 / 3, 2.0 / 3}, 1e-6, "levinson 2");
    expect_near(row(Levinson(real_vec({2}), real_vec({4}))), {2}, 0, "levinson 1");
    EXPECT_EQ(Levinson(CRealVector(0), CRealVector(0)).Size(), 0);

    const CRealVector x = random_real(50, rng), y = random_real(50, rng);
    EXPECT_NEAR(RegressionSlope(x, y), drmref::flat("slope", {row(x), row(y)})[0], 1e-5);
    // With no points the slope is undefined, and callers get NaN rather than a number that looks
    // usable.
    EXPECT_TRUE(std::isnan(RegressionSlope(CRealVector(0), CRealVector(0))));

    float v;
    int i;
    // On a tie the first maximum wins, so the index is 1, not 2. For an empty vector the index is
    // still 0, which is not a valid position.
    MaxWithIndex(v, i, real_vec({1, 3, 3}));
    EXPECT_EQ(v, 3.0f); EXPECT_EQ(i, 1);
    MaxWithIndex(v, i, CRealVector(0));
    EXPECT_EQ(i, 0);
    EXPECT_EQ(Min(CRealVector(0)), 0.0f);
    const CRealVector s = real_vec({3, 1, 2});
    EXPECT_EQ(row(Sort(s)), (drmref::Row{1, 2, 3}));
    EXPECT_EQ(row(s), (drmref::Row{3, 1, 2}));
}

// Functions the receiver does not call, still held to their references.
TEST(ExtensionsDrmToolbox, KaiserBesselComplexLevinsonEigenvectorIntegral) {
    const CRealVector xs = real_vec({0, 0.5f, 1, 2.5f, 5, 8});
    const drmref::Row i0 = drmref::flat("i0", {row(xs)});
    // I0 grows quickly, from 1 at 0 to about 428 at 8, so the tolerance is scaled by each
    // reference value.
    for (int i = 0; i < xs.Size(); i++) EXPECT_NEAR(BesselI0(xs[i]), i0[i], 2e-6 * i0[i]) << xs[i];
    std::vector<std::vector<drmref::Row>> req;
    std::vector<drmref::Row> got;
    for (int n : {5, 8, 33, 64})
        for (float beta : {2.0f, 6.0f}) got.push_back(row(KaiserWindow(n, beta))), req.push_back({{double(n), beta}});
    const std::vector<drmref::Row> want = drmref::flats("kaiser", req);
    for (size_t i = 0; i < req.size(); i++) expect_near(got[i], want[i], 1e-5, "kaiser " + std::to_string(i));

    std::mt19937 rng(9);
    CComplexVector r(6);
    // A diagonal of 4 outweighs the other entries of any row, whose magnitudes sum to less than
    // 2.7, so the system has a unique solution.
    r[0] = 4;
    for (int i = 1; i < 6; i++) r[i] = CComplex(0.5f / float(i), 0.3f / float(i));
    const CComplexVector b = random_complex(6, rng);
    expect_near(row(LevinsonComplex(r, b)), drmref::flat("toeplitz_c", {row(r), row(b)}), 1e-5, "complex levinson");

    CRealMatrix m(3, 3);
    const float sym[3][3] = {{4, 1, 0.5f}, {1, 3, 0.2f}, {0.5f, 0.2f, 1}};
    drmref::Row flat_m;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) m[i][j] = sym[i][j], flat_m.push_back(sym[i][j]);
    CRealVector e = DominantEigenvector(m, 1e-7f);
    CReal emax;
    int imax;
    // An eigenvector is fixed only up to a factor. Dividing by its entry of largest magnitude
    // makes that entry 1 and settles the sign too, so it can be compared.
    MaxWithIndex(emax, imax, Abs(e));
    e *= 1.0f / e[imax];
    expect_near(row(e), drmref::flat("eig", {{3}, flat_m}), 1e-4, "eigenvector");
    // With a tolerance near the largest float the result is all ones, not a refined direction.
    EXPECT_EQ(row(DominantEigenvector(m, 3.4e38f)), (drmref::Row{1, 1, 1}));

    // The integral of exp(ix) from 0 to 1 is sin 1 + i(1 - cos 1), which checks both parts of a
    // complex integrand.
    const CComplex in = Integral([](CReal x) { return std::exp(CComplex(0, x)); }, 0, 1, 1e-6f);
    EXPECT_NEAR(in.real(), sin(1.0), 1e-5);
    EXPECT_NEAR(in.imag(), 1 - cos(1.0), 1e-5);
    const CRealVector rn = Randn(4000);
    // With 4000 draws the mean scatters by about 0.016 and the variance by about 0.022, so limits
    // of 0.1 leave ample room for chance.
    const float mean = Sum(rn) / 4000;
    EXPECT_NEAR(mean, 0, 0.1);
    EXPECT_NEAR(Sum((rn - mean) * (rn - mean)) / 4000, 1, 0.1);
}

// The transform sizes of the receiver: OFDM symbols of modes A-D at 24 and 48 kHz, filter
// blocks, and a few odd ones.
const int kSizes[] = {1, 2, 3, 7, 224, 256, 352, 448, 512, 576, 704, 1024, 1152, 2048, 4096, 4800, 9600};

TEST(ExtensionsDrmFft, TransformsEqualNumpyAtTheReceiverSizes) {
    std::mt19937 rng(3);
    CFftPlanCache cache;
    std::vector<std::vector<drmref::Row>> req;
    std::vector<drmref::Row> got;
    std::vector<std::string> what;
    for (int n : kSizes) {
        const CComplexVector x = random_complex(n, rng);
        const CRealVector xr = random_real(n, rng);
        const std::string s = " n=" + std::to_string(n);
        // Result, request and label are pushed together so that one index fits all three lists.
        // The leading number of a request selects the transform: 0 forward, 1 inverse, 2 real
        // forward, 3 real inverse.
        got.push_back(row(Fft(x, cache))), req.push_back({{0}, row(x)}), what.push_back("fft" + s);
        got.push_back(row(Ifft(x, cache))), req.push_back({{1}, row(x)}), what.push_back("ifft" + s);
        got.push_back(row(RealFft(xr, cache))), req.push_back({{2}, row(xr)}), what.push_back("rfft" + s);
        // A length of 1 would give a single bin, for which RealIfft returns nothing. Odd lengths
        // come back even: n = 7 gives 4 bins and 6 samples.
        if (n >= 2) {
            // numpy's irfft ignores the imaginary parts of bins 0 and N/2, as ours does.
            const CComplexVector bins = random_complex(n / 2 + 1, rng);
            got.push_back(row(RealIfft(bins, cache))), req.push_back({{3}, row(bins)}), what.push_back("irfft" + s);
        }
    }
    const std::vector<drmref::Row> want = drmref::flats("fft", req);
    // Rounding error grows with the number of butterfly stages, so the tolerance follows the
    // logarithm of the row length: 1023 entries allow 3e-6 * 10 = 3e-5 of the largest magnitude.
    for (size_t i = 0; i < req.size(); i++) expect_near(got[i], want[i], 3e-6 * log2(got[i].size() + 1), what[i]);
    CComplexVector one(4);
    one[0] = 1;
    for (int k = 0; k < 4; k++) EXPECT_EQ(Fft(one, cache)[k], CComplex(1));
    EXPECT_EQ(row(RealFft(real_vec({1, 2, 3}), cache))[0], 6.0);
    // The bins do not record whether the length was odd: 7 samples give 4 bins, and 2 * (4 - 1) =
    // 6 come back.
    const CRealVector odd = random_real(7, rng);
    EXPECT_EQ(RealIfft(RealFft(odd, cache), cache).Size(), 6);
}

TEST(ExtensionsDrmFft, OnePlanPerSizeAndKind) {
    std::mt19937 rng(4);
    CFftPlanCache cache;
    for (int rep = 0; rep < 5; rep++) Fft(random_complex(8, rng), cache);
    EXPECT_EQ(cache.PlansMade(), 1);
    Ifft(random_complex(8, rng), cache);
    RealFft(random_real(8, rng), cache);
    // Five bins stand for 2 * (5 - 1) = 8 samples, so this stays at the cache's size and adds only
    // the fourth kind of plan.
    RealIfft(random_complex(5, rng), cache);
    EXPECT_EQ(cache.PlansMade(), 4);
    for (int rep = 0; rep < 5; rep++) Fft(random_complex(8, rng), cache), RealIfft(random_complex(5, rng), cache);
    EXPECT_EQ(cache.PlansMade(), 4);
    // PlansMade is a running total, not the number held: the new size adds one to the four made
    // before.
    Fft(random_complex(16, rng), cache);
    EXPECT_EQ(cache.Size(), 16);
    EXPECT_EQ(cache.PlansMade(), 5);
    Fft(random_complex(16, rng), cache);
    EXPECT_EQ(cache.PlansMade(), 5);

    // A filter fixes the cache; a transform of its size reuses it.
    CFftPlanCache fixed;
    CRealVector z(4);
    // The size follows from the bins: 5 bins mean a transform of 8, made of the 4 samples in z and
    // the 4 new ones.
    FftFilter(random_complex(5, rng), random_real(4, rng), z, fixed);
    EXPECT_TRUE(fixed.IsFixed());
    EXPECT_EQ(fixed.Size(), 8);
    const int made = fixed.PlansMade();
    for (int rep = 0; rep < 3; rep++) FftFilter(random_complex(5, rng), random_real(4, rng), z, fixed);
    EXPECT_EQ(fixed.PlansMade(), made);
    Fft(random_complex(8, rng), fixed);
    EXPECT_EQ(fixed.Size(), 8);
    // The filter needs only real transforms, so the complex one adds a plan even though the size
    // is unchanged.
    EXPECT_EQ(fixed.PlansMade(), made + 1);
}

// The forms that write into the caller's vector give the same numbers and keep its array.
TEST(ExtensionsDrmFft, IntoFormsEqualValueFormsAndKeepTheArray) {
    std::mt19937 rng(6);
    CFftPlanCache c1, c2, c3, c4;
    CComplexVector y, yi, yr;
    CRealVector yb;
    const void *held[4] = {};
    for (int rep = 0; rep < 4; rep++) {
        const CComplexVector x = random_complex(224, rng);
        const CRealVector xr = random_real(224, rng);
        const CComplexVector h = random_complex(113, rng);
        // Each kind has its own cache, shared with the value form below. Both forms then run the
        // same plan, which is why the results can be compared exactly.
        Fft(x, y, c1), Ifft(x, yi, c2), RealFft(xr, yr, c3), RealIfft(h, yb, c4);
        const CComplexVector a = Fft(x, c1), b = Ifft(x, c2), c = RealFft(xr, c3);
        const CRealVector d = RealIfft(h, c4);
        ASSERT_EQ(y.Size(), 224);
        ASSERT_EQ(yr.Size(), 113);
        ASSERT_EQ(yb.Size(), 224);
        for (int i = 0; i < 224; i++) {
            ASSERT_EQ(y[i], a[i]);
            ASSERT_EQ(yi[i], b[i]);
            ASSERT_EQ(yb[i], d[i]);
        }
        for (int i = 0; i < 113; i++) ASSERT_EQ(yr[i], c[i]);
        const void *now[4] = {y.Data(), yi.Data(), yr.Data(), yb.Data()};
        for (int k = 0; k < 4; k++) {
            // The first pass only records the addresses, since the vectors get their size there.
            // Later passes use the same lengths and must find the arrays where they were.
            if (rep > 0) {
                EXPECT_EQ(now[k], held[k]) << k;
            }
            held[k] = now[k];
        }
    }
    CComplexVector e(5);
    Fft(CComplexVector(0), e, c1);
    EXPECT_EQ(e.Size(), 0);
}

TEST(ExtensionsDrmFft, OverlapSaveIsLinearConvolution) {
    std::mt19937 rng(5);
    const int iHalf = 256;
    CRealVector h = random_real(40, rng);
    // The 40 taps are padded with zeros to 512 so that H has the 257 bins of a two-block
    // transform. Without the padding the circular convolution would wrap into the samples kept.
    CRealVector hpad(2 * iHalf);
    for (int i = 0; i < h.Size(); i++) hpad[i] = h[i];
    CFftPlanCache c0;
    const CComplexVector H = RealFft(hpad, c0);
    CFftPlanCache cache;
    // Holds the previous 256 input samples, the first half of each transform; zeros here match a
    // reference that starts from rest.
    CRealVector z(iHalf);
    const CRealVector x = random_real(iHalf * 6, rng);
    drmref::Row got;
    for (int b = 0; b < 6; b++) {
        const drmref::Row y = row(FftFilter(H, x(b * iHalf, b * iHalf + iHalf - 1), z, cache));
        got.insert(got.end(), y.begin(), y.end());
    }
    expect_near(got, drmref::flat("lfilter", {row(h), {1}, row(x)}), 1e-5, "overlap-save");

    // A flat spectrum is a unit impulse, so the block must pass unchanged. The cache last served
    // 512-point blocks, so the step down to 8 points is covered as well.
    CComplexVector ones(5);
    for (int i = 0; i < 5; i++) ones[i] = 1;
    CRealVector zz(4);
    const CRealVector in = random_real(4, rng);
    expect_near(row(FftFilter(ones, in, zz, cache)), row(in), 1e-6, "all-pass");
    // After a call z holds the block just filtered, ready as the history of the next.
    EXPECT_EQ(row(zz), row(in));
}

TEST(ExtensionsDrmFft, EmptyAndMismatchedInputsStayInBounds) {
    CFftPlanCache cache;
    EXPECT_EQ(Fft(CComplexVector(0), cache).Size(), 0);
    EXPECT_EQ(Ifft(CComplexVector(0), cache).Size(), 0);
    // Checked before any other call on this cache: empty complex transforms must return without
    // setting it up.
    EXPECT_EQ(cache.IsInitialized(), false);
    // The bin count N/2 + 1 is 1 even for no samples, while in the other direction one bin stands
    // for 2 * (1 - 1) = 0 samples.
    EXPECT_EQ(RealFft(CRealVector(0), cache).Size(), 1);
    EXPECT_EQ(RealIfft(CComplexVector(1), cache).Size(), 0);
    EXPECT_EQ(RealIfft(CComplexVector(0), cache).Size(), 0);
    CRealVector z;
    EXPECT_EQ(FftFilter(CComplexVector(1), CRealVector(0), z, cache).Size(), 0);
    // A fixed cache given another length works at its own size, zero-padding or cutting.
    CFftPlanCache fixed(8);
    std::mt19937 rng(6);
    EXPECT_EQ(Fft(random_complex(3, rng), fixed).Size(), 8);
    EXPECT_EQ(Fft(random_complex(30, rng), fixed).Size(), 8);
    // The output length comes from the cache, not the input: 8 / 2 + 1 = 5 bins, whatever the 30
    // samples would have given.
    EXPECT_EQ(RealFft(random_real(30, rng), fixed).Size(), 5);
    EXPECT_EQ(RealIfft(random_complex(40, rng), fixed).Size(), 8);
    EXPECT_EQ(RealIfft(random_complex(2, rng), fixed).Size(), 8);
}

}  // namespace
