#pragma once
// A spot as wsprd prints it, for the WSPR benchmarks: time, SNR, DT, MHz, drift, message.
#include <cstdio>
#include <string>

#include "extensions/wspr/wspr_decode.h"

inline std::string wspr_spot_line(const wspr_spot_t &s, const char *hhmm) {
    char msg[48], line[96];
    if (s.type == 1)
        snprintf(msg, sizeof msg, "%s %s %2d", s.call, s.grid, s.dbm);
    else if (s.type == 2)
        snprintf(msg, sizeof msg, "%s %2d", s.call, s.dbm);
    else
        snprintf(msg, sizeof msg, "<%s> %s %2d", s.call, s.grid, s.dbm);
    snprintf(line, sizeof line, "%4s %3.0f %4.1f %10.6f %2d  %s", hhmm, s.snr, s.dt, s.freq, (int) s.drift, msg);
    return line;
}

// "hhmm" of a yymmdd_hhmm.c2 file name, as wsprd takes it.
inline std::string wspr_name_time(const std::string &path) {
    std::string b = path.substr(path.find_last_of('/') + 1);
    if (b.size() >= 11 && b[6] == '_') return b.substr(7, 4);
    return "0000";
}
