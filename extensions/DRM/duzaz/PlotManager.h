/*
 * Declares the store behind the plots: shift registers, the running sums that feed them, and
 * getters that fill caller-supplied vectors. SetReceiver has to come before the updates and
 * getters, because they reach parameters and channel estimates through pReceiver.
 */
#pragma once
// Sliding histories of the receiver's measurements, for a display to plot.
#include "extensions/DRM/duzaz/util/Vector.h"

class CDRMReceiver;
class CParameter;

class CPlotManager {
  public:
    // Shared by all registers and axes. With 26.67 ms symbols and 15 symbols per frame, 2250
    // entries span about 60 s of symbol history or 15 minutes of frame history.
    static constexpr int LEN_HIST_PLOT_SYNC_PARMS = 2250;

    CPlotManager();
    void SetReceiver(CDRMReceiver *pRx) { pReceiver = pRx; }
    void Reset();
    void UpdateHistories(bool bSkip);
    void UpdateHistoriesFromDistribution();
    void SetCurrentCDAud(int iN) { iCurrentCDAud = iN; }

    void GetFrequencyOffsetHistory(CVector<float> &vecFreq, CVector<float> &vecSam, CVector<float> &vecT,
                                   float &rFreqAcquVal);
    void GetDopplerDelayHistory(CVector<float> &vecDelay, CVector<float> &vecDoppler, CVector<float> &vecT);
    void GetSNRHistory(CVector<float> &vecSNR, CVector<float> &vecCDAud, CVector<float> &vecT);
    // The channel estimator's read-outs, as it gives them.
    void GetTransferFunction(CVector<float> &vecMagDB, CVector<float> &vecGroupDelay, CVector<float> &vecCarrier);
    void GetSNRProfile(CVector<float> &vecSNRDB, CVector<float> &vecCarrier);
    void GetPowerImpulseResponse(CVector<float> &vecPowDB, CVector<float> &vecDelayMs, float &rFloorDB, float &rPeakDB,
                                 float &rTap0Ms, float &rGuardEndMs, float &rWinStartMs, float &rWinEndMs);

    CDRMReceiver *pReceiver = nullptr;
    // The first two advance per symbol and the other three per frame, so equal indices in the two
    // groups do not mean equal times.
    CShiftRegister<float> vecrFreqSyncValHist, vecrSamOffsValHist, vecrLenIRHist, vecrDopplerHist, vecrSNRHist;
    CShiftRegister<int> veciCDAudHist;
    int iSymbolCount = 0;
    float rSumDopplerHist = 0;
    float rSumSNRHist = 0;
    // Holds the latest value set by SetCurrentCDAud and is sampled when a frame row is pushed.
    int iCurrentCDAud = 0;

  private:
    CParameter &Params();
    void TimeAxis(CVector<float> &vecT, float rStep);
    float SymbolSeconds();
    float FrameMinutes();
};
