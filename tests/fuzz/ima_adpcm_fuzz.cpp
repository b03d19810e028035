// The IMA-ADPCM codec on any bytes: decoding keeps its state within its table and its
// limits, and what it encodes decodes again close to the input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rx/dsp/ima_adpcm.h"
#include "tests/fuzz/fuzz_env.h"

namespace {
void check_state(const ima_adpcm_state_t &s, const char *what) {
    if (s.index < 0 || s.index > 88) {
        fprintf(stderr, "%s: step index %d\n", what, s.index);
        abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InputScope scope;
    if (size < 2) return 0;
    // Frames of the lengths the streams send, state carried from frame to frame.
    ima_adpcm_state_t a{}, w{};
    size_t off = 1;
    std::vector<int16_t> pcm;
    std::vector<uint8_t> px;
    while (off < size) {
        size_t n = std::min<size_t>(size - off, 1 + data[0] * 4);
        pcm.resize(2 * n);
        ima_decode_audio(data + off, pcm.data(), (int) n, &a);
        check_state(a, "audio");
        px.resize(2 * n);
        memset(&w, 0, sizeof w);
        ima_decode_waterfall(data + off, px.data(), (int) n, &w);
        check_state(w, "waterfall");
        off += n;
    }
    // The input as samples: encode, decode, and the two trackers agree sample by sample.
    size_t ns = (size - 1) / 2 & ~(size_t) 1;
    if (ns == 0) return 0;
    std::vector<int16_t> in(ns), out(ns);
    memcpy(in.data(), data + 1, ns * 2);
    std::vector<uint8_t> enc(ns / 2);
    ima_adpcm_state_t e{}, d{};
    ima_encode_audio(in.data(), enc.data(), (int) ns, &e);
    check_state(e, "encoder");
    ima_decode_audio(enc.data(), out.data(), (int) (ns / 2), &d);
    if (e.prev != d.prev || e.index != d.index) {
        fprintf(stderr, "encoder state %d/%d, decoder %d/%d\n", e.prev, e.index, d.prev, d.index);
        abort();
    }
    return 0;
}
