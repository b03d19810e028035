/*
 * Defines the shared state of the receiver as plain public fields, with a layer of setters on top.
 * Modules may read the fields directly, but a change that affects processing should go through a
 * setter, because that is where the receiver is told what to initialise again. Services and
 * streams are held in tables of four, linked by the stream numbers inside the audio and data
 * parameters, and reserved ID values mark empty entries. The small records carry defaults that
 * describe this empty state, so a fresh object is usable before anything has been received.
 */
#pragma once
// The one record every DRM receiver module reads and writes, and its small member records.
#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/matlib/Matlib.h"
#include "extensions/DRM/duzaz/standin/Standins.h"
#include "extensions/DRM/duzaz/util/Vector.h"

class CDRMReceiver;

// The table builder and the C/D occupancy rule take these values as plain int, since the setters
// do not use the enum type.
enum ERobMode { RM_ROBUSTNESS_MODE_A = 0, RM_ROBUSTNESS_MODE_B, RM_ROBUSTNESS_MODE_C, RM_ROBUSTNESS_MODE_D,
                RM_ROBUSTNESS_MODE_E };
// The values double as indices into the bandwidth and text tables of OccupancyBandwidthHz and
// OccupancyText, so their order must not change.
enum ESpecOcc { SO_0 = 0, SO_1, SO_2, SO_3, SO_4, SO_5 };
enum ECodScheme { CS_0_NONE = 0, CS_1_SM = 1, CS_2_SM = 2, CS_3_HMSYM = 3, CS_3_HMMIX = 4 };
enum ESDCCodScheme { SDC_4QAM = 0, SDC_16QAM = 1 };
// ResetServices treats RM_DRM in one way and the other three values in another.
enum ERecMode { RM_DRM = 0, RM_AM = 1, RM_FM = 2, RM_NONE = 3 };
enum ETypeRxStatus { NOT_PRESENT = 0, CRC_ERROR = 1, DATA_ERROR = 2, RX_OK = 3 };
// What the transmitter's SDC says of the time: nothing, the local clock as it stands, UTC, or
// UTC with the local offset.
enum ETimeMode { TM_OFF = 0, TM_LOCAL = 1, TM_UTC = 2, TM_UTC_OFFS = 3 };

// Lies above the 24-bit range of DRM service IDs, so a broadcast ID cannot equal it. An ID of 0
// does not mean empty: the active-service checks compare with this constant.
constexpr uint32_t SERV_ID_NONE = 0x2000000;
// Outside the valid stream numbers 0..3, so it must be tested for before indexing Stream;
// GetStreamLength accepts it and returns 0.
constexpr int STREAM_ID_NONE = 5;

// Nominal channel bandwidth of an occupancy (10 kHz for an unknown one) and its text.
int OccupancyBandwidthHz(int iOcc);
const char *OccupancyText(int iOcc);

// The stream length is the sum of both parts; GetProtectedPartRatio reports the share of part A,
// for example 100 and 300 give 0.25.
struct CStreamRecord {
    int iLenPartA = 0;
    int iLenPartB = 0;
};

// ResetServices fills this record with a brace list, so the order of the fields matters. Its
// values differ from the defaults below: it sets eDataUnitInd and eAppDomain to 0, not 1.
struct CDataServiceParam {
    int iStreamID = STREAM_ID_NONE;
    int ePacketModInd = 1;
    int eDataUnitInd = 1;
    int iPacketID = 0;
    int iPacketLen = 0;
    int eAppDomain = 1;
    int iUserAppIdent = 0;
};

// The entry counts as active once iServiceID differs from SERV_ID_NONE, whatever the other fields
// hold.
struct CServiceRecord {
    uint32_t iServiceID = SERV_ID_NONE;
    int eCAIndication = 1;
    int iLanguage = 0;
    // Nonzero makes the bit rate and protection figures use the stream in DataParam instead of the
    // one in AudioParam.
    int eAudDataFlag = 0;
    int iServiceDescr = 0;
    std::string strCountryCode;
    std::string strLanguageCode;
    std::string strLabel;
    CAudioParam AudioParam;
    CDataServiceParam DataParam;
};

// Keeps the latest status together with running totals. SetStatus does not reset the totals, and
// the NOT_PRESENT that ResetServices writes counts as an update too.
class CReceiveStatus {
  public:
    void SetStatus(int eCode) {
        eStatus = eCode;
        iNumUpdates++;
        if (eCode == RX_OK) iNumOK++;
    }
    int GetStatus() const { return eStatus; }
    int eStatus = 0;
    int iNumUpdates = 0;
    int iNumOK = 0;
};

// Serves three readers from one series of samples: the latest value, a mean and a min/max pair.
// Taking the mean and taking the extremes restart separately, so one reader does not disturb the
// other.
class CRunningStats {
  public:
    CRunningStats() { Reset(); }
    void Reset();
    void AddSample(float x);
    float GetLast() const { return rLast; }
    float TakeMean();
    void TakeMinMax(float &rMinOut, float &rMaxOut);

    float rSum, rLast, rMin, rMax;
    int iCount;
};

struct CGPSRecord {
    // Separate bits, so iMask can combine them: time and position together are 0x02 | 0x08 = 0x0A.
    enum { MASK_TIME = 0x02, MASK_LATLON = 0x08, MASK_ALT = 0x10, MASK_SPEED = 0x20, MASK_HEADING = 0x40,
           MASK_FIX = 0x100, MASK_SATS = 0x10000 };
    uint32_t iMask = 0;
    double dTime = 0, dLatitude = 0, dLongitude = 0, dAltitude = 0, dSpeed = 0, dHeading = 0;
    int iFix = 0;
    int iSatellites = 0;
};

// One schedule item of the alternative-frequency lists: a weekly slot.
struct CScheduleEntry {
    int iDayCode = 0;    // 0x40 Monday .. 0x01 Sunday
    int iStartTime = 0;  // minute of the day
    int iDuration = 0;   // minutes; 0 = always
    bool IsActive(int64_t tTime) const;
};

// The entries of veciFrequencies have no meaning without iSystemID, which decides whether they are
// kHz, 0.1 MHz steps or channel codes.
struct COtherServiceEntry {
    std::vector<int> veciFrequencies;
    uint32_t iServiceID = SERV_ID_NONE;
    int iSystemID = 0;
    std::string SystemName() const;
    std::string FrequencyUnit() const;
    std::string FrequencyText(size_t i) const;
};

struct CRegionItem {
    std::vector<int> veciCIRAFZones;
    int iLatitude = 0, iLongitude = 0, iLatitudeEx = 0, iLongitudeEx = 0;
};

struct CFreqGroupEntry {
    std::vector<int> veciFrequencies;
    std::vector<int> veciServRestrict;
};

struct CAltFreqInfo {
    // Regions and schedules are two tables of 16 lists, so an index of 0..15 is valid from the
    // start, even though the lists are empty.
    std::vector<std::vector<CRegionItem>> vecRegions = std::vector<std::vector<CRegionItem>>(16);
    std::vector<std::vector<CScheduleEntry>> vecSchedules = std::vector<std::vector<CScheduleEntry>>(16);
    std::vector<CFreqGroupEntry> vecFrequencyGroups;
    std::vector<COtherServiceEntry> vecOtherServices;
    uint8_t iVersion[4] = {0, 0, 0, 0};
    void Reset();
};

// A first-in, first-out queue in a fixed register: Add writes behind the last used entry and Take
// reads the front.
class CSimulationBitStore {
  public:
    void Add(unsigned int v) {
        // When the store is full, the new value is dropped without notice; after 50 values without
        // a Take, the 51st is lost.
        if (iFill < iMaxLen) vecBits[iFill++] = v;
    }
    unsigned int Take() {
        const unsigned int v = vecBits[0];
        // Appending a zero moves the remaining values down by one, so the next one is at index 0
        // and iFill has to drop by one as well.
        vecBits.AddEnd(0);
        iFill--;
        return v;
    }
    // Must equal the size given to vecBits on the next line, since Add checks against this number
    // and not against the register.
    int iMaxLen = 50;
    CShiftRegister<unsigned int> vecBits = CShiftRegister<unsigned int>(50);
    int iFill = 0;
};

struct CServiceInformation {
    uint32_t id = 0;
    // A set, so a label that is received repeatedly is kept once.
    std::set<std::string> label;
};

// Notes a selected service across ResetServices. The index alone would not do, because after a
// reset the ID has to show that the same service is back.
struct CRememberedSelection {
    int iIndex = 0;
    uint32_t iServiceID = SERV_ID_NONE;
};

class CParameter {
  public:
    CParameter();
    // A copy takes over the receiver pointer too, so setters called on the copy send their
    // requests to the same receiver.
    CParameter(const CParameter &) = default;
    CParameter &operator=(const CParameter &) = default;
    virtual ~CParameter() = default;

    // Stores the pointer without taking ownership; the destructor does not delete it. Until this
    // is called, setters change values without sending requests.
    void SetReceiver(CDRMReceiver *pRx);
    CDRMReceiver *GetReceiver() const { return pDRMRec; }

    // Setters that ask the receiver for the re-initialisations a change needs.
    int SetRobustnessMode(int eNewMode);
    // In modes C and D the stored value may differ from the requested one, so read it back with
    // GetSpectrumOccup.
    void SetSpectrumOccupancy(int eNewOcc);
    void SetInterleaverDepth(int eNewDepth);
    void SetMSCCodingScheme(int eNewScheme);
    void SetSDCCodingScheme(int eNewScheme);
    // iStreamID is used as an index without a check and must be 0..3; the same holds for iService
    // in the setters below.
    void SetStreamLength(int iStreamID, int iLenA, int iLenB);
    void SetMSCProtectionLevels(const int iLevels[3], bool bWithHierarch);
    void SetAudioDataFlag(int iService, int eFlag);
    void SetNumDecodedBitsMSC(int iBits);
    void SetNumBitsHierarchical(int iBits);
    void SetNumDecodedBitsSDC(int iBits);
    void SetNumServices(int iAudio, int iData);
    void SetServiceID(int iService, uint32_t iID);
    void SetAudioParam(int iService, const CAudioParam &p);
    void SetDataParam(int iService, const CDataServiceParam &p);
    void SetCurrentAudioService(int iService);
    void SetCurrentDataService(int iService);

    void SetModeAndOccupancy(int eMode, int eOcc);
    // Unlike the setters above, this one and the next store the value without a request to the
    // receiver.
    void SetNumAudioDecoderBits(int iBits) {
        if (iNumAudioDecoderBits != iBits) iNumAudioDecoderBits = iBits;
    }
    void SetNumDataDecoderBits(int iBits) {
        if (iNumDataDecoderBits != iBits) iNumDataDecoderBits = iBits;
    }
    // Adds a sample to SNRstat; GetSNR then returns this latest value, not the mean.
    void SetSNR(float rDB) { SNRstat.AddSample(rDB); }
    void SetSignalStrength(float rDB) { rSigStr = rDB; }
    float SetNominalSNRdB(float rDB);
    void SetDataDirectory(const std::string &s);
    // Replaces the whole record without a comparison or a request, so the caller has to arrange
    // any re-initialisation.
    void SetServiceParameters(int iService, const CServiceRecord &s) { Service[iService] = s; }

    void ResetServices();

    int GetStreamLength(int iStreamID) const;
    // Returns a copy: changing it has no effect until it is passed back through SetAudioParam.
    CAudioParam GetAudioParam(int iService) const { return Service[iService].AudioParam; }
    CDataServiceParam GetDataParam(int iService) const { return Service[iService].DataParam; }
    void GetActiveServices(std::set<int> &out) const;
    void GetActiveStreams(std::set<int> &out) const;
    float GetBitRateKbps(int iService, bool bForceData) const;
    float GetProtectedPartRatio(int iService) const;
    float GetSNR() const { return SNRstat.GetLast(); }
    float GetSignalStrength() const { return rSigStr; }
    float GetNominalPilotSNRdB() const;
    float GetNominalSNRdB() const;
    float GetNominalBandwidth() const;
    float GetCarrierToNominalBandwidthRatio() const;
    std::string GetDataDirectory(const char *sub = nullptr) const;
    int GetAudSampleRate() const { return iAudSampleRate; }
    int GetSigSampleRate() const { return iSigSampleRate; }
    int GetSigUpsampleRatio() const { return iSigUpscaleRatio; }
    int GetCurSelAudioService() const { return iCurSelAudioService; }
    int GetCurSelDataService() const { return iCurSelDataService; }
    int GetWaveMode() const { return eRobustnessMode; }
    int GetSpectrumOccup() const { return eSpectOccup; }

    void GenerateRandomSerial();
    void GenerateReceiverID();
    std::string EmptyText() const;

    // 1..11
    CDRMReceiver *pDRMRec = nullptr;
    int eSymbolInterlMode = 0;
    int eMSCCodingScheme = 0;
    int eSDCCodingScheme = 0;
    int iNumAudioService = 0;
    int iNumDataService = 0;
    int iAMSSCarrierMode = 0;
    // 16 blanks, the same width as the ID that GenerateReceiverID builds.
    std::string sReceiverID = std::string(16, ' ');
    std::string sSerialNumber;
    std::string sDataFilesDirectory = "data/";
    int iSpare11 = 0;
    // 12..22
    int MSCPrLe[3] = {0, 0, 0};  // part A, part B, hierarchical
    // Indexed by stream number, not by service number.
    std::vector<CStreamRecord> Stream = std::vector<CStreamRecord>(4);
    std::vector<CServiceRecord> Service = std::vector<CServiceRecord>(4);
    // This and DataComponentStatus run parallel to Service, so index i refers to the same service
    // in each.
    std::vector<CReceiveStatus> AudioComponentStatus = std::vector<CReceiveStatus>(4);
    std::vector<CReceiveStatus> DataComponentStatus = std::vector<CReceiveStatus>(4);
    std::map<uint32_t, CServiceInformation> ServiceInformation;
    int iNumBitsHierarchFrameTotal = 0;
    int iNumDecodedBitsMSC = 0;
    int iNumSDCBitsPerSFrame = 0;
    int iNumAudioDecoderBits = 0;
    int iNumDataDecoderBits = 0;
    // 23..33
    int iYear = 0, iMonth = 0, iDay = 0;
    int iUTCHour = 0, iUTCMin = 0;
    int iUTCOff = 0;
    int iUTCSense = 0;
    // ResetServices clears this together with the offset and its sense, so a zero offset after a
    // reset is not taken for a received one.
    bool bValidUTCOffsetAndSense = false;
    int eTimeMode = TM_OFF;  // the transmitter's time and date entity
    int iFrameIDTransm = 0;
    // Eight bits wide, so counting past 255 wraps to 0.
    uint8_t iFrameIDReceiv = 0;
    float rFreqOffsetAcqui = 0, rFreqOffsetTrack = 0, rResampleOffset = 0;
    int iTimingOffsTrack = 0;
    // While this is RM_NONE, ResetServices takes its non-DRM branch; SetReceiver copies in the
    // actual mode.
    int eReceiverMode = RM_NONE;
    int eAcquiState = 0;
    int iReceptionType = 0;
    // 34..41
    CVector<unsigned char> vecbiAudioFrameStatus;
    bool bMeasurePSD = false, bMeasurePSDAlways = false;
    float rPIRStart = 0, rPIREnd = 0;
    CVector<float> vecrPSD, vecrPIR;
    CMatrix<CComplex> matcReceivedPilotValues;
    CSimulationBitStore RawSimDa;
    int eSimType = 0;
    double iDRMChannelNum = 0, iSpecChDoppler = 0;
    float rBitErrRate = 0;
    double rSyncTestParam = 0;
    int iNumBitErrors = 0;
    std::vector<int> iChanEstDelay = std::vector<int>(4);
    int iNumTaps = 0, iPathDelay = 0;
    float rSimGainCorr = 1.0f;  // the ideal estimator's factor on the paths' gains
    int iSimDelayOffset = 0;    // what the ideal estimator adds to every path delay
    // 42..49
    CReceiveStatus FrameSyncStatus, TimeSyncStatus, InputStatus, OutputStatus, FACStatus, SDCStatus, AudioStatus,
        AudioStatus2;
    // 50..56
    int FrontEndCorrectionType = 0;
    float rSMeterBandwidth = 10000.0f;
    float rDefMeasurementBandwidth = 10000.0f;
    bool bAutoMeasurementBandwidth = true;
    float rCalFactorAM = 0.0f;
    float rCalFactorDRM = 0.0f;
    float rIFCentreFreq = 12000.0f;
    // 57..63
    CAltFreqInfo AltFreq;
    float rMER = 0, rWMERMSC = 0, rWMERFAC = 0;
    float rSigmaEstimate = 0, rMinDelay = 0, rMaxDelay = 0;
    bool bMeasureDelay = false;
    CRealVector vecrRdel, vecrRdelThresholds, vecrRdelIntervals;
    bool bMeasureDoppler = false;
    float rRdop = 0;
    bool bMeasureInterference = false;
    int iDelayA = 0, iDelayB = 0, iDelayC = 0;
    float rCNR = 0, rIFOffset = 0, rIFLevel = 0;
    // 64..72
    CCellMappingTable CellMappingTable;
    // SetSNR feeds SNRstat, while SetSignalStrength writes rSigStr and leaves SigStrstat
    // untouched.
    CRunningStats SNRstat, SigStrstat;
    std::string sSpare1, sSpare2;
    CGPSRecord gps_data;
    bool use_gpsd = false;
    bool bSpare70 = false;
    std::string gps_host = "localhost";
    std::string gps_port = "2947";
    // 73..89
    int iAudSampleRate = 48000;
    // CellMappingTable is built for this rate, and the bandwidth ratio combines the two; after a
    // direct change the table has to be rebuilt.
    int iSigSampleRate = 48000;
    int iSigUpscaleRatio = 1;
    int iNewAudSampleRate = 0;
    int iNewSigSampleRate = 0;
    int iNewSigUpscaleRatio = 0;
    // SNR relative to the band the carriers occupy; GetNominalSNRdB and SetNominalSNRdB convert it
    // to and from the nominal channel bandwidth.
    float rSysSimSNRdB = 0.0f;
    int iFrequency = 0;
    bool bSpare81 = false;
    int iSpare81 = 0;
    float rSigStr = 0.0f;
    // Both selections are indices into Service and survive ResetServices, so for a while they may
    // point to an empty entry.
    int iCurSelAudioService = 0;
    int iCurSelDataService = 0;
    // The constructor builds the first table with the same mode and occupancy written out as
    // constants; keep them in step.
    int eRobustnessMode = RM_ROBUSTNESS_MODE_B;
    int eSpectOccup = SO_3;
    // Filled by ResetServices in DRM mode, used up by SetServiceID when the ID returns, and
    // dropped when a different service is selected by hand.
    CRememberedSelection LastAudioService, LastDataService;
    bool lenient_RSCI = false;
    // The strongest interferer the channel estimation finds: its frequency (Hz) and its power
    // to the noise and to the signal (dB).
    float rInterfFreq = 0, rInterfToNoise = 0, rInterfToSignal = 0;
};
