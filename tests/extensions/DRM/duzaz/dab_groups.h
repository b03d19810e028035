#pragma once
// What the data-service tests share: the data groups' CRC-16 from its definition, and bytes
// as the one-bit-per-element units the decoders take.
#include <zlib.h>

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

// zlib's deflate of the bytes: raw (window bits -15) or a gzip member (31), the latter with a
// name and a header CRC when a name is given.
inline std::vector<uint8_t> Deflate(const std::vector<uint8_t> &in, int windowBits = -15, const char *name = nullptr) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    gz_header h{};
    if (name) {
        h.name = reinterpret_cast<Bytef *>(const_cast<char *>(name));
        h.hcrc = 1;
        deflateSetHeader(&z, &h);
    }
    std::vector<uint8_t> out(in.size() + 1024);
    z.next_in = const_cast<uint8_t *>(in.data());
    z.avail_in = unsigned(in.size());
    z.next_out = out.data();
    z.avail_out = unsigned(out.size());
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

}  // namespace dabtest
