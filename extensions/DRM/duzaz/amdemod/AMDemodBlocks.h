#pragma once
// Building blocks of the AM demodulator and the AMSS phase demodulator: a complex frequency
// shifter, the carrier loop, an FFT carrier search, the AM gain control and a spectral
// noise reduction. Frequencies are fractions of the signal sample rate (cycles per sample).
#include <vector>

#include "extensions/DRM/duzaz/matlib/Matlib.h"
#include "extensions/DRM/duzaz/matlib/MatlibStdToolbox.h"
#include "extensions/DRM/duzaz/util/Vector.h"

// Multiplies a block by e^(-j 2 pi f t); the phasor runs on across blocks, so consecutive
// blocks join without a phase step. It is never renormalised.
class CComplexMixer {
  public:
    void SetBlockSize(int iN) { iBlockSize = iN; }
    // Step for f cycles per sample; the phasor keeps its value.
    void SetFrequency(CReal rF);
    // v needs at least the block length.
    void Process(CComplexVector &v);

    int iBlockSize = 0;
    CComplex cPhasor = CComplex(1, 0);
    CComplex cStep = CComplex(1, 0);
};

// Carrier loop of the AM demodulator: mixes the real input with its own oscillator and
// pulls the oscillator by the block's mean in-phase part.
class CAmPll {
  public:
    void Init(int iN);
    void SetReferenceFrequency(CReal rF) {
        rRefFreq = rF;
        rFreqCorr = 0;
        rPhase = 0;
    }
    // x: n samples.
    void Process(const CRealVector &x);
    CReal GetCurrentFrequency() const { return rRefFreq + rFreqCorr; }

    CComplexMixer Mixer;
    int iBlockSize = 0;
    CRealVector rvecInpTmp, rvecPhaseTmp;
    CComplexVector cvecWork;
    CReal rRefFreq = 0, rFreqCorr = 0, rPhase = 0;
    CRealVector rvecZI, rvecZQ, rvecA, rvecB;
};

// Finds the strongest spectral line in a window of the band over the last 20 blocks.
class CCarrierAcquisition {
  public:
    void Init(int iN);
    // rCarrier: fraction of half the sample rate (0 .. 1); 0 searches the whole band.
    void Start(CReal rCarrier);
    // x: n samples. True exactly once per search, when its result is ready.
    bool Run(const CRealVector &x);

    int iBlockSize = 0;
    CFftPlanCache FftPlan;
    CRealVector vecrFFTInput;
    int iHistoryLen = 0;  // M = 20 n
    int iBins = 0;        // M/2 + 1
    int iCountDown = 0;
    CShiftRegister<CReal> vecrHistory;
    CRealVector vecrPSD;
    int iSearchWinStart = 0, iSearchWinEnd = 0;  // bins, end exclusive
    bool bActive = false;
    CReal rResult = 0;
};

// Gain control that holds the envelope near 8000 with a gain of at most 800; type 0 is a
// fixed gain of 5, types 1 .. 3 increasingly fast.
class CAmAgc {
  public:
    void Init(int iSampleRate, int iN);
    void SetType(int eType);
    void Process(CRealVector &x);

    int iSampleRate = 0;
    int iBlockSize = 0;
    int eType = 2;
    CReal rAttack = 0, rDecay = 0;
    CReal rAvAmplEst = 1600.0f;
};

// Spectral (Wiener) noise reduction of overlapping half-shifted frames; the noise floor is
// the minimum of each bin's smoothed power over the last 1.5 s, weighted by the degree.
class CNoiseReduction {
  public:
    CNoiseReduction() = default;
    virtual ~CNoiseReduction() = default;
    void Init(int iSampleRate, int iN);
    void SetDegree(int iNewDegree) { iDegree = iNewDegree; }
    // x: B samples, replaced by the noise-reduced block.
    void Process(CRealVector &x);

    int iBlockLen = 0, iHalfBlockLen = 0, iFrameLen = 0, iFreqBlLen = 0;
    int iMinimumStatHistLen = 0;
    CReal rLambda = 0;
    // Bin k's history of smoothed power: iMinimumStatHistLen values from k * len, as a ring
    // whose oldest value is at iHistPos.
    std::vector<CReal> vecrHist;
    int iHistPos = 0;
    CComplexVector veccSigFreq;
    CRealVector vecrSqMagSigFreq, vecrSigPowSmoothed, vecrNoisePSD;
    CFftPlanCache FftPlan;
    CComplexVector veccOptFilt;
    CRealVector vecrOldInput, vecrVeryOldInput, vecrFrame, vecrOldOutput, vecrOutput, vecrTriangWin;
    int iDegree = 2;

  private:
    void TrackNoiseFloor(const CRealVector &P);
    CRealVector WienerFilterBlock(const CComplexVector &X, const CRealVector &P);
};
