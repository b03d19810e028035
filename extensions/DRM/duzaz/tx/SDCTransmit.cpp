/*
 * Assembles the SDC block of a super frame and wraps the FAC and SDC generators as transmit
 * modules. BuildBlock composes each entity in the scratch buffer vecEntity, starting with Header,
 * and Put copies it into the block if there is room. The multiplex description goes first, then
 * the service entities in rotating order, then time and date, and last the CRC over the whole. Put
 * works on the block pointer, position and capacity that BuildBlock sets, so it must not be called
 * before them. The rotation index and the last minute sent persist between blocks.
 */
#include "extensions/DRM/duzaz/tx/SDCTransmit.h"

#include <algorithm>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/util/Modul.h"
#include "extensions/DRM/duzaz/util/Utilities.h"

namespace {
// Rewinds the buffer, so whatever it held must have been copied already. len counts the body bytes
// beyond its first 4 bits, making an entity 16 + 8 * len bits long; each caller must write exactly
// that many.
void Header(CVector<unsigned char> &e, int len, int type) {
    e.ResetBitPosition();
    e.WriteBits(unsigned(len), 7);
    e.WriteBits(0, 1);  // version
    e.WriteBits(unsigned(type), 4);
}
// Sampling-rate code as the audio information entity writes it.
unsigned RateCode(int coding, int code) {
    if (coding == CAudioParam::AC_xHE_AAC) return unsigned(code) & 7u;
    // For these two codings code 4 becomes 0, whereas the table below would turn it into 3.
    if ((coding == CAudioParam::AC_RESERVED || coding == CAudioParam::AC_NONE) && code == 4) return 0;
    static const unsigned m[8] = {0, 1, 2, 3, 3, 5, 6, 5};
    // Codes outside 0..7 give 0 instead of reading past the table.
    return (code >= 0 && code < 8) ? m[code] : 0;
}
}  // namespace

void CSDCTransmit::Put(const CVector<unsigned char> &ent, int iBits) {
    // An entity that does not fit is left out.
    if (iUsed + iBits >= iCapacity) return;
    // iPos includes the 4 bits of the AFS index, while iUsed counts entity bits only, to match
    // iCapacity.
    for (int i = 0; i < iBits; i++) (*pBlock)[iPos + i] = ent[i];
    iPos += iBits;
    iUsed += iBits;
}

// Leaves an entity in vecEntity and returns true at most once per minute; false means there is
// nothing to send. It also updates the date and time fields of P.
bool CSDCTransmit::TimeAndDate(CParameter &P) {
    if (P.eTimeMode < TM_LOCAL || P.eTimeMode > TM_UTC_OFFS) return false;
    const time_t now = pNow();
    const long long minute = (long long)(now) / 60;
    if (minute == iLastMinute) return false;
    iLastMinute = minute;
    struct tm t {};
    if (P.eTimeMode == TM_LOCAL) localtime_r(&now, &t);
    else gmtime_r(&now, &t);
    bool bOffset = false;
    if (P.eTimeMode == TM_UTC_OFFS) {
        struct tm loc {};
        localtime_r(&now, &loc);
        const long off = loc.tm_gmtoff;
        // Rounds to the nearest half hour, with the sign kept apart. 5 h 30 min is 19800 s and
        // gives 11; 5 h 45 min is 20700 s and gives 12.
        const long halves = ((off < 0 ? -off : off) + 900) / 1800;
        // The field has 5 bits, so 32 or more half hours cannot be sent and the entity goes out
        // without an offset.
        bOffset = halves < 32;
        P.iUTCSense = off < 0 ? 1 : 0;
        P.iUTCOff = bOffset ? int(halves) : 0;
    }
    P.bValidUTCOffsetAndSense = bOffset;
    P.iYear = t.tm_year + 1900, P.iMonth = t.tm_mon + 1, P.iDay = t.tm_mday;
    // In local mode these fields hold local time despite their names.
    P.iUTCHour = t.tm_hour, P.iUTCMin = t.tm_min;
    CMjdDate d;
    d.FromDate(unsigned(P.iYear), unsigned(P.iMonth), unsigned(P.iDay));
    // The body is 17 + 5 + 6 = 28 bits, or 4 + 3 bytes; the offset adds 8 bits, hence length 4.
    Header(vecEntity, bOffset ? 4 : 3, 8);
    vecEntity.WriteBits(unsigned(d.iMjd) & 0x1FFFFu, 17);
    vecEntity.WriteBits(unsigned(P.iUTCHour), 5);
    vecEntity.WriteBits(unsigned(P.iUTCMin), 6);
    if (bOffset) {
        vecEntity.WriteBits(0, 2);
        vecEntity.WriteBits(unsigned(P.iUTCSense), 1);
        vecEntity.WriteBits(unsigned(P.iUTCOff), 5);
    }
    return true;
}

void CSDCTransmit::BuildBlock(CVector<unsigned char> &vecbiSDC, CParameter &P) {
    const int N = P.iNumSDCBitsPerSFrame;
    // 20 bits are the 4-bit AFS index and the 16-bit CRC; the rest is used in whole bytes. N = 250
    // gives m = 28 and L = 244, and the last 6 bits stay zero.
    const int m = N >= 20 ? (N - 20) / 8 : 0;
    const int L = 8 * m + 20;
    if (vecbiSDC.Size() < std::max(N, L)) vecbiSDC.Init(std::max(N, L));
    for (int i = 0; i < vecbiSDC.Size(); i++) vecbiSDC[i] = 0;
    // Too small even for index and CRC: the caller gets an all-zero block.
    if (N < 20) return;
    pBlock = &vecbiSDC;
    iCapacity = 8 * m;
    iUsed = 0;
    vecbiSDC.ResetBitPosition();
    vecbiSDC.WriteBits(1, 4);  // AFS index
    iPos = 4;
    // Room for the longest entity a 7-bit length can describe.
    vecEntity.Init(12 + 4 + 8 * 127);

    // Multiplex description: every stream up to the highest one a service uses.
    const int nserv = P.iNumAudioService + P.iNumDataService;
    int nstreams = nserv > 0 ? 1 : 0;
    for (int s = 0; s < nserv && s < 4; s++)
        for (int id : {P.Service[s].AudioParam.iStreamID, P.Service[s].DataParam.iStreamID})
            if (id >= 0 && id <= 3) nstreams = std::max(nstreams, id + 1);
    const bool hier = P.eMSCCodingScheme == 3 || P.eMSCCodingScheme == 4;
    Header(vecEntity, 3 * nstreams, 0);
    vecEntity.WriteBits(unsigned(P.MSCPrLe[0]) & 3u, 2);
    vecEntity.WriteBits(unsigned(P.MSCPrLe[1]) & 3u, 2);
    for (int s = 0; s < nstreams; s++) {
        // In the hierarchical schemes stream 0 has a protection level and 10 zero bits where the
        // part A length would stand, so every stream still takes 24 bits.
        if (s == 0 && hier) {
            vecEntity.WriteBits(unsigned(P.MSCPrLe[2]) & 3u, 2);
            vecEntity.WriteBits(0, 10);
            vecEntity.WriteBits(unsigned(P.Stream[0].iLenPartB) & 0xFFFu, 12);
        } else {
            vecEntity.WriteBits(unsigned(P.Stream[s].iLenPartA) & 0xFFFu, 12);
            vecEntity.WriteBits(unsigned(P.Stream[s].iLenPartB) & 0xFFFu, 12);
        }
    }
    // Placed while the block is empty, so it has first claim on the space.
    Put(vecEntity, vecEntity.GetBitPosition());

    // Per service: audio information for an audio service, application information for its
    // data component or a data service, and its label. What does not fit this block goes
    // first in the next.
    std::vector<CVector<unsigned char>> ents;
    // Copies just the bits written, since the next Header call overwrites vecEntity.
    auto keep = [&]() {
        CVector<unsigned char> e(vecEntity.GetBitPosition());
        for (int i = 0; i < e.Size(); i++) e[i] = vecEntity[i];
        ents.push_back(e);
    };
    for (int sh = 0; sh < std::max(nserv, 1) && sh < 4; sh++) {
        const CServiceRecord &sv = P.Service[sh];
        const bool audio = P.iNumAudioService > 0 && sv.eAudDataFlag == 0;
        if (audio) {
            const CAudioParam &a = sv.AudioParam;
            // The configuration bytes lengthen the entity and must be counted in its header before
            // they are written.
            const int xhe = a.eAudioCoding == CAudioParam::AC_xHE_AAC ? int(a.xHE_AAC_config.size()) : 0;
            Header(vecEntity, 2 + xhe, 9);
            vecEntity.WriteBits(unsigned(sh), 2);
            vecEntity.WriteBits(unsigned(a.iStreamID == STREAM_ID_NONE ? 0 : a.iStreamID) & 3u, 2);
            vecEntity.WriteBits(a.eAudioCoding == CAudioParam::AC_NONE ? 2u : unsigned(a.eAudioCoding) & 3u, 2);
            vecEntity.WriteBits(unsigned(a.eSBRFlag) & 1u, 1);
            vecEntity.WriteBits(unsigned(a.eAudioMode) & 3u, 2);
            vecEntity.WriteBits(RateCode(a.eAudioCoding, a.eAudioSamplRate), 3);
            vecEntity.WriteBits(a.bTextflag & 1u, 1);
            vecEntity.WriteBits(a.bEnhanceFlag & 1u, 1);
            const bool aac = a.eAudioCoding == CAudioParam::AC_AAC || a.eAudioCoding == CAudioParam::AC_xHE_AAC;
            vecEntity.WriteBits(aac ? (unsigned(a.eAudioCoderField) & 7u) << 2 : 0u, 5);
            vecEntity.WriteBits(0, 1);
            for (int i = 0; i < xhe; i++) vecEntity.WriteBits(a.xHE_AAC_config[size_t(i)], 8);
            keep();
        }
        // A service that is not audio gets this entity even without a stream; an audio service
        // only when it has a data component.
        if (!audio || sv.DataParam.iStreamID != STREAM_ID_NONE) {
            const CDataServiceParam &d = sv.DataParam;
            const bool packet = d.ePacketModInd == 1;
            // Throws out of BuildBlock with the block still unfinished and without a CRC.
            if (packet && d.eAppDomain != 0 && d.eAppDomain != 1) throw CGenErr("bad application domain in SDC preparation");
            // Packet mode has 8 more bits than stream mode, 36 against 28, hence 4 and 3.
            Header(vecEntity, packet ? 4 : 3, 5);
            vecEntity.WriteBits(unsigned(sh), 2);
            vecEntity.WriteBits(unsigned(d.iStreamID == STREAM_ID_NONE ? 0 : d.iStreamID) & 3u, 2);
            if (packet) {
                vecEntity.WriteBits(1, 1);
                vecEntity.WriteBits(unsigned(d.eDataUnitInd) & 1u, 1);
                vecEntity.WriteBits(unsigned(d.iPacketID) & 3u, 2);
                vecEntity.WriteBits(0, 1);  // enhancement
                vecEntity.WriteBits(unsigned(d.eAppDomain) & 7u, 3);
                vecEntity.WriteBits(unsigned(d.iPacketLen) & 0xFFu, 8);
            } else {
                vecEntity.WriteBits(0, 1);
                vecEntity.WriteBits(0, 7);
            }
            vecEntity.WriteBits(0, 5);
            vecEntity.WriteBits(unsigned(d.eAppDomain == 1 && d.iUserAppIdent > 0 ? d.iUserAppIdent : 2) & 0x7FFu, 11);
            keep();
        }
        // The limit is 16 bytes, not characters; an empty label sends no entity.
        const std::string lab = sv.strLabel.substr(0, 16);
        if (!lab.empty()) {
            Header(vecEntity, int(lab.size()), 1);
            vecEntity.WriteBits(unsigned(sh), 2);
            vecEntity.WriteBits(0, 2);
            for (unsigned char ch : lab) vecEntity.WriteBits(ch, 8);
            keep();
        }
    }
    size_t next = 0;
    bool left = false;
    for (size_t k = 0; k < ents.size(); k++) {
        // Starts at the first entity left out last time. If entity 2 of 4 does not fit, later
        // smaller ones may still go in, and the next block tries 2, 3, 0, 1. When all fit, the
        // start returns to 0. The modulo keeps the index valid if the list has shrunk.
        const size_t e = (iNextEntity + k) % ents.size();
        if (iUsed + ents[e].Size() < iCapacity) Put(ents[e], ents[e].Size());
        else if (!left) left = true, next = e;
    }
    iNextEntity = next;

    // Comes last, so it takes only space the service entities left.
    if (TimeAndDate(P)) Put(vecEntity, vecEntity.GetBitPosition());

    // Zero padding stands already; CRC over the AFS index as a byte and the data bytes.
    CRCObject.Reset(16);
    // Reading the 4 + 8 * m bits back also moves the position to where the CRC is then written;
    // nothing may shift it in between.
    vecbiSDC.ResetBitPosition();
    CRCObject.AddByte(static_cast<uint8_t>(vecbiSDC.ReadBits(4)));
    for (int i = 0; i < m; i++) CRCObject.AddByte(static_cast<uint8_t>(vecbiSDC.ReadBits(8)));
    vecbiSDC.WriteBits(CRCObject.GetCRC(), 16);
}

void CGenerateFACData::InitInternal(CParameter &P) {
    FACTransmit.Init(P);
    iOutBlockSize = NUM_FAC_BITS_PER_BLOCK;
}
void CGenerateFACData::ProcessBlock(CParameter &P) { FACTransmit.EncodeFAC(*pOutputVector, P); }

void CGenerateSDCData::InitInternal(CParameter &P) { iOutBlockSize = P.iNumSDCBitsPerSFrame; }
// The same SDCTransmit object serves every block, which keeps the entity rotation and the minute
// check going.
void CGenerateSDCData::ProcessBlock(CParameter &P) { SDCTransmit.BuildBlock(*pOutputVector, P); }
