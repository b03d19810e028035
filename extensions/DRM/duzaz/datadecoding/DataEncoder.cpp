/*
 * Produces the packets of a data service from pictures and news pages. CDataEncoder keeps one lane
 * per source: Next fetches a lane's unit, and GeneratePacket cuts it into fixed-size packets and
 * fetches another when it is used up. Picture units come from CMOTDABEnc, which splits an object
 * into header and body segments; news units come from objects built ahead by SetPages. Init must
 * run before the first packet, and both sources repeat their content in rotation.
 */
#include "extensions/DRM/duzaz/datadecoding/DataEncoder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "extensions/DRM/duzaz/datadecoding/Journaline.h"
#include "extensions/DRM/duzaz/util/CRC.h"

// The transport ID and the continuity indices are kept, so the next object is not taken for a
// continuation of the last.
void CMOTDABEnc::Reset() {
    vecHeaderSegs.clear();
    vecBodySegs.clear();
    iHeaderSent = iBodySent = 0;
    bHeaderPending = true;
}

static int Subtype(std::string f) {
    for (char &c : f) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (f == "gif") return 0;
    if (f == "jpg" || f == "jpeg" || f == "jfif") return 1;
    if (f == "bmp") return 2;
    if (f == "png") return 3;
    return -1;
}

static std::vector<std::vector<uint8_t>> Cut(const std::vector<uint8_t> &b) {
    std::vector<std::vector<uint8_t>> s;
    // Empty input still yields one empty segment, so an object without a body gets a body group
    // with the last flag, which ends its transmission.
    for (size_t at = 0; at < b.size() || s.empty(); at += CMOTDABEnc::SEGMENT)
        s.emplace_back(b.begin() + long(at), b.begin() + long(std::min(b.size(), at + CMOTDABEnc::SEGMENT)));
    return s;
}

void CMOTDABEnc::SetMOTObject(const CObject &o) {
    Reset();
    const int sub = Subtype(o.strFormat);
    const int type = sub < 0 ? 0 : 2;
    std::vector<uint8_t> params = {uint8_t(0xC0 | 12)};  // ContentName, character set 0
    // The length counts the character set byte as well. The cap keeps it at 0x7FFF, the most that
    // the two-byte form's 15 bits can hold.
    const size_t nlen = std::min<size_t>(o.strName.size(), 0x7FFE) + 1;
    // A name of 5 characters gives the single byte 0x06; one of 200 gives 0x80 0xC9, the top bit
    // marking the long form.
    if (nlen > 127) params.push_back(uint8_t(0x80 | nlen >> 8));
    params.push_back(uint8_t(nlen > 127 ? nlen & 0xFF : nlen));
    params.push_back(0x00);
    params.insert(params.end(), o.strName.begin(), o.strName.begin() + long(nlen - 1));
    const size_t hs = 7 + params.size(), bs = o.vecbBody.size();
    // Body size takes 28 bits, header size 13, type 6 and subtype 9. A 1000-byte PNG with a
    // 5-character name has hs = 15 and gives 00 00 3E 80 07 84 03.
    std::vector<uint8_t> h = {uint8_t(bs >> 20), uint8_t(bs >> 12), uint8_t(bs >> 4),
                              uint8_t((bs & 0x0F) << 4 | (hs >> 9 & 0x0F)), uint8_t(hs >> 1),
                              uint8_t((hs & 1) << 7 | (type & 0x3F) << 1 | (std::max(sub, 0) >> 8)),
                              uint8_t(std::max(sub, 0))};
    h.insert(h.end(), params.begin(), params.end());
    vecHeaderSegs = Cut(h);
    vecBodySegs = Cut(o.vecbBody);
}

std::vector<uint8_t> CMOTDABEnc::Group(int type, int segnum, bool last, const std::vector<uint8_t> &seg) {
    std::vector<uint8_t> g = {uint8_t(0x40 | 0x20 | 0x10 | type), uint8_t(iContIndex[type] << 4)};
    // Header and body groups are counted separately, each modulo 16.
    iContIndex[type] = (iContIndex[type] + 1) & 0x0F;
    g.push_back(uint8_t((last ? 0x80 : 0) | (segnum >> 8 & 0x7F)));
    g.push_back(uint8_t(segnum));
    g.push_back(0x10 | 2);
    g.push_back(uint8_t(iTransportID >> 8)), g.push_back(uint8_t(iTransportID));
    g.push_back(uint8_t(seg.size() >> 8 & 0x1F)), g.push_back(uint8_t(seg.size()));
    g.insert(g.end(), seg.begin(), seg.end());
    // The CRC covers the group header too, so it must be built after everything else is in place.
    const uint16_t c = CRC_Build_16(g.data(), g.size());
    g.push_back(uint8_t(c >> 8)), g.push_back(uint8_t(c));
    return g;
}

bool CMOTDABEnc::GetDataGroup(CVector<unsigned char> &out) {
    std::vector<uint8_t> g;
    bool end = false;
    // All header segments go out before the first body segment, so a receiver knows name and sizes
    // in advance.
    if (bHeaderPending && iHeaderSent < vecHeaderSegs.size()) {
        const size_t i = iHeaderSent++;
        g = Group(3, int(i), i + 1 == vecHeaderSegs.size(), vecHeaderSegs[i]);
        if (iHeaderSent == vecHeaderSegs.size()) bHeaderPending = false;
    } else {
        const size_t i = iBodySent++;
        // With no object set there is no segment to send: an empty group goes out and the call
        // returns true, which lets the caller try to load one.
        g = Group(4, int(i), i + 1 == vecBodySegs.size(), i < vecBodySegs.size() ? vecBodySegs[i] : std::vector<uint8_t>());
        if (iBodySent >= vecBodySegs.size()) {
            end = true;
            // Rewinding lets the same object be sent again if no other is set; the new transport
            // ID marks it as a fresh transmission.
            iHeaderSent = iBodySent = 0;
            bHeaderPending = true;
            iTransportID = (iTransportID + 1) & 0xFFFF;
        }
    }
    out.Init(int(g.size()) * 8);
    for (size_t i = 0; i < g.size(); i++)
        for (int k = 0; k < 8; k++) out[int(i) * 8 + k] = (g[i] >> (7 - k)) & 1;
    return end;
}

float CMOTDABEnc::GetProgress() const {
    // The counters are rewound with the last segment, so 1 is not reached: one header and three
    // body segments show 0.25, 0.5, 0.75 and then 0.
    const size_t total = vecHeaderSegs.size() + vecBodySegs.size();
    return total ? float(iHeaderSent + iBodySent) / float(total) : 0.0f;
}

void CMOTSlideShowEncoder::AddFileName(const std::string &name, const std::string &format) {
    vecPictures.emplace_back(name, format);
}

void CMOTSlideShowEncoder::Init() {
    strCurrent.clear();
    iPicture = 0;
    MOTDAB.Reset();
    LoadNext();
}

void CMOTSlideShowEncoder::LoadNext() {
    if (vecPictures.empty()) return;
    const auto &[path, format] = vecPictures[iPicture];
    // The index moves on before the file is read, so an unreadable picture does not stop the
    // rotation; it is sent with an empty body.
    iPicture = (iPicture + 1) % vecPictures.size();
    CMOTDABEnc::CObject o;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        uint8_t b[65536];
        for (size_t n; (n = fread(b, 1, sizeof b, f)) > 0;) o.vecbBody.insert(o.vecbBody.end(), b, b + n);
        fclose(f);
    }
    const size_t slash = path.rfind('/');
    // "/data/a.png" becomes "a.png" with bRemovePath and "data/a.png" without.
    o.strName = bRemovePath ? (slash == std::string::npos ? path : path.substr(slash + 1))
                            : (!path.empty() && path[0] == '/' ? path.substr(1) : path);
    o.strFormat = format;
    strCurrent = path;
    MOTDAB.SetMOTObject(o);
}

void CMOTSlideShowEncoder::GetDataUnit(CVector<unsigned char> &out) {
    // The next picture is loaded as soon as the last group is out, so GetTransStat already names
    // that one.
    if (MOTDAB.GetDataGroup(out)) LoadNext();
}

bool CMOTSlideShowEncoder::GetTransStat(std::string &name, float &progress) const {
    name = strCurrent;
    progress = MOTDAB.GetProgress();
    return !vecPictures.empty();
}

namespace {
// Broadcast text as NML text: bytes below 0x10 are codes there, so a line feed becomes the
// line-break code and other control characters a blank.
void NmlText(std::vector<uint8_t> &o, const std::string &s, size_t room) {
    for (unsigned char c : s) {
        if (room-- == 0) break;
        o.push_back(c == '\n' ? 0x10 : c < 0x20 ? 0x20 : c);
    }
}
}  // namespace

void CJournalineEncoder::SetPages(const CPage &root) {
    vecObjects.clear();
    iNext = 0;
    // The list grows while it is walked, which puts the pages in breadth-first order, and a page's
    // index is its object ID. If the root has children A and B and A has child C, the IDs are 0,
    // 1, 2 and 3.
    std::vector<const CPage *> pages = {&root};
    for (size_t i = 0; i < pages.size() && pages.size() <= 0xFFFF; i++)
        for (const CPage &c : pages[i]->vecChildren) pages.push_back(&c);
    pages.resize(std::min<size_t>(pages.size(), 0x10000));
    size_t child = 1;  // the ID of the next page's first child
    for (size_t id = 0; id < pages.size(); id++) {
        const CPage &p = *pages[id];
        const bool menu = !p.vecChildren.empty();
        std::vector<uint8_t> o = {uint8_t(id >> 8), uint8_t(id), uint8_t((menu ? 1 : 2) << 5)};
        o.push_back(0x01);
        NmlText(o, p.strTitle, 200);
        for (const CPage &c : p.vecChildren) {
            // The ID is used up even if the link does not fit; otherwise the links of all later
            // pages would point to the wrong objects.
            const size_t link = child++;
            // A link needs three bytes and at least one character of title.
            if (o.size() + 3 + 1 > NewsObject::MAX_BYTES) continue;
            o.insert(o.end(), {0x02, uint8_t(link >> 8), uint8_t(link)});
            NmlText(o, c.strTitle.empty() ? std::string(" ") : c.strTitle, std::min<size_t>(200, NewsObject::MAX_BYTES - o.size()));
        }
        if (!menu) {
            o.push_back(0x03);
            NmlText(o, p.strText.empty() ? std::string(" ") : p.strText, NewsObject::MAX_BYTES - o.size());
        }
        vecObjects.push_back(o);
    }
}

void CJournalineEncoder::GetDataUnit(CVector<unsigned char> &out) {
    // Without pages the unit stays empty, which GeneratePacket must be ready for.
    out.Init(0);
    if (vecObjects.empty()) return;
    const std::vector<uint8_t> &o = vecObjects[iNext];
    iNext = (iNext + 1) % vecObjects.size();
    std::vector<uint8_t> g = {0x40, uint8_t(iContIndex << 4)};  // CRC flag, type 0
    iContIndex = (iContIndex + 1) & 0x0F;
    g.insert(g.end(), o.begin(), o.end());
    const uint16_t c = CRC_Build_16(g.data(), g.size());
    g.push_back(uint8_t(c >> 8)), g.push_back(uint8_t(c));
    out.Init(int(g.size()) * 8);
    for (size_t i = 0; i < g.size(); i++)
        for (int k = 0; k < 8; k++) out[int(i) * 8 + k] = (g[i] >> (7 - k)) & 1;
}

void CDataEncoder::Next(int lane) {
    CLane &l = Lane[lane];
    if (lane == 0) SliShowEnc.GetDataUnit(l.vecbiUnit);
    else JournalineEnc.GetDataUnit(l.vecbiUnit);
    l.iPointer = 0;
}

int CDataEncoder::Init(CParameter &P) {
    const CDataServiceParam d = P.GetDataParam(0);
    iPacketLen = 8 * std::max(d.iPacketLen, 1);
    // The 24 extra bits are the header byte and the 16-bit CRC. A length of 45 bytes gives packets
    // of 384 bits.
    iTotalPacketSize = iPacketLen + 24;
    Lane[0] = CLane();
    Lane[1] = CLane();
    Lane[0].iPacketID = d.iPacketID & 3;
    Lane[1].iPacketID = iJournalinePacketID & 3;
    // The slide show must load its first picture before Next asks it for a group.
    SliShowEnc.Init();
    if (bSlideShow) Next(0);
    Next(1);
    iPackets = 0;
    return iTotalPacketSize;
}

void CDataEncoder::GeneratePacket(CVector<unsigned char> &p) {
    p.Init(iTotalPacketSize);
    p.ResetBitPosition();
    // With iJournalineEvery = 4, packets 3, 7, 11 and so on carry news while there are pages.
    // Without a slide show, lane 1 gets every packet.
    const bool news = !JournalineEnc.Empty();
    // Once started, a packet ID's unit may be interleaved with the other's packets: units and
    // continuity are counted per packet ID.
    const int lane = !bSlideShow ? 1 : news && iJournalineEvery > 0 && iPackets % iJournalineEvery == iJournalineEvery - 1;
    iPackets++;
    CLane &l = Lane[lane];
    if (lane == 1 && !news) {
        // Nothing to send: a padded packet with no useful byte, which no receiver dispatches.
        p.WriteBits(3, 2);
        p.WriteBits(unsigned(l.iPacketID), 2);
        p.WriteBits(1, 1);
        p.WriteBits(unsigned(l.iContinInd), 3);
        // The index advances for filler too, because the receiver counts every packet of the ID.
        // The zero fill below supplies the count byte.
        l.iContinInd = (l.iContinInd + 1) % 8;
    } else {
        const int left = l.vecbiUnit.Size() - l.iPointer;
        // A unit of 800 bits in packets of 360 goes out as 360, 360 and 80, the third padded with
        // a count of 10. A remainder of exactly 360 is last but not padded.
        const bool first = l.iPointer == 0, last = left <= iPacketLen, padded = left < iPacketLen;
        p.WriteBits(first, 1);
        p.WriteBits(last, 1);
        p.WriteBits(unsigned(l.iPacketID), 2);
        p.WriteBits(padded, 1);
        p.WriteBits(unsigned(l.iContinInd), 3);
        l.iContinInd = (l.iContinInd + 1) % 8;
        int n = iPacketLen;
        if (padded) {
            // The count byte takes room from the data field.
            n = std::min(left, iPacketLen - 8);
            p.WriteBits(unsigned(n / 8), 8);
        }
        for (int i = 0; i < n; i++) p.WriteBits(l.vecbiUnit[l.iPointer + i] & 1u, 1);
        l.iPointer += n;
        // If pages were set after Init, the lane's unit is still empty: this packet goes out as
        // filler, and the first page is fetched here.
        if (l.iPointer >= l.vecbiUnit.Size()) Next(lane);
    }
    while (p.GetBitPosition() < iTotalPacketSize - 16) p.WriteBits(0, 1);
    CCRC crc;
    crc.Reset(16);
    // The fill has brought the write position to the last 16 bits, so the CRC covers all before it
    // and ends the packet exactly.
    for (int i = 0; i < iTotalPacketSize / 8 - 2; i++) {
        unsigned b = 0;
        for (int k = 0; k < 8; k++) b = (b << 1) | p[i * 8 + k];
        crc.AddByte(uint8_t(b));
    }
    p.WriteBits(crc.GetCRC(), 16);
}
