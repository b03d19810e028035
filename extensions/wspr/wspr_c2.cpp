// .c2 capture files.
#include "extensions/wspr/wspr_c2.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {
// Loads and saves I/Q captures through a fixed 26-byte header followed by interleaved float pairs.
// Reading checks the type and each sample before filling i and q; writing pads or cuts to 45000
// pairs. Both negate q, so a write followed by a read gives back the same samples.
constexpr int NSAMP = 45000, HEADER = 14 + 4 + 8;
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
}  // namespace

bool wspr_c2_read(const std::string &path, wspr_c2_t *out, std::string *err) {
    auto fail = [&](const char *why) {
        if (err) *err = path + ": " + why;
        return false;
    };
    std::unique_ptr<FILE, file_closer> f(fopen(path.c_str(), "rb"));
    if (!f) return fail(strerror(errno));
    unsigned char h[HEADER];
    if (fread(h, 1, HEADER, f.get()) != HEADER) return fail("too short for a .c2 header");
    int32_t type;
    memcpy(&type, h + 14, 4);
    // The double sits at offset 18, unaligned, hence memcpy. It is stored before the type check,
    // so a rejected file can still change dial_MHz.
    memcpy(&out->dial_MHz, h + 18, 8);
    if (type != 2) return fail("not a .c2 file (type is not 2)");
    std::vector<float> iq(2 * NSAMP, 0.0f);
    // Counts whole pairs; a trailing half pair is ignored.
    size_t n = fread(iq.data(), 2 * sizeof(float), NSAMP, f.get());
    if (n == 0) return fail("no samples");
    for (size_t k = 0; k < 2 * n; k++)
        if (!std::isfinite(iq[k])) return fail(("sample " + std::to_string(k / 2) + " is not a number").c_str());
    out->i.assign(NSAMP, 0);
    out->q.assign(NSAMP, 0);
    for (size_t k = 0; k < n; k++) out->i[k] = iq[2 * k], out->q[k] = -iq[2 * k + 1];
    return true;
}

bool wspr_c2_write(const std::string &path, const wspr_c2_t &c) {
    std::unique_ptr<FILE, file_closer> f(fopen(path.c_str(), "wb"));
    if (!f) return false;
    unsigned char h[HEADER] = {0};
    snprintf((char *) h, 14, "%s", "capture.c2");
    int32_t type = 2;
    memcpy(h + 14, &type, 4);
    memcpy(h + 18, &c.dial_MHz, 8);
    bool ok = fwrite(h, 1, HEADER, f.get()) == HEADER;
    std::vector<float> iq(2 * NSAMP, 0.0f);
    for (size_t k = 0; k < c.i.size() && k < (size_t) NSAMP; k++) iq[2 * k] = c.i[k], iq[2 * k + 1] = -c.q[k];
    ok = ok && fwrite(iq.data(), sizeof(float), iq.size(), f.get()) == iq.size();
    // release() keeps the deleter from closing twice; fclose reports failed buffered writes.
    return fclose(f.release()) == 0 && ok;
}
