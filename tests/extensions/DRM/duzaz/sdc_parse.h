#pragma once
// Reading an SDC block in tests: its CRC-16 and a walk over its data entities.
#include "extensions/DRM/duzaz/util/CRC.h"
#include "extensions/DRM/duzaz/util/Vector.h"

namespace sdcparse {
// Over the AFS index as a byte and the m data bytes, m = (N - 20) / 8.
inline bool CrcHolds(CVector<unsigned char> &b) {
    const int m = (b.Size() - 20) / 8;
    CCRC crc;
    crc.Reset(16);
    b.ResetBitPosition();
    crc.AddByte(static_cast<uint8_t>(b.ReadBits(4)));
    for (int i = 0; i < m; i++) crc.AddByte(static_cast<uint8_t>(b.ReadBits(8)));
    return crc.CheckCRC(b.ReadBits(16));
}

// f(length, type, block) with the block's read position at the entity's body (4 + 8 x length
// bits); f returns true when it has read the body and the walk should stop.
template <class F>
void Entities(CVector<unsigned char> &b, F f) {
    const int m = (b.Size() - 20) / 8;
    b.ResetBitPosition();
    b.ReadBits(4);
    while (b.GetBitPosition() + 12 <= 4 + 8 * m) {
        const int len = int(b.ReadBits(7));
        b.ReadBits(1);
        const int type = int(b.ReadBits(4));
        if (len == 0) break;
        if (f(len, type, b)) return;
        b.ReadBits(4 + 8 * len);
    }
}
}  // namespace sdcparse
