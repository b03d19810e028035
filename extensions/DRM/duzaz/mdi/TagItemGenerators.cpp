/*
 * Turns receiver state into the payload bits of single tag items, one generator per tag name. Each
 * Fill settles the exact payload length, calls BeginTag with it to write the name and length
 * header, then writes the fields in a fixed order at the bit position. When a value is not
 * available, many generators emit a header with length 0 through MarkEmpty, while others send
 * all-ones or zero fields. The finished bits stay in the generator until a packet generator copies
 * them, so Fill has to run before the packet is sent. Since the header is written first, a change
 * to any field width must be matched in the BeginTag argument.
 */
#include "extensions/DRM/duzaz/mdi/TagItemGenerators.h"

#include <algorithm>
#include <cmath>
#include <set>

using tagfmt::PutChars;
using tagfmt::PutMER;
using tagfmt::PutS16;
using tagfmt::PutS16x256;

void CTagItemGeneratorNamed::CopyBits(CVectorEx<unsigned char> *pBlock, int n) {
    // A null block counts as empty: all n bits come out 0 and the payload still has the length its
    // header declares.
    const int have = pBlock ? pBlock->Size() : 0;
    for (int i = 0; i < n; i++) vecbiTag.WriteBits(i < have ? ((*pBlock)[i] & 1u) : 0u, 1);
}

// Each result is exactly four characters, so an unknown mode still fills the 32-bit payload
// declared by the rdmo and cdmo items.
const char *ReceiverModeTag(int eMode) {
    switch (eMode) {
        case RM_DRM: return "drm_";
        case RM_AM: return "am__";
        case RM_FM: return "fm__";
        default: return "    ";
    }
}

// The content is constant (32 bits of characters and two 16-bit fields make 64), so one call
// serves for any number of packets.
void CTagItemGeneratorProTyMDI::Fill() {
    BeginTag(64);
    PutChars(vecbiTag, "DMDI", 4);
    vecbiTag.WriteBits(0, 16);
    vecbiTag.WriteBits(0, 16);
}

void CTagItemGeneratorProTyRSCI::Fill() {
    BeginTag(64);
    PutChars(vecbiTag, "RSCI", 4);
    vecbiTag.WriteBits(3, 16);
    vecbiTag.WriteBits(0, 16);
}

void CTagItemGeneratorLoFrCnt::Fill() {
    // Call this once per frame: the count goes out first and is then advanced, so the first item
    // carries 0. Filling twice for one frame would skip a number and look like a lost frame to a
    // receiver that checks the count. The unsigned counter wraps to 0 after 0xFFFFFFFF.
    BeginTag(32);
    vecbiTag.WriteBits(iFrameCounter, 32);
    iFrameCounter++;
}

void CTagItemGeneratorFAC::Fill(CParameter &P, CSingleBuffer<unsigned char> &FACData) {
    // With no FAC the item stays in the packet with length 0, and clearing the buffer keeps old
    // bits out of the next frame.
    if (P.FACStatus.GetStatus() == NOT_PRESENT) {
        MarkEmpty();
        FACData.Clear();
        return;
    }
    // The payload is 72 bits whatever the buffer holds: 48 buffered bits, for example, are
    // followed by 24 zeros.
    BeginTag(72);
    const int have = std::min(FACData.GetFillLevel(), 72);
    CopyBits(FACData.Get(std::max(have, 0)), std::max(have, 0));
    vecbiTag.WriteBits(0, 72 - std::max(have, 0));
}

void CTagItemGeneratorSDC::Fill(CParameter &P, CSingleBuffer<unsigned char> &SDCData) {
    if (P.SDCStatus.GetStatus() == NOT_PRESENT) {
        MarkEmpty();
        SDCData.Clear();
        return;
    }
    const int N = P.iNumSDCBitsPerSFrame;
    // The subtraction of 4 below needs N of at least 4. A block that is not yet complete gives an
    // empty item and stays in the buffer.
    if (N < 4 || SDCData.GetFillLevel() < N) {
        MarkEmpty();
        return;
    }
    // The payload is 4 zero bits plus k + 4 data bits, which makes whole bytes. For N = 190, k is
    // 8 * (186 / 8) = 184, so the item has 192 bits: 4 zeros and the first 188 bits of the block;
    // the last 2 are left out.
    const int k = 8 * ((N - 4) / 8);
    BeginTag(k + 8);
    vecbiTag.WriteBits(0, 4);
    CopyBits(SDCData.Get(N), k + 4);
}

void CTagItemGeneratorSDCChanInf::Fill(CParameter &P) {
    std::set<int> streams;
    P.GetActiveStreams(streams);
    // One byte of protection levels, then three bytes per active stream: two streams give 56 bits.
    // The set iterates in ascending order, so the entries follow the stream numbers.
    BeginTag(8 + 24 * int(streams.size()));
    vecbiTag.WriteBits(0, 4);
    vecbiTag.WriteBits(unsigned(P.MSCPrLe[0]) & 3, 2);
    vecbiTag.WriteBits(unsigned(P.MSCPrLe[1]) & 3, 2);
    for (int s : streams) {
        const CStreamRecord &r = P.Stream[size_t(s)];
        // In the two hierarchical schemes stream 0 has a 2-bit protection level and 10 zero bits
        // where the 12-bit part A length otherwise stands, so the entry remains 24 bits wide.
        if (s == 0 && (P.eMSCCodingScheme == CS_3_HMSYM || P.eMSCCodingScheme == CS_3_HMMIX)) {
            vecbiTag.WriteBits(unsigned(P.MSCPrLe[2]) & 3, 2);
            vecbiTag.WriteBits(0, 10);
        } else {
            vecbiTag.WriteBits(unsigned(std::max(r.iLenPartA, 0)) & 0xFFF, 12);
        }
        vecbiTag.WriteBits(unsigned(std::max(r.iLenPartB, 0)) & 0xFFF, 12);
    }
}

void CTagItemGeneratorRobMod::Fill(int eMode) {
    BeginTag(8);
    if (eMode >= RM_ROBUSTNESS_MODE_A && eMode <= RM_ROBUSTNESS_MODE_D) vecbiTag.WriteBits(unsigned(eMode), 8);
}

void CTagItemGeneratorRINF::Fill(const std::string &strID) {
    // The ID takes 16 characters: a shorter one is zero-padded and a longer one is cut.
    BeginTag(128);
    PutChars(vecbiTag, strID, 16);
}

std::string CTagItemGeneratorStr::TagName() const {
    // The name must be four characters for the header, so a stream number outside 0 to 3 gets a
    // question mark in place of its digit.
    return iStreamNumber >= 0 && iStreamNumber <= 3 ? "str" + std::to_string(iStreamNumber) : "str?";
}

void CTagItemGeneratorStr::Fill(CParameter &P, CSingleBuffer<unsigned char> &StreamData) {
    const int n = P.GetStreamLength(iStreamNumber);
    // Returning here leaves the item as it was before the call; a caller that wants the tag absent
    // has to use Clear() first. Stream lengths are in bytes, buffer levels in bits.
    if (n <= 0 || iStreamNumber > 3 || StreamData.GetFillLevel() < 8 * n) return;
    CVectorEx<unsigned char> *b = StreamData.Get(8 * n);
    BeginTag(8 * n);
    CopyBits(b, 8 * n);
}

std::string CTagItemGeneratorRBP::TagName() const {
    return iStreamNumber >= 0 && iStreamNumber <= 3 ? "rbp" + std::to_string(iStreamNumber) : "rbp?";
}

void CTagItemGeneratorMERFormat::Fill(bool bValid, float rValue) {
    if (!bValid) return MarkEmpty();
    BeginTag(16);
    PutMER(vecbiTag, rValue);
}

void CTagItemGeneratorRDEL::Fill(bool bValid, const CRealVector &vecrPercent, const CRealVector &vecrDelays) {
    if (!bValid) return MarkEmpty();
    // The entries are pairs, so the shorter list decides how many go out. Each takes 24 bits, a
    // percentage byte and a 16-bit delay; three pairs make 72 bits.
    const int m = std::min(vecrPercent.Size(), vecrDelays.Size());
    BeginTag(24 * m);
    for (int i = 0; i < m; i++) {
        const float p = vecrPercent[i];
        // The percentage is truncated, so 90.7 is sent as 90; zero, negative and non-finite values
        // are sent as 0.
        vecbiTag.WriteBits(std::isfinite(p) && p > 0 ? unsigned(long(p)) & 0xFF : 0u, 8);
        PutMER(vecbiTag, vecrDelays[i]);
    }
}

void CTagItemGeneratorRAFS::Fill(CParameter &P) {
    const int n = P.vecbiAudioFrameStatus.Size();
    if (n == 0) return MarkEmpty();
    // More statuses than the payload holds keep the first 40.
    const int k = std::min(n, MAX_STATUS_BITS);
    // The length is fixed at one count byte plus 40 status bits. Ten statuses give a count of 10,
    // ten bits and 30 zeros; the count tells a reader where the padding starts.
    BeginTag(48);
    vecbiTag.WriteBits(unsigned(k), 8);
    for (int i = 0; i < k; i++) vecbiTag.WriteBits(P.vecbiAudioFrameStatus[i] & 1u, 1);
    vecbiTag.WriteBits(0, MAX_STATUS_BITS - k);
}

void CTagItemGeneratorRINT::Fill(bool bValid, float rFreq, float rRatio1, float rRatio2) {
    if (!bValid) return MarkEmpty();
    BeginTag(48);
    PutS16(vecbiTag, rFreq);
    PutMER(vecbiTag, rRatio1);
    PutMER(vecbiTag, rRatio2);
}

void CTagItemGeneratorRNIP::Fill(bool bValid, float rOffsetHz, float rLevelDB) {
    if (!bValid) return MarkEmpty();
    BeginTag(32);
    PutS16(vecbiTag, rOffsetHz);
    PutS16x256(vecbiTag, rLevelDB);
}

void CTagItemGeneratorSignalStrength::Fill(bool bValid, float rValue) {
    if (!bValid) return MarkEmpty();
    BeginTag(16);
    PutS16x256(vecbiTag, rValue);
}

void CTagItemGeneratorReceiverStatus::Fill(CParameter &P) {
    BeginTag(32);
    const int audio = P.GetCurSelAudioService();
    // The selection may name no service or one without a status entry; checking the index first
    // avoids reading outside the vector and reports such a service as not present.
    const int a = audio >= 0 && audio < int(P.AudioComponentStatus.size()) ? P.AudioComponentStatus[size_t(audio)].GetStatus()
                                                                           : NOT_PRESENT;
    // The byte order is time sync, FAC, SDC, audio. Any status other than RX_OK is sent as 1, so a
    // missing part and a faulty one look the same.
    for (int s : {P.TimeSyncStatus.GetStatus(), P.FACStatus.GetStatus(), P.SDCStatus.GetStatus(), a})
        vecbiTag.WriteBits(s == RX_OK ? 0 : 1, 8);
}

void CTagItemGeneratorProfile::Fill(char cProfile) {
    BeginTag(8);
    vecbiTag.WriteBits(static_cast<unsigned char>(cProfile), 8);
}

void CTagItemGeneratorRxDemodMode::Fill(int eMode) {
    BeginTag(32);
    PutChars(vecbiTag, ReceiverModeTag(eMode), 4);
}

void CTagItemGeneratorRxFrequency::Fill(bool bValid, int iFrequencykHz) {
    if (!bValid) return MarkEmpty();
    BeginTag(32);
    // The item carries Hz: 6095 kHz goes out as 6095000. Converting before the multiplication
    // keeps it unsigned, which holds up to 4294967 kHz.
    vecbiTag.WriteBits(static_cast<uint32_t>(iFrequencykHz) * 1000u, 32);
}

void CTagItemGeneratorRxActivated::Fill(bool bActive) {
    BeginTag(8);
    // Active is sent as 0x30 and inactive as 0x31, the characters 0 and 1.
    vecbiTag.WriteBits(0x30u + 1u - (bActive ? 1u : 0u), 8);
}

void CTagItemGeneratorRxBandwidth::Fill(bool bValid, float rBandwidth) {
    if (!bValid) return MarkEmpty();
    BeginTag(16);
    PutS16x256(vecbiTag, rBandwidth);
}

void CTagItemGeneratorRxService::Fill(bool bValid, int iService) {
    if (!bValid) return MarkEmpty();
    BeginTag(8);
    vecbiTag.WriteBits(unsigned(iService) & 0xFF, 8);
}

// Writes 40 bits: signed whole degrees, whole minutes and a 16-bit fraction of a minute. Rounding
// the degrees down keeps the other two parts non-negative, also south or west: -33.25 becomes -34
// degrees and 45 minutes, which adds back up to -33.25.
static void PutCoord(CBitVector &v, double deg) {
    const double d = std::floor(deg);
    const double m = (deg - d) * 60.0;
    const double w = std::floor(m);
    PutS16(v, d);
    v.WriteBits(unsigned(w) & 0xFF, 8);
    v.WriteBits(unsigned((m - w) * 65536.0) & 0xFFFF, 16);
}

void CTagItemGeneratorGPS::Fill(bool bValid, const CGPSRecord &g) {
    if (!bValid) return MarkEmpty();
    // The layout is fixed, and a missing value is filled with ones at its full width so that later
    // fields keep their place: 8 + 8 + 40 + 40 + 24 + 56 + 16 + 16 = 208 bits.
    BeginTag(208);
    const uint32_t f = g.iMask;
    // Fix 0 is sent as 3, while 1 and 2 keep their value; anything else is marked as missing.
    if ((f & CGPSRecord::MASK_FIX) && g.iFix >= 0 && g.iFix <= 2)
        vecbiTag.WriteBits(g.iFix == 0 ? 3u : unsigned(g.iFix), 8);
    else
        vecbiTag.WriteBits(0xFF, 8);
    vecbiTag.WriteBits((f & CGPSRecord::MASK_SATS) ? unsigned(g.iSatellites) & 0xFF : 0xFFu, 8);
    // The two coordinates count as one value: if either is not finite, both are sent as missing.
    if ((f & CGPSRecord::MASK_LATLON) && std::isfinite(g.dLatitude) && std::isfinite(g.dLongitude)) {
        PutCoord(vecbiTag, g.dLatitude);
        PutCoord(vecbiTag, g.dLongitude);
    } else {
        for (int i = 0; i < 2; i++) vecbiTag.WriteBits(0xFFFF, 16), vecbiTag.WriteBits(0xFF, 8), vecbiTag.WriteBits(0xFFFF, 16);
    }
    if ((f & CGPSRecord::MASK_ALT) && std::isfinite(g.dAltitude)) {
        // Rounding down leaves a fraction from 0 up to 1 for negative heights too: -2.5 becomes -3
        // and 128/256.
        const double a = std::floor(g.dAltitude);
        PutS16(vecbiTag, a);
        vecbiTag.WriteBits(unsigned((g.dAltitude - a) * 256.0) & 0xFF, 8);
    } else {
        vecbiTag.WriteBits(0xFFFF, 16), vecbiTag.WriteBits(0xFF, 8);
    }
    if ((f & CGPSRecord::MASK_TIME) && std::isfinite(g.dTime)) {
        const time_t t = static_cast<time_t>(g.dTime);
        struct tm u{};
        // The time is split in UTC. The struct counts years from 1900 and months from 0, hence the
        // additions below.
        gmtime_r(&t, &u);
        vecbiTag.WriteBits(unsigned(u.tm_hour), 8);
        vecbiTag.WriteBits(unsigned(u.tm_min), 8);
        vecbiTag.WriteBits(unsigned(u.tm_sec), 8);
        vecbiTag.WriteBits(unsigned(u.tm_year + 1900) & 0xFFFF, 16);
        vecbiTag.WriteBits(unsigned(u.tm_mon + 1), 8);
        vecbiTag.WriteBits(unsigned(u.tm_mday), 8);
    } else {
        vecbiTag.WriteBits(0xFFFFFF, 24), vecbiTag.WriteBits(0xFFFF, 16), vecbiTag.WriteBits(0xFFFF, 16);
    }
    const bool speed = (f & CGPSRecord::MASK_SPEED) && std::isfinite(g.dSpeed) && g.dSpeed >= 0;
    // Speed is sent in tenths, truncated: 12.34 goes out as 123.
    vecbiTag.WriteBits(speed ? unsigned(g.dSpeed * 10.0) & 0xFFFF : 0xFFFFu, 16);
    const bool head = (f & CGPSRecord::MASK_HEADING) && std::isfinite(g.dHeading) && g.dHeading >= 0;
    vecbiTag.WriteBits(head ? unsigned(g.dHeading) & 0xFFFF : 0xFFFFu, 16);
}

// Encodes a level at or below zero in half-unit steps, so -40.5 becomes 81. The byte covers 0 down
// to -127.5; positive and non-finite levels give 0.
static unsigned DBByte(double v) {
    if (!std::isfinite(v) || v > 0) return 0;
    return unsigned(long(-2.0 * v)) & 0xFF;
}

void CTagItemGeneratorPowerSpectralDensity::Fill(CParameter &P) {
    const int n = P.vecrPSD.Size();
    BeginTag(8 * n);
    for (int i = 0; i < n; i++) vecbiTag.WriteBits(DBByte(P.vecrPSD[i]), 8);
}

void CTagItemGeneratorPowerImpulseResponse::Fill(CParameter &P) {
    const int n = P.vecrPIR.Size();
    if (n == 0) return;
    // The four extra bytes hold the start and end values, 16 bits each, ahead of the samples.
    BeginTag(8 * (n + 4));
    PutS16x256(vecbiTag, P.rPIRStart);
    PutS16x256(vecbiTag, P.rPIREnd);
    for (int i = 0; i < n; i++) {
        // Half-unit steps counted down from 60: a sample of 60 gives 0, one of 0 gives 120, and
        // -67.5 gives 255, the last value that fits the byte.
        const double v = -2.0 * (P.vecrPIR[i] - 60.0);
        vecbiTag.WriteBits(std::isfinite(v) ? unsigned(long(v)) & 0xFF : 0u, 8);
    }
}

void CTagItemGeneratorPilots::Fill(CParameter &P) {
    const CCellMappingTable &T = P.CellMappingTable;
    const int E = T.symbolsPerFrame, C = T.numCarriers, y = T.gainPilotTimeSpacing, x = T.gainPilotFreqSpacing;
    const CMatrix<CComplex> &M = P.matcReceivedPilotValues;
    // The pilot matrix has to match the table in both directions before it is indexed below. The
    // tests for positive spacings come first because the later ones divide by them.
    if (E <= 0 || C <= 0 || x <= 0 || y <= 0 || E / y != M.NumRows() || (C - 1) / x + 1 != M.NumColumns() ||
        T.cellFlags.NumRows() < E)
        return MarkEmpty();
    // Count the positions first: the payload length is what is written.
    std::vector<int> k0s(size_t(E), 0), counts(size_t(E), 0);
    int bits = 32;
    for (int i = 0; i < E; i++) {
        // Finds the first gain pilot of this symbol in steps of x, so k0 is a multiple of x and k
        // / x is an exact matrix column. A symbol without a pilot falls back to 0.
        int k0 = 0;
        while (k0 < C && !(T.cellFlags[i][k0] & CELL_GAIN_PILOT)) k0 += x;
        if (k0 >= C) k0 = 0;
        int n = 0;
        // Pilots of one symbol are taken x * y carriers apart. With C = 207, x = 4, y = 5 and k0 =
        // 4 the step is 20 and n is 11, which adds 32 + 352 = 384 bits.
        for (int k = k0; k < C; k += x * y) n++;
        k0s[size_t(i)] = k0, counts[size_t(i)] = n;
        bits += 32 + 32 * n;
    }
    BeginTag(bits);
    vecbiTag.WriteBits(unsigned(E) & 0xFF, 8);
    vecbiTag.WriteBits(unsigned(y) & 0xFF, 8);
    vecbiTag.WriteBits(0, 16);
    for (int i = 0; i < E; i++) {
        const int k0 = k0s[size_t(i)], n = counts[size_t(i)];
        // Finds the largest real or imaginary part among this symbol's pilots, which sets the
        // exponent shared by its values.
        float J = 0;
        for (int k = k0; k < C; k += x * y)
            if (T.cellFlags[i][k] & CELL_GAIN_PILOT) {
                const CComplex c = M[i / y][k / x];
                J = std::max({J, std::fabs(c.real()), std::fabs(c.imag())});
            }
        const bool scaled = J > 0 && std::isfinite(J);
        // The exponent is the smallest power of two not below the peak, so scaled pilot parts stay
        // within 32767. A peak of 3 gives e = 2 and is sent as 24575. A zero or infinite peak
        // gives exponent 0 and zero values.
        const int e = scaled ? int(std::ceil(std::log2(J))) : 0;
        const double scale = scaled ? 32767.0 * std::ldexp(1.0, -e) : 0.0;
        vecbiTag.WriteBits(unsigned(n) & 0xFF, 8);
        vecbiTag.WriteBits(unsigned(k0) & 0xFF, 8);
        PutS16(vecbiTag, e);
        // Walks the same positions as the counting pass, flagged or not, so the number of values
        // equals n and the declared length.
        for (int k = k0; k < C; k += x * y) {
            const CComplex c = M[i / y][k / x];
            PutS16(vecbiTag, c.real() * scale);
            PutS16(vecbiTag, c.imag() * scale);
        }
    }
}

// Maps a rate index to the 3-bit header code. Several indexes share code 2, so those cannot be
// told apart afterwards; indexes 4 and 7 have separate codes for xHE-AAC.
int AMAudioRateCode(int iRate, bool bXHE) {
    switch (iRate) {
        case 0: return 0;
        case 1: return 1;
        case 2: case 3: case 5: case 6: return 2;
        case 4: return bXHE ? 4 : 3;
        case 7: return bXHE ? 7 : 5;
        default: return 0;
    }
}

// The coding in the record must be set before the call, because xHE-AAC takes the code unchanged.
// Otherwise codes 1, 3 and 5 reverse the table above (index 4 is sent as 3 and comes back as 4).
void AMAudioRateFromCode(int iCode, CAudioParam &a) {
    if (a.eAudioCoding == CAudioParam::AC_xHE_AAC) {
        a.eAudioSamplRate = iCode;
        return;
    }
    switch (iCode) {
        case 1: a.eAudioSamplRate = 1; break;
        case 3: a.eAudioSamplRate = 4; break;
        case 5: a.eAudioSamplRate = 7; break;
        // This code also decides the coding and the mode, overwriting what the record held.
        case 7:
            a.eAudioSamplRate = 7;
            a.eAudioCoding = CAudioParam::AC_OPUS;
            a.eAudioMode = 2;
            break;
        // The other codes leave the rate as the caller set it.
        default: break;
    }
}

void CTagItemGeneratorAMAudio::Fill(CParameter &P, CSingleBuffer<unsigned char> &AMAudioData) {
    const int n = P.Stream[0].iLenPartA + P.Stream[0].iLenPartB;
    // As with the stream items, an incomplete block leaves the previous item in place.
    if (n <= 0 || AMAudioData.GetFillLevel() < 8 * n) return;
    CVectorEx<unsigned char> *b = AMAudioData.Get(8 * n);
    const CAudioParam &a = P.Service[0].AudioParam;
    const bool xhe = a.eAudioCoding == CAudioParam::AC_xHE_AAC;
    // The two extra bytes are the header: 2 + 1 + 2 + 3 bits of audio parameters and 8 zero bits.
    // A stream of 100 bytes gives a payload of 816 bits.
    BeginTag(8 * n + 16);
    vecbiTag.WriteBits(a.eAudioCoding == CAudioParam::AC_OPUS ? 1 : xhe ? 3 : 0, 2);
    vecbiTag.WriteBits(a.eSBRFlag == 1 ? 1 : 0, 1);
    vecbiTag.WriteBits(a.eAudioMode == 1 ? 1 : a.eAudioMode == 2 ? 2 : 0, 2);
    vecbiTag.WriteBits(unsigned(AMAudioRateCode(a.eAudioSamplRate, xhe)), 3);
    vecbiTag.WriteBits(0, 8);
    CopyBits(b, 8 * n);
}

void CTagItemGeneratorCfre::Fill(int iFrequencykHz) {
    BeginTag(32);
    vecbiTag.WriteBits(static_cast<uint32_t>(iFrequencykHz) * 1000u, 32);
}

void CTagItemGeneratorCdmo::Fill(int eMode) {
    BeginTag(32);
    PutChars(vecbiTag, ReceiverModeTag(eMode), 4);
}
