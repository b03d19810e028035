#pragma once
// Least forms of the demodulation and source-decoding records that the receiver framework
// needs before their own modules land. Each names what replaces it; keep them all here.
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/ofdm/CellMappingTable.h"
#include "extensions/DRM/duzaz/util/Vector.h"

// Replaced by the audio source decoder's own record when it lands; the fields and their
// order are final, only the owner moves.
class CAudioParam {
  public:
    enum EAudCod { AC_AAC = 0, AC_OPUS = 1, AC_RESERVED = 2, AC_xHE_AAC = 3, AC_NONE = 4 };
    virtual ~CAudioParam() = default;

    std::string strTextMessage;
    int iStreamID = 5;
    EAudCod eAudioCoding = AC_NONE;
    int eSBRFlag = 0;
    int eAudioSamplRate = 4;
    uint8_t bTextflag = 0;
    uint8_t bEnhanceFlag = 0;
    int eAudioCoderField = 0;
    int eAudioMode = 0;
    std::vector<uint8_t> xHE_AAC_config;
    uint8_t spare16[16] = {};
    int iSpare = 0;
    uint8_t spare3[3] = {};

    static const char *CodingName(int c);
    // The audio information fields after the stream Id; true when the combination is invalid.
    bool DecodeAudioInfo(CVector<unsigned char> &v, int iLenBytes);
    void EncodeAudioInfo(CVector<unsigned char> &v) const;
    std::vector<uint8_t> GetDecoderConfigBytes() const;
    void SetFromConfigBytes(const std::vector<uint8_t> &b);
};

#include <complex>

#include "extensions/DRM/duzaz/mlc/MLC.h"

