/*
 * Wraps a tag packet in an AF packet, cuts AF packets into PFT fragments and joins received
 * fragments again. On the receiving side DecodePFTPacket checks one fragment and stores its header
 * fields in members, which Reassemble then uses to file the payload under its sequence number.
 * True is returned only when vecAFPkt holds a complete packet; false may mean a refused fragment
 * or simply that more are needed. Numbers are written and read with the most significant byte
 * first.
 */
#include "extensions/DRM/duzaz/mdi/AFPacket.h"

#include <algorithm>
#include <iostream>

#include "extensions/DRM/duzaz/util/CRC.h"

uint16_t DcpCRC16(const uint8_t *p, size_t n) {
    CCRC crc;
    crc.Reset(16);
    for (size_t i = 0; i < n; i++) crc.AddByte(p[i]);
    return static_cast<uint16_t>(crc.GetCRC());
}

CByteVector CAFPacketGenerator::PackBytes(const CBitVector &v) {
    // Bits beyond the last whole byte are dropped.
    CByteVector out(static_cast<size_t>(v.Size() / 8));
    for (size_t i = 0; i < out.size(); i++) {
        unsigned b = 0;
        // The first bit becomes the highest: 1, 0, 0, 0, 0, 0, 0, 1 packs to 0x81.
        for (int k = 0; k < 8; k++) b = (b << 1) | (v[int(i * 8) + k] & 1u);
        out[i] = static_cast<uint8_t>(b);
    }
    return out;
}

CByteVector CAFPacketGenerator::GenAFPacket(bool bUseCRC, CTagPacketGenerator &PacketGen) {
    const int len = PacketGen.LengthBytes();
    CBitVector v;
    // The 12 extra bytes are a 10-byte header (2 sync, 4 length, 2 sequence, 1 flags and version,
    // 1 type) and a 2-byte CRC.
    v.Init((len + 12) * 8);
    v.ResetBitPosition();
    v.WriteBits('A', 8);
    v.WriteBits('F', 8);
    // Counts the tag data alone, without header or CRC.
    v.WriteBits(static_cast<unsigned>(len), 32);
    v.WriteBits(iSeqNumber & 0xFFFF, 16);
    v.WriteBits(bUseCRC ? 1 : 0, 1);
    v.WriteBits(1, 3);  // MAJ
    v.WriteBits(0, 4);  // MIN
    v.WriteBits('T', 8);
    // The number wraps from 65535 to 0 and advances with each packet built, so separate streams
    // need separate generators.
    iSeqNumber = (iSeqNumber + 1) & 0xFFFF;
    PacketGen.WriteTags(v);
    CByteVector out = PackBytes(v);
    if (bUseCRC) {
        // Covers the header and the tag data, everything before the CRC itself. It works on bytes,
        // so it has to follow the packing.
        const uint16_t crc = DcpCRC16(out.data(), static_cast<size_t>(len) + 10);
        out[size_t(len) + 10] = static_cast<uint8_t>(crc >> 8);
        out[size_t(len) + 11] = static_cast<uint8_t>(crc);
    }
    return out;
}

static void PutBE(CByteVector &v, uint32_t x, int bytes) {
    // Writes the lowest bytes of x and silently drops higher ones: 0x010203 in 3 bytes becomes 01
    // 02 03.
    for (int i = bytes - 1; i >= 0; i--) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

void CPft::MakePFTPackets(const CByteVector &af, std::vector<CByteVector> &out, uint16_t iSequence,
                          int iFragmentSize) {
    const size_t L = af.size();
    size_t F = 1, n = L;
    // Each fragment spends 14 bytes on a 12-byte header and its CRC. A limit that leaves no room
    // for payload, or one the whole packet fits in, gives a single fragment.
    if (iFragmentSize > 14 && size_t(iFragmentSize) < L + 14) {
        const size_t room = size_t(iFragmentSize) - 14;
        F = (L + room - 1) / room;
        // Spreads the data evenly instead of filling each fragment to the limit. For 1000 bytes
        // and a limit of 314, room is 300, F is 4 and n is 250, not 300, 300, 300 and 100. Only
        // the last fragment can be shorter, and it still has at least one byte.
        n = (L + F - 1) / F;
    }
    out.assign(F, CByteVector());
    size_t placed = 0;
    for (size_t i = 0; i < F; i++) {
        const size_t m = std::min(n, L - placed);
        CByteVector &p = out[i];
        p.reserve(14 + m);
        p.push_back('P');
        p.push_back('F');
        PutBE(p, iSequence, 2);
        PutBE(p, static_cast<uint32_t>(i), 3);
        PutBE(p, static_cast<uint32_t>(F), 3);
        // The mask leaves the top two bits zero, telling the decoder that neither FEC nor address
        // fields follow; that matches the fixed 12-byte header here.
        PutBE(p, static_cast<uint32_t>(m) & 0x3FFF, 2);
        PutBE(p, DcpCRC16(p.data(), 12), 2);
        p.insert(p.end(), af.begin() + long(placed), af.begin() + long(placed + m));
        placed += m;
    }
}

static uint32_t GetBE(const CByteVector &v, size_t at, int bytes) {
    uint32_t x = 0;
    for (int i = 0; i < bytes; i++) x = (x << 8) | v[at + size_t(i)];
    return x;
}

bool CPft::DecodePFTPacket(const CByteVector &p, CByteVector &vecAFPkt) {
    if (p.size() < 2 || p[0] != 'P' || p[1] != 'F') {
        if (MdiMessageDue()) std::cerr << "PF not found" << std::endl;
        ulRefused++;
        return false;
    }
    if (p.size() < 14) {
        if (MdiMessageDue()) std::cerr << "PFT header truncated" << std::endl;
        ulRefused++;
        return false;
    }
    // The members are set before the CRC is checked, so after a false return they may describe a
    // refused fragment.
    iPseq = int(GetBE(p, 2, 2));
    iFindex = int(GetBE(p, 4, 3));
    iFcount = int(GetBE(p, 7, 3));
    const uint32_t fl = GetBE(p, 10, 2);
    iFEC = int(fl >> 15) & 1;
    iAddr = int(fl >> 14) & 1;
    iPlen = int(fl & 0x3FFF);
    // Tracks where the header CRC starts: 12 bytes, plus 2 with FEC and 4 with addresses. Each
    // optional part is checked against the packet's length before it is read.
    size_t pos = iFEC ? 14 : 12;
    int source = 0, dest = 0;
    if (iAddr) {
        if (p.size() < pos + 4) {
            if (MdiMessageDue()) std::cerr << "PFT header truncated" << std::endl;
            ulRefused++;
            return false;
        }
        source = int(GetBE(p, pos, 2));
        dest = int(GetBE(p, pos + 2, 2));
        pos += 4;
    }
    if (p.size() < pos + 2) {
        if (MdiMessageDue()) std::cerr << "PFT header truncated" << std::endl;
        ulRefused++;
        return false;
    }
    if (DcpCRC16(p.data(), pos) != GetBE(p, pos, 2)) {
        if (MdiMessageDue()) std::cerr << "PFT CRC Error" << std::endl;
        ulRefused++;
        return false;
    }
    iHeaderLen = int(pos + 2);
    // A filter of -1 accepts any address. A fragment without address fields counts as source 0 and
    // destination 0, and one filtered out isn't counted as refused.
    if ((iSourceFilter != -1 && iSourceFilter != source) || (iDestFilter != -1 && iDestFilter != dest)) return false;
    if (iFEC) {
        if (MdiMessageDue()) std::cerr << "sorry, PFT/FEC not implemented yet" << std::endl;
        return false;
    }
    // Bounds the index before Reassemble computes a position from it.
    if (iFcount < 1 || iFcount > MAX_FRAGMENTS || iFindex >= iFcount) {
        if (MdiMessageDue()) std::cerr << "PFT fragment " << iFindex << " of " << iFcount << " refused" << std::endl;
        ulRefused++;
        return false;
    }
    const size_t payload = p.size() - size_t(iHeaderLen);
    // The announced length must match exactly, so both cut and padded fragments are refused.
    if (payload != size_t(iPlen)) {
        if (MdiMessageDue()) std::cerr << "PFT Plen " << iPlen << " but " << payload << " payload bytes" << std::endl;
        ulRefused++;
        return false;
    }
    return Reassemble(CByteVector(p.begin() + iHeaderLen, p.end()), vecAFPkt);
}

void CPft::Expire(std::chrono::steady_clock::time_point now) {
    for (auto it = mapReassemblers.begin(); it != mapReassemblers.end();) {
        // tLast is renewed by every fragment, so the limit counts from the latest one and not from
        // the packet's start. This runs only when a fragment of a multi-part packet arrives.
        if (now - it->second.tLast > EXPIRY) {
            it = mapReassemblers.erase(it);
            ulExpired++;
        } else {
            ++it;
        }
    }
}

bool CPft::Reassemble(const CByteVector &payload, CByteVector &vecAFPkt) {
    // A packet in one piece needs no entry in the map.
    if (iFcount == 1) {
        if (payload.size() > MAX_AF_BYTES) return false;
        vecAFPkt = payload;
        return true;
    }
    // Estimates the end of this fragment as if all were equally long: index 3 with 250 bytes ends
    // at 1000. Checking before storing limits the memory one packet can claim.
    if ((size_t(iFindex) + 1) * payload.size() > MAX_AF_BYTES) {
        if (MdiMessageDue()) std::cerr << "PFT packet too large, fragment dropped" << std::endl;
        ulRefused++;
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    Expire(now);
    auto it = mapReassemblers.find(iPseq);
    if (it == mapReassemblers.end()) {
        if (mapReassemblers.size() >= MAX_OPEN_PACKETS) {
            // With the table full, the packet that has waited longest for a fragment gives way, so
            // new packets can still start.
            auto oldest = std::min_element(mapReassemblers.begin(), mapReassemblers.end(),
                                           [](const auto &a, const auto &b) { return a.second.tLast < b.second.tLast; });
            mapReassemblers.erase(oldest);
            ulExpired++;
        }
        it = mapReassemblers.emplace(iPseq, CPending()).first;
    }
    it->second.tLast = now;
    it->second.Segments.AddSegment(payload, iFindex, iFindex + 1 == iFcount);
    if (!it->second.Segments.Ready()) return false;
    // Copied out before the erase destroys it. A repeated fragment that arrives afterwards starts
    // a new entry under the same number.
    vecAFPkt = it->second.Segments.vecData;
    mapReassemblers.erase(it);
    return true;
}
