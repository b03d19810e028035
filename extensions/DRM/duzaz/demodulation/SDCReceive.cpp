/*
 * Checks the CRC of one SDC block, then walks its entities and hands each known type to its own
 * decoder, which writes what it reads into the parameter record. All decoders read through one
 * shared bit cursor and return true to reject a body; the walk puts the cursor on the entity's end
 * afterwards, so they may stop reading early. What earlier entities stored stays in place when a
 * later one is rejected. Frequency, schedule, region and other-service lists grow from block to
 * block until an entity arrives with a different version flag. Received text is repaired to valid
 * UTF-8 before it is stored.
 */
#include "extensions/DRM/duzaz/demodulation/SDCReceive.h"

#include <algorithm>
#include <string>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/util/Utilities.h"

// Works byte by byte and drops no more than one byte per error. E2 82 41 promises three bytes but
// the third is no continuation, so E2 and then 82 each become a replacement character and the 41
// survives as "A". The result can be longer than the input.
std::string RepairUtf8(const std::string &s) {
    std::string out;
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's top bits give the sequence length; 0 marks a stray continuation byte or
        // a lead of F8 and above.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + size_t(len) <= n;
        for (int k = 1; ok && k < len; k++) ok = (static_cast<unsigned char>(s[i + size_t(k)]) & 0xC0) == 0x80;
        if (ok && len > 1) {
            // The mask keeps the lead byte's payload: 5, 4 or 3 bits for lengths 2, 3 and 4. C3 A9
            // gives 3, then 3 * 64 + 0x29 = 0xE9.
            unsigned cp = c & (0x7F >> len);
            for (int k = 1; k < len; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + size_t(k)]) & 0x3F);
            // Smallest code point each length may carry. This refuses overlong forms such as C0
            // 80, which would decode to 0; surrogates and values past 10FFFF are refused too.
            static const unsigned kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (!ok) {
            // U+FFFD in UTF-8. Stepping on by one byte, not by the promised length, keeps a good
            // character that starts right behind the error.
            out += "\xEF\xBF\xBD";
            i++;
            continue;
        }
        // Controls other than the text message's line breaks carry nothing a page can show.
        if (len == 1 && (c < 0x20 || c == 0x7F) && c != '\n') {
            i++;
            continue;
        }
        out.append(s, i, size_t(len));
        i += size_t(len);
    }
    return out;
}

// L is the block length in bits up to the CRC's end, m the whole bytes before the CRC. With N =
// 100 the AM format gives L = 96 and m = 10, leaving 4 bits over; the other format has 4 bits in
// front, so L = 100 and m = 10.
int CSDCReceive::DecodeSDC(CVector<unsigned char> &v, CParameter &P) {
    const int N = P.iNumSDCBitsPerSFrame;
    int L, m, start;
    if (amFormat) {
        L = 16 + 8 * ((N - 16) / 8);
        m = L / 8 - 2;
        start = 0;
    } else {
        L = 20 + 8 * ((N - 20) / 8);
        m = (L - 20) / 8;
        start = 4;
    }
    if (m < 0 || N > v.Size()) return SR_BAD_CRC;
    CRCObject.Reset(16);
    v.ResetBitPosition();
    // The four leading bits enter the CRC as a byte of their own with the upper half zero.
    if (!amFormat) CRCObject.AddByte(static_cast<uint8_t>(v.ReadBits(4)));
    for (int i = 0; i < m; i++) CRCObject.AddByte(static_cast<uint8_t>(v.ReadBits(8)));
    if (!P.lenient_RSCI && !CRCObject.CheckCRC(v.ReadBits(16))) return SR_BAD_CRC;

    // Second pass over the same bits, now for the entities, starting behind the leading bits if
    // there are any.
    v.ResetBitPosition();
    v.ReadBits(start);
    int nominal = start;
    bool bBad = false;
    while (v.GetBitPosition() + 7 <= v.Size()) {
        const int len = int(v.ReadBits(7));
        if (len == 0) break;
        // A rejection is acted on only here or at the final return, after the cursor has been
        // moved; both ways give SR_BAD_DATA.
        if (bBad) return SR_BAD_DATA;
        // nominal is where this entity began. At L - 16 the CRC starts, so a full block without a
        // closing zero length ends here; otherwise CRC bits would be read as a header.
        if (nominal >= L - 16) return SR_OK;
        const int ver = int(v.ReadBits(1));
        const int type = int(v.ReadBits(4));
        // The length field counts whole bytes and leaves out the 4 bits that fill the 12-bit
        // header up to 16.
        const int body = 4 + 8 * len;
        const int end = v.GetBitPosition() + body;
        switch (type) {
            case 0: bBad = Multiplex(v, len, P); break;
            case 1: bBad = Label(v, len, P); break;
            case 3: bBad = MFN(v, len, ver, P); break;
            case 4: bBad = Schedule(v, len, ver, P); break;
            case 5: bBad = Application(v, len, P); break;
            case 7: bBad = Region(v, len, ver, P); break;
            case 8: bBad = TimeDate(v, len, P); break;
            case 9: bBad = AudioInfo(v, len, P); break;
            case 11: bBad = OtherServices(v, len, ver, P); break;
            case 12: bBad = LanguageCountry(v, len, P); break;
            default: break;
        }
        // Every entity leaves the cursor at its nominal end, whatever its decoder read.
        v.ResetBitPosition();
        if (end > v.Size()) break;
        // Used as a seek from position 0; the value read is of no interest.
        v.ReadBits(end);
        nominal += 16 + 8 * len;
    }
    return bBad ? SR_BAD_DATA : SR_OK;
}

// Each stream takes 3 bytes, so a length of 6 describes two streams and the limit of 14 allows
// four. Whether stream 0 is hierarchical comes from the coding scheme already in the parameter
// record, not from the entity.
bool CSDCReceive::Multiplex(CVector<unsigned char> &v, int len, CParameter &P) {
    if (len > 14) return true;
    int lv[3] = {int(v.ReadBits(2)), int(v.ReadBits(2)), 0};
    const bool hier = P.eMSCCodingScheme == CS_3_HMSYM || P.eMSCCodingScheme == CS_3_HMMIX;
    int n = len / 3, stream = 0;
    if (hier && n > 0) {
        // The hierarchical stream uses its 24 bits differently: 2 bits of protection level, 10
        // that must be zero and 12 of length. A non-zero filler rejects the entity before anything
        // is stored.
        lv[2] = int(v.ReadBits(2));
        if (v.ReadBits(10) != 0) return true;
        P.SetStreamLength(0, 0, int(v.ReadBits(12)));
        stream = 1, n--;
    }
    for (int i = 0; i < n && stream < 4; i++, stream++) {
        const int a = int(v.ReadBits(12)), b = int(v.ReadBits(12));
        P.SetStreamLength(stream, a, b);
    }
    P.SetMSCProtectionLevels(lv, hier);
    return false;
}

bool CSDCReceive::Label(CVector<unsigned char> &v, int len, CParameter &P) {
    const int sh = int(v.ReadBits(2));
    if (v.ReadBits(2) != 0 || len > 64) return true;
    std::string s;
    for (int i = 0; i < len; i++) s += char(v.ReadBits(8));
    s = RepairUtf8(s);
    CServiceRecord &r = P.Service[sh];
    r.strLabel = s;
    // The label also joins the set kept per service ID, which needs the ID to be known already.
    // Until then only the short-ID record holds it.
    if (r.iServiceID != SERV_ID_NONE) {
        CServiceInformation &si = P.ServiceInformation[r.iServiceID];
        si.id = r.iServiceID;
        if (si.label.size() < MAX_LIST) si.label.insert(s);
    }
    return false;
}

namespace {
// Empties the list (true) when the entity's version flag differs from the one that filled it.
bool NewVersion(CParameter &P, int which, int ver) {
    // Only the flag is compared and updated here; the caller does the clearing. The index picks
    // the list: 0 frequency groups, 1 schedules, 2 regions, 3 other services.
    if (P.AltFreq.iVersion[which] == ver) return false;
    P.AltFreq.iVersion[which] = uint8_t(ver);
    return true;
}
}  // namespace

bool CSDCReceive::MFN(CVector<unsigned char> &v, int len, int ver, CParameter &P) {
    v.ReadBits(1);  // synchronous multiplex
    const int layer = int(v.ReadBits(1));
    const int restrict = int(v.ReadBits(1)), regsched = int(v.ReadBits(1));
    int bytes = len;
    CFreqGroupEntry e;
    // Without a restriction field the group applies to all four short IDs. With one, bit i stands
    // for short ID i, so flags of 5 select 0 and 2.
    e.veciServRestrict.assign(4, 1);
    if (restrict) {
        const int flags = int(v.ReadBits(4));
        if (v.ReadBits(4) != 0) return true;
        for (int i = 0; i < 4; i++) e.veciServRestrict[size_t(i)] = (flags >> i) & 1;
        bytes--;
    }
    if (regsched) v.ReadBits(8), bytes--;
    // What remains must be whole 16-bit frequencies. A negative count means the optional bytes did
    // not fit the stated length.
    if (bytes < 0 || (bytes & 1)) return true;
    for (int i = 0; i < bytes / 2; i++) {
        if (v.ReadBits(1)) return true;
        e.veciFrequencies.push_back(int(v.ReadBits(15)));
    }
    // Done after the checks, so a malformed entity cannot wipe a good list. An entity with the
    // layer bit set still updates the version, but its frequencies are not kept.
    if (NewVersion(P, 0, ver)) P.AltFreq.vecFrequencyGroups.clear();
    if (layer) return false;
    auto &l = P.AltFreq.vecFrequencyGroups;
    const bool dup = std::any_of(l.begin(), l.end(), [&](const CFreqGroupEntry &x) {
        return x.veciFrequencies == e.veciFrequencies && x.veciServRestrict == e.veciServRestrict;
    });
    // Repeated entities would otherwise fill the list, and MAX_LIST bounds its growth.
    if (!dup && l.size() < MAX_LIST) l.push_back(e);
    return false;
}

bool CSDCReceive::Schedule(CVector<unsigned char> &v, int len, int ver, CParameter &P) {
    const int id = int(v.ReadBits(4));
    CScheduleEntry e;
    e.iDayCode = int(v.ReadBits(7));
    e.iStartTime = int(v.ReadBits(11));
    e.iDuration = int(v.ReadBits(14));
    // The fields take 36 bits, which is exactly length 4. 1439 is the last minute of a day, 23:59.
    if (len != 4 || id == 0 || e.iDayCode == 0 || e.iStartTime > 1439 || e.iDuration == 0) return true;
    // A new version empties the schedules of every id, not just the one received.
    if (NewVersion(P, 1, ver))
        for (auto &l : P.AltFreq.vecSchedules) l.clear();
    auto &l = P.AltFreq.vecSchedules[size_t(id)];
    const bool dup = std::any_of(l.begin(), l.end(), [&](const CScheduleEntry &x) {
        return x.iDayCode == e.iDayCode && x.iStartTime == e.iStartTime && x.iDuration == e.iDuration;
    });
    if (!dup && l.size() < MAX_LIST) l.push_back(e);
    return false;
}

bool CSDCReceive::Application(CVector<unsigned char> &v, int len, CParameter &P) {
    const int sh = int(v.ReadBits(2));
    // Starts from the stored parameters, so fields this entity does not carry, such as the packet
    // ones in stream mode, keep their values.
    CDataServiceParam d = P.GetDataParam(sh);
    d.iStreamID = int(v.ReadBits(2));
    d.ePacketModInd = int(v.ReadBits(1));
    if (d.ePacketModInd) {
        d.eDataUnitInd = int(v.ReadBits(1));
        d.iPacketID = int(v.ReadBits(2));
        const int dom = int(v.ReadBits(4));
        d.iPacketLen = int(v.ReadBits(8));
        if (dom == 1) {
            d.eAppDomain = 1;
            v.ReadBits(5);
            d.iUserAppIdent = int(v.ReadBits(11));
        } else {
            d.eAppDomain = dom == 0 ? 0 : 2;
            // What follows the fixed 20 bits of the body, kept as one number.
            uint32_t id = 0;
            // Length 3 leaves 28 - 20 = 8 bits and length 2 leaves none, giving 0. Beyond 32 bits
            // only the last 32 remain.
            for (int i = 0; i < 4 + 8 * len - 20; i++) id = (id << 1) | v.ReadBits(1);
            d.iUserAppIdent = int(id);
        }
    }
    P.SetDataParam(sh, d);
    return false;
}

bool CSDCReceive::TimeDate(CVector<unsigned char> &v, int len, CParameter &P) {
    // Date and time fill 28 bits, length 3; the local offset adds a byte. Other lengths are
    // ignored without rejecting the block.
    if (len != 3 && len != 4) return false;
    CMjdDate d;
    d.FromMjd(v.ReadBits(17));
    P.iUTCHour = int(v.ReadBits(5));
    P.iUTCMin = int(v.ReadBits(6));
    P.iYear = d.iYear, P.iMonth = d.iMonth, P.iDay = d.iDay;
    P.bValidUTCOffsetAndSense = false;
    if (len == 4) {
        const int res = int(v.ReadBits(2));
        P.iUTCSense = int(v.ReadBits(1));
        P.iUTCOff = int(v.ReadBits(5));
        // Non-zero reserved bits void the date and the offset, while hour and minute stay as read.
        if (res != 0) {
            P.iYear = P.iMonth = P.iDay = 0;
            P.iUTCSense = P.iUTCOff = 0;
        } else {
            P.bValidUTCOffsetAndSense = true;
        }
    }
    return false;
}

bool CSDCReceive::AudioInfo(CVector<unsigned char> &v, int len, CParameter &P) {
    if (len < 2) return true;
    const int sh = int(v.ReadBits(2));
    CAudioParam a = P.GetAudioParam(sh);
    a.iStreamID = int(v.ReadBits(2));
    // Decodes into a copy, so a rejected body leaves the stored audio parameters untouched.
    if (a.DecodeAudioInfo(v, len)) return true;
    P.SetAudioParam(sh, a);
    return false;
}

bool CSDCReceive::Region(CVector<unsigned char> &v, int len, int ver, CParameter &P) {
    const int id = int(v.ReadBits(4));
    CRegionItem r;
    // Two's complement of the given width: 8 bits holding 246 give 246 - 256 = -10.
    auto sgn = [](unsigned x, int bits) { return int(x) - ((x >> (bits - 1)) ? (1 << bits) : 0); };
    r.iLatitude = sgn(v.ReadBits(8), 8);
    r.iLongitude = sgn(v.ReadBits(9), 9);
    r.iLatitudeEx = int(v.ReadBits(7));
    r.iLongitudeEx = int(v.ReadBits(8));
    if (len < 4 || id == 0) return true;
    for (int i = 0; i < len - 4; i++) {
        const int z = int(v.ReadBits(8));
        if (z < 1 || z > 85) return true;
        r.veciCIRAFZones.push_back(z);
    }
    // The area may not reach past the north pole, hence the test on latitude plus extent.
    if (r.iLatitude < -90 || r.iLatitude > 90 || r.iLongitude < -180 || r.iLongitude > 179 ||
        r.iLatitude + r.iLatitudeEx > 90)
        return true;
    if (NewVersion(P, 2, ver))
        for (auto &l : P.AltFreq.vecRegions) l.clear();
    auto &l = P.AltFreq.vecRegions[size_t(id)];
    const bool dup = std::any_of(l.begin(), l.end(), [&](const CRegionItem &x) {
        return x.veciCIRAFZones == r.veciCIRAFZones && x.iLatitude == r.iLatitude && x.iLongitude == r.iLongitude &&
               x.iLatitudeEx == r.iLatitudeEx && x.iLongitudeEx == r.iLongitudeEx;
    });
    if (!dup && l.size() < MAX_LIST) l.push_back(r);
    return false;
}

bool CSDCReceive::OtherServices(CVector<unsigned char> &v, int len, int ver, CParameter &P) {
    const int announce = int(v.ReadBits(1));
    v.ReadBits(2);  // short Id
    const int regsched = int(v.ReadBits(1));
    v.ReadBits(1);  // same service
    v.ReadBits(2);
    COtherServiceEntry e;
    e.iSystemID = int(v.ReadBits(5));
    // The fields so far fill 12 bits: the body's 4 extra bits and one byte of the length.
    int bytes = len - 1;
    if (regsched) v.ReadBits(8), bytes--;
    int idBits = 0;
    switch (e.iSystemID) {
        case 0: case 1: case 3: case 6: case 9: idBits = 24; break;
        case 4: case 7: case 10: idBits = 16; break;
        case 11: idBits = 32; break;
        default: break;
    }
    if (idBits) e.iServiceID = uint32_t(v.ReadBits(idBits));
    bytes -= idBits / 8;
    // Systems 0 to 2 list 16-bit frequencies, the others one-byte codes. System 0 with length 8
    // and no schedule byte has 7 - 3 = 4 bytes left, so two frequencies.
    const bool wide = e.iSystemID <= 2;
    if (bytes < 0 || (wide && (bytes & 1))) return true;
    for (int i = 0; i < (wide ? bytes / 2 : bytes); i++)
        e.veciFrequencies.push_back(wide ? int(v.ReadBits(16) & 0x7FFF) : int(v.ReadBits(8)));
    // Leaves before the version check, so such an entity neither clears nor extends the list.
    if (announce) return false;
    if (NewVersion(P, 3, ver)) P.AltFreq.vecOtherServices.clear();
    auto &l = P.AltFreq.vecOtherServices;
    const bool dup = std::any_of(l.begin(), l.end(), [&](const COtherServiceEntry &x) {
        return x.veciFrequencies == e.veciFrequencies && x.iServiceID == e.iServiceID && x.iSystemID == e.iSystemID;
    });
    if (!dup && l.size() < MAX_LIST) l.push_back(e);
    return false;
}

bool CSDCReceive::LanguageCountry(CVector<unsigned char> &v, int len, CParameter &P) {
    const int sh = int(v.ReadBits(2));
    // Exactly three language and two country bytes are expected; any other length is rejected
    // before the service record changes.
    if (v.ReadBits(2) != 0 || len != 5) return true;
    std::string lang, country;
    for (int i = 0; i < 3; i++) lang += char(v.ReadBits(8));
    for (int i = 0; i < 2; i++) country += char(v.ReadBits(8));
    P.Service[sh].strLanguageCode = RepairUtf8(lang);
    P.Service[sh].strCountryCode = RepairUtf8(country);
    return false;
}
