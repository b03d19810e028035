#pragma once
// What the data-service tests share: the data groups' CRC-16 from its definition, and bytes
// as the one-bit-per-element units the decoders take.
#include <cstdint>
#include <vector>

#include "extensions/DRM/duzaz/util/Vector.h"

namespace dabtest {

// x^16 + x^12 + x^5 + 1, register preset to ones, MSB first, complemented.
inline uint16_t Crc16(const std::vector<uint8_t> &b) {
    uint16_t r = 0xFFFF;
    for (uint8_t x : b)
        for (int i = 7; i >= 0; i--) {
            const bool fb = ((r >> 15) ^ (x >> i)) & 1;
            r = uint16_t(r << 1);
            if (fb) r ^= 0x1021;
        }
    return uint16_t(~r);
}

inline CVector<unsigned char> Bits(const std::vector<uint8_t> &b, int extra = 0) {
    CVector<unsigned char> v(int(b.size()) * 8 + extra);
    for (size_t i = 0; i < b.size(); i++)
        for (int k = 0; k < 8; k++) v[int(i) * 8 + k] = (b[i] >> (7 - k)) & 1;
    return v;
}

}  // namespace dabtest
