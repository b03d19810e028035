/*
 * Turns DAB data groups into finished files. AddDataUnit checks one group's framing and hands its
 * segment to the reassembler for that transport id. Headers arrive singly in header mode or packed
 * into a directory in directory mode, and the arriving segment type switches the mode. Header and
 * body may complete in either order, so both paths end in DeliverObject, which acts once the two
 * are there. MOTCarousel and qiObjectOrder describe the same objects and must change together.
 * Bound runs last and drops the oldest data when the stores exceed their limits.
 */
#include "extensions/DRM/duzaz/datadecoding/MOT.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "extensions/DRM/duzaz/datadecoding/Journaline.h"
#include "extensions/DRM/duzaz/datadecoding/JournalineGlue.h"
#include "extensions/DRM/duzaz/util/Utilities.h"

namespace {

// Bits of a byte vector, most significant first; reads past the end give 0.
struct BitReader {
    // Held by reference, so the vector must outlive the reader.
    const std::vector<uint8_t> &b;
    // Absolute bit index from the start of b. It advances past the end too, so skipped and missing
    // fields keep later fields in their places.
    size_t bit;
    unsigned long Get(int n) {
        unsigned long v = 0;
        for (int i = 0; i < n; i++, bit++) {
            const size_t byte = bit / 8;
            v = (v << 1) | (byte < b.size() ? (b[byte] >> (7 - bit % 8)) & 1u : 0u);
        }
        return v;
    }
};

// The range is clipped to the vector: a start at or past the end gives an empty string, and an
// excessive n gives what is left.
std::string Bytes(const std::vector<uint8_t> &b, size_t at, size_t n) {
    if (at >= b.size()) return std::string();
    n = std::min(n, b.size() - at);
    return std::string(b.begin() + long(at), b.begin() + long(at + n));
}

}  // namespace

// Numbers are not zero-padded, and the flags are long form, LTO flag and offset, in that order:
// "2024/3/5 7:4:0 flags: 0:1:2".
std::string CMOTTime::Text() const {
    char s[96];
    snprintf(s, sizeof s, "%d/%d/%d %d:%d:%d flags: %d:%d:%d", iYear, iMonth, iDay, iHour, iMinute, iSecond,
             bLongForm, bLTOFlag, iUTCOffset);
    return s;
}

// The end position is worked out from the segment number before the base class stores anything, so
// a large number cannot force a huge buffer. With 1024-byte segments, number 4095 ends at exactly
// 4194304 and is taken, while 4096 is refused. The larger of the segment's own length and iSegSize
// counts, because a short last segment still sits behind full-sized ones.
bool CReassembler::AddSegment(const std::vector<uint8_t> &seg, int iSegNum, bool bLast) {
    const size_t size = std::max<size_t>(seg.size(), size_t(std::max(iSegSize, 0)));
    if (iSegNum < 0 || (size_t(iSegNum) + 1) * std::max<size_t>(size, 1) > MAX_BYTES) return false;
    CReassemblerN::AddSegment(seg, iSegNum, bLast);
    return true;
}

// Here pos is a byte index, and on success it stands on the parameter's first data byte; the
// caller adds len to reach the next one. The top two bits select the length: none, 1 byte, 4
// bytes, or a length field that follows. For example CC 05 is id 12 with 5 data bytes.
bool CMOTObjectBase::ParamHeader(const std::vector<uint8_t> &b, size_t &pos, int &id, size_t &len) {
    if (pos >= b.size()) return false;
    const int pli = b[pos] >> 6;
    id = b[pos] & 0x3F;
    pos++;
    switch (pli) {
        case 0: len = 0; break;
        case 1: len = 1; break;
        case 2: len = 4; break;
        default:
            if (pos >= b.size()) return false;
            // The top bit of the length field selects a 15-bit length over two bytes, so 81 02
            // means 258, while 05 alone means 5.
            if (b[pos] & 0x80) {
                if (pos + 1 >= b.size()) return false;
                len = (size_t(b[pos] & 0x7F) << 8) | b[pos + 1];
                pos += 2;
            } else {
                len = b[pos] & 0x7F;
                pos++;
            }
    }
    // The data must fit as well, which lets callers index b from pos up to pos + len without
    // another check.
    return pos + len <= b.size();
}

// Big-endian, from the first four bytes at most; a longer parameter's remaining bytes are ignored
// and an empty one gives 0. The caller makes sure the bytes exist.
unsigned long CMOTObjectBase::Number(const std::vector<uint8_t> &b, size_t at, size_t len) {
    unsigned long v = 0;
    for (size_t i = 0; i < len && i < 4; i++) v = (v << 8) | b[at + i];
    return v;
}

// The fixed part takes 32 bits: 1 skipped, 17 of Modified Julian Date, 1 skipped, two flags, 5 of
// hour and 6 of minute. Callers therefore require at least 4 bytes. The reads must stay in this
// order, since each one moves the shared bit position.
void CMOTObjectBase::AbsoluteTime(const std::vector<uint8_t> &b, size_t at, size_t, CMOTTime &t) {
    BitReader r{b, at * 8};
    r.Get(1);
    CMjdDate d;
    d.FromMjd(unsigned(r.Get(17)));
    t.iYear = d.iYear, t.iMonth = d.iMonth, t.iDay = d.iDay;
    r.Get(1);
    t.bLTOFlag = r.Get(1);
    t.bLongForm = r.Get(1);
    t.iHour = int(r.Get(5));
    t.iMinute = int(r.Get(6));
    t.iSecond = 0;
    // The long form inserts 16 bits here, 6 of seconds and 10 that are discarded. They have to be
    // consumed even though the fraction is unused, or the offset below would be read from the
    // wrong place.
    if (t.bLongForm) {
        t.iSecond = int(r.Get(6));
        r.Get(10);
    }
    t.iUTCOffset = 0;
    if (t.bLTOFlag) {
        r.Get(2);
        // The offset is sign and magnitude, not two's complement, so the sign bit is read
        // separately from the 5-bit value.
        const bool neg = r.Get(1);
        const int off = int(r.Get(5));
        t.iUTCOffset = neg ? -off : off;
    }
}

// Converts an offset from now into a UTC date at the moment of decoding. The top two bits pick the
// unit and the low six count it: 0x43 is 3 times 1800 seconds, or 90 minutes ahead. Two bits
// cannot index past the four units.
void CMOTObjectBase::RelativeTime(const std::vector<uint8_t> &b, size_t at, CMOTTime &t) {
    static const long unit[] = {120, 1800, 7200, 86400};
    const int gran = b[at] >> 6, interval = b[at] & 0x3F;
    const time_t when = time(nullptr) + interval * unit[gran];
    struct tm u{};
    gmtime_r(&when, &u);
    t = CMOTTime();
    t.iYear = u.tm_year + 1900, t.iMonth = u.tm_mon + 1, t.iDay = u.tm_mday;
    t.iHour = u.tm_hour, t.iMinute = u.tm_min, t.iSecond = u.tm_sec;
}

// Names a file type from the content type and subtype. The subtype comes from a 9-bit field, so it
// is range-checked before indexing, and unknown pairs give an empty string.
static const char *Format(int type, int sub) {
    static const char *const t1[] = {"txt", "txt", "html"};
    static const char *const t2[] = {"gif", "jpeg", "bmp", "png"};
    static const char *const t3[] = {"mpg", "mp2", "mp3", "mpg", "mp2", "mp3", "pcm", "aiff", "atrac", "atrac2", "mp4"};
    static const char *const t4[] = {"mpg", "mp2", "mp4", "h263"};
    switch (type) {
        case 1: return sub >= 0 && sub < 3 ? t1[sub] : "";
        case 2: return sub >= 0 && sub < 4 ? t2[sub] : "";
        case 3: return sub >= 0 && sub < 11 ? t3[sub] : "";
        case 4: return sub >= 0 && sub < 4 ? t4[sub] : "";
        default: return "";
    }
}

// The core packs 28 bits of body size, 13 of header size, 6 of type and 9 of subtype into 7 bytes.
// For example 00 00 3E 80 06 04 01 gives a body of 1000 bytes, a header of 12, type 2 and subtype
// 1, which Format names jpeg. On failure some fields may already be set, but bHeaderDecoded is
// not, and DeliverObject goes by that flag.
bool CMOTObject::DecodeHeader(const std::vector<uint8_t> &b, size_t at, size_t *headerSize) {
    if (at + 7 > b.size()) return false;
    iBodySize = int((size_t(b[at]) << 20) | (size_t(b[at + 1]) << 12) | (size_t(b[at + 2]) << 4) | (b[at + 3] >> 4));
    const size_t hs = (size_t(b[at + 3] & 0x0F) << 9) | (size_t(b[at + 4]) << 1) | (b[at + 5] >> 7);
    iContentType = (b[at + 5] >> 1) & 0x3F;
    iContentSubType = ((b[at + 5] & 1) << 8) | b[at + 6];
    // The header size includes the 7 core bytes, so a smaller value is malformed.
    if (hs < 7 || at + hs > b.size()) return false;
    if (headerSize) *headerSize = hs;
    // In a directory the next object's entry follows directly. Cutting out just this header makes
    // ParamHeader fail on a parameter that would run into it.
    const std::vector<uint8_t> p(b.begin() + long(at), b.begin() + long(at + hs));
    for (size_t pos = 7; pos < p.size();) {
        int id = 0;
        size_t len = 0;
        if (!ParamHeader(p, pos, id, len)) return false;
        switch (id) {
            case 1: bPermitOutdatedVersions = Number(p, pos, len) != 0; break;
            case 6: if (len >= 1) iVersion = p[pos]; break;
            case 9:
                // The length alone tells the two time formats apart: one byte is relative, four or
                // more absolute. Other lengths leave the time unset.
                if (len == 1) RelativeTime(p, pos, ExpireTime);
                else if (len >= 4) AbsoluteTime(p, pos, len, ExpireTime);
                break;
            case 12:
                if (len >= 1) {
                    // The first byte carries the character set in its upper half, and the name
                    // starts after it. The bytes are kept as received, without conversion.
                    iCharacterSetForName = p[pos] >> 4;
                    strName = Bytes(p, pos + 1, len - 1);
                }
                break;
            case 13: if (len >= 4) iUniqueBodyVersion = uint32_t(Number(p, pos, 4)); break;
            case 15:
                if (len >= 1) {
                    iCharacterSetForDescription = p[pos] >> 4;
                    strDescription = Bytes(p, pos + 1, len - 1);
                }
                break;
            case 16: strMimeType = Bytes(p, pos, len); break;
            case 17: iCompressionType = int(Number(p, pos, len)); break;
            case 33: vecProfileSubset.assign(p.begin() + long(pos), p.begin() + long(pos + len)); break;
            case 37: if (len >= 4) AbsoluteTime(p, pos, len, ScopeStart); break;
            case 38: if (len >= 4) AbsoluteTime(p, pos, len, ScopeEnd); break;
            case 39: iScopeId = int(Number(p, pos, len)); break;
            default: break;
        }
        // Advancing by len regardless of what a case consumed is what skips unknown ids and badly
        // sized parameters.
        pos += len;
    }
    strFormat = Format(iContentType, iContentSubType);
    bHeaderDecoded = true;
    return true;
}

std::string CMOTObject::Text() const {
    char s[64];
    snprintf(s, sizeof s, "%08x", unsigned(iScopeId));
    return "MOT(" + std::to_string(iTransportID) + "): Name: " + strName + " Description: " + strDescription +
           " mime: " + strMimeType + " content: " + std::to_string(iContentType) + "/" +
           std::to_string(iContentSubType) + " UniqueBodyVersion: " + std::to_string(iUniqueBodyVersion) +
           " Expires: " + ExpireTime.Text() + " PermitOutdatedVersions: " + std::to_string(bPermitOutdatedVersions) +
           " Scope: " + s + " from " + ScopeStart.Text() + " to " + ScopeEnd.Text() +
           " CompressionType: " + std::to_string(iCompressionType) + " Version: " + std::to_string(iVersion) +
           " Priority: " + std::to_string(iPriority) + " RetransmissionDistance: " +
           std::to_string(iRetransmissionDistance) + " format: " + strFormat + " length: " +
           std::to_string(iBodySize);
}

// The fixed part is 104 bits, or 13 bytes, and its last field gives the length of the parameters
// behind it. On success pos stands on the first object entry, where ProcessDirectory carries on.
bool CMOTDirectory::DecodeHeader(const std::vector<uint8_t> &b, size_t &pos) {
    if (b.size() < 13) return false;
    BitReader r{b, 0};
    bCompressionFlag = r.Get(1);
    r.Get(1);
    r.Get(30);
    iNumberOfObjects = int(r.Get(16));
    iCarouselPeriod = int(r.Get(24));
    r.Get(3);
    iSegmentSize = int(r.Get(13));
    const size_t ext = r.Get(16);
    pos = 13;
    if (pos + ext > b.size()) return false;
    // The copy starts at byte 0 so that pos means the same in p and b, and ends with the
    // directory's own parameters so that none can reach into the object entries.
    const std::vector<uint8_t> p(b.begin(), b.begin() + long(pos + ext));
    while (pos < p.size()) {
        int id = 0;
        size_t len = 0;
        if (!ParamHeader(p, pos, id, len)) return false;
        switch (id) {
            case 0: bSortedHeaderInformation = true; break;
            case 1: bPermitOutdatedVersions = Number(p, pos, len) != 0; break;
            case 9:
                if (len == 1) RelativeTime(p, pos, DirectoryExpireTime);
                else if (len >= 4) AbsoluteTime(p, pos, len, DirectoryExpireTime);
                break;
            case 0x22:
                // The first data byte is the key and the rest the index file's name; a repeated
                // key replaces the earlier name.
                if (len >= 1) DirectoryIndex[p[pos]] = Bytes(p, pos + 1, len - 1);
                break;
            default: break;
        }
        pos += len;
    }
    return true;
}

std::string CMOTDirectory::Text() const {
    std::string s = "MOTDIR(" + std::to_string(iTransportID) + "): Expires: " + DirectoryExpireTime.Text() +
                    " PermitOutdatedVersions: " + std::to_string(bPermitOutdatedVersions) +
                    " CarouselPeriod: " + std::to_string(iCarouselPeriod) + " SegmentSize: " +
                    std::to_string(iSegmentSize) + " CompressionFlag: " + std::to_string(bCompressionFlag) +
                    " SortedHeaderInformation: " + std::to_string(bSortedHeaderInformation) + " indices { ";
    for (auto &[k, v] : DirectoryIndex) s += std::to_string(k) + " => " + v + " ";
    s += "} there are " + std::to_string(vecObjects.size()) + " objects {";
    for (int id : vecObjects) s += " " + std::to_string(id);
    return s + " }";
}

// The result is appended to a folder path, so just the part behind the last slash or backslash
// survives: "a/b:c.jpg" becomes "b_c.jpg". A name that ends in a separator leaves nothing and
// comes back empty.
std::string SafeObjectName(const std::string &name) {
    const size_t slash = name.find_last_of("/\\");
    std::string s = slash == std::string::npos ? name : name.substr(slash + 1);
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ':') c = '_';
    if (s.size() > 128) s.erase(0, s.size() - 128);  // keep the end: the extension tells the type
    if (s.empty() || s == "." || s == "..") return std::string();
    return s;
}

bool GunzipBody(const std::vector<uint8_t> &in, std::vector<uint8_t> &out, size_t max) {
    // 18 bytes are the 10-byte fixed header plus the 8-byte trailer. The minimum also covers the
    // two length bytes read at offset 10 below.
    if (in.size() < 18 || in[0] != 0x1F || in[1] != 0x8B || in[2] != 0x08) return false;
    const uint8_t flg = in[3];
    size_t pos = 10;
    if (flg & 0x04) {
        const size_t xlen = in[pos] | (size_t(in[pos + 1]) << 8);
        pos += 2 + xlen;
    }
    // Name and comment are zero-terminated strings in this order, each present only if its flag is
    // set. A missing terminator moves pos past the end, which the check further down catches.
    for (uint8_t bit : {uint8_t(0x08), uint8_t(0x10)})
        if (flg & bit) {
            while (pos < in.size() && in[pos]) pos++;
            pos++;
        }
    if (flg & 0x02) pos += 2;
    // The skips above do not check their results one by one; this single test makes sure the
    // trailer still lies behind pos.
    if (pos + 8 > in.size()) return false;
    const size_t n = in.size();
    const uint32_t crc = in[n - 8] | (uint32_t(in[n - 7]) << 8) | (uint32_t(in[n - 6]) << 16) | (uint32_t(in[n - 5]) << 24);
    const uint32_t isize = in[n - 4] | (uint32_t(in[n - 3]) << 8) | (uint32_t(in[n - 2]) << 16) | (uint32_t(in[n - 1]) << 24);
    // Tested before the buffer is allocated, so the declared size cannot cause a large allocation.
    if (isize > max) return false;
    // The spare byte gives zlib a real buffer even when the size is 0, and lets output beyond the
    // declared size show up in got.
    out.assign(size_t(isize) + 1, 0);
    z_stream z{};
    // Negative window bits select raw deflate, since the gzip header and trailer are handled here
    // and not by zlib.
    if (inflateInit2(&z, -15) != Z_OK) return false;
    z.next_in = const_cast<uint8_t *>(in.data() + pos);
    z.avail_in = unsigned(n - 8 - pos);
    z.next_out = out.data();
    z.avail_out = unsigned(out.size());
    const int r = inflate(&z, Z_FINISH);
    const size_t got = out.size() - z.avail_out;
    inflateEnd(&z);
    // All input and enough room are given in one call, so anything but a stream end means damaged,
    // truncated or oversized data. On a false return out may hold partial output and must not be
    // used.
    if (r != Z_STREAM_END || got != isize) return false;
    out.resize(got);
    return uint32_t(crc32(0L, out.data(), unsigned(out.size()))) == crc;
}

// Call this before feeding data. While the folder is empty, a finished object is marked as
// delivered without being written, and in header mode it is not written later.
void CMOTDABDec::SetOutput(const std::string &folder, const std::string &prefix, ObjectCallback cb, void *arg) {
    strFolder = folder, strPrefix = prefix, pCallback = cb, pCallbackArg = arg;
}

// Finds or creates the record. An id enters qiObjectOrder only when its record is created, which
// keeps the queue free of duplicates and in order of arrival. References survive later insertions,
// since std::map does not move its elements, but not an erase by Bound.
CMOTObject &CMOTDABDec::Object(int id) {
    auto it = MOTCarousel.find(id);
    if (it == MOTCarousel.end()) {
        it = MOTCarousel.emplace(id, CMOTObject()).first;
        it->second.iTransportID = id;
        qiObjectOrder.push_back(id);
    }
    return it->second;
}

size_t CMOTDABDec::Stored() const {
    size_t n = MOTDirComp.vecData.size();
    for (const auto &[id, h] : MOTHeaders) n += h.vecData.size() + h.vecLastSeg.size();
    for (const auto &[id, o] : MOTCarousel) n += o.Body.vecData.size() + o.Body.vecLastSeg.size() + o.vecbBody.size();
    return n;
}

void CMOTDABDec::Bound() {
    while (MOTHeaders.size() > MAX_HEADERS && !qiHeaderOrder.empty()) {
        // erase returns 0 or 1, so ulDropped grows only if a header was really there.
        ulDropped += MOTHeaders.erase(qiHeaderOrder.front());
        qiHeaderOrder.pop_front();
    }
    // A directory may list up to 1024 objects, so the limit of 64 applies to header mode alone.
    if (eMOTmode == MODE_HEADER)
        while (MOTCarousel.size() > MAX_OBJECTS && !qiObjectOrder.empty()) {
            ulDropped += MOTCarousel.erase(qiObjectOrder.front());
            qiObjectOrder.pop_front();
        }
    // Many large objects at once: the oldest bodies go first (a directory's record stays, its
    // body starts again), then the oldest waiting headers.
    size_t held = Stored();
    if (held <= MAX_STORE) return;
    for (size_t k = 0; k < qiObjectOrder.size() && held > MAX_STORE; k++) {
        auto it = MOTCarousel.find(qiObjectOrder[k]);
        if (it == MOTCarousel.end()) continue;
        CMOTObject &o = it->second;
        const size_t n = o.Body.vecData.size() + o.Body.vecLastSeg.size() + o.vecbBody.size();
        if (n == 0) continue;
        // bDelivered stays as it is: an object still being collected starts again from its first
        // segment, while a delivered one is not collected again until a new directory replaces its
        // record.
        o.Body = CReassembler();
        o.vecbBody.clear();
        o.vecbBody.shrink_to_fit();
        // Subtracting at most held keeps the unsigned total from wrapping.
        held -= std::min(held, n);
        ulDropped++;
    }
    while (held > MAX_STORE && !qiHeaderOrder.empty()) {
        auto it = MOTHeaders.find(qiHeaderOrder.front());
        if (it != MOTHeaders.end()) {
            held -= std::min(held, it->second.vecData.size() + it->second.vecLastSeg.size());
            MOTHeaders.erase(it);
            ulDropped++;
        }
        qiHeaderOrder.pop_front();
    }
}

// Walks pos through optional fields whose presence the first byte announces. With a first byte of
// 73 (CRC, segment and user access fields, type 3), pos goes from 2 to 4 after the segment number,
// to 5 and 7 after the user access byte and transport id, and to 9 after the size, where the
// segment data starts.
void CMOTDABDec::AddDataUnit(const CVector<unsigned char> &bits) {
    const std::vector<uint8_t> b = PackDataUnit(bits);
    if (b.size() < 2) return;
    const bool ext = b[0] & 0x80, crc = b[0] & 0x40, segf = b[0] & 0x20, ua = b[0] & 0x10;
    const int type = b[0] & 0x0F;
    size_t end = b.size();
    if (crc) {
        if (b.size() < 4 || !CRC_Check_16(b.data(), b.size() - 2, uint16_t((b[b.size() - 2] << 8) | b.back()))) {
            ulDropped++;
            return;
        }
        // From here on end excludes the checksum, so no later field can be read from it.
        end -= 2;
    }
    size_t pos = 2 + (ext ? 2 : 0);
    bool last = false;
    int segnum = -1, tid = -1;
    if (segf) {
        if (pos + 2 > end) return;
        last = b[pos] & 0x80;
        // 15 bits of segment number share two bytes with the last-segment flag.
        segnum = ((b[pos] & 0x7F) << 8) | b[pos + 1];
        pos += 2;
    }
    if (ua) {
        if (pos + 1 > end) return;
        const bool tidf = b[pos] & 0x10;
        int li = b[pos] & 0x0F;
        pos++;
        if (tidf) {
            if (pos + 2 > end) return;
            tid = (b[pos] << 8) | b[pos + 1];
            pos += 2;
            // The indicated length includes the two id bytes just read; what remains is address
            // data to skip. A length below 2 would go negative, hence the clamp below.
            li -= 2;
        }
        pos += size_t(std::max(li, 0));
    }
    // Without a segment number and a transport id the data cannot be assigned to an object. This
    // also catches a pos that the skipped address bytes moved past the end.
    if (!segf || !ua || tid < 0 || pos + 2 > end) return;
    const size_t size = ((size_t(b[pos]) & 0x1F) << 8) | b[pos + 1];
    pos += 2;
    if (pos + size > end) {
        ulDropped++;
        return;
    }
    const std::vector<uint8_t> seg(b.begin() + long(pos), b.begin() + long(pos + size));
    switch (type) {
        case 3: {
            // Single headers and a directory exclude each other, so the old directory goes.
            // Carousel records stay.
            if (eMOTmode != MODE_HEADER) {
                MOTDirectory.Reset();
                eMOTmode = MODE_HEADER;
            }
            auto it = MOTHeaders.find(tid);
            if (it == MOTHeaders.end()) {
                it = MOTHeaders.emplace(tid, CReassembler()).first;
                qiHeaderOrder.push_back(tid);
            }
            if (!it->second.AddSegment(seg, segnum, last)) ulDropped++;
            if (it->second.Ready()) {
                CMOTObject &o = Object(tid);
                // The header is decoded once, and its repeats do nothing more. The body may
                // already be complete, so delivery is tried right away.
                if (!o.bHeaderDecoded) {
                    if (!o.DecodeHeader(it->second.vecData, 0)) ulDropped++;
                    DeliverObject(tid);
                }
            }
            break;
        }
        case 4: {
            // A body segment can arrive before its header; the record made here then collects it
            // until the header is known.
            CMOTObject &o = Object(tid);
            // The carousel repeats its objects. Without this test the repeats would fill up the
            // body that was released after delivery.
            if (o.bDelivered) break;
            if (!o.Body.AddSegment(seg, segnum, last)) ulDropped++;
            DeliverObject(tid);
            break;
        }
        case 6:
            if (eMOTmode != MODE_DIRECTORY) {
                // Headers now come inside the directory, so waiting single ones are useless. The
                // id of -1 makes the next test start a fresh reassembly.
                MOTHeaders.clear();
                qiHeaderOrder.clear();
                iDirectoryTransportID = -1;
                eMOTmode = MODE_DIRECTORY;
            }
            // A different transport id means a new directory, and segments of two directories must
            // not be mixed.
            if (tid != iDirectoryTransportID) {
                if (iDirectoryTransportID != -1)
                    std::cout << " we never got all the previous directory " << tid << ", " << iDirectoryTransportID
                              << std::endl;
                MOTDirectory.Reset();
                MOTDirComp = CReassembler();
                iDirectoryTransportID = tid;
            }
            // Repeats of a finished directory stop here. Processing them would rebuild every
            // record with bDelivered false and write the files again on each round.
            if (MOTDirComp.Ready()) break;
            if (!MOTDirComp.AddSegment(seg, segnum, last)) ulDropped++;
            if (MOTDirComp.Ready()) {
                ProcessDirectory();
                iDirectoryTransportID = tid;
            }
            break;
        default: break;
    }
    // Must come after the switch, because it may erase records that the cases above still refer
    // to.
    Bound();
}

// Replaces the carousel with the objects the new directory lists; records it does not list
// disappear with old. The decode comes before the swap, so an unreadable directory leaves the
// carousel as it was.
void CMOTDABDec::ProcessDirectory() {
    const std::vector<uint8_t> &d = MOTDirComp.vecData;
    size_t pos = 0;
    if (!MOTDirectory.DecodeHeader(d, pos)) {
        ulDropped++;
        return;
    }
    MOTDirectory.iTransportID = iDirectoryTransportID;
    std::map<int, CMOTObject> old;
    old.swap(MOTCarousel);
    qiObjectOrder.clear();
    MOTDirectory.vecObjects.clear();
    const int n = std::min(MOTDirectory.iNumberOfObjects, CMOTDirectory::MAX_OBJECTS);
    if (n < MOTDirectory.iNumberOfObjects) ulDropped += size_t(MOTDirectory.iNumberOfObjects - n);
    for (int i = 0; i < n && pos + 2 <= d.size(); i++) {
        const int tid = (d[pos] << 8) | d[pos + 1];
        pos += 2;
        CMOTObject &o = Object(tid);
        size_t hs = 0;
        if (!o.DecodeHeader(d, pos, &hs)) {
            ulDropped++;
            // The next entry is found through this one's size, so the list ends at a header that
            // does not decode.
            break;
        }
        pos += hs;
        auto kept = old.find(tid);
        // Body data gathered under the same transport id carries over, so a directory change does
        // not restart the reception. If it is already complete, the delivery below writes it at
        // once under the new header's name.
        if (kept != old.end()) o.Body = kept->second.Body;
        MOTDirectory.vecObjects.push_back(tid);
        DeliverObject(tid);
    }
}

// Safe to call whenever something may have completed: it returns until header and body are both
// there, and again after the first delivery.
void CMOTDABDec::DeliverObject(int id) {
    CMOTObject &o = Object(id);
    if (o.bDelivered || !o.bHeaderDecoded || !o.Body.Ready()) return;
    // Set before any output, so an object that cannot be written is not tried again with each
    // repeat.
    o.bDelivered = true;
    o.vecbBody = o.Body.vecData;
    std::string name = o.strName;
    const std::vector<uint8_t> &body = o.vecbBody;
    // Gzip is recognised by its first three bytes, not by iCompressionType. A body that inflates
    // goes out plain under its own name; one that GunzipBody rejects stays packed and gets ".gz"
    // added to its name.
    if (body.size() >= 3 && body[0] == 0x1F && body[1] == 0x8B && body[2] == 0x08) {
        std::vector<uint8_t> plain;
        const uint32_t declared = body.size() >= 4 ? body[body.size() - 4] | (uint32_t(body[body.size() - 3]) << 8) |
                                                         (uint32_t(body[body.size() - 2]) << 16) |
                                                         (uint32_t(body.back()) << 24)
                                                   : 0;
        if (declared > 999999) {
            o.vecbBody.clear();
            name += ".gz";
        } else if (GunzipBody(body, plain, 999999)) {
            o.vecbBody.swap(plain);
        } else {
            name += ".gz";
        }
    }
    // Only the id is queued, so the bytes must stay in the carousel until GetNextObject fetches
    // them.
    if (bQueueObjects) qiNewObjects.push_back(id);
    // In header mode a delivered object is never written again: its record (which skips the
    // carousel's repeats) need not keep the bytes, unless they wait in the queue.
    struct Release {
        CMOTObject &o;
        bool on;
        // Running in a destructor covers the early return as well, and keeps the bytes alive until
        // the write below is done.
        ~Release() {
            if (!on) return;
            o.Body = CReassembler();
            // Swapping with an empty vector gives the memory back, which clear alone would not do.
            std::vector<uint8_t>().swap(o.vecbBody);
        }
    } release{o, eMOTmode == MODE_HEADER && !bQueueObjects};
    const std::string safe = SafeObjectName(name);
    if (safe.empty() || strFolder.empty()) {
        if (safe.empty()) std::cerr << "MOT object " << id << ": no usable name, not written" << std::endl;
        ulDropped += safe.empty();
        return;
    }
    const std::string path = strFolder + "/" + strPrefix + safe;
    std::cout << "DRM write file <" << path << ">" << std::endl;
    // O_TRUNC replaces an earlier object of the same name, and O_NOFOLLOW makes the open fail if
    // the final name is a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        size_t done = 0;
        while (done < o.vecbBody.size()) {
            // write may take fewer bytes than asked, so the loop continues from where it stopped.
            const ssize_t w = ::write(fd, o.vecbBody.data() + done, o.vecbBody.size() - done);
            if (w <= 0) break;
            done += size_t(w);
        }
        ::close(fd);
        ulWritten++;
    }
    // The callback gets the file name with prefix but without the folder, and runs inside
    // AddDataUnit.
    if (pCallback) pCallback(strPrefix + safe, pCallbackArg);
}

// Leaves obj untouched when the queue is empty, so test NewObjectAvailable first. The caller gets
// a copy that later evictions do not affect. If the record was evicted while queued, a blank one
// comes back with bHeaderDecoded false.
void CMOTDABDec::GetNextObject(CMOTObject &obj) {
    if (qiNewObjects.empty()) return;
    const int id = qiNewObjects.front();
    qiNewObjects.pop_front();
    obj = Object(id);
}
