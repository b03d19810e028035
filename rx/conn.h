#pragma once
// Connection records (one per WebSocket or loop-back connection), receiver channel
// records and the stream table. The tables are static and live for the whole process;
// a record is reset, never freed.
#include "init/globals.h"
#include "net/ndesc.h"
#include "support/task.h"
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

#define N_CAMP 4

struct rx_chan_t {
    u1_t enabled;
    u1_t streaming;
    u1_t busy;
    conn_t *conn;
    ext_t *ext;
    int n_campers;
    conn_t *camp_conn[N_CAMP];
    int camp_port[N_CAMP];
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
    char peer_ip[48];  // the socket's own peer, whatever forwarding headers said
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
    u1_t save_lost;  // a piece of this connection's save was dropped
    u1_t yields;  // a passing reading (the S-meter's): any arriving listener may take its channel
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
    int dx_has_preg_ident, dx_has_preg_notes;
    int dx_err_preg_ident, dx_err_preg_notes;
    struct dx_pattern_t *dx_preg_ident, *dx_preg_notes;  // label filters (bounded matcher)
    int dx_filter_case, dx_filter_wild, dx_filter_grep;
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
    int update_check;  // admin: update asked for (0 none, 1 check, 2 build)
};

extern conn_t conns[N_CONNS];
extern rx_chan_t rx_channels[N_CHANS_MAX];

// One row of the stream table. `setup` runs once, at the first authentication;
// `shutdown` from rx_conn_remove.
typedef void (*rx_stream_func_t)(void *conn);
struct rx_stream_t {
    int type;
    const char *uri;
    rx_stream_func_t task;
    rx_stream_func_t setup;
    rx_stream_func_t shutdown;
    int priority;
};
// Ends with a row whose uri is null.
extern const rx_stream_t rx_streams[];

// Stream tasks, set-up and close functions of the rows (their own modules).
void rx_sound_init();
void rx_sound_task(void *conn);
void rx_sound_setup(void *conn);
void rx_sound_shutdown(void *conn);
void rx_waterfall_init();
void rx_waterfall_task(void *conn);
void rx_waterfall_setup(void *conn);
void rx_waterfall_shutdown(void *conn);
void rx_waterfall_set_compression(int rx_chan, bool on);
void extint_c2s(void *conn);
void extint_setup_c2s(void *conn);
void extint_shutdown_c2s(void *conn);
void rx_monitor_task(void *conn);
void rx_monitor_setup(void *conn);
void rx_monitor_shutdown(void *conn);
void rx_admin_task(void *conn);
void rx_admin_setup(void *conn);
void rx_admin_close(void *conn);
// Stops the extension running on a channel (extension framework).
void ext_kick(int rx_chan);
const char *ext_name_of(const ext_t *ext);
bool ext_is_heavy(const ext_t *ext);  // EXT_FLAGS_HEAVY
// The server's notification (extension framework): channel, sequence, text.
extern int notify_chan, notify_seq;
extern char notify_msg[256];

// The process-wide connection lock: connection and channel tables, preemption counts,
// the DRM exclusive-use flag and the camp request. Recursive.
extern lock_t conn_lock;

// DRM exclusive use: 1 while a connection holds it (also known as is_locked).
extern int drm_lock_owner;

// Per-channel autorun state (FT8, WSPR).
#define AUTORUN_NONE 0
#define AUTORUN_FT8 1
#define AUTORUN_WSPR 2
struct rx_autorun_t {
    int kind;
    int band;
    u32 preempt_count;
};
extern rx_autorun_t rx_autorun[N_CHANS_MAX];
extern u1_t rx_autorun_restarting;

// rx_conn_websocket modes.
#define RX_CONN_NEW 0
#define RX_CONN_FIND 1
#define RX_CONN_CLOSE 2
#define RX_CONN_NEW_INTERNAL 3
// A connection's queues: the next command (output false) or frame to send (true), its
// length, 0 none, -1 no web connection; done marks a message read; a frame is queued.
int conn_queue_next(conn_t *conn, nbuf_t **out, bool output);
void conn_queue_done(conn_t *conn, nbuf_t *nb);
void conn_send_frame(conn_t *conn, const void *data, int len);
void conn_queues_purge(conn_t *conn);
// The web server's WebSocket hooks (web_ws_hooks_t's frame and write).
bool conn_ws_frame(web_conn *mc);
bool conn_ws_write(web_conn *mc, void (*dropped)(web_conn *mc, int rv));

// conn_flags of internal connections.
#define CONN_FLAG_PREEMPT 0x01
#define CONN_FLAG_POLICY_MASK 0x06
#define CONN_FLAG_NO_WF_ONLY 0x04  // bits 1-2 == 2: only channels without waterfall
#define CONN_FLAG_QUIET 0x08

// Bit 62 marks a stamp issued by the server; its low bits are random.
#define TSTAMP_SERVER (1ULL << 62)

void rx_conns_init();
// A new connection starts on the board's ADC clock, which is valid from then on.
void conn_adc_clock_init(conn_t *conn);
conn_t *rx_conn_websocket(int mode, web_conn *mc, int conn_flags);
// A browser's stream waits while a preemption frees its channel: rx_conn_websocket then
// answers this marker, the web task keeps serving, the stream's frames are held, and
// rx_conn_pending_poll (web task, between polls) makes the record once the channel is free.
extern conn_t rx_conn_pending;
void rx_conn_hold_frame(web_conn *mc, const char *data, int len);
// True while a stream still waits.
bool rx_conn_pending_poll();
// Tear-down; when conn is the calling task's own record the call does not return.
void rx_conn_remove(conn_t *conn);
void rx_enable(int rx_chan, int op);
#define RX_CHAN_ENABLE 0
#define RX_CHAN_DISABLE 1
#define RX_DATA_ENABLE 2
#define RX_CHAN_FREE 3

const char *rx_conn_type_name(int type);
const char *rx_conn_type_name(const conn_t *conn);
conn_t *rx_conn_other(conn_t *conn, int type);
int rx_count_free_chans(int policy, int *first_free = nullptr, int *heavy = nullptr, int *preemptible = nullptr);
// Whether a new socket (stamp, client address, raw peer) belongs to the tab of record c.
bool rx_same_tab(const conn_t *c, u64 tstamp, const char *client_ip, const char *peer_ip);
// A channel held by a connection that yields to listeners, or -1.
int rx_conn_pick_yielding();
int rx_conn_pick_preempt();
// Whether a task a client causes may start: slots are kept free for the server's own tasks
// (running out of them is fatal).
bool rx_task_slot_free();
// The same for a connection that holds no channel (a monitor): beyond the listeners' reserve.
bool rx_monitor_task_free();
void rx_preempt_counts_clear();
void rx_autorun_restart_check();
u64 rx_internal_tstamp();
// Camp request of the index page ("?camp"): the next new connection goes to the monitor.
void rx_camp_request_set();
void rx_conn_dump();
void rx_conn_dump_one(const char *prefix, u4_t log_flags, conn_t *conn);


