// Decodes a 12 kHz mono 16-bit WAV recording through the CW skimmer's 128 lanes, as the
// server would, and prints one line per lane that showed characters: its audio frequency,
// the last speed estimate and the text.
//   cws_decode [--mode 0|1|2] [--sharpen] FILE.wav
// The last line (on stderr) gives the CPU seconds and the share of one core the channel
// takes (CPU seconds per second of audio).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "bench/wav_file.h"
#include "extensions/CW_skimmer/cws_core.h"

int main(int argc, char **argv) {
    int mode = 0;
    bool sharpen = false;
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--mode") && i + 1 < argc) mode = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--sharpen")) sharpen = true;
        else path = argv[i];
    }
    if (!path || mode < 0 || mode > 2) {
        fprintf(stderr, "usage: cws_decode [--mode 0|1|2] [--sharpen] FILE.wav (12 kHz, mono, 16-bit)\n");
        return 2;
    }
    int rate = 0;
    std::vector<int16_t> rec = benchwav::read(path, &rate);
    if (rec.empty() || rate != 12000) {
        fprintf(stderr, "cws_decode: %s is not a 12 kHz mono 16-bit WAV file\n", path);
        return 1;
    }
    double cpu0 = benchwav::cpu_seconds();
    CwSkimmer sk;
    sk.start(rate);
    sk.set_params(mode, sharpen);
    std::map<int, std::string> text;
    std::map<int, int> wpm;
    cws_chars_t out;
    for (size_t p = 0; p + 512 <= rec.size(); p += 512) {
        sk.process(&rec[p], 512, out);
        for (const cws_char_t &c : out) text[c.freq_hz] += c.c, wpm[c.freq_hz] = c.wpm;
        out.clear();
    }
    // Flush: a second of silence ends the last characters, then the lanes hand over what they hold.
    std::vector<int16_t> quiet(512, 0);
    for (int i = 0; i < 2 * rate / 512; i++) {
        sk.process(quiet.data(), 512, out);
        for (const cws_char_t &c : out) text[c.freq_hz] += c.c, wpm[c.freq_hz] = c.wpm;
        out.clear();
    }
    sk.flush(out);
    for (const cws_char_t &c : out) text[c.freq_hz] += c.c, wpm[c.freq_hz] = c.wpm;
    double cpu = benchwav::cpu_seconds() - cpu0;
    for (auto &[f, t] : text) printf("%5d %3d %s\n", f, wpm[f], t.c_str());
    double secs = (double) rec.size() / rate;
    fprintf(stderr, "lanes %zu  cpu %.3f s  audio %.1f s  core share %.4f\n", text.size(), cpu, secs, cpu / secs);
    return 0;
}
