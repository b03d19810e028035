#include "extensions/DRM/duzaz/datadecoding/DataEncoder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "extensions/DRM/duzaz/datadecoding/Journaline.h"
#include "extensions/DRM/duzaz/util/CRC.h"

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
    for (size_t at = 0; at < b.size() || s.empty(); at += CMOTDABEnc::SEGMENT)
        s.emplace_back(b.begin() + long(at), b.begin() + long(std::min(b.size(), at + CMOTDABEnc::SEGMENT)));
    return s;
}

void CMOTDABEnc::SetMOTObject(const CObject &o) {
    Reset();
    const int sub = Subtype(o.strFormat);
    const int type = sub < 0 ? 0 : 2;
    std::vector<uint8_t> params = {uint8_t(0xC0 | 12)};  // ContentName, character set 0
    const size_t nlen = std::min<size_t>(o.strName.size(), 0x7FFE) + 1;
    if (nlen > 127) params.push_back(uint8_t(0x80 | nlen >> 8));
    params.push_back(uint8_t(nlen > 127 ? nlen & 0xFF : nlen));
    params.push_back(0x00);
    params.insert(params.end(), o.strName.begin(), o.strName.begin() + long(nlen - 1));
    const size_t hs = 7 + params.size(), bs = o.vecbBody.size();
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
    iContIndex[type] = (iContIndex[type] + 1) & 0x0F;
    g.push_back(uint8_t((last ? 0x80 : 0) | (segnum >> 8 & 0x7F)));
    g.push_back(uint8_t(segnum));
    g.push_back(0x10 | 2);
    g.push_back(uint8_t(iTransportID >> 8)), g.push_back(uint8_t(iTransportID));
    g.push_back(uint8_t(seg.size() >> 8 & 0x1F)), g.push_back(uint8_t(seg.size()));
    g.insert(g.end(), seg.begin(), seg.end());
    const uint16_t c = CRC_Build_16(g.data(), g.size());
    g.push_back(uint8_t(c >> 8)), g.push_back(uint8_t(c));
    return g;
}

bool CMOTDABEnc::GetDataGroup(CVector<unsigned char> &out) {
    std::vector<uint8_t> g;
    bool end = false;
    if (bHeaderPending && iHeaderSent < vecHeaderSegs.size()) {
        const size_t i = iHeaderSent++;
        g = Group(3, int(i), i + 1 == vecHeaderSegs.size(), vecHeaderSegs[i]);
        if (iHeaderSent == vecHeaderSegs.size()) bHeaderPending = false;
    } else {
        const size_t i = iBodySent++;
        g = Group(4, int(i), i + 1 == vecBodySegs.size(), i < vecBodySegs.size() ? vecBodySegs[i] : std::vector<uint8_t>());
        if (iBodySent >= vecBodySegs.size()) {
            end = true;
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
    iPicture = (iPicture + 1) % vecPictures.size();
    CMOTDABEnc::CObject o;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        uint8_t b[65536];
        for (size_t n; (n = fread(b, 1, sizeof b, f)) > 0;) o.vecbBody.insert(o.vecbBody.end(), b, b + n);
        fclose(f);
    }
    const size_t slash = path.rfind('/');
    o.strName = bRemovePath ? (slash == std::string::npos ? path : path.substr(slash + 1))
                            : (!path.empty() && path[0] == '/' ? path.substr(1) : path);
    o.strFormat = format;
    strCurrent = path;
    MOTDAB.SetMOTObject(o);
}

void CMOTSlideShowEncoder::GetDataUnit(CVector<unsigned char> &out) {
    if (MOTDAB.GetDataGroup(out)) LoadNext();
}

bool CMOTSlideShowEncoder::GetTransStat(std::string &name, float &progress) const {
    name = strCurrent;
    progress = MOTDAB.GetProgress();
    return !vecPictures.empty();
}

int CDataEncoder::Init(CParameter &P) {
    const CDataServiceParam d = P.GetDataParam(0);
    iPacketLen = 8 * std::max(d.iPacketLen, 1);
    iTotalPacketSize = iPacketLen + 24;
    iPacketID = d.iPacketID & 3;
    SliShowEnc.Init();
    SliShowEnc.GetDataUnit(vecbiCurDataUnit);
    iCurDataPointer = 0;
    iContinInd = 0;
    return iTotalPacketSize;
}

void CDataEncoder::GeneratePacket(CVector<unsigned char> &p) {
    p.Init(iTotalPacketSize);
    p.ResetBitPosition();
    const int left = vecbiCurDataUnit.Size() - iCurDataPointer;
    const bool first = iCurDataPointer == 0, last = left <= iPacketLen, padded = left < iPacketLen;
    p.WriteBits(first, 1);
    p.WriteBits(last, 1);
    p.WriteBits(unsigned(iPacketID), 2);
    p.WriteBits(padded, 1);
    p.WriteBits(unsigned(iContinInd), 3);
    iContinInd = (iContinInd + 1) % 8;
    int n = iPacketLen;
    if (padded) {
        // The count byte takes room from the data field.
        n = std::min(left, iPacketLen - 8);
        p.WriteBits(unsigned(n / 8), 8);
    }
    for (int i = 0; i < n; i++) p.WriteBits(vecbiCurDataUnit[iCurDataPointer + i] & 1u, 1);
    iCurDataPointer += n;
    while (p.GetBitPosition() < iTotalPacketSize - 16) p.WriteBits(0, 1);
    if (iCurDataPointer >= vecbiCurDataUnit.Size()) {
        SliShowEnc.GetDataUnit(vecbiCurDataUnit);
        iCurDataPointer = 0;
    }
    CCRC crc;
    crc.Reset(16);
    for (int i = 0; i < iTotalPacketSize / 8 - 2; i++) {
        unsigned b = 0;
        for (int k = 0; k < 8; k++) b = (b << 1) | p[i * 8 + k];
        crc.AddByte(uint8_t(b));
    }
    p.WriteBits(crc.GetCRC(), 16);
}
