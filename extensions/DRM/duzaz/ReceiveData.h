#pragma once
// First module of the receiver chain: one block of I/Q pairs from the sound input, up-sampled
// by 2 when asked, turned into one real signal by the input channel selection, with the
// signal level and input status kept in the parameter record.
#include <complex>
#include <string>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/sound/SoundInterface.h"
#include "extensions/DRM/duzaz/util/Modul.h"
#include "extensions/DRM/duzaz/util/Utilities.h"

class CReceiveData : public CReceiverModul<float, float, CParameter> {
  public:
    enum EInChanSel { CS_LEFT_CHAN = 0, CS_RIGHT_CHAN, CS_MIX_CHAN, CS_SUB_CHAN, CS_IQ_POS, CS_IQ_NEG, CS_IQ_POS_ZERO,
                      CS_IQ_NEG_ZERO, CS_IQ_POS_SPLIT, CS_IQ_NEG_SPLIT };
    static constexpr int HIST_LEN = 19328;

    // The device for a file or ring name (its owner is this module); set by the program
    // that links the devices, since they live outside the receiver library.
    static CSoundInInterface *(*pMakeFileIn)(const std::string &name);

    ~CReceiveData() override {
        if (bOwnSound) delete pSound;
    }
    void SetSoundInterface(const std::string &name);
    // Takes a device the caller made; owned from now on unless bOwn is false.
    void SetSoundDevice(CSoundInInterface *p, bool bOwn = true);
    void CloseSoundInterface() {
        if (pSound) pSound->Close();
    }
    void SetInChanSel(int e) { eInChanSelection = e; }
    void SetFlippedSpectrum(bool b) { bFippedSpectrum = b; }
    float ConvertFrequency(float f, bool bInverse) const;

    // Once a frame while asked for: the spectrum of the history, the IF level and the
    // carrier-to-noise estimate into the parameter record.
    void MeasureSpectrum(CParameter &P);
    float MeasureIFLevel(CParameter &P, const std::vector<float> &vecrDB);
    float MeasureCarrierToNoise(CParameter &P, const std::vector<float> &vecrDB);
    // 129 bins in dB (-200 for no power) of 150 half-overlapping 256-point Hamming windows.
    std::vector<float> PowerSpectrumDb();

    CSignalLevelMeter SignalLevelMeter;
    int iCounter = 0;
    CSoundInInterface *pSound = nullptr;
    bool bOwnSound = true;
    CVector<short> vecsSoundBuffer;
    std::string strInName;
    CVector<float> vecrHist;
    int iSampleRate = 0;
    bool bFippedSpectrum = false;
    int iUpscaleRatio = 1;
    std::vector<float> vecf_B;
    CVector<float> vecf_YL, vecf_YR, vecf_ZL, vecf_ZR;
    int eInChanSelection = CS_MIX_CHAN;
    CVector<float> vecrReHist, vecrImHist;
    std::complex<float> cCurExp{1, 0}, cExpStep{1, 0};
    int iPhase = 0;
    int iFreeSymbolCounter = 0;

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;

  private:
    float hilbert(float d, float h);
    void interpolate(CVector<float> &hist, CVector<float> &out, int channel);
};

// The interpolation filter's taps (303, unity gain per phase before the ratio scaling).
const std::vector<double> &ReceiveDataInterpolationTaps();
