#pragma once
// The DRM receive road from the real input signal to decoded FAC, SDC and MSC bits:
// frequency acquisition on the three frequency pilots, guard-interval correlation for the
// symbol start and the robustness mode, frame synchronisation on the time pilots, OFDM
// demodulation, frequency and timing tracking, pilot-based channel estimation and
// equalisation, cell demapping, and the FAC, SDC and MSC decoders behind it.
#include <array>
#include <complex>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include <fftw3.h>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/demodulation/SDCReceive.h"
#include "extensions/DRM/duzaz/fac/FAC.h"
#include "extensions/DRM/duzaz/mlc/MLC.h"
#include "extensions/DRM/duzaz/ofdm/SymbolInterleaver.h"

using CCplxF = std::complex<float>;

// True for the signal rates the road takes: 12 kHz times 2, 4, 8, 16 or 32.
bool DRMSampleRateSupported(int iRate);

class CReceiveRoad {
  public:
    enum EState { ST_FREQ_ACQ = 0, ST_TIME_ACQ, ST_FRAME_ACQ, ST_TRACK };
    CReceiveRoad() = default;
    ~CReceiveRoad();
    CReceiveRoad(const CReceiveRoad &) = delete;
    CReceiveRoad &operator=(const CReceiveRoad &) = delete;

    // Starts acquisition afresh at the parameter record's signal rate; false (with
    // strError set) when the rate is not one the road takes.
    bool Restart(CParameter &P);
    // Real input samples; runs everything they complete.
    void Process(CParameter &P, const float *x, int n);
    // The simulation's ideal estimation: beside the received samples the same signal without
    // noise and the transmitted one; the true channel is their ratio in each FFT window.
    void ProcessIdeal(CParameter &P, const float *x, const float *clean, const float *sent, int n);
    CMLCDecoder *FACMLC() { return &FACDec; }
    CMLCDecoder *SDCMLC() { return &SDCDec; }
    CMLCDecoder *MSCMLC() { return &MSCDec; }

    // Results, for the controller and the file tool.
    std::deque<CVector<unsigned char>> MSCFrames;  // decoded multiplex frames, oldest first
    // Beside each multiplex frame: its frame's FAC block, and the super frame's SDC block with
    // the first frame of a super frame whose SDC was good (empty otherwise).
    std::deque<CVector<unsigned char>> FACBlocks, SDCBlocks;
    CFACReceive &FACReceiver() { return FACRx; }
    CSDCReceive &SDCReceiver() { return SDCRx; }
    std::string strError;
    EState eState = ST_FREQ_ACQ;
    long long iSamples = 0;      // input samples since the restart
    long long iFirstFAC = -1;    // input sample at which the first good FAC was complete
    long long iFirstSDC = -1;
    long long iSyncSample = -1;  // where the first symbol 0 of a frame was found (input samples)
    int iSyncFrame = -1;         // that frame's index in the super frame, once a FAC told it
    int iFACOk = 0, iFACBad = 0, iSDCOk = 0, iSDCBad = 0, iMSCFrames = 0;
    int iFACBadAfterFirst = 0, iSDCBadAfterFirst = 0;
    double rCarrierHz = 6000;    // where carrier 0 lies in the input spectrum
    double rSROppm = 0;          // sample-rate offset estimate
    float rMER = 0, rWMER = 0, rMERFAC = 0, rSNR = 0;
    float rDelayMs = 0;    // the channel's delay spread from the impulse response
    float rDopplerHz = 0;  // the pilots' spread in time
    // Settings: carrier-0 search window in Hz (centre, width; -1 for the whole band).
    float rSearchCentre = -1, rSearchWidth = -1;
    // Extra re-estimation passes of the MSC decoder.
    int iMLCIterations = 1;
    // Channel estimation: in frequency 0 linear, 1 DFT, 2 Wiener; in time 0 linear, 1 Wiener.
    // Read at the next layout change or restart.
    int iFreqInt = 2, iTimeInt = 1;
    // How far (in guards) the FFT window starts before the useful part; read at acquisition.
    float rEarlyGuards = 0.5f;
    // The last frames' equalised MSC cells (value and weight), for MER checks.
    std::vector<CEquSig> vecLastMSCCells;
    int iRestarts = 0;
    // Ideal estimation: the practical estimate's squared error against the true channel, and
    // the true channel's power, summed over the cells.
    double rIdealErr = 0, rIdealPow = 0;
    std::vector<double> vecIdealErrCarrier;  // the same error per carrier
    long long iIdealSymbols = 0;
    // For the display read-outs: the last equalised symbol's channel estimate; per carrier
    // the data cells' smoothed channel power and decision-error power (time constant 1 s).
    std::vector<CCplxF> vecLastH;
    std::vector<float> vecSigCarrier, vecNoiseCarrier;

  private:
    friend class CChannelEstimation;
    // One real input made analytic, from iZBase on.
    struct CStream {
        std::vector<float> vecReal;
        long long iRealBase = 0;
        std::vector<CCplxF> vecZ;
        long long iZBase = 0;
    };
    void Reset(CParameter &P);
    void Analytic(CStream &S, const float *x, int n);
    void Run(CParameter &P);
    void FreqAcquisition(CParameter &P);
    void TimeAcquisition(CParameter &P);
    void Symbols(CParameter &P);
    void Demodulate(const CStream &S, long long pos, std::vector<CCplxF> &out);
    float TimePilotMetric(const CParameter &P, const std::vector<CCplxF> &X) const;
    void ConfigureLayout(CParameter &P);
    void TrackSymbol(CParameter &P, std::vector<CCplxF> &X, long long pos);
    void EstimateAndEqualise(CParameter &P);
    void DesignFreqFilters(float snr);
    const std::vector<float> &TimeFilter(const long long *s, int n, long long tc);
    void FreqDFT(const std::vector<CCplxF> &G, std::vector<CCplxF> &H);
    void Doppler();
    // Where the sent symbol nearest the window at pos begins its useful part; -1 when none.
    long long SentSymbolStart(long long pos) const;
    // The true channel of row s into vecIdealC, with the sent symbol (useful part from bestU)
    // demodulated at pos; false when not found.
    bool IdealChannel(long long pos, long long bestU, int s);
    void ShiftTiming(int iDelta);
    // The delay profile of the channel estimate, averaged: the delay spread into rDelayMs;
    // true with how far (samples) the paths' centre lies from the guard's.
    bool Profile(const std::vector<CCplxF> &H, double &err);
    void CellDemapping(CParameter &P, int s, const std::vector<CEquSig> &eq, long long pos);
    bool LayoutChanged(const CParameter &P) const {
        return P.eRobustnessMode != iLayoutMode || P.eSpectOccup != iLayoutOcc;
    }
    void FrameEnd(CParameter &P, long long pos);
    void DecodeSuperFrame(CParameter &P);
    void Compact();

    int iRate = 0;
    // The received signal; in ideal estimation also the clean and the sent one.
    CStream In, Clean, Sent;
    std::vector<CCplxF> &vecZ = In.vecZ;
    long long &iZBase = In.iZBase;
    bool bIdeal = false;
    std::vector<CCplxF> vecIdealC, vecIdealS;  // the current symbol's, clean and sent
    long long iIdealPos = -1;
    std::vector<float> vecHilbert;

    // Frequency acquisition.
    int iAcqFFT = 0;
    long long iAcqNext = 0;
    int iAcqCandidate = -10;
    std::deque<std::vector<float>> AcqSpectra;
    fftwf_complex *pAcqBuf = nullptr;
    fftwf_plan AcqPlan = nullptr;
    std::vector<float> vecAcqWin;

    // Symbol timing.
    int iMode = 1;
    int iFFT = 0, iGuard = 0, iSym = 0;
    int iEarly = 0;              // samples the FFT window starts before the useful part
    long long iNextSym = 0;      // analytic-sample index of the next FFT window
    double rOmega = 0;           // mixer step (rad per sample) that puts carrier 0 at 6 kHz
    double rPhase = 0;           // mixer phase at iNextSym
    fftwf_complex *pBuf = nullptr;
    fftwf_plan Plan = nullptr;
    int iPlanSize = 0;
    fftwf_complex *pIRBuf = nullptr;
    fftwf_plan IRPlan = nullptr;
    std::vector<float> vecProfile;
    int iProfileCount = 0;
    float rProfileFirst = 0, rProfileLast = 0;  // the first and last path's delay (samples)
    float rProfileFloor = 0, rProfilePeak = 0;
    double rTimingAcc = 0;       // filtered residual timing (samples)
    long long iTimingShift = 0;  // sum of window moves since tracking began
    long long iTrackStart = 0;
    long long iSROFrom = -1;
    double rSROFromTotal = 0;

    // Frame acquisition history: demodulated symbols and their window positions.
    std::deque<std::vector<CCplxF>> SymHist;
    std::deque<long long> SymPos;
    std::deque<float> SymMetric;
    int iFrameAcqSymbols = 0;

    // Tracking.
    int iSymInFrame = 0;
    int iFrame = -1;  // frame within the super frame; -1 until a FAC tells it
    std::vector<CCplxF> vecPrevFreqPilots;
    bool bHavePrev = false;
    double rFreqAcc = 0;
    int iLayoutMode = -1, iLayoutOcc = -1;
    const CCellMappingTable *pTable = nullptr;
    std::vector<CCplxF> vecComp;  // per carrier: FFT scale and the early window's phase ramp
    int iBadFACRow = 0;
    int iFramesSinceSync = 0;
    bool bCollect = false;

    // Channel estimation: the last symbols in, their rows and pilot estimates.
    struct CSymRec {
        std::vector<CCplxF> X, Xc;  // received; the true channel (ideal estimation)
        int S = 0;
        long long pos = 0;
    };
    std::deque<CSymRec> Pending;
    int iDepth = 0, iWienerDepth = 0;   // symbols the estimate waits for later pilots
    std::vector<int> veciCol;           // carrier index of each gain-pilot column
    // Per column the last pilots, newest first: channel value, symbol counter, how many.
    static constexpr int kHist = 9;
    std::vector<std::array<CCplxF, kHist>> vecColH;
    std::vector<std::array<long long, kHist>> vecColS;
    std::vector<int> vecColN;
    long long iSymCounter = 0;
    // Time Wiener: pilots per filter, design Doppler (Hz, Gaussian sigma) and pilot SNR; the filters
    // by the pilots' offsets from the wanted symbol.
    int iTimeTaps = 0;
    double rTimeSigma = 1, rTimeSNR = 316, rSymDur = 0;
    std::unordered_map<uint64_t, std::vector<float>> TimeFilters;
    // Frequency Wiener: per carrier the first usable column of its window and the weights.
    std::vector<int> veciUsable;        // columns off the DC carrier
    int iFreqTaps = 0;
    std::vector<int> veciFStart;
    std::vector<float> vecFW;
    float rFreqDesignSNR = -1;
    // DFT interpolation over the column grid.
    fftwf_complex *pDftA = nullptr, *pDftB = nullptr;
    fftwf_plan DftInv = nullptr, DftFwd = nullptr;
    int iDftNp = 0, iDftM = 0;
    // Doppler: the pilots' correlation at one and two pilot spacings.
    std::complex<double> cCorr1 = 0, cCorr2 = 0, cCorr1Avg = 0, cCorr2Avg = 0;
    long long iCorrCount = 0;
    int iPilotStep = 0;
    double rNoiseAcc = 0, rSigAcc = 0;
    long long iNoiseCount = 0;

    // Cell demapping and decoders.
    std::vector<CEquSig> vecFAC, vecSDC, vecMSC;
    std::vector<CEquSig> vecSDCPos;  // cells of every frame's SDC positions
    CFACMLCDecoder FACDec;
    CSDCMLCDecoder SDCDec;
    CMSCMLCDecoder MSCDec;
    CSymbDeinterleaver Deint;
    CFACReceive FACRx;
    CSDCReceive SDCRx;
    CVector<unsigned char> vecFACBits[3], vecSDCBits;
    bool bSDCNew = false;
    bool bSDCKnown = false;
    bool bMSCReady = false;
    std::vector<int> iMSCConfigKey;  // empty: not set up
    int iMSCWarmUp = 0;
    bool bFACSeen = false;
    int iPendingFACId = -1;
    std::vector<float> vecMERAcc;
};
