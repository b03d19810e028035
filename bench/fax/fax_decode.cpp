// Decodes a mono 16-bit WAV recording of a weather-fax transmission through the FAX decoder
// core, as the server would (blocks of 512 samples; start tone, phasing, stop tone), and
// writes the picture as a PGM file.
//   fax_decode [--lpm 120] [--filter 0..2] [--no-phasing] [--debug] [--rows ROWS.txt] FILE.wav OUT.pgm
// ROWS.txt gets, for each picture row, the line (counted from the start) that completed it.
// The last line (on stderr) gives the rows, the events and the CPU seconds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/wav_file.h"
#include "extensions/FAX/fax_core.h"
#include "support/log.h"

int main(int argc, char **argv) {
    FaxDecoder::config_t c;
    const char *rows_path = nullptr, *in = nullptr, *out = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--lpm") && i + 1 < argc) c.lpm = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--no-phasing")) c.phasing = false;
        else if (!strcmp(argv[i], "--debug")) c.debug = true;  // every line a row, no vertical scaling
        else if (!strcmp(argv[i], "--rows") && i + 1 < argc) rows_path = argv[++i];
        else if (!strcmp(argv[i], "--filter") && i + 1 < argc) ++i;  // FIR set 0..2, read below
        else if (!in) in = argv[i];
        else out = argv[i];
    }
    if (!in || !out) {
        fprintf(stderr, "usage: fax_decode [--lpm 120] [--filter 0..2] [--no-phasing] [--debug] [--rows ROWS.txt] FILE.wav OUT.pgm\n");
        return 2;
    }
    int rate = 0;
    std::vector<int16_t> rec = benchwav::read(in, &rate);
    if (rec.empty()) {
        fprintf(stderr, "fax_decode: %s is not a mono 16-bit WAV file\n", in);
        return 1;
    }
    log_save_init();
    c.audio_rate = c.measured_rate = rate;
    c.filter = FaxDecoder::FIR_SET;
    for (int i = 1; i + 1 < argc; i++)
        if (!strcmp(argv[i], "--filter")) c.filter = atoi(argv[i + 1]);
    FaxDecoder d;
    if (!d.configure(c, true)) {
        fprintf(stderr, "fax_decode: %d lpm gives no line at %d Hz\n", c.lpm, rate);
        return 1;
    }
    double cpu0 = benchwav::cpu_seconds();
    fax_events_t ev;
    std::vector<u1_t> picture;
    std::vector<int> row_line;
    int phased = 0, stops = 0;
    for (size_t p = 0; p + 512 <= rec.size(); p += 512) {
        d.process(&rec[p], 512, 0, rate, ev);
        for (const fax_event_t &e : ev.ev) {
            if (e.kind == fax_event_t::ROW) {
                picture.insert(picture.end(), ev.rows.begin() + e.value, ev.rows.begin() + e.value + c.width);
                row_line.push_back(e.line);
            }
            phased += e.kind == fax_event_t::PHASED;
            stops += e.kind == fax_event_t::AUTOSTOPPED && e.value == 1;
        }
        ev.clear();
    }
    double cpu = benchwav::cpu_seconds() - cpu0;
    FILE *f = fopen(out, "wb");
    if (!f) {
        fprintf(stderr, "fax_decode: cannot write %s\n", out);
        return 1;
    }
    fprintf(f, "P5 %d %zu 255\n", c.width, row_line.size());
    fwrite(picture.data(), 1, picture.size(), f);
    fclose(f);
    if (rows_path) {
        FILE *r = fopen(rows_path, "w");
        if (!r) {
            fprintf(stderr, "fax_decode: cannot write %s\n", rows_path);
            return 1;
        }
        for (int l : row_line) fprintf(r, "%d\n", l);
        fclose(r);
    }
    fprintf(stderr, "rows %zu  phased %d  stopped %d  cpu %.3f s  audio %.1f s\n", row_line.size(), phased, stops, cpu,
            (double) rec.size() / rate);
    return 0;
}
