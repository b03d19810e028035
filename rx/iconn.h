#pragma once
// Loop-back connection sets: server-side clients open SND, W/F and EXT connections on
// the server's own stream machinery and drive them with the browser's commands.
#include "pkgs/mg/mg.h"
#include "support/types.h"

struct conn_t;

#define ICONN_WS_SND 1
#define ICONN_WS_WF 2
#define ICONN_WS_EXT 4

struct internal_conn_t {
    web_conn wc_snd, wc_wf, wc_ext;
    char uri_snd[32], uri_wf[32], uri_ext[32];
    conn_t *csnd, *cwf, *cext;
};

bool internal_conn_setup(u4_t flags, internal_conn_t *iconn, int instance, int port_base, float freq_kHz,
                         float wf_cf_kHz, int conn_flags, const char *mode, int low_cut, int high_cut,
                         const char *ident_user, const char *geoloc, const char *ext_name, int zoom, int mindb,
                         int maxdb, int wf_speed, int wf_comp);
void internal_conn_close(internal_conn_t *iconn);
