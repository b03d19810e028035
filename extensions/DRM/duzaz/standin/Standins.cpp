#include "extensions/DRM/duzaz/standin/Standins.h"

namespace {
// Useful FFT length and guard at 48 kHz, symbols per frame, per robustness mode A..E.
constexpr int kFFT[5] = {1152, 1024, 704, 448, 108};
constexpr int kGuard[5] = {128, 256, 256, 352, 12};
constexpr int kSymbols[5] = {15, 15, 20, 24, 40};
// Lowest and highest carrier per mode and occupancy 0..5 (0, 0: not defined).
constexpr int kKmin[5][6] = {{2, 2, -102, -114, -98, -110},
                             {1, 1, -91, -103, -87, -99},
                             {0, 0, 0, -69, 0, -67},
                             {0, 0, 0, -44, 0, -43},
                             {-106, -106, -106, -106, -106, -106}};
constexpr int kKmax[5][6] = {{102, 114, 102, 114, 314, 350},
                             {91, 103, 91, 103, 279, 311},
                             {0, 0, 0, 69, 0, 213},
                             {0, 0, 0, 44, 0, 135},
                             {106, 106, 106, 106, 106, 106}};
}  // namespace

void CCellMappingTable::BuildTable(int iMode, int iOcc, int iRate) {
    const int m = (iMode >= 0 && iMode < 5) ? iMode : 1;
    const int o = (iOcc >= 0 && iOcc < 6) ? iOcc : 3;
    const long r = iRate > 0 ? iRate : 48000;
    iFFTSizeN = int(kFFT[m] * r / 48000);
    iGuardSize = int(kGuard[m] * r / 48000);
    iSymbolBlockSize = iFFTSizeN + iGuardSize;
    iNumSymPerFrame = kSymbols[m];
    iCarrierKmin = kKmin[m][o];
    iCarrierKmax = kKmax[m][o];
    iNumCarrier = iCarrierKmax - iCarrierKmin + 1;
    iNumUsefMSCCellsPerFrame = 0;
    iNumSDCCellsPerSFrame = 0;
    rAvPowPerEnerCell = 1.0f;
    rAvPilPowPerSym = 2.0f;
}

const char *CAudioParam::CodingName(int c) {
    static const char *const names[] = {"AAC", "OPUS", "RESERVED", "xHE_AAC", "NONE"};
    return (c >= 0 && c < 5) ? names[c] : "";
}
