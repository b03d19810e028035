#pragma once
// AM demodulation module of the AM road: finds the carrier, cuts a complex band around it,
// shifts it to 0 Hz and demodulates AM (envelope), LSB, USB, CW (1 kHz tone) or FM, then
// noise reduction, gain control and the audio rate; output is 16-bit stereo, left = right.
#include "extensions/DRM/duzaz/amdemod/AMDemodBlocks.h"
#include "support/dsp/resample.h"
#include "extensions/DRM/duzaz/util/Modul.h"

class CParameter;

class CAMDemodulation : public CReceiverModul<float, short> {
  public:
    enum EDemodType { DT_AM = 0, DT_LSB = 1, DT_USB = 2, DT_CW = 3, DT_FM = 4 };

    void SetDemodulationType(int eNewType);
    // Hz.
    void SetFilterBandwidth(int iNewBWHz);
    void SetAGCType(int eNewType) { AGC.SetType(eNewType); }
    int GetAGCType() const { return AGC.eType; }
    // 0 off, 1 .. 3 fixed degrees, 4 the custom degree.
    void SetNoiseReductionType(int eNewType);
    int GetNoiseReductionType() const { return eNoiRedType; }
    void SetNoiseReductionCustomDegree(int iNewDegree);
    // Carrier as a fraction of half the signal rate (0 .. 1; 0 searches the whole band).
    void SetCarrierFrequency(CReal rNormCarrier);
    // Fraction of the signal rate.
    void SetMixerFrequency(CReal rNewMixFreq);
    // The carrier loop's phase (radians); returns whether the loop is on.
    bool GetCarrierPhase(CReal &rPhaseOut) const {
        rPhaseOut = PLL.rPhase;
        return bPLLEnabled;
    }
    int GetDemodulationType() const { return eDemodType; }
    int GetFilterBandwidth() const { return iFilterBWHz; }
    CReal GetMixerFrequency() const { return rMixerFreq; }
    CReal GetBandCentre() const { return rBPNormCentOffs; }

    CComplexVector cvecBReal, cvecBImag;
    CRealVector rvecZReal, rvecZImag;
    CComplexVector cvecBAMAfterDem;
    CRealVector rvecZAMAfterDem;
    CRealVector rvecInpTmp;
    CComplexVector cvecHilbert;
    int iHilFiltBlLen = 0;
    CFftPlanCache FftPlansHilFilt;
    CReal rBPNormBW = 0;
    CReal rMixerFreq = 0;
    CReal rBPNormCentOffs = 0;
    CRealVector rvecZDCRemov, rvecADCRemov, rvecBDCRemov;
    CRealVector rvecZFMLowPass, rvecAFMLowPass, rvecBFMLowPass;
    int iSymbolBlockSize = 0;
    bool bPLLEnabled = false;
    bool bAutoFreqAcq = false;
    int eDemodType = DT_AM;
    CComplex cOldVal = CComplex(0, 0);
    CRealVector vecTempResBufIn, vecTempResBufOut;
    int eNoiRedType = 0;
    int iNoiRedDegree = -12;
    CAmPll PLL;
    CComplexMixer Mixer;
    CCarrierAcquisition FreqOffsAcq;
    CAmAgc AGC;
    CNoiseReduction NoiseReduction;
    CAudioResample ResampleObj;
    int iAudSampleRate = 0;
    int iSigSampleRate = 0;
    int iFilterBWHz = 0;
    int iResOutBlockSize = 0;

    // The FM low-pass: fourth-order Butterworth, cut-off at 1/16 of the sample rate.
    static constexpr float kFMLowPassB[5] = {0.0009334986f, 0.0037339944f, 0.0056009917f, 0.0037339944f,
                                             0.0009334986f};
    static constexpr float kFMLowPassA[5] = {1.0f, -2.9768443f, 3.4223096f, -1.7861066f, 0.35557738f};
    // 32767 / (4 pi): the FM output per radian of phase step.
    static constexpr float kFMGain = 2607.5149f;

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;

  private:
    void DesignBandFilter(int eType, CReal rNormBW, CReal rCentre);
    void Retune(CReal rF);
};
