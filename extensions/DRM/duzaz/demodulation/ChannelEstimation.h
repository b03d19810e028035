#pragma once
// Channel estimation's module structure: the phase rotation a timing shift gives each carrier,
// the time interpolators of the gain-pilot grid behind one interface, the controller's channel
// estimation module with its settings and display read-outs, and the simulation's ideal
// estimator's error profile. The receive road does the per-symbol work; the read-outs here
// show its state.
#include <complex>
#include <vector>

#include "extensions/DRM/duzaz/Parameter.h"

class CReceiveRoad;
using CCplxF = std::complex<float>;

class CPilotModiClass {
  public:
    virtual ~CPilotModiClass() = default;
    void InitRotation(const CParameter &P);
    // The value as a timing shift of that many samples turns it on a carrier (0 = kMin).
    CCplxF Rotate(CCplxF v, int iCarrier, int iShift) const;
    int kMinBin = 0;
    float rotationFactor = 0;
};

// Fills the gain-pilot grid (every x-th carrier) of the symbol D - 1 symbols before the
// newest from the pilots along time.
class CChanEstTime : public CPilotModiClass {
  public:
    // D, the symbols the output lags the input.
    virtual int Init(const CParameter &P) = 0;
    // in: the newest symbol's carriers, its index in the frame and the timing correction made
    // before it; out: the grid (Np values). Returns an SNR of the result (linear).
    virtual float Estimate(const std::vector<CCplxF> &in, int iSymbol, int iTimingCorr, std::vector<CCplxF> &out,
                           float rSNR) = 0;

  protected:
    void Geometry(const CParameter &P);
    CCplxF PilotChannel(const std::vector<CCplxF> &in, int s, int t) const;
    const CCellMappingTable *pTable = nullptr;
    int numCarriers = 0, x = 1, y = 1, Np = 0;
};

class CTimeLinear : public CChanEstTime {
  public:
    int Init(const CParameter &P) override;
    float Estimate(const std::vector<CCplxF> &in, int iSymbol, int iTimingCorr, std::vector<CCplxF> &out,
                   float rSNR) override;

  private:
    std::vector<std::vector<CCplxF>> history;  // y + 1 rows, row 0 the oldest
    std::vector<int> timingShifts;             // y entries
};

class CTimeWiener : public CChanEstTime {
  public:
    int Init(const CParameter &P) override;
    float Estimate(const std::vector<CCplxF> &in, int iSymbol, int iTimingCorr, std::vector<CCplxF> &out,
                   float rSNR) override;
    // The Wiener filter for a symbol start symbols from the first of L pilots y apart, for a
    // Gaussian Doppler spectrum of sigma Hz; returns its mean square error.
    static float DesignFilter(std::vector<float> &filter, int y, int start, int L, float snr, float sigma, float Ts);
    float DesignFilters(float snr, float sigma);
    float EstimateDopplerSpread() const;

    int filterLength = 0, delay = 0;
    float maxDoppler = 0.8f, dopplerSpread = 0, mmse = 1, symbolDuration = 0;
    bool adaptive = false;
    std::vector<std::vector<int>> phaseTable;  // [grid position][symbol]: symbols since its pilot
    std::vector<std::vector<float>> filters;   // one per phase
    std::vector<CCplxF> timeCorrelation;       // lags 0, y, 2y

  private:
    std::vector<std::vector<CCplxF>> pilotHistory;  // L rows, row 0 the newest
    std::vector<int> timingShifts;                  // L y entries
    float correlationLambda = 0;
    int updatePeriod = 0, redesignCountdown = 0, snrCount = 0;
    float snrSum = 0;
};

class CChannelEstimation {
  public:
    void SetInitFlag() { bInit = true; }
    void SetRoad(const CReceiveRoad *p) { pRoad = p; }
    // The time interpolator the setting picks.
    CChanEstTime &TimeInterpolator() { return iTimeInt == 1 ? (CChanEstTime &) TimeWiener : TimeLinear; }

    // Read-outs for a display, each sizing its vectors itself (empty before an estimate):
    // per carrier the magnitude in dB relative to full scale and the group delay (ms).
    void GetTransferFunction(CVector<float> &vecMagDB, CVector<float> &vecGroupDelay, CVector<float> &vecCarrier) const;
    // Per carrier with a signal: its SNR in dB.
    void GetSNRProfile(CVector<float> &vecSNRDB, CVector<float> &vecCarrier) const;
    // The averaged power delay profile in dB against delay (ms, the window's reference at 0),
    // with its floor and peak (dB) and the delays (ms) of its first tap, the guard's end and
    // the window that holds the paths.
    void GetPowerImpulseResponse(CVector<float> &vecPowDB, CVector<float> &vecDelayMs, float &rFloorDB, float &rPeakDB,
                                 float &rTap0Ms, float &rGuardEndMs, float &rWinStartMs, float &rWinEndMs) const;

    bool bTracking = false, bDelayedTracking = false, bStart = false, bInit = false;
    int iFreqInt = 2, iTimeInt = 1, iTimeSyncType = 0;
    bool bModMetric = false;
    CTimeLinear TimeLinear;
    CTimeWiener TimeWiener;

  private:
    const CReceiveRoad *pRoad = nullptr;
};

// The simulation's ideal estimation: the practical estimate's squared error per carrier
// against the true channel, over the symbols compared.
class CIdealChanEst : public CPilotModiClass {
  public:
    explicit CIdealChanEst(const CReceiveRoad &r) : Road(r) {}
    void GetErrorProfile(CVector<float> &vecErr) const;

  private:
    const CReceiveRoad &Road;
};
