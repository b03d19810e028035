/*
 * Writes and reads tag items and unpacks the AF packets that carry them. On the way out a
 * generator builds header and payload in its own bit vector, and a packet generator adds up the
 * sizes and copies the items one after another. On the way in DecodeAFPacket checks sync, length
 * and CRC, then DecodeTags walks the items and hands each payload to the decoders registered under
 * its name. Both directions depend on the vector's current bit position, so reads and writes must
 * stay in field order. Generators and decoders are held as plain pointers and must outlive their
 * use here.
 */
#include "extensions/DRM/duzaz/mdi/TagPacket.h"

#include <cctype>
#include <cmath>
#include <iostream>

#include "extensions/DRM/duzaz/util/CRC.h"

namespace tagfmt {

void PutChars(CBitVector &v, const std::string &s, int n) {
    for (int i = 0; i < n; i++) v.WriteBits(i < int(s.size()) ? static_cast<unsigned char>(s[i]) : 0, 8);
}

// Out-of-range and non-finite values wrap or clamp rather than invoke undefined casts.
static long Trunc(double d) {
    // Covers NaN as well, which would pass both range tests below.
    if (!std::isfinite(d)) return 0;
    if (d > 2147483647.0) return 2147483647L;
    if (d < -2147483648.0) return -2147483647L - 1;
    return static_cast<long>(d);
}

// Keeps the low 16 bits, so values outside the signed range wrap: 40000 reads back as -25536.
void PutS16(CBitVector &v, double d) { v.WriteBits(static_cast<unsigned>(Trunc(d)) & 0xFFFF, 16); }
// For example -1.5 becomes -384, written as 0xFE80.
void PutS16x256(CBitVector &v, double d) { PutS16(v, d * 256.0); }

void PutMER(CBitVector &v, double d) {
    // Written as a negated comparison so that NaN is caught together with negative values; they
    // all go out as 0.
    if (!(d >= 0) || !std::isfinite(d)) {
        v.WriteBits(0, 16);
        return;
    }
    const long i = Trunc(d);
    v.WriteBits(static_cast<unsigned>(i) & 0xFF, 8);
    // The fraction is in 1/256 steps: 12.75 is sent as the bytes 12 and 192.
    v.WriteBits(static_cast<unsigned>(Trunc((d - double(i)) * 256.0)) & 0xFF, 8);
}

// The cast to 16 bits restores the sign: 0xFE80 becomes -384.
int GetS16(CBitVector &v) { return static_cast<int16_t>(v.ReadBits(16)); }
double GetS16x256(CBitVector &v) { return GetS16(v) / 256.0; }

double GetMER(CBitVector &v) {
    // The integer byte is read in its own statement because the order of two reads within one
    // expression is not fixed.
    const int i = static_cast<int8_t>(v.ReadBits(8));
    return i + v.ReadBits(8) / 256.0;
}

}  // namespace tagfmt

bool MdiMessageDue() {
    static unsigned long n = 0;
    // The counter is shared by all callers. It is advanced before the second test, so after the
    // first 20 calls the 1000th, 2000th and so on return true.
    return n++ < 20 || n % 1000 == 0;
}

void CTagItemGenerator::BeginTag(int iPayloadBits) {
    if (iPayloadBits < 0) iPayloadBits = 0;
    // The extra 64 bits are the header: four name characters and a 32-bit payload length in bits,
    // which does not include the header.
    vecbiTag.Init(iPayloadBits + 64);
    vecbiTag.ResetBitPosition();
    tagfmt::PutChars(vecbiTag, TagName(), 4);
    vecbiTag.WriteBits(static_cast<unsigned>(iPayloadBits), 32);
}

void CTagItemGenerator::AppendTo(CBitVector &out) const {
    int pos = out.GetBitPosition();
    // Stops at the end of out instead of growing it, so out must already have the size given by
    // LengthBytes.
    for (int i = 0; i < vecbiTag.Size() && pos < out.Size(); i++) out[pos++] = vecbiTag[i];
    out.SetBitPosition(pos);
}

bool CTagItemGeneratorWithProfiles::IncludedInProfile(char c) const {
    const std::string letters = ProfileLetters();
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A packet without a chosen profile has letter 0 and so takes none of these items.
    return u != 0 && letters.find(u) != std::string::npos;
}

int CTagPacketGenerator::LengthBytes() const {
    int n = 0;
    for (const CTagItemGenerator *g : vecpGenerators) n += g->SizeBits() / 8;
    return n;
}

void CTagPacketGenerator::WriteTags(CBitVector &out) {
    for (const CTagItemGenerator *g : vecpGenerators) g->AppendTo(out);
}

// Must use the same filter as WriteTags, or the announced length would differ from what is
// written.
int CTagPacketGeneratorWithProfiles::LengthBytes() const {
    int n = 0;
    for (const CTagItemGenerator *g : vecpGenerators)
        if (g->IncludedInProfile(cProfileLetter)) n += g->SizeBits() / 8;
    return n;
}

void CTagPacketGeneratorWithProfiles::WriteTags(CBitVector &out) {
    for (const CTagItemGenerator *g : vecpGenerators)
        if (g->IncludedInProfile(cProfileLetter)) g->AppendTo(out);
}

void CTagPacketDecoder::ClearReadyFlags() {
    for (CTagItemDecoder *d : vecpTagItemDecoders) d->ClearReady();
}

int CTagPacketDecoder::DecodeTagItem(CBitVector &v, int iBytesLeft) {
    const int start = v.GetBitPosition();
    std::string name;
    for (int i = 0; i < 4; i++) name += static_cast<char>(v.ReadBits(8));
    const unsigned long n = v.ReadBits(32);
    // A payload is a whole number of bytes on the wire, whatever its length in bits.
    const unsigned long payloadBytes = (n + 7) / 8;
    // The first test also protects the subtraction: fewer than 8 bytes left would turn negative
    // and become huge as an unsigned number.
    if (iBytesLeft < 8 || payloadBytes > static_cast<unsigned long>(iBytesLeft - 8)) {
        ulTruncatedItems++;
        return 0;
    }
    const int payload = start + 64;
    for (CTagItemDecoder *d : vecpTagItemDecoders)
        if (d->TagName() == name) d->Decode(v, static_cast<int>(n));
    // Moves to the next item by the declared length, whatever a decoder read and even if none knew
    // the name. A 12-bit payload takes 2 bytes, so the function returns 10.
    v.SetBitPosition(payload + static_cast<int>(payloadBytes) * 8);
    return 8 + static_cast<int>(payloadBytes);
}

void CTagPacketDecoder::DecodeTags(CBitVector &v, int iPayloadLenBytes) {
    int consumed = 0;
    // Fewer than 8 bytes cannot hold an item header and are left unread.
    while (consumed + 8 <= iPayloadLenBytes) {
        const int n = DecodeTagItem(v, iPayloadLenBytes - consumed);
        if (n == 0) break;
        consumed += n;
    }
}

int CTagPacketDecoder::DecodeAFPacket(CBitVector &v) {
    const int bytes = v.Size() / 8;
    v.ResetBitPosition();
    const unsigned s0 = v.ReadBits(8), s1 = v.ReadBits(8);
    if (s0 != 'A' || s1 != 'F') {
        if (MdiMessageDue()) std::cerr << "not an AF packet" << std::endl;
        return AF_NOT_AF;
    }
    const unsigned long len = v.ReadBits(32);
    // The 12 bytes are a 10-byte header and a 2-byte CRC. Testing for them first keeps the
    // subtraction from going negative.
    if (bytes < 12 || len > static_cast<unsigned long>(bytes - 12)) {
        if (MdiMessageDue()) std::cerr << "AF LEN " << len << " beyond the " << bytes << " bytes received" << std::endl;
        return AF_TRUNCATED;
    }
    const unsigned seq = v.ReadBits(16);
    const unsigned cf = v.ReadBits(1);
    v.ReadBits(7);  // MAJ, MIN
    const unsigned pt = v.ReadBits(8);
    if (cf) {
        CCRC crc;
        crc.Reset(16);
        // The CRC covers header and payload, len + 10 bytes, and the stored value follows
        // directly. Indexing the bits leaves the read position at the start of the payload.
        for (unsigned long i = 0; i < len + 10; i++) {
            unsigned b = 0;
            for (int k = 0; k < 8; k++) b = (b << 1) | (v[int(i * 8 + k)] & 1u);
            crc.AddByte(static_cast<uint8_t>(b));
        }
        unsigned stored = 0;
        for (int k = 0; k < 16; k++) stored = (stored << 1) | (v[int((len + 10) * 8 + k)] & 1u);
        if (!crc.CheckCRC(stored)) {
            if (MdiMessageDue()) std::cerr << "AF CRC error" << std::endl;
            return AF_BAD_CRC;
        }
    }
    const unsigned expected = (iLastSequence + 1) & 0xFFFF;
    if (seq != expected && expected != 0xFFFF && MdiMessageDue())
        std::cerr << "AF SEQ: expected " << expected << " got " << seq << std::endl;
    // A gap in the sequence is at most logged; the packet is still decoded and its number becomes
    // the new reference.
    iLastSequence = seq;
    if (pt != 'T') return AF_NOT_TAGS;
    DecodeTags(v, static_cast<int>(len));
    return AF_OK;
}
