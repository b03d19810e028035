/*
 * Holds the receiver's shared settings consistent and turns changes to them into re-initialisation
 * requests. A typical setter compares the new value with the stored one, returns if they match,
 * and otherwise stores it and asks the attached receiver for the matching re-initialisation;
 * without a receiver the value is just stored. Robustness mode, occupancy and sample rate feed the
 * cell mapping table, which the bandwidth and SNR figures read later, so the table has to be
 * rebuilt whenever one of them changes. ResetServices empties the service data but notes which
 * services were selected, and SetServiceID restores that selection when the same ID returns.
 */
#include "extensions/DRM/duzaz/Parameter.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "extensions/DRM/duzaz/DRMReceiver.h"

namespace {
// Indexed by the ESpecOcc value, in Hz; kOccText must keep the same order and length, because both
// lookups share the 0..5 range check.
constexpr int kBandwidth[6] = {4500, 5000, 9000, 10000, 18000, 20000};
constexpr const char *kOccText[6] = {"4,5 kHz", "5 kHz", "9 kHz", "10 kHz", "18 kHz", "20 kHz"};
constexpr int kVersionMajor = 2, kVersionMinor = 2;

// Copies the bytes with memcpy because reading an integer through a float pointer would break the
// aliasing rules.
float float_of_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}
// Modes C and D are combined here with SO_3 (10 kHz) or SO_5 (20 kHz) alone; the mode and
// occupancy setters use these two tests to replace another occupancy by SO_3.
bool mode_c_or_d(int m) { return m == RM_ROBUSTNESS_MODE_C || m == RM_ROBUSTNESS_MODE_D; }
bool occ_3_or_5(int o) { return o == SO_3 || o == SO_5; }
}  // namespace

int OccupancyBandwidthHz(int o) { return (o >= 0 && o < 6) ? kBandwidth[o] : 10000; }
const char *OccupancyText(int o) { return (o >= 0 && o < 6) ? kOccText[o] : "10 kHz"; }

void CRunningStats::Reset() {
    rSum = rLast = 0;
    iCount = 0;
    // The largest finite float goes into the minimum and the smallest positive normal float into
    // the maximum. The minimum thus starts above the maximum, which is how TakeMinMax recognises
    // that no sample has arrived.
    rMin = float_of_bits(0x7F7FFFFF);
    rMax = float_of_bits(0x00800000);
}

void CRunningStats::AddSample(float x) {
    rSum += x;
    rLast = x;
    iCount++;
    if (x > rMax) rMax = x;
    if (x < rMin) rMin = x;
}

// Returns the mean of the samples since the previous call, or 0 if there were none, then starts a
// new averaging window. The last value and the extremes are left alone, so GetLast still works
// afterwards.
float CRunningStats::TakeMean() {
    const float m = iCount < 1 ? 0.0f : rSum / float(iCount);
    rSum = 0;
    iCount = 0;
    return m;
}

// Has its own window, separate from that of TakeMean: it covers the samples since the previous
// call to this method. With no sample in between, both outputs are 0 rather than the start values.
void CRunningStats::TakeMinMax(float &rMinOut, float &rMaxOut) {
    if (rMin <= rMax) {
        rMinOut = rMin;
        rMaxOut = rMax;
    } else {
        rMinOut = rMaxOut = 0;
    }
    rMin = float_of_bits(0x7F7FFFFF);
    rMax = float_of_bits(0x00800000);
}

void CAltFreqInfo::Reset() {
    // Refills with 16 empty lists instead of clearing, so that indices 0..15 stay valid after a
    // reset.
    vecRegions.assign(16, {});
    vecSchedules.assign(16, {});
    vecFrequencyGroups.clear();
    vecOtherServices.clear();
    std::memset(iVersion, 0, sizeof iVersion);
}

// Tests the UTC time tTime (seconds since the epoch) against a weekly slot, working in minutes
// since Monday 00:00.
bool CScheduleEntry::IsActive(int64_t tTime) const {
    if (iDuration == 0) return true;
    const time_t t = time_t(tTime);
    struct tm g;
    gmtime_r(&t, &g);
    // tm_wday counts Sunday as 0, while the week here starts on Monday, so Sunday becomes the last
    // day at 8640. Tuesday 06:30 gives 2 * 1440 - 1440 + 390 = 1830.
    const int w = (g.tm_wday == 0 ? 8640 : g.tm_wday * 1440 - 1440) + g.tm_hour * 60 + g.tm_min;
    static constexpr struct {
        int bit, offset;
    } days[7] = {{0x40, 0}, {0x20, 1440}, {0x10, 2880}, {0x08, 4320}, {0x04, 5760}, {0x02, 7200}, {0x01, 8640}};
    for (const auto &d : days) {
        if (!(iDayCode & d.bit)) continue;
        const int b = iStartTime + d.offset, e = b + iDuration;
        // The second test handles a slot that runs past the end of the week (10080 minutes).
        // Sunday 23:00 for 120 minutes gives b = 10020 and e = 10140, so on Monday the minutes
        // below 60 still count as active.
        if ((b <= w && w <= e) || (e > 10080 && w < e - 10080)) return true;
    }
    return false;
}

std::string COtherServiceEntry::SystemName() const {
    if (iSystemID == 0) return "DRM";
    if (iSystemID >= 1 && iSystemID <= 2) return "AM";
    if (iSystemID >= 3 && iSystemID <= 8) return "FM";
    if (iSystemID >= 9 && iSystemID <= 11) return "DAB";
    return "";
}

// Systems 9..11 get no unit, because FrequencyText gives a channel name for them and writes MHz
// itself where a frequency follows.
std::string COtherServiceEntry::FrequencyUnit() const {
    if (iSystemID >= 0 && iSystemID <= 2) return "kHz";
    if (iSystemID >= 3 && iSystemID <= 8) return "MHz";
    return "";
}

// The system ID decides how the stored number is read: as plain kHz for 0..2, as steps of 0.1 MHz
// above 87.5 or 76.0 for 3..8, and as a channel code above that. Code 5 under system 3 gives 88. A
// bad index or system ID gives an empty string.
std::string COtherServiceEntry::FrequencyText(size_t i) const {
    if (i >= veciFrequencies.size() || iSystemID > 11 || iSystemID < 0) return "";
    const int f = veciFrequencies[i];
    std::ostringstream s;
    if (iSystemID <= 2) {
        s << f;
    } else if (iSystemID <= 5) {
        s << 87.5 + f * 0.1;
    } else if (iSystemID <= 8) {
        s << 76.0 + f * 0.1;
    } else if (f >= 0 && f <= 11) {
        s << "Band I channel " << (f / 4 + 2) << char('A' + f % 4);
    } else if (f >= 64 && f <= 95) {
        // Four blocks share a channel number: 64 gives 5A and 95 gives 12D.
        s << "Band III channel " << (f / 4 - 11) << char('A' + f % 4);
    } else if (f >= 96 && f <= 101) {
        // Channel 13 has six blocks, hence the modulus 6; 96 is a multiple of 6, so 96 gives 13A
        // and 101 gives 13F.
        s << "Band III+ channel " << "13" << char('A' + f % 6);
    } else if (f >= 128 && f <= 143) {
        s << "European L-Band channel L" << char('A' + (f - 128)) << ", " << 1452.96 + (f - 128) * 1.712 << " MHz";
    } else if (f >= 160 && f <= 182) {
        // The stream prints six significant digits by default, so code 160 (1452.816) appears as
        // channel 1, 1452.82 MHz.
        s << "Canadian L-Band channel " << (f - 159) << ", " << 1451.072 + (f - 159) * 1.744 << " MHz";
    } else {
        s << "unknown channel " << f;
    }
    return s.str();
}

CParameter::CParameter() {
    GenerateRandomSerial();
    // These arguments repeat the default values of eRobustnessMode, eSpectOccup and
    // iSigSampleRate; changing a default means changing them here too, or the table would not
    // match the fields.
    CellMappingTable.BuildTable(RM_ROBUSTNESS_MODE_B, SO_3, 48000);
    gps_data.iMask = 0;
    gps_data.iFix = 0;
}

void CParameter::SetReceiver(CDRMReceiver *pRx) {
    pDRMRec = pRx;
    // ResetServices chooses its branch by this copy of the mode. Detaching with null keeps the
    // last mode.
    if (pRx) eReceiverMode = pRx->GetReceiverMode();
}

// Returns 1 if the mode changed and 0 if it was already set. The occupancy is adjusted before the
// table is built, so going from mode B with SO_1 to mode C builds the table for SO_3.
int CParameter::SetRobustnessMode(int eNewMode) {
    if (mode_c_or_d(eNewMode) && !occ_3_or_5(eSpectOccup)) eSpectOccup = SO_3;
    if (eNewMode == eRobustnessMode) return 0;
    eRobustnessMode = eNewMode;
    CellMappingTable.BuildTable(eRobustnessMode, eSpectOccup, iSigSampleRate);
    if (pDRMRec) pDRMRec->RequestInitAll();
    return 1;
}

void CParameter::SetSpectrumOccupancy(int eNewOcc) {
    // Corrected before the comparison, so in mode C asking for SO_1 while SO_3 is set causes no
    // rebuild and no request.
    if (mode_c_or_d(eRobustnessMode) && !occ_3_or_5(eNewOcc)) eNewOcc = SO_3;
    if (eNewOcc == eSpectOccup) return;
    eSpectOccup = eNewOcc;
    CellMappingTable.BuildTable(eRobustnessMode, eSpectOccup, iSigSampleRate);
    if (pDRMRec) pDRMRec->RequestInitRobustnessMode();
}

// Sets both values in one step and rebuilds the table once, without the C/D occupancy check and
// without a request to the receiver; the caller must pass a fitting pair and arrange any
// re-initialisation.
void CParameter::SetModeAndOccupancy(int eMode, int eOcc) {
    eRobustnessMode = eMode;
    eSpectOccup = eOcc;
    CellMappingTable.BuildTable(eRobustnessMode, eSpectOccup, iSigSampleRate);
}

void CParameter::SetInterleaverDepth(int e) {
    if (eSymbolInterlMode == e) return;
    eSymbolInterlMode = e;
    if (pDRMRec) pDRMRec->RequestInitInterleaver();
}

void CParameter::SetMSCCodingScheme(int e) {
    if (eMSCCodingScheme == e) return;
    eMSCCodingScheme = e;
    if (pDRMRec) pDRMRec->RequestInitMSCDemapping();
}

void CParameter::SetSDCCodingScheme(int e) {
    if (eSDCCodingScheme == e) return;
    eSDCCodingScheme = e;
    if (pDRMRec) pDRMRec->RequestInitSDCDecoding();
}

void CParameter::SetStreamLength(int iStreamID, int iLenA, int iLenB) {
    CStreamRecord &s = Stream[iStreamID];
    if (s.iLenPartA == iLenA && s.iLenPartB == iLenB) return;
    s.iLenPartA = iLenA;
    s.iLenPartB = iLenB;
    if (pDRMRec) pDRMRec->RequestInitStreams();
}

void CParameter::SetMSCProtectionLevels(const int lv[3], bool bWithHierarch) {
    bool changed = false;
    if (MSCPrLe[0] != lv[0]) MSCPrLe[0] = lv[0], changed = true;
    if (MSCPrLe[1] != lv[1]) MSCPrLe[1] = lv[1], changed = true;
    // Without hierarchical modulation the third level is neither compared nor stored, so its old
    // value stays and cannot trigger a request.
    if (bWithHierarch && MSCPrLe[2] != lv[2]) MSCPrLe[2] = lv[2], changed = true;
    if (changed && pDRMRec) pDRMRec->RequestInitStreams();
}

void CParameter::SetAudioDataFlag(int iService, int eFlag) {
    if (Service[iService].eAudDataFlag == eFlag) return;
    Service[iService].eAudDataFlag = eFlag;
    if (pDRMRec) pDRMRec->RequestInitStreams();
}

void CParameter::SetNumDecodedBitsMSC(int iBits) {
    if (iNumDecodedBitsMSC == iBits) return;
    iNumDecodedBitsMSC = iBits;
    if (pDRMRec) pDRMRec->RequestInitMSCBits();
}

void CParameter::SetNumBitsHierarchical(int iBits) {
    if (iNumBitsHierarchFrameTotal == iBits) return;
    iNumBitsHierarchFrameTotal = iBits;
    if (pDRMRec) pDRMRec->RequestInitMSCBits();
}

void CParameter::SetNumDecodedBitsSDC(int iBits) {
    if (iNumSDCBitsPerSFrame == iBits) return;
    iNumSDCBitsPerSFrame = iBits;
    if (pDRMRec) pDRMRec->RequestInitSDCBits();
}

void CParameter::SetNumServices(int iAudio, int iData) {
    int active = 0;
    for (const auto &s : Service) active += s.iServiceID != SERV_ID_NONE;
    // Fewer announced services than known ones means that some entries are stale, and nothing here
    // tells which, so the reset drops them together. With three known IDs and an announcement of 1
    // audio and 1 data, 2 < 3 triggers it.
    if (iAudio + iData < active) {
        ResetServices();
        if (pDRMRec) pDRMRec->RequestInitMSCBits();
    }
    if (iAudio != iNumAudioService || iData != iNumDataService) {
        iNumAudioService = iAudio;
        iNumDataService = iData;
        if (pDRMRec) pDRMRec->RequestInitMSCBits();
    }
}

void CParameter::SetServiceID(int iService, uint32_t iID) {
    if (Service[iService].iServiceID == iID) return;
    if (iService == 0) {
        // The reset has to come before the new ID is written, since it sets the ID of service 0
        // back to SERV_ID_NONE.
        if (Service[0].iServiceID != 0) ResetServices();
        Service[0].iServiceID = iID;
        if (pDRMRec) pDRMRec->RequestInitStreams();
        return;
    }
    Service[iService].iServiceID = iID;
    if (pDRMRec) pDRMRec->RequestInitStreams();
    if (iID == 0) return;
    // ResetServices may have noted this ID as the selected audio service. When it returns, the
    // selection goes back to the noted index, and the note is cleared so that it works once.
    if (iID == LastAudioService.iServiceID) {
        iCurSelAudioService = LastAudioService.iIndex;
        LastAudioService = {};
        if (pDRMRec) pDRMRec->RequestInitAudioDecoding();
    }
    if (iID == LastDataService.iServiceID) {
        iCurSelDataService = LastDataService.iIndex;
        LastDataService = {};
        if (pDRMRec) pDRMRec->RequestInitDataDecoding();
    }
}

void CParameter::SetAudioParam(int iService, const CAudioParam &p) {
    const CAudioParam &o = Service[iService].AudioParam;
    // Fields left out of this comparison, such as strTextMessage, do not count as a change: a p
    // that differs in those alone is not stored.
    const bool equal = o.iStreamID == p.iStreamID && o.eAudioCoding == p.eAudioCoding && o.eSBRFlag == p.eSBRFlag &&
                       o.eAudioSamplRate == p.eAudioSamplRate && o.bTextflag == p.bTextflag &&
                       o.bEnhanceFlag == p.bEnhanceFlag && o.eAudioMode == p.eAudioMode &&
                       o.xHE_AAC_config == p.xHE_AAC_config;
    if (equal) return;
    Service[iService].AudioParam = p;
    if (pDRMRec) pDRMRec->RequestInitAudioDecoding();
}

void CParameter::SetDataParam(int iService, const CDataServiceParam &p) {
    const CDataServiceParam &o = Service[iService].DataParam;
    bool equal = o.iStreamID == p.iStreamID && o.ePacketModInd == p.ePacketModInd;
    // The packet fields matter only when ePacketModInd is 1, and iUserAppIdent only when
    // eAppDomain is 1 as well; differences elsewhere are ignored and not stored.
    if (equal && p.ePacketModInd == 1)
        equal = o.eDataUnitInd == p.eDataUnitInd && o.iPacketID == p.iPacketID && o.iPacketLen == p.iPacketLen &&
                o.eAppDomain == p.eAppDomain && (p.eAppDomain != 1 || o.iUserAppIdent == p.iUserAppIdent);
    if (equal) return;
    Service[iService].DataParam = p;
    if (pDRMRec) pDRMRec->RequestInitDataDecoding();
}

void CParameter::SetCurrentAudioService(int s) {
    // A service without an audio stream cannot be selected; the old selection then stays.
    if (iCurSelAudioService == s || Service[s].AudioParam.iStreamID == STREAM_ID_NONE) return;
    iCurSelAudioService = s;
    // An explicit choice overrides the remembered one, which could otherwise switch the selection
    // back when its ID reappears.
    LastAudioService = {};
    if (pDRMRec) pDRMRec->RequestInitAudioDecoding();
}

void CParameter::SetCurrentDataService(int s) {
    if (iCurSelDataService == s || Service[s].DataParam.iStreamID == STREAM_ID_NONE) return;
    iCurSelDataService = s;
    LastDataService = {};
    if (pDRMRec) pDRMRec->RequestInitDataDecoding();
}

namespace {
// The stream decides the coding: STREAM_ID_NONE gives AC_NONE, while a real stream such as 0 gives
// AC_AAC.
void clear_audio(CAudioParam &a, int iStreamID) {
    a.strTextMessage.clear();
    a.iStreamID = iStreamID;
    a.eAudioCoding = iStreamID == STREAM_ID_NONE ? CAudioParam::AC_NONE : CAudioParam::AC_AAC;
    a.eSBRFlag = 0;
    a.eAudioSamplRate = 4;
    a.bTextflag = a.bEnhanceFlag = 0;
    a.eAudioCoderField = a.eAudioMode = 0;
    a.xHE_AAC_config.clear();
}
// Clears the ID and flags as well as the texts, but not AudioParam or DataParam, which the caller
// handles.
void clear_service_texts(CServiceRecord &s) {
    s.iServiceID = SERV_ID_NONE;
    s.eCAIndication = 1;
    s.iLanguage = 0;
    s.strCountryCode.clear();
    s.strLanguageCode.clear();
    s.strLabel.clear();
    s.eAudDataFlag = 0;
    s.iServiceDescr = 0;
}
}  // namespace

void CParameter::ResetServices() {
    if (eReceiverMode == RM_DRM) {
        // Must run before the loop below wipes the IDs. Index 0 is not noted, because SetServiceID
        // does not look up remembered IDs for service 0.
        if (iCurSelAudioService > 0 && Service[iCurSelAudioService].iServiceID != SERV_ID_NONE)
            LastAudioService = {iCurSelAudioService, Service[iCurSelAudioService].iServiceID};
        if (iCurSelDataService > 0 && Service[iCurSelDataService].iServiceID != SERV_ID_NONE)
            LastDataService = {iCurSelDataService, Service[iCurSelDataService].iServiceID};
        for (int i = 0; i < 4; i++) {
            clear_audio(Service[i].AudioParam, STREAM_ID_NONE);
            Service[i].DataParam = {STREAM_ID_NONE, 1, 0, 0, 0, 0, 0};
            clear_service_texts(Service[i]);
            AudioComponentStatus[i].SetStatus(NOT_PRESENT);
            DataComponentStatus[i].SetStatus(NOT_PRESENT);
        }
        for (auto &s : Stream) s = {};
    } else {
        clear_audio(Service[0].AudioParam, 0);
        clear_service_texts(Service[0]);
        // Outside DRM mode a single audio service on stream 0 is set up, with the whole length in
        // part B, so its protected ratio is 0 and its bit rate 1044 * 0.02 = 20.88 kbit/s.
        Stream[0] = {0, 1044};
    }
    AltFreq.Reset();
    iYear = iMonth = iDay = 0;
    iUTCHour = iUTCMin = 0;
    iUTCOff = iUTCSense = 0;
    bValidUTCOffsetAndSense = false;
}

// Out-of-range numbers give 0, which includes STREAM_ID_NONE (5), so callers may pass an
// unassigned stream.
int CParameter::GetStreamLength(int iStreamID) const {
    if (iStreamID < 0 || iStreamID > 3) return 0;
    return Stream[iStreamID].iLenPartA + Stream[iStreamID].iLenPartB;
}

void CParameter::GetActiveServices(std::set<int> &out) const {
    out.clear();
    for (int i = 0; i < 4; i++)
        if (Service[i].iServiceID != SERV_ID_NONE) out.insert(i);
}

// Being a set, the result lists a stream once even if several services share it.
void CParameter::GetActiveStreams(std::set<int> &out) const {
    out.clear();
    for (const auto &s : Service) {
        if (s.iServiceID == SERV_ID_NONE) continue;
        if (s.AudioParam.iStreamID != STREAM_ID_NONE) out.insert(s.AudioParam.iStreamID);
        if (s.DataParam.iStreamID != STREAM_ID_NONE) out.insert(s.DataParam.iStreamID);
    }
}

float CParameter::GetBitRateKbps(int iService, bool bForceData) const {
    const CServiceRecord &s = Service[iService];
    const int id = (s.eAudDataFlag || bForceData) ? s.DataParam.iStreamID : s.AudioParam.iStreamID;
    if (id == STREAM_ID_NONE) return 0;
    // 0.02 equals 8 bits over 400 ms, so a length in bytes per 400 ms frame comes out in kbit/s.
    return float(GetStreamLength(id)) * 0.02f;
}

float CParameter::GetProtectedPartRatio(int iService) const {
    const CServiceRecord &s = Service[iService];
    const int id = s.eAudDataFlag ? s.DataParam.iStreamID : s.AudioParam.iStreamID;
    // The zero-length test prevents a division by zero and also keeps out-of-range IDs away from
    // the Stream index below.
    if (id == STREAM_ID_NONE || GetStreamLength(id) == 0) return 0;
    return float(Stream[id].iLenPartA) / float(GetStreamLength(id));
}

float CParameter::GetNominalBandwidth() const { return float(OccupancyBandwidthHz(eSpectOccup)); }

float CParameter::GetCarrierToNominalBandwidthRatio() const {
    // Carrier count times carrier spacing. For illustration, 200 carriers with an FFT of 1024 at
    // 48000 Hz occupy 9375 Hz, a ratio of 0.9375 in a 10 kHz channel.
    const float used = float(CellMappingTable.numCarriers) / float(CellMappingTable.fftSize) * float(iSigSampleRate);
    return used / GetNominalBandwidth();
}

float CParameter::GetNominalPilotSNRdB() const {
    const CCellMappingTable &t = CellMappingTable;
    // 0.23025851 is ln(10) / 10, so the exponential turns dB into a power ratio: 10 dB gives 10.
    const float lin = std::exp(rSysSimSNRdB * 0.23025851f);
    return 10.0f * std::log10(float(t.numCarriers) * t.avgGainPilotPower * lin / t.avgSymbolPower);
}

float CParameter::GetNominalSNRdB() const {
    return 10.0f * std::log10(GetCarrierToNominalBandwidthRatio() * std::exp(rSysSimSNRdB * 0.23025851f));
}

// Inverse of GetNominalSNRdB; stores and returns the system SNR, not the nominal one. With a ratio
// of 0.9375, a nominal 19.72 dB is stored as about 20 dB.
float CParameter::SetNominalSNRdB(float rDB) {
    rSysSimSNRdB = 10.0f * std::log10(std::exp(rDB * 0.23025851f) / GetCarrierToNominalBandwidthRatio());
    return rSysSimSNRdB;
}

void CParameter::SetDataDirectory(const std::string &s) {
    if (s.empty())
        sDataFilesDirectory = "data/";
    else
        sDataFilesDirectory = s.back() == '/' ? s : s + "/";
}

// The field is public and may have been set without SetDataDirectory, so the slash is checked
// again. "data/" with sub "x" gives "data/x/"; an empty field with sub "x" gives "x/".
std::string CParameter::GetDataDirectory(const char *sub) const {
    std::string r = sDataFilesDirectory;
    if (r.empty() && !sub) return "data/";
    if (!r.empty() && r.back() != '/') r += '/';
    if (!sub) return r;
    r += sub;
    if (r.empty()) return "data/";
    if (r.back() != '/') r += '/';
    return r;
}

void CParameter::GenerateRandomSerial() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    srand(unsigned(time(nullptr)));
    std::string s;
    // The 64-bit product keeps rand() * 35 from overflowing an int, and the division brings the
    // index into 0..35, within the 36 characters.
    for (int i = 0; i < 6; i++) s += alphabet[int64_t(rand()) * 35 / 2147483647];
    sSerialNumber = s;
}

// Builds 4 + 2 + 4 + 6 = 16 characters; the version part is "0202". A short serial is padded with
// underscores ("ab" becomes "ab____") and a long one is cut to six. Call it again after changing
// sSerialNumber, as nothing else here updates the ID.
void CParameter::GenerateReceiverID() {
    char v[8];
    snprintf(v, sizeof v, "%02d%02d", kVersionMajor, kVersionMinor);
    std::string serial = sSerialNumber;
    if (serial.size() < 6) serial.append(6 - serial.size(), '_');
    sReceiverID = std::string("vovo") + "CL" + v + serial.substr(0, 6);
}

std::string CParameter::EmptyText() const { return std::ostringstream().str(); }
