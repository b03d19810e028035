#pragma once
// Simulated HF channel for receiver tests: up to four paths with delay, gain, Doppler shift
// and Gaussian Doppler spread (the standard's channel models 1-12), and white Gaussian noise
// at a set SNR. The random source takes a seed, so a run repeats exactly.
#include <complex>
#include <cstdint>

#include <fftw3.h>

#include "extensions/DRM/duzaz/util/Modul.h"
#include "extensions/DRM/duzaz/util/Vector.h"

class CParameter;

// Per sample: [0] transmitted real sample (2 Re x), [1] received with noise, [2] received
// without noise, [3 + 2p, 4 + 2p] the complex gain of path p.
struct CChanSimData {
    float r[19] = {};
};

// A path's tap: its gain per sample, faded by filtered Gaussian noise when it has a spread.
class CTapGain {
  public:
    void Init(float rGain, float rSpreadHz, int iSampleRate, class CGaussRand &rng);
    std::complex<float> Update(class CGaussRand &rng);

  private:
    std::complex<float> FirOut() const;
    float rGain = 1;
    bool bSpread = false;
    int m = 1, t = 0, iPhase = 0, iTCount = 0;
    CVector<float> vecH;
    std::complex<float> ring[24];
    std::complex<float> cPrev, cNext;
};

class CGaussRand {
  public:
    explicit CGaussRand(uint32_t uSeed = 1) : uState(0x9E3779B97F4A7C15ull * (uint64_t(uSeed) + 1)) {}
    // 31-bit uniform, as rand() gives (xorshift64*: a plain LCG's neighbours are correlated,
    // which would raise the variance of their sum).
    int32_t Rand() {
        uState ^= uState >> 12;
        uState ^= uState << 25;
        uState ^= uState >> 27;
        return int32_t((uState * 0x2545F4914F6CDD1Dull) >> 33);
    }
    // Unit variance: the sum of ten centred uniform values.
    float Gauss() {
        double s = 0;
        for (int i = 0; i < 10; i++) s += double(Rand() - 0x3FFFFFFF);
        return float(s * 5.101064e-10);
    }
    std::complex<float> CGauss() {
        const float re = Gauss();
        return {re, Gauss()};
    }

  private:
    uint64_t uState;
};

// The channel's core: paths, fading and noise on blocks of samples.
class CChannelSim {
  public:
    virtual ~CChannelSim() = default;
    // Model 1..12 (others keep the paths), P the model parameter (Hz), SNR in dB: the
    // in-band noise power relative to the mean signal power.
    void InitChannel(CParameter &P, int iModel, float rModelParamHz, float rSNRdB, uint32_t uSeed);
    // One block of complex samples (carrier 0 at 6 kHz) in, records out (same length).
    void Process(const CVector<std::complex<float>> &vecIn, CVector<CChanSimData> &vecOut);
    // The received complex signal of the last block, with and without noise.
    CVector<std::complex<float>> vecRxNoisy, vecRxClean;

    int iNumPaths = 0;
    int iDelay[4] = {};
    float rGain[4] = {};
    float rShiftHz[4] = {};
    float rSpreadHz[4] = {};
    float rNormFactor = 1;
    float rNoiseStd = 0;  // per real and per imaginary component

  private:
    CGaussRand Rng;
    CTapGain Tap[4];
    std::complex<float> cDoppler[4], cDopplerStep[4];
    CVector<std::complex<float>> vecHistory;  // the last longest-delay input samples
    int iMaxDelay = 0;
};

// Per carrier: [0] transmitted cell, [1] received cell, [2] received without noise, [3 + p] bin c
// of path p's gain over the FFT window, [7 + p] bin fftSize - 1 - c; all over fftSize.
struct CChanSimRef {
    std::complex<float> c[11] = {};
};

// The simulation demodulator's core: demodulates the simulated channel's records and hands on,
// per carrier, the references an ideal channel estimator compares against.
class COFDMSimDemod {
  public:
    COFDMSimDemod() = default;
    COFDMSimDemod(const COFDMSimDemod &) = delete;
    COFDMSimDemod &operator=(const COFDMSimDemod &) = delete;
    virtual ~COFDMSimDemod();
    // Geometry from the table, the paths' count and delays (samples). The window starts
    // iStartPos samples into the symbol; iDelayOffset (guard - start) is what an ideal
    // estimator adds to each path delay.
    void InitDemod(CParameter &P, int iPaths, const int *piDelays);
    void InitDemod(CParameter &P, const CChannelSim &Channel) { InitDemod(P, Channel.iNumPaths, Channel.iDelay); }
    // One symbol of records (symbolLength) in: received cells and references out (numCarriers).
    void Demodulate(const CVector<CChanSimData> &vecIn, CVector<std::complex<float>> &vecOut,
                    CVector<CChanSimRef> &vecRef);
    int iStartPos = 0;
    int iDelayOffset = 0;

  private:
    void Fft(const CVector<CChanSimData> &in, int field, bool real);
    int iNumCarrier = 0, iKminBin = 0, iDFTSize = 0, iNumPaths = 0;
    fftwf_complex *pIn = nullptr, *pOut = nullptr;
    fftwf_plan plan = nullptr;
    std::vector<std::complex<float>> vecSpec[3 + 4];
};

// The modules of a simulation chain: the transmitter's samples through the channel into
// records (PassData), the records into carriers and per-carrier references
// (ProcessWithSimOutput). The channel reads the record's model, its parameter and the SNR and
// writes the paths for the demodulator and an ideal estimator.
class CDRMChannel : public CSimulationModul<std::complex<float>, CChanSimData, CChanSimData>, public CChannelSim {
  public:
    // Unset, the noise and fading are seeded from the clock.
    void SetSeed(uint32_t u) {
        uSeed = u;
        bSeeded = true;
    }

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &) override { Process(*pInputVector, *pOutputVector); }

  private:
    uint32_t uSeed = 1;
    bool bSeeded = false;
};

class COFDMDemodSimulation : public CSimulationModul<CChanSimData, std::complex<float>, CChanSimRef>,
                             public COFDMSimDemod {
  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &) override { Demodulate(*pInputVector, *pOutputVector, *pOutputVector2); }
};
