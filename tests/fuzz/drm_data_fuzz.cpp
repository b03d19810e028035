// DRM data services from the air. Byte 0 picks the road: 0 MOT data groups, 1 Journaline data
// groups, 2 an NML object (plain text and HTML), 3 and 4 the data stream's packets of a slide
// show or a Journaline service (frames of 540 bytes). The rest is units of a 2-byte length and
// their bytes, fed one after the other into one decoder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "extensions/DRM/duzaz/datadecoding/DataDecoder.h"
#include "extensions/DRM/duzaz/datadecoding/NML.h"

namespace {
CVector<unsigned char> Bits(const uint8_t *p, size_t n) {
    CVector<unsigned char> v(int(n) * 8);
    if (n == 0) return v;
    unsigned char *b = &v[0];  // not v[i]: a polymorphic access costs a type check per bit here
    for (size_t i = 0; i < n * 8; i++) b[i] = (p[i / 8] >> (7 - i % 8)) & 1;
    return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    const int road = data[0] % 5;
    std::vector<std::vector<uint8_t>> units;
    for (size_t at = 1; at + 2 <= size;) {
        const size_t n = std::min<size_t>((size_t(data[at]) << 8) | data[at + 1], size - at - 2);
        units.emplace_back(data + at + 2, data + at + 2 + n);
        at += 2 + n;
    }
    if (road == 0) {
        CMOTDABDec mot;  // no folder: objects are decoded, not written
        for (auto &u : units) mot.AddDataUnit(Bits(u.data(), u.size()));
    } else if (road == 1) {
        CJournaline j;
        for (auto &u : units) j.AddDataUnit(Bits(u.data(), u.size()));
        CNews n;
        for (int id : {0, 1, 2, 0x0101}) j.GetNews(id, n);
    } else if (road == 2) {
        for (auto &u : units) {
            RawNewsObject raw;
            raw.nml = u;
            raw.nml_len = uint16_t(std::min<size_t>(u.size(), 0xFFFF));
            raw.extended_header_len = u.empty() ? 0 : u[0] & 7;
            CreateNML(raw, RemoveNMLEscapeSequences());
            CreateNML(raw, NMLEscapeSequences2HTML());
        }
    } else {
        CParameter P;
        CServiceRecord s;
        s.iServiceID = 0x4321;
        s.DataParam.iStreamID = 1, s.DataParam.ePacketModInd = 1, s.DataParam.iPacketLen = 42;
        s.DataParam.eAppDomain = 1, s.DataParam.iUserAppIdent = road == 3 ? 2 : 0x44A, s.DataParam.iPacketID = 1;
        P.SetServiceParameters(0, s);
        P.iNumDataDecoderBits = 540 * 8;
        CDataDecoder dd;
        dd.Setup(P);
        for (auto &u : units) {
            std::vector<uint8_t> frame(u);
            frame.resize(540, 0);
            dd.Decode(P, Bits(frame.data(), frame.size()));
        }
        CNews n;
        dd.GetJournalineNews(0, n);
    }
    return 0;
}
