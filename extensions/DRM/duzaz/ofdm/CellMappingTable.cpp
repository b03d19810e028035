/*
 * Computes the grid of one super frame: timing, carrier range, the role of each cell, pilot
 * values, and the counts and powers derived from them. BuildTable normalizes its arguments, then
 * copies a finished table from a process-wide cache guarded by a mutex, or calls Build and offers
 * the result to the cache. Build depends on its order: geometry first, then the roles and pilots
 * of modes 0 to 3, and last a counting pass over the finished flags.
 */
#include "extensions/DRM/duzaz/ofdm/CellMappingTable.h"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "extensions/DRM/duzaz/ofdm/LayoutTables.h"

namespace {
// FFT length at 48 kHz, guard ratio as a fraction, symbols per frame, gain pilot spacing in time
// (y) and frequency (x), and the first pilot's carrier offset k0. The first row gives 1152 samples
// plus a guard of 1152 / 9 = 128, so 1280 per symbol.
struct CModeConst {
    int fft48, gnum, gden, spf, y, x, k0;
};
// A, B, C, D, and E's frame geometry.
constexpr CModeConst kMode[5] = {{1152, 1, 9, 15, 5, 4, 2},
                                 {1024, 1, 4, 15, 3, 2, 1},
                                 {704, 4, 11, 20, 2, 2, 1},
                                 {448, 11, 14, 24, 3, 1, 1},
                                 {108, 1, 9, 40, 4, 4, 2}};
// Rows are modes and columns occupancies. Where both limits are 0 the range shrinks to carrier 0
// alone, which becomes a DC cell.
constexpr int kKmin[4][6] = {{2, 2, -102, -114, -98, -110}, {1, 1, -91, -103, -87, -99}, {0, 0, 0, -69, 0, -67},
                             {0, 0, 0, -44, 0, -43}};
constexpr int kKmax[4][6] = {{102, 114, 102, 114, 314, 350}, {91, 103, 91, 103, 279, 311}, {0, 0, 0, 69, 0, 213},
                             {0, 0, 0, 44, 0, 135}};

int Mod(int a, int m) {
    // The % operator keeps the sign of the dividend, while carrier numbers may be negative:
    // Mod(-3, 20) is 17, and FloorDiv(-3, 20) is -1.
    const int r = a % m;
    return r < 0 ? r + m : r;
}
// Floor division for a negative numerator too.
int FloorDiv(int a, int m) { return (a - Mod(a, m)) / m; }

std::complex<float> Pilot(float amp, int phase) {
    // Phases are counted in 1024ths of a turn.
    const float a = 6.2831855f * float(phase) / 1024.0f;
    return {amp * std::cos(a), amp * std::sin(a)};
}
}  // namespace

void CCellMappingTable::BuildTable(int iRobustnessMode, int iSpectrumOccupancy, int iSigSampleRate) {
    int mode = iRobustnessMode;
    if (mode < 0 || mode > 4) mode = 1;
    const int occ = (iSpectrumOccupancy >= 0 && iSpectrumOccupancy <= 5) ? iSpectrumOccupancy : 0;
    const long rate = iSigSampleRate > 0 ? iSigSampleRate : 48000;
    // Every parameter record builds one at its start and again at each mode change; a table
    // depends on these three values only, so each is built once per process.
    struct Built {
        int mode, occ;
        long rate;
        std::unique_ptr<const CCellMappingTable> table;
    };
    static std::mutex mu;
    static std::vector<Built> built;
    {
        // The inner scope releases the lock before Build, which lets other threads use the cache
        // meanwhile and allows the second lock below. Two threads may therefore build and store
        // the same table; the search takes the first match.
        std::lock_guard<std::mutex> lock(mu);
        for (const Built &b : built)
            if (b.mode == mode && b.occ == occ && b.rate == rate) {
                *this = *b.table;
                return;
            }
    }
    Build(mode, occ, rate);
    std::lock_guard<std::mutex> lock(mu);
    // With 32 entries the cache stops growing; further combinations are still built, but again on
    // each call.
    if (built.size() < 32) built.push_back({mode, occ, rate, std::make_unique<const CCellMappingTable>(*this)});
}

void CCellMappingTable::Build(int mode, int occ, long rate) {
    const CModeConst &c = kMode[mode];

    fftSize = int(rate * c.fft48 / 48000);
    guardRatioNum = c.gnum;
    guardRatioDen = c.gden;
    guardLength = fftSize * c.gnum / c.gden;
    symbolLength = fftSize + guardLength;
    symbolsPerFrame = c.spf;
    symbolsPerSuperFrame = 3 * c.spf;
    gainPilotTimeSpacing = c.y;
    gainPilotFreqSpacing = c.x;
    // Carrier 0 lies at 6 kHz, so with 1152 points at 48000 Hz it falls on bin 144. Adding dcBin
    // turns carrier numbers into FFT bins.
    dcBin = int(float(fftSize) * 6000.0f / float(rate));
    if (mode == 4) {
        kMin = -106, kMax = 106;
    } else {
        kMin = kKmin[mode][occ];
        kMax = kKmax[mode][occ];
    }
    kMinBin = kMin + dcBin;
    kMaxBin = kMax + dcBin;
    numCarriers = kMax - kMin + 1;
    // Counts pilot positions with both ends included: 229 carriers at spacing 4 give 57.25 + 1,
    // cut to 58.
    numFreqInterpPilots = c.x < 2 ? numCarriers : int(float(numCarriers) / float(c.x) + 1.0f);

    cellFlags.Init(symbolsPerSuperFrame, numCarriers);
    pilotValues.Init(symbolsPerSuperFrame, numCarriers);
    // The counting pass only increments these three vectors, so it relies on Init leaving zeros in
    // them.
    mscCellsPerSymbol.Init(symbolsPerSuperFrame);
    facCellsPerSymbol.Init(symbolsPerSuperFrame);
    sdcCellsPerSymbol.Init(symbolsPerSuperFrame);

    if (mode < 4) {
        const CLayoutMode &L = LayoutModes[mode];
        const int sdcSyms = mode < 2 ? 2 : 3;
        const int xy = c.x * c.y;
        // The FAC cells of each symbol of a frame, marked once rather than searched per cell.
        CMatrix<unsigned char> fac(c.spf, numCarriers);
        // The range test keeps the matrix index valid, and drops positions that the current
        // occupancy does not cover.
        for (const auto &p : L.FAC)
            if (p[0] >= 0 && p[0] < c.spf && p[1] >= kMin && p[1] <= kMax) fac[p[0]][p[1] - kMin] = 1;
        for (int S = 0; S < symbolsPerSuperFrame; S++) {
            const int s = S % c.spf, n = s % c.y, m = s / c.y;
            for (int k = kMin; k <= kMax; k++) {
                // This is the default role, which later steps overwrite in order of rising
                // priority: gain, time and frequency pilots, then DC. SDC is tested against S, not
                // s, so it appears only at the start of the super frame.
                int f = fac[s][k - kMin] ? CELL_FAC : S < sdcSyms ? CELL_SDC : CELL_MSC;
                std::complex<float> v = 0;
                const int off = k - c.k0 - c.x * n;
                // Pilots repeat every x * y carriers and move up by x with each symbol. With x =
                // 4, y = 5 and k0 = 2 they sit at 2, 22 and -18 in symbol 0, and at 6, 26 and -14
                // in symbol 1.
                if (Mod(off, xy) == 0) {
                    const int p = FloorDiv(off, xy);
                    const int ph = Mod(4 * L.Z[n][m] + p * L.W[n][m] + p * p * (1 + s) * L.iQ, 1024);
                    bool boosted = false;
                    if (L.BoostedValid[occ])
                        for (int b : L.Boosted[occ]) boosted |= b == k;
                    f = boosted ? (CELL_GAIN_PILOT | CELL_BOOSTED) : CELL_GAIN_PILOT;
                    v = Pilot(boosted ? 2.0f : 1.4142135f, ph);
                }
                if (s == 0)
                    for (int i = 0; i < L.iNumTimeRef; i++)
                        if (L.TimeRef[i][0] == k) {
                            // Gain flags survive so that the cell still counts as a gain pilot,
                            // although its value is now the time reference's.
                            f = CELL_TIME_PILOT | (f & (CELL_GAIN_PILOT | CELL_BOOSTED));
                            v = Pilot(1.4142135f, L.TimeRef[i][1]);
                        }
                for (int i = 0; i < 3; i++)
                    if (L.FreqRef[i][0] == k) {
                        // A frequency reference replaces a data role but joins an existing pilot
                        // role.
                        f = (f & CELL_DATA) ? CELL_FREQ_PILOT : (f | CELL_FREQ_PILOT);
                        int ph = L.FreqRef[i][1];
                        // Adding 512 is half a turn, so the first two references change sign on
                        // odd symbols in this mode.
                        if (mode == 3 && (s & 1) && i < 2) ph = (ph + 512) % 1024;
                        v = Pilot(1.4142135f, ph);
                    }
                if (k == 0 || (mode == 0 && (k == -1 || k == 1))) f = CELL_DC;
                cellFlags[S][k - kMin] = f;
                pilotValues[S][k - kMin] = v;
            }
        }
    }

    int mscTotal = 0, gainCount = 0;
    float power = 0, gainPower = 0;
    sdcCellsPerSuperFrame = 0;
    maxMSCCellsPerSymbol = 0;
    for (int S = 0; S < symbolsPerSuperFrame; S++) {
        for (int i = 0; i < numCarriers; i++) {
            const int f = cellFlags[S][i];
            if (f & CELL_MSC) mscCellsPerSymbol[S]++;
            if (f & CELL_FAC) facCellsPerSymbol[S]++;
            if (f & CELL_SDC) sdcCellsPerSymbol[S]++;
            if (f == CELL_DC) continue;
            // Powers are the squared amplitudes used above: 2 for a normal pilot, 4 for a boosted
            // one, and 1 as the nominal mean of a data cell.
            power += (f & CELL_DATA) ? 1.0f : (f & CELL_BOOSTED) ? 4.0f : 2.0f;
            if (f & CELL_GAIN_PILOT) {
                gainPower += (f & CELL_BOOSTED) ? 4.0f : 2.0f;
                gainCount++;
            }
        }
        mscTotal += mscCellsPerSymbol[S];
        sdcCellsPerSuperFrame += sdcCellsPerSymbol[S];
        if (mscCellsPerSymbol[S] > maxMSCCellsPerSymbol) maxMSCCellsPerSymbol = mscCellsPerSymbol[S];
    }
    avgSymbolPower = power / float(symbolsPerSuperFrame);
    avgGainPilotPower = gainCount ? gainPower / float(gainCount) : std::numeric_limits<float>::quiet_NaN();
    mscCellsPerMuxFrame = mscTotal / 3;
    // Removes the remainder so that the super frame carries exactly three equal multiplex frames:
    // a total of 1000 gives 333 each and takes 1 from the last symbol. The flags still mark that
    // cell as MSC, and MapSymbol fills it with a dummy.
    mscCellsPerSymbol[symbolsPerSuperFrame - 1] -= mscTotal % 3;
}
