#pragma once
// Test-side audio super frames, written from the DRM standard's layout apart from the
// receiver's parser: building one from frames, and cutting one (MSC stream bits) into
// frames. The standard leaves a text message's four bytes at the stream's end out of the
// audio payload.
#include <cstdint>
#include <vector>

namespace aacref {
struct Frames {
    std::vector<std::vector<uint8_t>> frames;  // audio frames without their CRC bytes
    std::vector<uint8_t> crcs;
    bool ok = false;
};

inline std::vector<uint8_t> BitsToBytes(const std::vector<uint8_t> &bits) {
    std::vector<uint8_t> b(bits.size() / 8);
    for (size_t i = 0; i < b.size(); i++)
        for (int k = 0; k < 8; k++) b[i] = uint8_t(b[i] << 1 | (bits[8 * i + size_t(k)] & 1));
    return b;
}
inline std::vector<uint8_t> BytesToBits(const std::vector<uint8_t> &b) {
    std::vector<uint8_t> bits;
    for (uint8_t x : b)
        for (int k = 7; k >= 0; k--) bits.push_back(uint8_t(x >> k & 1));
    return bits;
}

// n frames in a stream of la + lb bytes (higher part first); text: 4 bytes kept at the end.
inline Frames Cut(const std::vector<uint8_t> &stream, int n, int la, int lb, bool text) {
    Frames r;
    const int header = n == 10 ? 14 : 6;
    const int payload = la + lb - header - n - (text ? 4 : 0);
    if (int(stream.size()) < la + lb || payload < 0) return r;
    // Borders: n - 1 values of 12 bits.
    std::vector<int> ends;
    int prev = 0, acc = 0;
    for (int k = 0; k < n - 1; k++) {
        const int bit = 12 * k;
        int v = 0;
        for (int j = 0; j < 12; j++) v = v << 1 | (stream[size_t((bit + j) / 8)] >> (7 - (bit + j) % 8) & 1);
        while (v + acc < prev) acc += 4096;
        prev = v + acc;
        ends.push_back(prev);
    }
    ends.push_back(payload);
    const int hp = la > 0 ? (la - header - n) / n : 0;
    size_t pos = size_t(header);
    r.frames.resize(size_t(n));
    r.crcs.resize(size_t(n));
    int start = 0;
    for (int i = 0; i < n; i++) {
        const int len = ends[size_t(i)] - start;
        if (len < hp || len < 0) return r;
        start = ends[size_t(i)];
        r.frames[size_t(i)].assign(stream.begin() + long(pos), stream.begin() + long(pos) + hp);
        pos += size_t(hp);
        r.crcs[size_t(i)] = stream[pos++];
        r.frames[size_t(i)].resize(size_t(len));
    }
    for (int i = 0; i < n; i++)
        for (size_t j = size_t(hp); j < r.frames[size_t(i)].size(); j++) r.frames[size_t(i)][j] = stream[pos++];
    r.ok = true;
    return r;
}

// The inverse: frames and CRC bytes laid out in a stream of la + lb bytes (zero filled),
// with four text bytes at its end when given.
inline std::vector<uint8_t> Build(const std::vector<std::vector<uint8_t>> &frames, const std::vector<uint8_t> &crcs,
                                  int la, int lb, const std::vector<uint8_t> &text = {}) {
    const int n = int(frames.size());
    const int header = n == 10 ? 14 : 6;
    std::vector<uint8_t> s(size_t(la + lb), 0);
    std::vector<uint8_t> bits;
    int end = 0;
    for (int k = 0; k < n - 1; k++) {
        end += int(frames[size_t(k)].size());
        for (int j = 11; j >= 0; j--) bits.push_back(uint8_t((end % 4096) >> j & 1));
    }
    while (bits.size() < size_t(8 * header)) bits.push_back(0);
    const auto hb = BitsToBytes(bits);
    std::copy(hb.begin(), hb.end(), s.begin());
    const int hp = la > 0 ? (la - header - n) / n : 0;
    size_t pos = size_t(header);
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < hp; j++) s[pos++] = frames[size_t(i)][size_t(j)];
        s[pos++] = crcs[size_t(i)];
    }
    for (int i = 0; i < n; i++)
        for (size_t j = size_t(hp); j < frames[size_t(i)].size(); j++) s[pos++] = frames[size_t(i)][j];
    if (!text.empty()) std::copy(text.begin(), text.end(), s.end() - 4);
    return s;
}
}  // namespace aacref
