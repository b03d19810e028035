// A DRM audio service's stream as broadcast input: any bits through the AAC and xHE-AAC super
// frame parsers, the text message decoder and the audio source decoder with the AAC codec.
// Every frame stays within the stream, the xHE queue within its bound, the text within its
// eight segments, and the decoder writes no more than its block.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "extensions/DRM/duzaz/audio/AudioSourceDecoder.h"
#include "extensions/DRM/duzaz/audio/AudioSuperFrame.h"
#include "extensions/DRM/duzaz/audio/TextMessage.h"
#include "extensions/DRM/duzaz/util/Buffer.h"
#include "tests/fuzz/fuzz_env.h"

namespace {
void require(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "%s\n", what);
        abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InputScope scope;
    if (size < 3) return 0;
    // Byte 0: rate code and layout; byte 1: higher-protected share; the rest is the stream.
    const int len = int(size) - 2;
    const int la = len * (data[1] % 4) / 8;
    // Raw pointers in the per-bit loops: a polymorphic vector's element access costs a type
    // check per bit in this build.
    CVector<unsigned char> bits(8 * len);
    unsigned char *pb = &bits[0];
    for (int i = 0; i < 8 * len; i++) pb[i] = (data[2 + i / 8] >> (7 - i % 8)) & 1;
    CAudioParam a;
    a.iStreamID = 0;
    a.eAudioCoding = data[0] & 0x80 ? CAudioParam::AC_xHE_AAC : CAudioParam::AC_AAC;
    a.eAudioSamplRate = (data[0] & 1) ? 4 : 1;
    a.bTextflag = (data[0] & 2) != 0;
    AACSuperFrame aac;
    aac.Configure(a, data[0] >> 4 & 3, la, len - la);
    bits.ResetBitPosition();
    if (aac.Decompose(bits)) {
        size_t total = 0;
        for (const auto &f : aac.frames) total += f.size();
        require(int(total) <= len, "AAC frames longer than the stream");
    }
    XHEAACSuperFrame x;
    x.Configure(a, len);
    for (int k = 0; k < 3; k++) {
        bits.ResetBitPosition();
        x.Decompose(bits);
        require(x.payloadQueue.size() <= x.MaxQueue() + size_t(len), "xHE queue past its bound");
    }
    std::string text;
    CTextMessageDecoder t;
    t.Init(&text);
    CVector<unsigned char> g(32);
    for (int i = 0; i + 32 <= bits.Size(); i += 32) {
        memcpy(&g[0], pb + i, 32);
        t.Decode(g);
    }
    require(text.size() <= 8 * 16, "text longer than eight segments");

    static CParameter P;
    static CAudioSourceDecoder dec;
    P.iAudSampleRate = 12000;
    P.SetStreamLength(0, la, len - la);
    P.Service[0].iServiceID = 1;
    P.Service[0].AudioParam = a;
    dec.SetInitFlag();
    CSingleBuffer<unsigned char> in;
    in.Init(8 * len);
    CVectorEx<unsigned char> &w = *in.GetWriteBuffer();
    memcpy(&w[0], pb, size_t(8 * len));
    in.Put(8 * len);
    // Kept across inputs: zeroing a fresh 150 kB ring each time cost more than the decoding.
    static CCyclicBuffer<short> out;
    out.Init(8 * 9600);
    out.Clear();
    dec.ProcessData(P, in, out);
    require(out.GetFillLevel() <= 8 * int(12000 * 0.8), "decoder output past its block");
    return 0;
}
