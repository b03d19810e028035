// Vector kernels, FIR and the in-place complex FFT against FFTW and numpy.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "rx/dsp/cmplx_vec.h"
#include "rx/dsp/dsp_prims.h"
#include "tests/rx/dsp/dsp_ref.h"

namespace {

// The seed fixes the whole sequence, so a failure repeats exactly. Values lie in [-1, 1), which
// keeps the absolute tolerances used below meaningful.
std::vector<float> noise(int n, uint32_t seed) {
    dspref::Lcg g(seed);
    std::vector<float> v(n);
    for (float &x : v) x = g.next();
    return v;
}

}  // namespace

TEST(RxDspPrims, VectorOpsEqualElementwise) {
    // The lengths fall on and around multiples of four, so a kernel working in groups must also
    // handle the leftover 1 or 3 elements. Length 0 must touch nothing.
    for (uint32_t n : {0u, 1u, 3u, 4u, 7u, 33u}) {
        auto a = noise(n, 1), b = noise(n, 2);
        std::vector<float> d(n);
        vec_add(a.data(), b.data(), d.data(), n);
        for (uint32_t i = 0; i < n; i++) EXPECT_EQ(d[i], a[i] + b[i]);
        vec_mult(a.data(), b.data(), d.data(), n);
        for (uint32_t i = 0; i < n; i++) EXPECT_EQ(d[i], a[i] * b[i]);
        vec_scale(a.data(), 2.5f, d.data(), n);
        for (uint32_t i = 0; i < n; i++) EXPECT_EQ(d[i], 2.5f * a[i]);
        d = a;
        // Source and destination are the same array here, so this also covers negation in place.
        vec_negate(d.data(), d.data(), n);
        for (uint32_t i = 0; i < n; i++) EXPECT_EQ(d[i], -a[i]);
        double dot = 0, pw = 0;
        for (uint32_t i = 0; i < n; i++) dot += (double) a[i] * b[i], pw += (double) a[i] * a[i];
        float r;
        // r is uninitialised on the first pass, so for n = 0 the call has to store a 0 itself. The
        // sums get a tolerance because the reference adds in double and rounding depends on the
        // order of addition.
        vec_dot(a.data(), b.data(), n, &r);
        EXPECT_NEAR(r, dot, 1e-5) << n;
        vec_power(a.data(), n, &r);
        EXPECT_NEAR(r, pw, 1e-5) << n;
    }
    float neg0 = 0;
    // -0 compares equal to 0, so the loop above could not tell a sign flip from computing 0 - x,
    // which gives +0 here.
    vec_negate(&neg0, &neg0, 1);
    EXPECT_TRUE(std::signbit(neg0));  // the sign bit flips, even of zero
}

TEST(RxDspPrims, Variance) {
    float one = 5, three[] = {1, 2, 3}, r = -1;
    vec_var(&one, 1, &r);
    EXPECT_EQ(r, 0);
    // The mean is 2 and the squared deviations add up to 2. Dividing by n - 1 = 2 gives 1, where
    // dividing by n would give 0.667.
    vec_var(three, 3, &r);
    EXPECT_FLOAT_EQ(r, 1);
    // r still holds 1 from the call before, so reading 0 proves that an empty input writes its
    // result.
    vec_var(three, 0, &r);
    EXPECT_EQ(r, 0);
}

TEST(RxDspPrims, FirOneTapCopiesAndTapsMatchLfilter) {
    float one = 1, st1[1 + 64];
    fir_inst_t f;
    fir_init(&f, 1, &one, st1, 64);
    auto x = noise(64, 3);
    std::vector<float> y(64);
    fir_process(&f, x.data(), y.data(), 64);
    EXPECT_EQ(y, x);

    // 7 taps, oldest first: y[j] = sum c[k] x[j - 6 + k], i.e. lfilter with the taps reversed.
    const float c[7] = {0.1f, -0.2f, 0.3f, 0.5f, 0.3f, -0.25f, 0.05f};
    // The state needs room for the taps plus one block. It is uninitialised here, so the first six
    // outputs match lfilter's zero start only if fir_init clears the history.
    float st[7 + 100];
    fir_init(&f, 7, c, st, 100);
    auto in = noise(300, 4);
    std::vector<float> out(300);
    // Output 100 needs inputs 94 to 100, six of them from the previous call. Lost history would
    // show at the start of the second and third blocks.
    for (int b = 0; b < 3; b++) fir_process(&f, &in[b * 100], &out[b * 100], 100);  // history kept across calls
    dspref::Ref ref;
    ref.put("x", in);
    ref.put("b", std::vector<double>(std::rbegin(c), std::rend(c)));
    ref.put("a", std::vector<double>{1});
    ASSERT_TRUE(ref.run("lfilter"));
    auto want = ref.get();
    ASSERT_EQ(want.size(), 300u);
    for (int i = 0; i < 300; i++) EXPECT_NEAR(out[i], want[i], 1e-5) << i;
}

TEST(RxDspPrims, BitReversalTables) {
    EXPECT_EQ(cfft_inst_256.bitrev_len, 440);
    EXPECT_EQ(cfft_inst_512.bitrev_len, 448);
    // Twiddles are stored as cosine, sine pairs; entry 128 of 512 is a quarter turn. In single
    // precision this cosine is about -4.4e-8, and the comparison is relative, so an entry of
    // exactly 0 would fail.
    EXPECT_FLOAT_EQ(cfft_inst_512.twiddle[2 * 128], cosf(2 * M_PI * 128 / 512));
    EXPECT_FLOAT_EQ(cfft_inst_512.twiddle[2 * 128 + 1], 1.0f);
    // The digit-reversed output, reordered by the table, is the natural-order transform.
    for (const cfft_inst_t *s : {&cfft_inst_256, &cfft_inst_512}) {
        auto x = noise(2 * s->fft_len, 5);
        auto nat = x, rev = x;
        ASSERT_TRUE(cfft(s, nat.data(), false, true));
        ASSERT_TRUE(cfft(s, rev.data(), false, false));
        // Without this check the comparison after bitrev_32 could pass with both calls already in
        // natural order.
        EXPECT_NE(nat, rev);
        bitrev_32(rev.data(), s->bitrev_len, s->bitrev_table);
        EXPECT_EQ(nat, rev) << s->fft_len;
    }
}

TEST(RxDspPrims, CfftMatchesFftwAndNumpyAndInverts) {
    for (const cfft_inst_t *s : {&cfft_inst_256, &cfft_inst_512}) {
        int n = s->fft_len;
        auto x = noise(2 * n, 6 + n);
        // FFTW's own plan, out of place, as the first reference.
        std::vector<float> in = x, want(2 * n);
        // FFTW_ESTIMATE leaves the arrays alone while planning; a measuring plan would overwrite
        // the input already filled in.
        fftwf_plan p = fftwf_plan_dft_1d(n, (fftwf_complex *) in.data(), (fftwf_complex *) want.data(), FFTW_FORWARD,
                                         FFTW_ESTIMATE);
        fftwf_execute(p);
        fftwf_destroy_plan(p);
        auto buf = x;
        // An odd float offset exercises the unaligned path too.
        std::vector<float> shifted(2 * n + 1);
        memcpy(&shifted[1], x.data(), 2 * n * sizeof(float));
        ASSERT_TRUE(cfft(s, buf.data(), false, true));
        ASSERT_TRUE(cfft(s, &shifted[1], false, true));
        for (int i = 0; i < 2 * n; i++) {
            EXPECT_NEAR(buf[i], want[i], 1e-4) << n << " " << i;
            EXPECT_NEAR(shifted[1 + i], want[i], 1e-4);
        }
        dspref::Ref ref;
        ref.put("x", x);
        ASSERT_TRUE(ref.run("fft"));
        auto np = ref.get();
        ASSERT_EQ(np.size(), (size_t) 2 * n);
        for (int i = 0; i < 2 * n; i++) EXPECT_NEAR(buf[i], np[i], 1e-4);
        // The inverse takes natural-order input and includes the 1/n scaling. Unscaled, as in
        // FFTW, the round trip would return n times x.
        ASSERT_TRUE(cfft(s, buf.data(), true, true));
        for (int i = 0; i < 2 * n; i++) EXPECT_NEAR(buf[i], x[i], 1e-6) << n << " " << i;
    }
    // The tables are null, so the unsupported length has to be refused before either is read.
    cfft_inst_t bad = {500, nullptr, nullptr, 0};
    std::vector<float> b(1000);
    EXPECT_FALSE(cfft(&bad, b.data(), false, true));
}

TEST(RxDspPrims, ComplexKernelsEqualElementwise) {
    for (int n : {0, 1, 3, 4, 5, 1023, 1024}) {
        auto fa = noise(2 * n + 2, 40), fb = noise(2 * n + 2, 41), fr = noise(n + 1, 42);
        std::vector<TYPECPX> a(n), b(n), c(n);
        for (int i = 0; i < n; i++) a[i] = {fa[2 * i], fa[2 * i + 1]}, b[i] = {fb[2 * i], fb[2 * i + 1]};
        // It captures c by reference and reads whatever the last kernel left there, so each check
        // must follow its own call before the next one overwrites c.
        auto check = [&](const char *what, auto want) {
            for (int i = 0; i < n; i++) {
                std::complex<float> w = want(i);
                EXPECT_FLOAT_EQ(c[i].re, w.real()) << what << " " << n << " " << i;
                EXPECT_FLOAT_EQ(c[i].im, w.imag()) << what << " " << n << " " << i;
            }
        };
        auto A = [&](int i) { return std::complex<float>(a[i].re, a[i].im); };
        auto B = [&](int i) { return std::complex<float>(b[i].re, b[i].im); };
        cmplx_mul(n, a.data(), b.data(), c.data());
        check("mul", [&](int i) { return A(i) * B(i); });
        // The conjugate belongs to the first operand: for 1+2i and 3+4i the result is 11-2i, while
        // swapped operands would give 11+2i.
        cmplx_conj_mul(n, a.data(), b.data(), c.data());
        check("conj_mul", [&](int i) { return std::conj(A(i)) * B(i); });
        cmplx_scale(n, fr.data(), b.data(), c.data());
        check("scale", [&](int i) { return fr[i] * B(i); });
        // Only the copy is overwritten, because B still reads b for the expected product.
        c = b;
        cmplx_mul(n, a.data(), c.data(), c.data());  // in place, as the filter runs it
        check("mul in place", [&](int i) { return A(i) * B(i); });
    }
    uint8_t bytes[5] = {0, 1, 127, 128, 255};
    float s[5];
    // A byte counts as positive only from 1 to 127, its range above zero when read as signed. Zero
    // maps to -1, so no output is ever 0.
    bytes_to_sign(5, bytes, s);
    EXPECT_EQ(std::vector<float>(s, s + 5), (std::vector<float>{-1, 1, 1, -1, -1}));
}
