#pragma once
// The time-frequency grid of one DRM super frame for a robustness mode and occupancy: timing,
// carrier range, the role of every cell, the nominal value of every pilot, counts and powers.
#include <complex>

#include "extensions/DRM/duzaz/util/Vector.h"

enum ECellFlag {
    CELL_DC = 0x01,
    CELL_MSC = 0x02,
    CELL_SDC = 0x04,
    CELL_FAC = 0x08,
    CELL_TIME_PILOT = 0x10,
    CELL_FREQ_PILOT = 0x20,
    CELL_GAIN_PILOT = 0x40,
    CELL_BOOSTED = 0x80,
};
constexpr int CELL_DATA = CELL_MSC | CELL_SDC | CELL_FAC;
constexpr int CELL_PILOT = CELL_TIME_PILOT | CELL_FREQ_PILOT | CELL_GAIN_PILOT;

class CCellMappingTable {
  public:
    virtual ~CCellMappingTable() = default;
    // Mode 0..3 (A..D); occupancy 0..5 (others: 0); lengths scaled by sample rate / 48000.
    // Mode E gets the frame geometry only (no cells); any other mode is taken as B.
    void BuildTable(int iRobustnessMode, int iSpectrumOccupancy, int iSigSampleRate);

    CMatrix<int> cellFlags;
    CMatrix<std::complex<float>> pilotValues;
    int symbolsPerSuperFrame = 0;
    int symbolsPerFrame = 0;
    int numCarriers = 0;
    int gainPilotTimeSpacing = 0;
    int gainPilotFreqSpacing = 0;
    int maxMSCCellsPerSymbol = 0;
    CVector<int> mscCellsPerSymbol;
    CVector<int> facCellsPerSymbol;
    CVector<int> sdcCellsPerSymbol;
    int fftSize = 0;
    int kMin = 0, kMax = 0;
    int dcBin = 0;
    int kMinBin = 0, kMaxBin = 0;
    int guardRatioNum = 0, guardRatioDen = 1;
    int guardLength = 0;
    int symbolLength = 0;
    int numFreqInterpPilots = 0;
    int mscCellsPerMuxFrame = 0;
    int sdcCellsPerSuperFrame = 0;
    float avgSymbolPower = 0;
    float avgGainPilotPower = 0;

  private:
    void Build(int mode, int occ, long rate);
};
