// Decodes .c2 captures (as wsprsim writes and wsprd reads them) and prints one line per spot,
// in wsprd's order of fields: time, SNR, DT, frequency (MHz), drift, message.
//   wspr_decode [--stack] FILE.c2...
// The last line on standard error gives the decoder's CPU seconds ("cpu 1.23 s").
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "extensions/wspr/wspr_c2.h"
#include "extensions/wspr/wspr_decode.h"

namespace {

double cpu_now() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// "hhmm" of a yymmdd_hhmm.c2 file name, as wsprd takes it.
std::string name_time(const std::string &path) {
    std::string b = path.substr(path.find_last_of('/') + 1);
    if (b.size() >= 11 && b[6] == '_') return b.substr(7, 4);
    return "0000";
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
        std::string hhmm = name_time(argv[a]);
        for (int k = 0; k < n; k++) {
            const wspr_spot_t &s = d->spot[k];
            char msg[48];
            if (s.type == 1)
                snprintf(msg, sizeof msg, "%s %s %d", s.call, s.grid, s.dbm);
            else if (s.type == 2)
                snprintf(msg, sizeof msg, "%s %d", s.call, s.dbm);
            else
                snprintf(msg, sizeof msg, "<%s> %s %d", s.call, s.grid, s.dbm);
            printf("%4s %3.0f %4.1f %10.6f %2d  %s\n", hhmm.c_str(), s.snr, s.dt, s.freq, (int) s.drift, msg);
        }
    }
    if (!files && rc == 0) {
        fprintf(stderr, "usage: wspr_decode [--stack] FILE.c2...\n");
        return 2;
    }
    fprintf(stderr, "cpu %.3f s\n", cpu);
    return rc;
}
