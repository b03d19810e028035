/*
 * Carries short texts over a channel of four bytes per call. The decoder gathers bits until a
 * marker arrives, which closes the segment before it, and writes the target string once all
 * segments of a message are present. The encoder prepares a message's whole byte sequence in Cut
 * and hands it out in fours, moving to the next message at the end. Both use the toggle bit to
 * tell a new message from a repeat.
 */
#include "extensions/DRM/duzaz/audio/TextMessage.h"

#include <algorithm>

void CTextMessageDecoder::Init(std::string *pTarget) {
    target = pTarget;
    toggle = 0;
    for (auto &s : segments) s.received = false;
    segmentCount = 0;
    collected = 0;
    // 160 bits hold the largest segment: 2 header bytes, 16 of text and 2 of CRC.
    segmentBits.Init(160);
}

void CTextMessageDecoder::ClearSegments() {
    for (auto &s : segments) s.received = false;
    segmentCount = 0;
}

void CTextMessageDecoder::Decode(CVector<unsigned char> &bits) {
    bool bMarker = bits.Size() >= 32;
    for (int i = 0; i < 32 && bMarker; i++) bMarker = bits[i] != 0;
    // A segment's end is known only from the next marker, so the last one received waits here
    // until then.
    if (bMarker) {
        ProcessSegment();
        collected = 0;
        return;
    }
    for (int i = 0; i < 32 && i < bits.Size() && collected < 160; i++) segmentBits[collected++] = bits[i] & 1;
}

void CTextMessageDecoder::ProcessSegment() {
    CVector<unsigned char> &v = segmentBits;
    // Only what was collected since the marker counts; the rest reads as zeros.
    for (int i = collected; i < v.Size(); i++) v[i] = 0;
    v.ResetBitPosition();
    const int t = int(v.ReadBits(1)), first = int(v.ReadBits(1)), last = int(v.ReadBits(1));
    const int cmd = int(v.ReadBits(1)), field = int(v.ReadBits(4));
    v.ReadBits(1);
    const int num = int(v.ReadBits(3));
    v.ReadBits(4);
    const int n = cmd ? 0 : field + 1;
    // The first segment is number 0 whatever its number field says; the encoder fills that field
    // with ones.
    const int seg = first ? 0 : num;
    crc.Reset(16);
    v.ResetBitPosition();
    unsigned char body[16];
    crc.AddByte(uint8_t(v.ReadBits(8)));
    crc.AddByte(uint8_t(v.ReadBits(8)));
    for (int i = 0; i < n; i++) crc.AddByte(body[i] = uint8_t(v.ReadBits(8)));
    // A failed CRC leaves the collected segments and the target as they were, so a later repeat
    // can fill the gap.
    if (!crc.CheckCRC(v.ReadBits(16))) return;
    if (cmd) {
        if (field == 1) {
            ClearSegments();
            if (target) target->clear();
        }
        return;
    }
    if (t != toggle) {
        toggle = t;
        ClearSegments();
    }
    Slot &s = segments[seg];
    // Changed text under the same toggle also means a new message; mixing its segments with the
    // old ones would garble the result.
    if (s.received && !std::equal(body, body + std::min(n, s.length), s.body)) ClearSegments();
    std::copy(body, body + n, s.body);
    s.length = n;
    s.received = true;
    if (last) segmentCount = seg + 1;
    // The count stays 0 until the last segment has come, and segments may arrive in any order.
    if (segmentCount == 0) return;
    for (int i = 0; i < segmentCount; i++)
        if (!segments[i].received) return;
    if (!target) return;
    target->clear();
    for (int i = 0; i < segmentCount; i++) target->append((const char *) segments[i].body, size_t(segments[i].length));
    // Transmitters that send the message as a C string close it with a NUL: no character.
    while (!target->empty() && target->back() == '\0') target->pop_back();
}

void CTextMessageEncoder::SetMessage(const std::string &s) {
    messages.push_back(s);
    if (messages.size() == 1) {
        current = 0;
        toggle = 0;
        Cut();
    }
}

void CTextMessageEncoder::ClearAll() {
    messages.clear();
    bytes.clear();
    pos = 0;
}

void CTextMessageEncoder::Cut() {
    bytes.clear();
    pos = 0;
    if (messages.empty()) return;
    const std::string m = messages[current].substr(0, 128);
    // An empty message still gets one segment, holding a single zero byte that the decoder strips
    // off again.
    const int nseg = std::max(1, int((m.size() + 15) / 16));
    for (int k = 0; k < nseg; k++) {
        const size_t off = size_t(16 * k);
        const int len = int(std::min<size_t>(16, m.size() - std::min(m.size(), off)));
        CCRC crc;
        crc.Reset(16);
        const bool bLast = m.size() - std::min(m.size(), off) <= 16;
        // For a 20-byte message with toggle 0, the second segment holds 4 bytes, giving h0 = 0x23
        // (last, length 3 + 1) and h1 = 0x10.
        const unsigned char h0 = (unsigned char) (toggle << 7 | (k == 0) << 6 | bLast << 5 | ((std::max(len, 1) - 1) & 15));
        const unsigned char h1 = (unsigned char) (k == 0 ? 0xF0 : (k & 7) << 4);
        // Each segment is padded to a multiple of four bytes, so the marker fills exactly one
        // Encode call, as the decoder's test requires.
        for (int i = 0; i < 4; i++) bytes.push_back(0xFF);
        bytes.push_back(h0);
        bytes.push_back(h1);
        crc.AddByte(h0);
        crc.AddByte(h1);
        for (int i = 0; i < std::max(len, 1); i++) {
            const unsigned char b = i < len ? (unsigned char) m[off + size_t(i)] : 0;
            bytes.push_back(b);
            crc.AddByte(b);
        }
        const uint32_t c = crc.GetCRC();
        bytes.push_back((unsigned char) (c >> 8));
        bytes.push_back((unsigned char) c);
        while (bytes.size() % 4) bytes.push_back(0);
    }
}

void CTextMessageEncoder::Encode(unsigned char out[4]) {
    if (bytes.empty()) {
        std::fill(out, out + 4, 0);
        return;
    }
    for (int i = 0; i < 4; i++) out[i] = bytes[pos + size_t(i)];
    pos += 4;
    if (pos >= bytes.size()) {
        current = (current + 1) % messages.size();
        // A lone message keeps its toggle, so its repeats help a receiver complete it instead of
        // starting it over.
        if (messages.size() > 1) toggle ^= 1;
        Cut();
    }
}
