/*
 * Collects receiver measurements into fixed-length shift registers and copies them out with
 * matching time axes for plotting. UpdateHistories stores two synchronisation values per counted
 * symbol, but averages Doppler and SNR until a frame's worth of symbols has gone by.
 * UpdateHistoriesFromDistribution instead pushes a finished frame row straight from the parameter
 * record. The remaining getters pass the call on to the receiver's channel estimator.
 */
#include "extensions/DRM/duzaz/PlotManager.h"

#include "extensions/DRM/duzaz/DRMReceiver.h"

CPlotManager::CPlotManager()
    : vecrFreqSyncValHist(LEN_HIST_PLOT_SYNC_PARMS), vecrSamOffsValHist(LEN_HIST_PLOT_SYNC_PARMS),
      vecrLenIRHist(LEN_HIST_PLOT_SYNC_PARMS), vecrDopplerHist(LEN_HIST_PLOT_SYNC_PARMS),
      vecrSNRHist(LEN_HIST_PLOT_SYNC_PARMS), veciCDAudHist(LEN_HIST_PLOT_SYNC_PARMS) {}

CParameter &CPlotManager::Params() { return *pReceiver->GetParameters(); }

void CPlotManager::Reset() {
    iSymbolCount = 0;
    rSumDopplerHist = 0;
}

void CPlotManager::UpdateHistories(bool bSkip) {
    // A skipped symbol is not counted, so a frame row averages over symbolsPerFrame accepted
    // symbols, however long they take to arrive.
    if (bSkip) return;
    CParameter &P = Params();
    // The tracked offset is a fraction of the sample rate, and the product is in Hz: 0.001 at
    // 48000 gives 48 Hz.
    vecrFreqSyncValHist.AddEnd(P.rFreqOffsetTrack * float(P.iSigSampleRate));
    vecrSamOffsValHist.AddEnd(P.rResampleOffset);
    rSumDopplerHist += P.rSigmaEstimate;
    rSumSNRHist += P.GetSNR();
    iSymbolCount++;
    const int n = P.CellMappingTable.symbolsPerFrame;
    if (float(iSymbolCount) != float(n)) return;
    // The last symbol of the frame supplies the delay, taken as the midpoint of the minimum and
    // maximum; it is not averaged like SNR and Doppler.
    vecrLenIRHist.AddEnd((P.rMinDelay + P.rMaxDelay) * 0.5f);
    vecrSNRHist.AddEnd(rSumSNRHist / float(n));
    vecrDopplerHist.AddEnd(rSumDopplerHist / float(n));
    veciCDAudHist.AddEnd(iCurrentCDAud);
    iSymbolCount = 0;
    rSumDopplerHist = rSumSNRHist = 0;
}

void CPlotManager::UpdateHistoriesFromDistribution() {
    CParameter &P = Params();
    vecrLenIRHist.AddEnd(P.vecrRdelIntervals.Size() > 0 ? P.vecrRdelIntervals[0] : 0.0f);
    vecrSNRHist.AddEnd(P.rMER);
    vecrDopplerHist.AddEnd(P.rRdop);
    veciCDAudHist.AddEnd(iCurrentCDAud);
    // Dropping the partial sums keeps symbols counted before this row out of the next averaged
    // one.
    iSymbolCount = 0;
    rSumDopplerHist = rSumSNRHist = 0;
}

float CPlotManager::SymbolSeconds() {
    const CParameter &P = Params();
    // With an FFT size of 1024, a guard of 256 and a rate of 48000, this is 1280 / 48000, about
    // 26.7 ms.
    return float(P.CellMappingTable.fftSize + P.CellMappingTable.guardLength) / float(P.iSigSampleRate);
}

float CPlotManager::FrameMinutes() {
    return float(Params().CellMappingTable.symbolsPerFrame) * SymbolSeconds() / 60.0f;
}

void CPlotManager::TimeAxis(CVector<float> &vecT, float rStep) {
    vecT.Init(LEN_HIST_PLOT_SYNC_PARMS);
    // Time runs up to zero at the last entry, the newest: index 0 gets -2249 steps and index 2249
    // gets 0.
    for (int i = 0; i < LEN_HIST_PLOT_SYNC_PARMS; i++) vecT[i] = float(i - (LEN_HIST_PLOT_SYNC_PARMS - 1)) * rStep;
}

namespace {
// Converts to float so that the integer audio counts can be plotted through the same path as the
// measurements.
template <class T>
void copy_hist(CVector<float> &out, const CShiftRegister<T> &h) {
    out.Init(CPlotManager::LEN_HIST_PLOT_SYNC_PARMS);
    for (int i = 0; i < CPlotManager::LEN_HIST_PLOT_SYNC_PARMS; i++) out[i] = float(h[i]);
}
}  // namespace

void CPlotManager::GetFrequencyOffsetHistory(CVector<float> &vecFreq, CVector<float> &vecSam, CVector<float> &vecT,
                                             float &rFreqAcquVal) {
    CParameter &P = Params();
    copy_hist(vecFreq, vecrFreqSyncValHist);
    copy_hist(vecSam, vecrSamOffsValHist);
    // These two registers advance per symbol, so the step is in seconds; the per-frame histories
    // below use minutes.
    TimeAxis(vecT, SymbolSeconds());
    rFreqAcquVal = P.rFreqOffsetAcqui * float(P.iSigSampleRate);
}

void CPlotManager::GetDopplerDelayHistory(CVector<float> &vecDelay, CVector<float> &vecDoppler, CVector<float> &vecT) {
    copy_hist(vecDelay, vecrLenIRHist);
    copy_hist(vecDoppler, vecrDopplerHist);
    TimeAxis(vecT, FrameMinutes());
}

void CPlotManager::GetSNRHistory(CVector<float> &vecSNR, CVector<float> &vecCDAud, CVector<float> &vecT) {
    copy_hist(vecSNR, vecrSNRHist);
    copy_hist(vecCDAud, veciCDAudHist);
    TimeAxis(vecT, FrameMinutes());
}

void CPlotManager::GetTransferFunction(CVector<float> &vecMag, CVector<float> &vecGD, CVector<float> &vecCar) {
    pReceiver->ChannelEstimation.GetTransferFunction(vecMag, vecGD, vecCar);
}

void CPlotManager::GetSNRProfile(CVector<float> &vecSNR, CVector<float> &vecCar) {
    pReceiver->ChannelEstimation.GetSNRProfile(vecSNR, vecCar);
}

void CPlotManager::GetPowerImpulseResponse(CVector<float> &vecPow, CVector<float> &vecDelay, float &rFloor,
                                           float &rPeak, float &rTap0, float &rGuardEnd, float &rWinStart,
                                           float &rWinEnd) {
    pReceiver->ChannelEstimation.GetPowerImpulseResponse(vecPow, vecDelay, rFloor, rPeak, rTap0, rGuardEnd, rWinStart,
                                                         rWinEnd);
}
