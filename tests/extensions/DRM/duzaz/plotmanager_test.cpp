// Plot histories: skipping, one frame's appends, read-out axes.
#include <gtest/gtest.h>

#include "extensions/DRM/duzaz/DRMReceiver.h"

namespace {

// Length of the histories and axes checked here; a new value enters at index N - 1 and older ones
// shift toward 0.
constexpr int N = CPlotManager::LEN_HIST_PLOT_SYNC_PARMS;

TEST(ExtensionsDrmPlotManager, FreshHistoriesAndAxes) {
    CDRMReceiver rx;
    CVector<float> a, b, t;
    float acq = 1;
    // The offset is a fraction of the sample rate, so 0.01 at 48 kHz reads back as 480 Hz.
    rx.GetParameters()->rFreqOffsetAcqui = 0.01f;
    rx.PlotManager.GetFrequencyOffsetHistory(a, b, t, acq);
    ASSERT_EQ(a.Size(), N);
    ASSERT_EQ(t.Size(), N);
    for (int i = 0; i < N; i++) EXPECT_EQ(a[i] + b[i], 0.0f);
    const float sym = 1280.0f / 48000.0f;  // mode B symbol at 48 kHz
    EXPECT_FLOAT_EQ(t[0], -2249 * sym);
    EXPECT_EQ(t[N - 1], 0.0f);
    EXPECT_FLOAT_EQ(acq, 480.0f);
    rx.PlotManager.GetSNRHistory(a, b, t);
    // This axis steps by a frame of 15 symbols and counts minutes: 2249 * 15 * 26.67 ms / 60 is
    // just under 15.
    EXPECT_FLOAT_EQ(t[0], -2249 * 15 * sym / 60);
}

TEST(ExtensionsDrmPlotManager, OneFrameAppendsOnceSymbolsAppendEach) {
    CDRMReceiver rx;
    CParameter &P = *rx.GetParameters();
    CPlotManager &M = rx.PlotManager;
    const int n = P.CellMappingTable.symbolsPerFrame;
    P.rMinDelay = 1.0f;
    P.rMaxDelay = 3.0f;
    M.SetCurrentCDAud(7);
    for (int i = 0; i < n; i++) {
        M.UpdateHistories(true);  // skipped: nothing changes
        // Reads back as i + 1 Hz, so each history entry names the symbol it came from.
        P.rFreqOffsetTrack = float(i + 1) / 48000.0f;
        P.rResampleOffset = float(i);
        P.rSigmaEstimate = 2.0f * float(i);
        P.SetSNR(float(i));
        M.UpdateHistories(false);
    }
    for (int i = 0; i < n; i++) {
        EXPECT_FLOAT_EQ(M.vecrFreqSyncValHist[N - n + i], float(i + 1));
        EXPECT_EQ(M.vecrSamOffsValHist[N - n + i], float(i));
    }
    // Still zero, so exactly n values went in and the skipped calls appended nothing.
    EXPECT_EQ(M.vecrFreqSyncValHist[N - n - 1], 0.0f);
    // The mean of 0..n-1: 15 symbols give 7, and the sigma values, twice as large, give 14.
    const float mean = float(n - 1) / 2;
    EXPECT_FLOAT_EQ(M.vecrSNRHist[N - 1], mean);
    EXPECT_FLOAT_EQ(M.vecrDopplerHist[N - 1], 2 * mean);
    EXPECT_FLOAT_EQ(M.vecrLenIRHist[N - 1], 2.0f);
    EXPECT_EQ(M.veciCDAudHist[N - 1], 7);
    EXPECT_EQ(M.vecrSNRHist[N - 2], 0.0f);
    EXPECT_EQ(M.iSymbolCount, 0);

    P.rMER = 21.0f;  // a distribution frame: no symbol histories
    P.rRdop = 1.5f;
    M.UpdateHistoriesFromDistribution();
    EXPECT_EQ(M.vecrSNRHist[N - 1], 21.0f);
    EXPECT_EQ(M.vecrSNRHist[N - 2], mean);
    EXPECT_EQ(M.vecrDopplerHist[N - 1], 1.5f);
    // Zero even though the delays 1 and 3 are still set in the parameters.
    EXPECT_EQ(M.vecrLenIRHist[N - 1], 0.0f);
    EXPECT_FLOAT_EQ(M.vecrFreqSyncValHist[N - 1], float(n));
}

TEST(ExtensionsDrmPlotManager, InitAllRestartsOnlyTheFrameAverage) {
    CDRMReceiver rx;
    CPlotManager &M = rx.PlotManager;
    rx.GetParameters()->rSigmaEstimate = 4.0f;
    M.UpdateHistories(false);
    M.UpdateHistories(false);
    // Two symbols leave a frame unfinished; kept, their sum would leak into the first average
    // after the restart.
    rx.RequestInitAll();
    EXPECT_EQ(M.iSymbolCount, 0);
    EXPECT_EQ(M.rSumDopplerHist, 0.0f);
    EXPECT_EQ(M.vecrSamOffsValHist.Size(), N);
}

}  // namespace
