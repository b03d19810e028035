/*
 * Supplies weak defaults for the settings and connection hooks the streams use. A strong
 * definition of the same name elsewhere in the program takes over at link time, without a
 * duplicate-symbol error.
 */
#include "rx/stream_env.h"

#include "rx/conn.h"

// Stand-ins until the connection layer and the label database provide these.
__attribute__((weak)) double bandwidth = 30e6;
__attribute__((weak)) double freq_offset = 0;
__attribute__((weak)) int S_meter_cal = -13;
__attribute__((weak)) int overload_mute = -15;
__attribute__((weak)) u1_t drm_enable = 1;

__attribute__((weak)) int rx_common_cmd(int, conn_t *, char *) { return 0; }
__attribute__((weak)) void rx_common_cmd_init(conn_t *) {}
__attribute__((weak)) void rx_conn_remove(conn_t *conn) { conn->valid = 0; }
// A channel out of range or an unknown op changes nothing.
__attribute__((weak)) void rx_enable(int rx_chan, int op) {
    if (rx_chan < 0 || rx_chan >= N_CHANS_MAX) return;
    rx_chan_t &c = rx_channels[rx_chan];
    switch (op) {
        case RX_CHAN_ENABLE: c.enabled = 1; break;
        case RX_CHAN_DISABLE: c.enabled = 0; break;
        case RX_DATA_ENABLE: c.streaming = 1; break;
        // The owner goes together with busy, so a freed channel keeps no pointer to a removed
        // connection.
        case RX_CHAN_FREE: c.enabled = c.streaming = c.busy = 0; c.conn = nullptr; break;
    }
}
// With no partner reported, a closing sound task frees the channel.
__attribute__((weak)) conn_t *rx_conn_other(conn_t *, int) { return nullptr; }
__attribute__((weak)) void rx_conn_user_log(conn_t *, int) {}
__attribute__((weak)) void rx_send_config(conn_t *) {}
__attribute__((weak)) stream_masked_t stream_masked_list() { return {nullptr, 0, 0}; }
__attribute__((weak)) u32 stream_dx_list_changes() { return 0; }
__attribute__((weak)) u32 stream_cfg_resends() { return 0; }
__attribute__((weak)) int wf_cal = -13;
