#pragma once
// FFTs over FFTW single precision with the plans kept per owner: forward unscaled, inverse 1/N.
#include <fftw3.h>

#include "extensions/DRM/duzaz/matlib/Matlib.h"

class CFftPlanCache {
  public:
    enum EKind { R2HC = 0, HC2R = 1, FORWARD = 2, BACKWARD = 3 };

    explicit CFftPlanCache(int iN = 0);
    ~CFftPlanCache();
    CFftPlanCache(const CFftPlanCache &) = delete;
    CFftPlanCache &operator=(const CFftPlanCache &) = delete;

    // Fixes the size: every later transform runs at N.
    void Init(int iN);
    // Returns 1 when the buffers were (re)made, 0 when they stood at N already.
    int Reserve(int iN);
    void Clear();
    fftwf_plan GetPlan(int iN, EKind eKind);

    int Size() const { return iSize; }
    bool IsFixed() const { return bFixedSize; }
    bool IsInitialized() const { return bInitialized; }
    // Plans made over this cache's life (one per kind and size).
    int PlansMade() const { return iPlansMade; }

    // The plan of this kind at the size that a transform of length iL runs at.
    fftwf_plan PlanFor(int iL, EKind eKind);
    float *RealIn() { return pRealIn; }
    float *RealOut() { return pRealOut; }
    fftwf_complex *ComplexIn() { return pComplexIn; }
    fftwf_complex *ComplexOut() { return pComplexOut; }

  private:
    void Alloc(int iN);

    fftwf_plan pPlans[4] = {};
    float *pRealIn = nullptr, *pRealOut = nullptr;
    fftwf_complex *pComplexIn = nullptr, *pComplexOut = nullptr;
    bool bInitialized = false;
    bool bFixedSize = false;
    int iSize = 0;
    int iPlansMade = 0;
};

// The same transforms into a caller's vector, whose array is kept when it has the size:
// no allocation per call.
void Fft(const CComplexVector &x, CComplexVector &y, CFftPlanCache &cache);
void Ifft(const CComplexVector &x, CComplexVector &y, CFftPlanCache &cache);
void RealFft(const CRealVector &x, CComplexVector &y, CFftPlanCache &cache);
void RealIfft(const CComplexVector &x, CRealVector &y, CFftPlanCache &cache);
CComplexVector Fft(const CComplexVector &x, CFftPlanCache &cache);
CComplexVector Ifft(const CComplexVector &x, CFftPlanCache &cache);
// Bins 0 .. n/2 of the forward DFT of a real sequence.
CComplexVector RealFft(const CRealVector &x, CFftPlanCache &cache);
// The real sequence of length 2M-2 whose bins are X, times 1/N.
CRealVector RealIfft(const CComplexVector &x, CFftPlanCache &cache);
// One overlap-save block: response H of M bins, count(z) + count(x) = 2M-2; z becomes x.
CRealVector FftFilter(const CComplexVector &h, const CRealVector &x, CRealVector &z, CFftPlanCache &cache);
