/*
 * Runs forward and inverse FFTs on Matlib vectors through FFTW, with plans and work buffers held
 * in a cache that the caller owns. Each transform gets its plan from PlanFor, fills the cache's
 * input buffer, executes, and delivers the result to the caller's vector. Because the buffers are
 * shared by all transforms on a cache, two threads must not use one at the same time. A cache
 * follows the length of each input until Init fixes its size; after that, other lengths are cut or
 * padded with zeros.
 */
#include "extensions/DRM/duzaz/matlib/MatlibStdToolbox.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {
// Estimating makes planning quick and leaves the arrays alone. FFTW may use the input as scratch
// space, so every transform has to refill the input buffer before executing.
constexpr unsigned kPlanFlags = FFTW_ESTIMATE | FFTW_DESTROY_INPUT;
}

CFftPlanCache::CFftPlanCache(int iN) {
    // Zero leaves the cache unfixed, so it adapts to the first transform's length.
    if (iN > 0) Init(iN);
}

CFftPlanCache::~CFftPlanCache() { Clear(); }

// FFTW's own allocation: aligned for its vector code, which plain new[] may not be.
void CFftPlanCache::Alloc(int iN) {
    pRealIn = fftwf_alloc_real(iN);
    pRealOut = fftwf_alloc_real(iN);
    pComplexIn = fftwf_alloc_complex(iN);
    pComplexOut = fftwf_alloc_complex(iN);
    if (!pRealIn || !pRealOut || !pComplexIn || !pComplexOut) {
        // Releases whichever buffers were obtained, so a failed allocation leaves an empty cache
        // rather than a half-made one.
        Clear();
        throw std::bad_alloc();
    }
    std::memset(pRealIn, 0, sizeof(float) * iN);
    std::memset(pRealOut, 0, sizeof(float) * iN);
    std::memset(pComplexIn, 0, sizeof(fftwf_complex) * iN);
    std::memset(pComplexOut, 0, sizeof(fftwf_complex) * iN);
    iSize = iN;
    bInitialized = true;
}

void CFftPlanCache::Init(int iN) {
    // Set before the early return, so a cache that already happens to have this size becomes fixed
    // too. Clear doesn't undo it.
    bFixedSize = true;
    if (bInitialized && iSize == iN) return;
    Clear();
    if (iN > 0) Alloc(iN);
}

// Prepares buffers without fixing the size: an unfixed cache still changes at the next transform
// of another length. A size of zero or less just frees everything and also returns 1.
int CFftPlanCache::Reserve(int iN) {
    if (bInitialized && iSize == iN) return 0;
    Clear();
    if (iN > 0) Alloc(iN);
    return 1;
}

void CFftPlanCache::Clear() {
    // Plans go first, since they were made for the buffers freed below.
    for (fftwf_plan &p : pPlans)
        if (p) fftwf_destroy_plan(p), p = nullptr;
    fftwf_free(pRealIn);
    fftwf_free(pRealOut);
    fftwf_free(pComplexIn);
    fftwf_free(pComplexOut);
    // Null pointers let Clear run again, as the destructor does after an explicit call.
    pRealIn = pRealOut = nullptr;
    pComplexIn = pComplexOut = nullptr;
    bInitialized = false;
    iSize = 0;
}

fftwf_plan CFftPlanCache::PlanFor(int iL, EKind eKind) {
    // Only an unfixed cache is remade here, and that drops the plans of all kinds. Alternating
    // lengths on one cache therefore means planning each time; give each length its own cache.
    if (!bFixedSize && !(bInitialized && iSize == iL)) {
        Clear();
        if (iL > 0) Alloc(iL);
    }
    if (!bInitialized) return nullptr;
    fftwf_plan &p = pPlans[eKind];
    // Plans are made on first use, so a cache pays only for the kinds it runs.
    if (!p) {
        switch (eKind) {
            case R2HC: p = fftwf_plan_r2r_1d(iSize, pRealIn, pRealOut, FFTW_R2HC, kPlanFlags); break;
            case HC2R: p = fftwf_plan_r2r_1d(iSize, pRealIn, pRealOut, FFTW_HC2R, kPlanFlags); break;
            case FORWARD: p = fftwf_plan_dft_1d(iSize, pComplexIn, pComplexOut, FFTW_FORWARD, kPlanFlags); break;
            case BACKWARD: p = fftwf_plan_dft_1d(iSize, pComplexIn, pComplexOut, FFTW_BACKWARD, kPlanFlags); break;
        }
        iPlansMade++;
    }
    return p;
}

fftwf_plan CFftPlanCache::GetPlan(int iN, EKind eKind) { return PlanFor(iN, eKind); }

namespace {

// Keeps out's array when it already has n elements: the transforms write every element.
template <class V>
void Size(V &out, int n) {
    if (out.Size() != n) out = V(n, typename V::Uninitialised{});
}

// Runs a complex plan over x; a fixed cache of another size sees x cut or zero-padded.
void RunComplex(const CComplexVector &x, CComplexVector &y, CFftPlanCache &cache, CFftPlanCache::EKind eKind) {
    const int n = x.Size();
    // An empty input skips PlanFor, which would otherwise discard the buffers of an unfixed cache.
    fftwf_plan p = n == 0 ? nullptr : cache.PlanFor(n, eKind);
    if (!p) {
        Size(y, 0);
        return;
    }
    const int iN = cache.Size();
    // With a cache fixed at 8, an input of 5 gets three zeros appended and an input of 10 loses
    // its last two samples; the output has 8 elements both times.
    const int m = std::min(n, iN);
    std::memcpy(cache.ComplexIn(), x.Data(), sizeof(fftwf_complex) * m);
    std::memset(cache.ComplexIn() + m, 0, sizeof(fftwf_complex) * (iN - m));
    // x has been copied by now, so x and y may be the same vector.
    Size(y, iN);
    // Straight into the result where FFTW allows it (the plan's alignment): one copy less.
    fftwf_complex *out = reinterpret_cast<fftwf_complex *>(y.Data());
    if (fftwf_alignment_of(reinterpret_cast<float *>(out)) ==
        fftwf_alignment_of(reinterpret_cast<float *>(cache.ComplexOut()))) {
        fftwf_execute_dft(p, cache.ComplexIn(), out);
        return;
    }
    fftwf_execute(p);
    std::memcpy(static_cast<void *>(out), cache.ComplexOut(), sizeof(fftwf_complex) * iN);
}

}  // namespace

void Fft(const CComplexVector &x, CComplexVector &y, CFftPlanCache &cache) {
    RunComplex(x, y, cache, CFftPlanCache::FORWARD);
}

CComplexVector Fft(const CComplexVector &x, CFftPlanCache &cache) {
    CComplexVector y;
    Fft(x, y, cache);
    return y;
}

void Ifft(const CComplexVector &x, CComplexVector &y, CFftPlanCache &cache) {
    RunComplex(x, y, cache, CFftPlanCache::BACKWARD);
    if (y.Size() == 0) return;
    // FFTW leaves the inverse unscaled; dividing by the length actually run makes a forward and
    // inverse pair return the input.
    const CReal rScale = 1.0f / float(y.Size());
    for (int i = 0; i < y.Size(); i++) y[i] = CComplex(y[i].real() * rScale, y[i].imag() * rScale);
}

CComplexVector Ifft(const CComplexVector &x, CFftPlanCache &cache) {
    CComplexVector y;
    Ifft(x, y, cache);
    return y;
}

void RealFft(const CRealVector &x, CComplexVector &y, CFftPlanCache &cache) {
    const int n = x.Size();
    fftwf_plan p = n == 0 ? nullptr : cache.PlanFor(n, CFftPlanCache::R2HC);
    if (!p) {
        // One zero bin: the DC of nothing.
        Size(y, 1);
        y[0] = CComplex(0, 0);
        return;
    }
    const int iN = cache.Size();
    const int m = std::min(n, iN);
    float *in = cache.RealIn();
    std::memcpy(in, x.Data(), sizeof(float) * m);
    std::memset(in + m, 0, sizeof(float) * (iN - m));
    fftwf_execute(p);
    const float *hc = cache.RealOut();
    Size(y, iN / 2 + 1);
    y[0] = CComplex(hc[0], 0);
    // FFTW stores real parts upwards from the front and imaginary parts downwards from the end.
    // For iN = 6, bin 1 is (hc[1], hc[5]) and bin 2 is (hc[2], hc[4]), while bin 3 has only hc[3].
    // An odd length has no such middle bin, hence the test below.
    for (int k = 1; k < (iN + 1) / 2; k++) y[k] = CComplex(hc[k], hc[iN - k]);
    if (iN % 2 == 0) y[iN / 2] = CComplex(hc[iN / 2], 0);
}

CComplexVector RealFft(const CRealVector &x, CFftPlanCache &cache) {
    CComplexVector y;
    RealFft(x, y, cache);
    return y;
}

void RealIfft(const CComplexVector &x, CRealVector &y, CFftPlanCache &cache) {
    const int iM = x.Size();
    // A single bin would stand for 2 * 1 - 2 = 0 samples.
    if (iM <= 1) return Size(y, 0);
    const int iL = 2 * iM - 2;
    fftwf_plan p = cache.PlanFor(iL, CFftPlanCache::HC2R);
    if (!p) return Size(y, 0);
    const int iN = cache.Size();
    // On a fixed cache of another size only the bins that fit are packed.
    const int d = iN / 2;
    float *hc = cache.RealIn();
    // The previous run may have overwritten this buffer, and bins that x doesn't supply must count
    // as zero.
    std::memset(hc, 0, sizeof(float) * iN);
    hc[0] = x[0].real();
    // Five bins give iN = 8: bins 1 to 3 fill hc[1..3] and hc[7..5], and bin 4 goes to hc[4]. The
    // imaginary parts of the first and last bins are ignored, as a real sequence has none there.
    for (int k = 1; k < d && k < iM; k++) {
        hc[k] = x[k].real();
        hc[iN - k] = x[k].imag();
    }
    if (d > 0 && d < iM && iN % 2 == 0) hc[d] = x[d].real();
    fftwf_execute(p);
    const float *out = cache.RealOut();
    const CReal rScale = 1.0f / float(iN);
    Size(y, iN);
    for (int j = 0; j < iN; j++) y[j] = out[j] * rScale;
}

CRealVector RealIfft(const CComplexVector &x, CFftPlanCache &cache) {
    CRealVector y;
    RealIfft(x, y, cache);
    return y;
}

CRealVector FftFilter(const CComplexVector &h, const CRealVector &x, CRealVector &z, CFftPlanCache &cache) {
    const int iN = 2 * h.Size() - 2;
    if (iN <= 0) return CRealVector(0);
    // Fixes the caller's cache to this size for good, so it shouldn't be shared with transforms of
    // other lengths.
    cache.Init(iN);
    CComplexVector y = RealFft(Concat(z, x), cache);
    for (int k = 0; k < y.Size() && k < h.Size(); k++) y[k] *= h[k];
    const CRealVector u = RealIfft(y, cache);
    // x becomes the history of the next block; it must hold iN / 2 samples for the halves to line
    // up.
    z = x;
    // Multiplying spectra convolves circularly, which spoils the start of the block. With 5 bins,
    // iN = 8 and samples 4 to 7 are returned; they are right as long as the impulse response has
    // at most 5 taps.
    return u(iN / 2, iN - 1);
}
