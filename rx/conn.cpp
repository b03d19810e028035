#include "rx/conn.h"

conn_t conns[N_CONNS];
rx_chan_t rx_channels[N_CHANS_MAX];

const char *rx_conn_type_name(int type) {
    static const char *names[] = {"VER", "admin", "mfg", "SND", "W/F", "EXT", "MON", "DIS",
                                  "PIX", "DX", "status", "users", "snr", "adc", "s-meter"};
    if (type < 0 || type >= (int) ARRAY_LEN(names)) return "???";
    return names[type];
}
