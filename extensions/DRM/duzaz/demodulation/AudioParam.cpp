/*
 * Packs and unpacks the audio description: a 16-bit header, followed by the xHE-AAC configuration
 * bytes. Decoding fills the object's fields from a bit vector and returns true when the header is
 * bad, not when it succeeds. The two byte-array methods wrap the bit-level pair, rewinding the bit
 * position between writing and reading because both share it.
 */
#include "extensions/DRM/duzaz/standin/Standins.h"

bool CAudioParam::DecodeAudioInfo(CVector<unsigned char> &v, int iLenBytes) {
    const int coding = int(v.ReadBits(2));
    const int sbr = int(v.ReadBits(1));
    const int mode = int(v.ReadBits(2));
    const int rate = int(v.ReadBits(3));
    bool bBad = false;
    eAudioCoding = EAudCod(coding);
    eSBRFlag = sbr;
    eAudioMode = mode;
    if (coding == AC_xHE_AAC) {
        eAudioSamplRate = rate;
    } else if (rate == 1 || rate == 3 || rate == 5) {
        eAudioSamplRate = rate == 1 ? 1 : rate == 3 ? 4 : 7;
    } else if (!(rate == 7 && coding == AC_AAC)) {
        bBad = true;
    }
    // Runs after the rate check because it replaces its verdict: AAC coding with rate 7 denotes
    // Opus, where non-zero SBR or mode bits are what make the header bad.
    if (coding == AC_OPUS || (coding == AC_AAC && rate == 7)) {
        eAudioCoding = AC_OPUS;
        eSBRFlag = 0, eAudioMode = 2, eAudioSamplRate = 7;
        bBad = sbr != 0 || mode != 0;
    }
    bTextflag = uint8_t(v.ReadBits(1));
    bEnhanceFlag = uint8_t(v.ReadBits(1));
    eAudioCoderField = int(v.ReadBits(3));
    v.ReadBits(2);
    v.ReadBits(1);
    if (eAudioCoding == AC_xHE_AAC) {
        // The header takes two bytes, so a length of 5 leaves 3 configuration bytes; a length
        // below 2 gives none.
        const int n = iLenBytes - 2 > 0 ? iLenBytes - 2 : 0;
        xHE_AAC_config.assign(size_t(n), 0);
        for (int i = 0; i < n; i++) xHE_AAC_config[size_t(i)] = uint8_t(v.ReadBits(8));
    }
    return bBad;
}

void CAudioParam::EncodeAudioInfo(CVector<unsigned char> &v) const {
    const int c = eAudioCoding;
    v.WriteBits(c == AC_NONE ? 2u : unsigned(c & 3), 2);
    v.WriteBits(unsigned(eSBRFlag & 1), 1);
    v.WriteBits(unsigned(eAudioMode & 3), 2);
    unsigned r = 0;
    if (c == AC_xHE_AAC) {
        r = unsigned(eAudioSamplRate & 7);
    } else if (!((c == AC_RESERVED || c == AC_NONE) && eAudioSamplRate == 4)) {
        // Reverses the decoder's mapping: 4 is sent as 3 and 7 as 5. An index outside 0..7 is sent
        // as 0.
        static const unsigned m[8] = {0, 1, 2, 3, 3, 5, 6, 5};
        r = eAudioSamplRate >= 0 && eAudioSamplRate < 8 ? m[eAudioSamplRate] : 0;
    }
    v.WriteBits(r, 3);
    v.WriteBits(bTextflag & 1u, 1);
    v.WriteBits(bEnhanceFlag & 1u, 1);
    v.WriteBits(c == AC_AAC || c == AC_xHE_AAC ? unsigned(eAudioCoderField & 7) : 0u, 3);
    // Fills the three bits the decoder skips, keeping the configuration byte-aligned.
    v.WriteBits(0, 3);
    for (uint8_t b : xHE_AAC_config) v.WriteBits(b, 8);
}

std::vector<uint8_t> CAudioParam::GetDecoderConfigBytes() const {
    const int n = int(xHE_AAC_config.size()) + 2;
    CVector<unsigned char> v(8 * n);
    v.ResetBitPosition();
    EncodeAudioInfo(v);
    v.ResetBitPosition();
    std::vector<uint8_t> out(static_cast<size_t>(n));
    for (auto &b : out) b = uint8_t(v.ReadBits(8));
    return out;
}

void CAudioParam::SetFromConfigBytes(const std::vector<uint8_t> &b) {
    CVector<unsigned char> v(int(8 * b.size()));
    v.ResetBitPosition();
    for (uint8_t x : b) v.WriteBits(x, 8);
    v.ResetBitPosition();
    DecodeAudioInfo(v, int(b.size()));
}
