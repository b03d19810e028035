// An SDC block from the air (byte 0 chooses the CRC check and the AM format, the rest is the
// block, one bit per input bit) decoded into a parameter record, and a FAC block likewise.
#include <cstdint>
#include <cstddef>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/demodulation/SDCReceive.h"
#include "extensions/DRM/duzaz/fac/FAC.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    CParameter P;
    P.lenient_RSCI = (data[0] & 1) != 0;
    P.eMSCCodingScheme = (data[0] >> 2) & 7;
    const int n = int(size - 1) * 8;
    CVector<unsigned char> v(n);
    for (int i = 0; i < n; i++) v[i] = static_cast<unsigned char>((data[1 + i / 8] >> (7 - i % 8)) & 1);
    P.iNumSDCBitsPerSFrame = n;
    CSDCReceive sdc;
    sdc.amFormat = (data[0] >> 1) & 1;
    sdc.DecodeSDC(v, P);
    if (n >= 72) {
        CFACReceive fac;
        fac.DecodeFAC(v, P);
    }
    return 0;
}
