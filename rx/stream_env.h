#pragma once
// What the audio and waterfall streams use of the connection layer and the server's
// settings (read here without locks). Declarations match their owners' headers.
#include "support/types.h"

struct conn_t;

extern double bandwidth;    // Hz, half the nominal ADC clock
extern double freq_offset;  // kHz
extern int S_meter_cal;     // dB
extern int overload_mute;   // dBm
extern u1_t drm_enable;
extern int wf_cal;

int rx_common_cmd(int stream_type, conn_t *conn, char *cmd);
void rx_common_cmd_init(conn_t *conn);
void rx_conn_remove(conn_t *conn);
void rx_enable(int rx_chan, int op);
#define RX_CHAN_ENABLE 0
#define RX_CHAN_DISABLE 1
#define RX_DATA_ENABLE 2
#define RX_CHAN_FREE 3
conn_t *rx_conn_other(conn_t *conn, int type);
void rx_conn_user_log(conn_t *conn, int kind);
void rx_send_config(conn_t *conn);
struct web_conn;
conn_t *rx_conn_websocket(int mode, web_conn *mc, int conn_flags);
#define RX_CONN_CLOSE 2

// Masked frequency ranges of the label database: pairs of lower and upper Hz, and a
// version that changes with the list.
struct stream_masked_t {
    const int *lo_hi;
    int n;
    u32 version;
};
stream_masked_t stream_masked_list();
// Change counts of the label list and of configuration resends (common commands).
u32 stream_dx_list_changes();
u32 stream_cfg_resends();
