// Decodes a 12 kHz mono 16-bit WAV recording through the ALE 2G decoder core, as the server
// would (blocks of 512 samples, the polyphase resampler to 8 kHz), and prints its event lines.
//   ale_decode [--display 0..3] FILE.wav
// The last line (on stderr) gives the words handed to the protocol and the CPU seconds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/wav_file.h"
#include "extensions/ALE_2G/ale_core.h"

int main(int argc, char **argv) {
    int display = 2;
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--display") && i + 1 < argc) display = atoi(argv[++i]);
        else path = argv[i];
    }
    if (!path || display < 0 || display > 3) {
        fprintf(stderr, "usage: ale_decode [--display 0..3] FILE.wav (12 kHz, mono, 16-bit)\n");
        return 2;
    }
    int rate = 0;
    std::vector<int16_t> rec = benchwav::read(path, &rate);
    if (rec.empty() || rate != 12000) {
        fprintf(stderr, "ale_decode: %s is not a 12 kHz mono 16-bit WAV file\n", path);
        return 1;
    }
    double cpu0 = benchwav::cpu_seconds();
    ale::AleDecoder d;
    ale::events_t ev;
    d.init(true, 512, rate, false, ev);
    d.set_display(display);
    std::string lines;
    auto take = [&]() {
        for (const ale::event_t &e : ev)
            if (e.kind == ale::event_t::CHARS) {
                lines += e.text;
                if (lines.back() != '\n') lines += '\n';
            }
        ev.clear();
    };
    for (size_t p = 0; p + 512 <= rec.size(); p += 512) {
        d.input_block(&rec[p], 512, 0, ev);
        take();
    }
    d.input_block(nullptr, 0, 0, ev);
    take();
    double cpu = benchwav::cpu_seconds() - cpu0;
    // Event lines carry terminal colours for the browser; a file wants plain text.
    std::string plain;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i] == '\x1b') {
            size_t m = lines.find('m', i);
            if (m != std::string::npos) { i = m; continue; }
        }
        plain += lines[i];
    }
    fputs(plain.c_str(), stdout);
    fprintf(stderr, "words %lld  cpu %.3f s  audio %.1f s\n", d.words_handed(), cpu, (double) rec.size() / rate);
    return 0;
}
