// Decodes .c2 captures (as wsprsim writes and wsprd reads them) and prints one line per spot,
// in wsprd's order of fields: time, SNR, DT, frequency (MHz), drift, message.
//   wspr_decode [--stack] FILE.c2...
// The last line on standard error gives the decoder's CPU seconds ("cpu 1.23 s").
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/wspr/wspr_spot_line.h"
#include "extensions/wspr/wspr_c2.h"
#include "extensions/wspr/wspr_decode.h"

namespace {

double cpu_now() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char **argv) {
    auto d = std::make_unique<wspr_decoder_t>();
    auto c = std::make_unique<wspr_capture_t>();
    int files = 0, rc = 0;
    double cpu = 0;
    for (int a = 1; a < argc; a++) {
        if (!strcmp(argv[a], "--stack")) {
            d->stack_decoder = 1;
            continue;
        }
        wspr_c2_t c2;
        std::string err;
        if (!wspr_c2_read(argv[a], &c2, &err)) {
            fprintf(stderr, "%s: %s\n", argv[a], err.c_str());
            rc = 1;
            continue;
        }
        files++;
        d->dialfreq_MHz = c2.dial_MHz;
        d->bfo = 1500;  // a .c2 file's band centre is 1500 Hz above its dial, as wsprd has it
        memcpy(c->i, c2.i.data(), sizeof c->i);
        memcpy(c->q, c2.q.data(), sizeof c->q);
        c->cycle_start = 0;
        wspr_hash_reset();
        double t0 = cpu_now();
        int n = wspr_decode_capture(d.get(), c.get());
        cpu += cpu_now() - t0;
        std::string hhmm = wspr_name_time(argv[a]);
        for (int k = 0; k < n; k++) printf("%s\n", wspr_spot_line(d->spot[k], hhmm.c_str()).c_str());
    }
    if (!files && rc == 0) {
        fprintf(stderr, "usage: wspr_decode [--stack] FILE.c2...\n");
        return 2;
    }
    fprintf(stderr, "cpu %.3f s\n", cpu);
    return rc;
}
