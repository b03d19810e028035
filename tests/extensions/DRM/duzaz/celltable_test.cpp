// The OFDM cell mapping table against the figures of the standard's layout (cell counts,
// timing, pilot phases) and the symbol interleaver.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <set>

#include "extensions/DRM/duzaz/ofdm/CellMappingTable.h"
#include "extensions/DRM/duzaz/ofdm/SymbolInterleaver.h"
#include "extensions/DRM/duzaz/Parameter.h"

namespace {
// Recovers a pilot's phase in 1024ths of a turn from its complex value. std::arg returns -pi to
// pi, so the rounded figure can be negative; the double modulo brings it into 0..1023, as -192
// becomes 832. k is a signed carrier number and must lie within the table's carriers, since kMin
// turns it straight into an index.
int Phase(const CCellMappingTable &t, int S, int k) {
    const std::complex<float> v = t.pilotValues[S][k - t.kMin];
    int ph = int(std::lround(std::arg(v) / 6.2831855f * 1024.0f));
    return (ph % 1024 + 1024) % 1024;
}
int Flags(const CCellMappingTable &t, int S, int k) { return t.cellFlags[S][k - t.kMin]; }
}  // namespace

TEST(ExtensionsDrmCellTable, TimingAtEveryModeAndRate) {
    // Columns are FFT size, guard length and DC bin, one row per mode, at 48 kHz. The first two
    // scale with the rate without remainder: mode 3 at 12 kHz gives 112 and 88.
    const int want[4][3] = {{1152, 128, 144}, {1024, 256, 128}, {704, 256, 88}, {448, 352, 56}};
    for (int m = 0; m < 4; m++)
        for (int rate : {48000, 24000, 12000}) {
            CCellMappingTable t;
            t.BuildTable(m, 3, rate);
            EXPECT_EQ(t.fftSize, want[m][0] * rate / 48000) << m;
            EXPECT_EQ(t.guardLength, want[m][1] * rate / 48000) << m;
            EXPECT_EQ(t.symbolLength, t.fftSize + t.guardLength);
            // The bin is not scaled because rate and FFT size shrink together, which keeps the bin
            // spacing: 144 * 48000 / 1152 = 6000 Hz.
            EXPECT_EQ(t.dcBin, want[m][2]) << m;  // carrier 0 stays at 6 kHz
            EXPECT_GE(t.kMinBin, 0);
        }
}

TEST(ExtensionsDrmCellTable, CellCountsEqualTheStandardsFigures) {
    struct Row {
        int mode;
        std::vector<int> occ, msc, sdc;
    };
    // The three lists of a row run in parallel: entry i of msc and sdc belongs to occupancy
    // occ[i].
    const std::vector<Row> rows = {
        {0, {0, 1, 2, 3, 4, 5}, {1259, 1422, 2632, 2959, 5464, 6118}, {167, 190, 359, 405, 754, 846}},
        {1, {0, 1, 2, 3, 4, 5}, {966, 1110, 2051, 2337, 4249, 4774}, {130, 150, 282, 322, 588, 662}},
        {2, {3, 5}, {1844, 3867}, {288, 607}},
        {3, {3, 5}, {1226, 2606}, {152, 332}},
    };
    for (const Row &r : rows)
        for (size_t i = 0; i < r.occ.size(); i++) {
            CCellMappingTable t;
            t.BuildTable(r.mode, r.occ[i], 48000);
            EXPECT_EQ(t.mscCellsPerMuxFrame, r.msc[i]) << r.mode << " " << r.occ[i];
            EXPECT_EQ(t.sdcCellsPerSuperFrame, r.sdc[i]) << r.mode << " " << r.occ[i];
            int fac = 0, msc = 0;
            for (int S = 0; S < t.symbolsPerSuperFrame; S++) fac += t.facCellsPerSymbol[S], msc += t.mscCellsPerSymbol[S];
            EXPECT_EQ(fac, 195);
            // The per-symbol counts must add up to three equal multiplex frames, for example 3 *
            // 2959 = 8877 in mode 0 at occupancy 3.
            EXPECT_EQ(msc, 3 * t.mscCellsPerMuxFrame);
            // Data cells never combine with each other or a pilot bit.
            for (int S = 0; S < t.symbolsPerSuperFrame; S++)
                for (int c = 0; c < t.numCarriers; c++) {
                    const int f = t.cellFlags[S][c];
                    if (f & CELL_DATA) {
                        EXPECT_TRUE(f == CELL_MSC || f == CELL_SDC || f == CELL_FAC) << f;
                    }
                }
        }
    CCellMappingTable a;
    a.BuildTable(0, 3, 48000);
    EXPECT_EQ(a.numCarriers, 229);
    // Fits a pilot on every fourth carrier with both edges included: 228 / 4 + 1 = 58. Mode 1
    // below has one on every second: 206 / 2 + 1 = 104.
    EXPECT_EQ(a.numFreqInterpPilots, 58);
    EXPECT_EQ(a.maxMSCCellsPerSymbol, 213);
    CCellMappingTable b;
    b.BuildTable(1, 3, 48000);
    EXPECT_EQ(b.numCarriers, 207);
    EXPECT_EQ(b.numFreqInterpPilots, 104);
    int last = 0;
    for (int c = 0; c < b.numCarriers; c++) last += b.cellFlags[44][c] == CELL_MSC;
    // Symbol 44 has two more cells flagged as MSC than its count admits. Leaving them out makes
    // the total divide by three, 3 * 2337 = 7011, so flags alone can't be used to count usable
    // cells.
    EXPECT_EQ(b.mscCellsPerSymbol[44], last - 2);
}

TEST(ExtensionsDrmCellTable, PilotPhasesOfTheEdgeCases) {
    CCellMappingTable a;
    a.BuildTable(0, 3, 48000);
    EXPECT_EQ(Flags(a, 6, 46), CELL_GAIN_PILOT);
    EXPECT_EQ(Phase(a, 6, 46), 522);
    EXPECT_EQ(Flags(a, 0, -18), CELL_GAIN_PILOT);
    EXPECT_EQ(Phase(a, 0, -18), 832);
    EXPECT_EQ(Flags(a, 0, 18), CELL_TIME_PILOT | CELL_FREQ_PILOT);
    EXPECT_EQ(Phase(a, 0, 18), 205);
    EXPECT_EQ(Flags(a, 1, -114), CELL_GAIN_PILOT | CELL_BOOSTED);
    // Index 0 is carrier -114, the lowest one here; a boosted pilot at the edge has magnitude 2.
    EXPECT_NEAR(std::abs(a.pilotValues[1][0]), 2.0f, 1e-6);
    EXPECT_EQ(Phase(a, 1, -114), 958);
    for (int k : {-1, 0, 1}) EXPECT_EQ(Flags(a, 5, k), CELL_DC);

    CCellMappingTable d;
    d.BuildTable(3, 3, 48000);
    // In this mode the pilots at carriers 7 and 21 turn by 512 on odd symbols while the one at 28
    // does not, so symbol 1 covers both cases.
    EXPECT_EQ(Phase(d, 1, 7), 276);
    EXPECT_EQ(Phase(d, 1, 21), 502);
    EXPECT_EQ(Phase(d, 1, 28), 332);
    EXPECT_EQ(Flags(d, 2, 0), CELL_DC);
    // The DC flag overrides the pilot but its value stays nonzero, so readers of the table must go
    // by the flags.
    EXPECT_NEAR(std::abs(d.pilotValues[2][0 - d.kMin]), 1.4142135f, 1e-6);  // left in place

    // At these occupancies the carriers start above 1, so none falls on the DC cells.
    for (int occ : {0, 1}) {
        CCellMappingTable t;
        t.BuildTable(0, occ, 48000);
        for (int S = 0; S < t.symbolsPerSuperFrame; S++)
            for (int c = 0; c < t.numCarriers; c++) EXPECT_NE(t.cellFlags[S][c], CELL_DC);
    }
    CCellMappingTable c;
    c.BuildTable(2, 0, 48000);  // no carriers of its own in mode C
    EXPECT_EQ(c.numCarriers, 1);
    EXPECT_EQ(c.mscCellsPerMuxFrame, 0);
}

TEST(ExtensionsDrmCellTable, SymbolInterleaverInvertsAtBothDepths) {
    for (int depth : {1, 0}) {
        CParameter P;
        P.SetModeAndOccupancy(1, 3);
        P.eSymbolInterlMode = depth;
        CSymbInterleaver in;
        CSymbDeinterleaver de;
        in.Configure(P);
        de.Configure(P);
        const int N = P.CellMappingTable.mscCellsPerMuxFrame;
        const int D = depth == 0 ? 5 : 1;
        std::vector<std::vector<std::complex<float>>> sent;
        int got = 0;
        for (int f = 0; f < 12; f++) {
            CVector<std::complex<float>> x(N), y(N);
            std::vector<std::complex<float>> frame(N);
            // Each cell carries its frame and position, so a cell from the wrong frame or place
            // shows up in the comparison.
            for (int i = 0; i < N; i++) frame[i] = x[i] = {float(f), float(i)};
            sent.push_back(frame);
            in.Interleave(x, y);
            CVector<CEquSig> cells(N), out(N);
            for (int i = 0; i < N; i++) cells[i] = {y[i], 1.0f};
            const int n = de.Deinterleave(cells, out);
            if (n == 0) continue;
            // The first frame out is suppressed; with depth 5 frame f leaves D - 1 frames later.
            const int src = f - (D - 1);
            // With D = 5 the first frame to compare is f = 4, which must return frame 0.
            if (src < 0) continue;
            for (int i = 0; i < N; i++) ASSERT_EQ(out[i].cValue, sent[src][i]) << depth << " frame " << f << " " << i;
            got++;
        }
        // Guards against a deinterleaver that returns 0 each time and so skips every comparison:
        // at least 10 frames must match for D = 1 and 6 for D = 5.
        EXPECT_GE(got, 12 - D - 1);
    }
}
