/*
 * Turns a WAV file into blocks of one real float signal at the file's own sample rate. Open walks
 * the chunks up to the sample data, checks the format and sets the mixer for the rate. ReadReal
 * then takes whole frames from that position, scales them and passes I/Q pairs through the mixer.
 * It needs the fields and file position left by a successful Open, and the mixer's phase runs on
 * from one call to the next.
 */
#pragma once
// A WAV file as the DRM receiver takes it: one channel is a real signal, two are I/Q (I left)
// with carrier 0 at 0 Hz, shifted to the receiver's 6 kHz. PCM 16/24/32-bit or 32-bit float,
// in 16-bit units.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// I/Q pairs (I first) with carrier 0 at 0 Hz as the real signal the receiver takes: carrier 0
// moved to 6 kHz.
class CIQToReal {
  public:
    // The step is the phase advance per sample: at 48000 Hz w is pi/4, so the carrier repeats
    // every eight samples.
    explicit CIQToReal(int iRate) {
        const double w = 2 * M_PI * 6000.0 / iRate;
        cStep = {std::cos(w), std::sin(w)};
    }
    float Next(double i, double q) {
        // Real part of (i + jq) times the carrier; the phase starts at 1, so the first result is
        // just i.
        const float r = float(i * cCur.real() - q * cCur.imag());
        cCur *= cStep;
        // Rounding in the repeated product slowly changes the length of cCur, so every 1024
        // samples it is scaled back to 1 to keep the gain constant.
        if ((++iCount & 1023) == 0) cCur /= std::abs(cCur);
        return r;
    }

  private:
    std::complex<double> cCur{1, 0}, cStep{1, 0};
    long iCount = 0;
};

class CWavReader {
  public:
    ~CWavReader() {
        if (f) std::fclose(f);
    }
    bool Open(const std::string &path) {
        f = std::fopen(path.c_str(), "rb");
        if (!f) return Fail("cannot open");
        unsigned char h[12];
        if (std::fread(h, 1, 12, f) != 12 || std::memcmp(h, "RIFF", 4) || std::memcmp(h + 8, "WAVE", 4))
            return Fail("not a WAV file");
        bool fmt = false;
        for (;;) {
            unsigned char c[8];
            if (std::fread(c, 1, 8, f) != 8) return Fail("no data chunk");
            const uint32_t len = U32(c + 4);
            if (!std::memcmp(c, "fmt ", 4)) {
                if (len < 16 || len > 4096) return Fail("bad format chunk");
                std::vector<unsigned char> b(len);
                if (std::fread(b.data(), 1, len, f) != len) return Fail("short format chunk");
                iFormat = b[0] | b[1] << 8;
                iChannels = b[2] | b[3] << 8;
                iRate = int(U32(&b[4]));
                iBits = b[14] | b[15] << 8;
                // 0xFFFE marks the extensible header, where the actual format code is the first
                // two bytes of the subformat field at offset 24.
                if (iFormat == 0xFFFE && len >= 26) iFormat = b[24] | b[25] << 8;
                fmt = true;
                // An odd chunk is followed by a pad byte that len does not count; left unread, it
                // would shift the next header by one.
                if (len & 1) std::fgetc(f);
            } else if (!std::memcmp(c, "data", 4)) {
                if (!fmt) return Fail("data before format");
                iDataLeft = len;
                break;
            } else if (std::fseek(f, long(len + (len & 1)), SEEK_CUR) != 0) {
                return Fail("truncated chunk");
            }
        }
        const bool pcm = iFormat == 1 && (iBits == 16 || iBits == 24 || iBits == 32);
        const bool flt = iFormat == 3 && iBits == 32;
        if (!pcm && !flt) return Fail("unsupported sample format (PCM 16/24/32-bit or float only)");
        if (iChannels != 1 && iChannels != 2) return Fail("one or two channels only");
        if (iRate <= 0) return Fail("bad sample rate");
        Mixer = CIQToReal(iRate);
        return true;
    }
    // Up to n samples of the real signal; 0 at the end.
    int ReadReal(std::vector<float> &out, int n) {
        out.clear();
        const int bps = iBits / 8, frame = bps * iChannels;
        std::vector<unsigned char> b(size_t(n) * size_t(frame));
        // Whole frames only: with 4-byte frames and 10 bytes left, 8 are read, and the next call
        // finds no full frame and returns 0.
        const size_t want = std::min<size_t>(b.size(), size_t(iDataLeft / uint32_t(frame)) * size_t(frame));
        const size_t got = want ? std::fread(b.data(), 1, want, f) : 0;
        iDataLeft -= uint32_t(got);
        const int m = int(got / size_t(frame));
        for (int i = 0; i < m; i++) {
            const unsigned char *p = &b[size_t(i) * size_t(frame)];
            const double s0 = Sample(p);
            if (iChannels == 1) {
                out.push_back(float(s0));
                continue;
            }
            out.push_back(Mixer.Next(s0, Sample(p + bps)));
        }
        return m;
    }
    std::string strError;
    int iRate = 0, iChannels = 0, iBits = 0, iFormat = 0;

  private:
    bool Fail(const char *s) {
        strError = s;
        return false;
    }
    static uint32_t U32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
    double Sample(const unsigned char *p) const {
        if (iFormat == 3) {
            float v;
            std::memcpy(&v, p, 4);
            return std::isfinite(v) ? double(v) * 32768.0 : 0.0;
        }
        if (iBits == 16) return double(int16_t(p[0] | p[1] << 8));
        // The bytes sit at the top of a 32-bit word so that the shift down extends the sign: 00 00
        // 80 gives -8388608, then -32768 after the division.
        if (iBits == 24) return double(int32_t(uint32_t(p[0] << 8 | p[1] << 16 | p[2] << 24)) >> 8) / 256.0;
        return double(int32_t(U32(p))) / 65536.0;
    }
    FILE *f = nullptr;
    // Bytes of the data chunk not yet read; this bound keeps chunks after it from being taken as
    // samples.
    uint32_t iDataLeft = 0;
    CIQToReal Mixer{48000};
};
