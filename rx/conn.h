#pragma once
// Connection records (one per WebSocket or loop-back connection) and receiver channel
// records. The tables are static and live for the whole process.
#include "init/globals.h"
#include "net/ndesc.h"
#include "support/types.h"

#define N_CONNS 136
#define CONN_MAGIC 0xcafecafe

enum stream_type {
    STREAM_VER = 0,
    STREAM_ADMIN,
    STREAM_MFG,
    STREAM_SOUND,
    STREAM_WATERFALL,
    STREAM_EXT,
    STREAM_MONITOR,
    STREAM_DISCOVERY,
    STREAM_PHOTO,
    STREAM_DX_UPLOAD,
    STREAM_STATUS,
    STREAM_USERS,
    STREAM_SNR,
    STREAM_ADC,
    STREAM_S_METER,
};

struct web_conn;
struct ext_t;
struct conn_t;
typedef void (*ext_receive_t)(void *);

struct rx_chan_t {
    u1_t enabled;
    u1_t streaming;
    u1_t busy;
    conn_t *conn;
    ext_t *ext;
    int n_campers;
    conn_t *camp_conn[4];
    int camp_port[4];
};

struct conn_t {
    u32 magic;
    int self_idx;
    u1_t valid;
    u1_t auth, auth_norva, auth_prot, auth_admin;
    u1_t is_local, force_notLocal, isPwd, awaiting_pwd, addr_private;
    int type;
    conn_t *other;
    int rx_channel;
    web_conn *mc;
    u1_t internal_conn;
    u1_t iconn_snd_capture, iconn_wf_capture;
    char remote_ip[64];
    int remote_port;
    u64 tstamp;
    ndesc_t s2c, c2s;
    void (*task_func)(void *);
    char *task_name;
    u1_t api_client, api_decided;
    int served;
    u32 keepalive_time, keepalive_age, keepalive_count;
    u1_t ext_no_keepalive;
    int task_id;
    u1_t stop_data;
    u1_t killed;
    u1_t preemptible, preempted;
    u1_t foff_set;
    double foff;
    u1_t ident_set, arrived;
    char *ident_user;
    u1_t isUserIP;
    u1_t snd_started;
    u1_t kick_limit;
    int freq_hz, last_freq, mode, last_mode, zoom, last_zoom;
    u32 inactivity_start, last_change;
    u1_t tlimit_exempt, tlimit_exempt_by_pwd, ip_limit_hit;
    float filter_edge;
    float prev_iq[2];
    char *pref_id, *pref;
    u1_t drm_locked;
    u1_t wf_started;
    char *dx_filter_ident, *dx_filter_notes;
    u1_t wf_allowed;
    ext_t *ext;
    ext_receive_t ext_recv;
    u1_t chan_owner;
    u1_t mon_queued, mon_camping;
    u1_t camp_passband, camp_masked;
    int log_idx, log_not_shown;
    int console_fd, console_pid, console_task, console_wr, console_rd;
    char *console_keys;
    u1_t adc_clock_valid;
    double adc_clock;
    u32 arrival;
    char *geo;
    u1_t geoloc_started;
    int debug;
    int underruns;
    int time_reports;
    int bad_cmds;
    char *browser;
};

extern conn_t conns[N_CONNS];
extern rx_chan_t rx_channels[N_CHANS_MAX];

// Three-character stream name of a record's kind ("SND", "W/F", "EXT", "adm", ...).
const char *rx_conn_type_name(int type);
