#pragma once
// AM signalling system (AMSS): the carrier's phase (own carrier search, a 300 Hz complex
// band-pass around the carrier and a phase loop), its bits (decimate by 4, difference over
// 127 decimated samples, bit timing from an averaged magnitude profile, one bit per 1024
// input samples) and the block decoder (offset words, block and group synchronisation,
// service identity, data groups).
#include "extensions/DRM/duzaz/amdemod/AMDemodBlocks.h"
#include "extensions/DRM/duzaz/util/Modul.h"

class CParameter;

// Phase loop of the AMSS demodulator: unwrapped phase out, mixer pulled by its mean.
class CAmssPll {
  public:
    void Init(int iN);
    void SetReferenceFrequency(CReal rF) {
        rRefFreq = rF;
        rFreqCorr = 0;
        rMeanPhase = 0;
    }
    // z: n samples, out: n unwrapped phase values (radians).
    void Process(const CComplexVector &z, CRealVector &out);
    CReal GetCurrentFrequency() const { return rRefFreq + rFreqCorr; }

    CComplexMixer Mixer;
    int iBlockSize = 0;
    CRealVector rvecPhase;
    CComplexVector cvecWork;
    CReal rRefFreq = 0, rFreqCorr = 0, rMeanPhase = 0;
    CRealVector rvecZPhase, rvecA, rvecB;
    CReal rPrevPhase = 0, rUnwrapOffset = 0;
};

class CAMSSPhaseDemod : public CReceiverModul<float, float> {
  public:
    // Fraction of half the signal rate (0 .. 1; 0 searches the whole band).
    void SetCarrierFrequency(CReal rNormCarrier) { FreqOffsAcq.Start(rNormCarrier); }
    // Fraction of the signal rate.
    void SetMixerFrequency(CReal rF);
    bool GetCarrierPhase(CReal &rPhaseOut) const {
        rPhaseOut = PLL.rMeanPhase;
        return true;
    }
    CReal GetCarrierFrequency() const { return rCarrierFreq; }

    int iBlockSize = 0;
    CComplexVector cvecBReal, cvecBImag;
    CRealVector rvecZReal, rvecZImag;
    CRealVector rvecInpTmp, rvecPhaseTmp;
    CComplexVector cvecHilbert;
    int iHilFiltBlLen = 0;
    CFftPlanCache FftPlansHilFilt;
    CReal rNormBW = 0;
    CReal rCarrierFreq = 0;
    CReal rBPNormCentOffs = 0;
    CRealVector rvecZOutLP, rvecAOutLP, rvecBOutLP;
    CAmssPll PLL;
    CCarrierAcquisition FreqOffsAcq;

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;

  private:
    void DesignBandFilter(CReal rBW, CReal rCentre);
};

// Average magnitude over the 256 positions of one bit period.
class CBitTimingAverage {
  public:
    void Init(int iN);
    void Update(CReal rMag);
    int PeakIndex() const;
    CReal PeakValue() const;

    int iLength = 0;
    CRealVector vecrProfile;
    CReal rLastValue = 0;
    CReal rPeakValue = 0;
    int iPeakIndex = 0;
    int iPos = 0;
};

class CAMSSExtractBits : public CReceiverModul<float, unsigned char> {
  public:
    static constexpr int kRingLen = 128;  // the difference is taken 127 decimated samples back
    static constexpr int kBitPeriod = 256;

    int iBlockSize = 0;
    int iDecim = 4;  // input samples per decimated sample: signal rate / 12000
    CRealVector vecrRing;
    int iRingIdx = 0;
    int iLastRingIdx = 0;
    CRealVector vecrDecimated;
    CRealVector vecrMagnitude;
    int iBitCounter = 0;
    int iDecisionPos = 0;
    CBitTimingAverage Timing;

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;
};

class CAMSSDecode : public CReceiverModul<unsigned char, unsigned char> {
  public:
    enum ESync { SYNC_SEARCH = 0, SYNC_BLOCK1 = 1, SYNC_IN = 2, SYNC_CHANGED1 = 3, SYNC_OUT_OF_PLACE = 4 };
    static constexpr int kBlockLen = 47, kInfoLen = 36, kCheckLen = 11, kPeriod = 94, kMaxMissed = 10;

    int GetSyncState() const { return iSyncState; }
    int GetPercentageDataEntityGroupComplete() const { return iPercentageDataEntityGroupComplete; }
    int GetNumGroups() const { return iNumGroups; }
    bool GetGroupFlag(int g) const { return viGroupFlags[g] != 0; }

    int iSyncState = SYNC_SEARCH;
    int iPercentageDataEntityGroupComplete = 0;
    int iNumGroups = 0;
    std::vector<int> viGroupFlags = std::vector<int>(16);
    CVector<unsigned char> vecbWindow = CVector<unsigned char>(kBlockLen);
    int iWindowFill = 0;
    unsigned char vecbStoredBlock1[kBlockLen] = {};
    unsigned char vecbSavedBlock2[kBlockLen] = {};
    bool bSavedBlock2Present = false;
    bool bLastToggle = false;
    bool bFirstBlock1Pending = true;
    unsigned char vecbGroups[16 * 32] = {};
    int iBitsSinceBlock1 = 0, iBitsSinceBlock2 = 0;
    int iMissedBlock1 = 0, iMissedBlock2 = 0;

    static const unsigned char kOffsetWord1[kCheckLen];
    static const unsigned char kOffsetWord2[kCheckLen];
    static const unsigned char kGenerator[kCheckLen + 1];

    // The two halves of a block test.
    static void ApplyOffsetWord(unsigned char *block, const unsigned char *word);
    static bool SyndromeIsZero(unsigned char *block);
    static bool BlockMatches(const unsigned char *window, const unsigned char *word);

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;

  private:
    void TrackBlockSync(CParameter &P);
    void ReadServiceBlock(CParameter &P);
    void ReadDataBlock(const unsigned char *block);
    void ClearDecoder(CParameter &P);
    bool WindowEqualsStored() const;
    void StoreBlock1();
};
