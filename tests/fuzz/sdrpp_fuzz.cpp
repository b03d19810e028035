// A SpyServer client's command bytes, cut into receives as the first byte says: the reader
// keeps its buffer within bounds and, fed the same bytes whole, takes the same streaming
// switches.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pkgs/sdrpp_server/sdrpp_proto.h"
#include "tests/fuzz/fuzz_env.h"

namespace {
std::vector<int> *switches;
void on_streaming(bool on) { switches->push_back(on); }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::env_init();  // the command lines go to the log
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InputScope scope;
    if (size < 1) return 0;
    size_t step = 1 + data[0] % 64;
    std::vector<int> pieces, whole;
    sdrpp_rx_t a, b;
    switches = &pieces;
    bool ok_a = true;
    for (size_t off = 1; off < size && ok_a; off += step) {
        ok_a = sdrpp_commands(&a, data + off, std::min(step, size - off), on_streaming);
        if (a.len > sizeof a.buf) abort();
    }
    switches = &whole;
    bool ok_b = sdrpp_commands(&b, data + 1, size - 1, on_streaming);
    if (ok_a != ok_b || (ok_a && (pieces != whole || a.len != b.len))) {
        fprintf(stderr, "pieces and whole differ\n");
        abort();
    }
    return 0;
}
