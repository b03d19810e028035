// Connection records, receiver channels and their allocation. Every change of the
// tables happens under conn_lock; the single-byte flags valid, killed and stop_data are
// also read without it.
#include "rx/conn.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

#include <atomic>
#include <string>
#include <vector>

#include "init/cfg.h"
#include "net/blacklist.h"
#include "net/net.h"
#include "net/services.h"
#include "pkgs/mg/mg.h"
#include "rx/ajax.h"
#include "rx/dx/dx.h"
#include "rx/ext/ext.h"
#include "rx/rx_cfg.h"
#include "rx/rx_cmd.h"
#include "rx/rx_util.h"
#include "rx/send_msg.h"
#include "support/log.h"
#include "support/str.h"
#include "support/timer.h"
#include "zynq/clock.h"
#include "web/web.h"
#include "zynq/fpga.h"

conn_t conns[N_CONNS];
conn_t rx_conn_pending;
rx_chan_t rx_channels[N_CHANS_MAX];
rx_autorun_t rx_autorun[N_CHANS_MAX];
u1_t rx_autorun_restarting;
int drm_lock_owner;
bool allow_admin_conns;
lock_t conn_lock;
namespace {
// Recursive from the start (holders call helpers that take it again), also where the
// tables are used without rx_conns_init.
[[maybe_unused]] const bool conn_lock_made = [] {
    lock_init(&conn_lock, "&conn_lock", true);
    return true;
}();
}  // namespace

// clang-format off
const rx_stream_t rx_streams[] = {
    {STREAM_VER,       "VER",     nullptr,            nullptr,           nullptr,               0},
    {STREAM_ADMIN,     "admin",   rx_admin_task,      rx_admin_setup,    rx_admin_close,        50},
    {STREAM_MFG,       "mfg",     rx_admin_task,      rx_admin_setup,    rx_admin_close,        50},
    {STREAM_SOUND,     "SND",     rx_sound_task,      rx_sound_setup,    rx_sound_shutdown,     70},
    {STREAM_WATERFALL, "W/F",     rx_waterfall_task,  rx_waterfall_setup, rx_waterfall_shutdown, 60},
    {STREAM_EXT,       "EXT",     extint_c2s,         extint_setup_c2s,  extint_shutdown_c2s,   50},
    {STREAM_MONITOR,   "MON",     rx_monitor_task,    rx_monitor_setup,  rx_monitor_shutdown,   50},
    {STREAM_DISCOVERY, "DIS",     nullptr,            nullptr,           nullptr,               0},
    {STREAM_PHOTO,     "PIX",     nullptr,            nullptr,           nullptr,               0},
    {STREAM_DX_UPLOAD, "DX",      nullptr,            nullptr,           nullptr,               0},
    {STREAM_STATUS,    "status",  nullptr,            nullptr,           nullptr,               0},
    {STREAM_USERS,     "users",   nullptr,            nullptr,           nullptr,               0},
    {STREAM_SNR,       "snr",     nullptr,            nullptr,           nullptr,               0},
    {STREAM_ADC,       "adc",     nullptr,            nullptr,           nullptr,               0},
    {STREAM_S_METER,   "s-meter", nullptr,            nullptr,           nullptr,               0},
    {0,                nullptr,   nullptr,            nullptr,           nullptr,               0},
};
// clang-format on
static constexpr int N_STREAMS = (int) ARRAY_LEN(rx_streams) - 1;
static_assert(ARRAY_LEN(rx_streams) - 1 == STREAM_S_METER + 1, "one row per stream_type");

namespace {

bool camp_request;  // under conn_lock
u64 last_tstamp;    // under conn_lock

// Task slots kept free for the server's own tasks: a client can never use up the table
// (its exhaustion is fatal).
constexpr int TASKS_RESERVED = 6;
// A task that only an admin or mfg socket may take, so that an administrator always finds one.
constexpr int ADMIN_TASKS_KEPT = 1;

// Admin and mfg sockets that have not logged in cost their client nothing to hold (a
// keepalive now and then), so only a few are kept: per address, more are refused; over all
// addresses, the oldest one that has had its time to log in gives way.
constexpr int PRELOGIN_PER_IP = 2;
constexpr int PRELOGIN_MAX = 8;
constexpr u32 PRELOGIN_GRACE_S = 5;

void conn_reset(conn_t *c, int idx) {
    memset((void *) c, 0, sizeof(*c));
    c->magic = CONN_MAGIC;
    c->self_idx = idx;
    c->rx_channel = -1;
}

// The web connection's pointer is read by the frame writers under the layer lock.
void conn_set_mc(conn_t *c, web_conn *mc) {
    lock_guard_t g(&mongoose_lock);
    c->mc = mc;
}

bool conn_matches(const conn_t *c, const web_conn *mc) {
    return c && c->magic == CONN_MAGIC && c->valid && c->mc == mc && c->remote_port == mc->remote_port;
}

conn_t *conn_find(web_conn *mc) {
    conn_t *c = (conn_t *) mc->connection_param;
    if (c >= conns && c < conns + N_CONNS && conn_matches(c, mc)) return c;
    return nullptr;
}

// Releases a claimed record that never became valid.
void conn_release(conn_t *c, web_conn *mc) {
    if (mc && mc->connection_param == c) mc->connection_param = nullptr;
    conn_reset(c, c->self_idx);
}

bool is_receiver_stream(int type) {
    return type == STREAM_SOUND || type == STREAM_WATERFALL || type == STREAM_EXT;
}

// Refusals to a browser go straight to its socket: it has no record.
void refuse_msg(web_conn *mc, bool internal, const char *fmt, int v) {
    if (internal || !mc) return;
    send_msg_mc(mc, false, fmt, v);
}

const char *col(bool b, const char *s) { return b ? s : "_"; }

}  // namespace

const char *rx_conn_type_name(int type) {
    if (type < 0 || type >= N_STREAMS) return "(bad type)";
    return rx_streams[type].uri;
}

const char *rx_conn_type_name(const conn_t *conn) {
    if (!conn) return "nil";
    return rx_conn_type_name(conn->type);
}

conn_t *rx_conn_other(conn_t *conn, int type) {
    if (!conn) return nullptr;
    conn_t *o = conn->other;
    if (o && o->valid && o->type == type && o->rx_channel == conn->rx_channel) return o;
    return nullptr;
}

void rx_enable(int rx_chan, int op) {
    if (rx_chan < 0) return;
    if (rx_chan >= N_CHANS_MAX) panic("rx_enable");
    lock_guard_t g(&conn_lock);
    rx_chan_t *ch = &rx_channels[rx_chan];
    switch (op) {
        case RX_CHAN_ENABLE: ch->enabled = 1; break;
        case RX_CHAN_DISABLE: ch->enabled = 0; break;
        case RX_DATA_ENABLE: ch->streaming = 1; break;
        case RX_CHAN_FREE: memset((void *) ch, 0, sizeof(*ch)); break;
        default: panic("rx_enable");
    }
}

int rx_count_free_chans(int policy, int *first_free, int *heavy, int *preemptible) {
    lock_guard_t g(&conn_lock);
    int n = MIN(rx_chans, N_CHANS_MAX);
    int order[N_CHANS_MAX], k = 0;
    if ((policy == 1 || policy == 2) && wf_chans > 0 && wf_chans <= n) {
        for (int c = wf_chans; c < n; c++) order[k++] = c;
        if (policy == 1)
            for (int c = wf_chans - 1; c >= 0; c--) order[k++] = c;
    } else {
        for (int c = 0; c < n; c++) order[k++] = c;
    }
    int free_n = 0, ff = -1, hv = 0, pre = 0;
    for (int i = 0; i < k; i++) {
        rx_chan_t *ch = &rx_channels[order[i]];
        if (!ch->busy) {
            if (ff < 0) ff = order[i];
            free_n++;
        } else {
            if (ch->ext && ext_is_heavy(ch->ext)) hv++;
            if (ch->conn && ch->conn->preemptible) pre++;
        }
    }
    if (first_free) *first_free = ff;
    if (heavy) *heavy = hv;
    if (preemptible) *preemptible = pre;
    return free_n;
}

bool rx_task_slot_free() { return TaskUsed() < N_TASKS - TASKS_RESERVED - ADMIN_TASKS_KEPT; }

// Tasks kept for listeners' streams: a waterfall for each audio stream on a waterfall
// channel that has none yet, an audio and a waterfall stream for each free channel.
// Monitors and campers hold no channel: they take a task only beyond this reserve.
static int listener_task_reserve() {
    lock_guard_t g(&conn_lock);
    int need = 2 * rx_count_free_chans(0);
    for (conn_t &c : conns)
        if (c.valid && c.type == STREAM_SOUND && !c.internal_conn && c.rx_channel >= 0 && c.rx_channel < wf_chans &&
            !(c.other && c.other->valid && c.other->type == STREAM_WATERFALL))
            need++;
    return need;
}

bool rx_monitor_task_free() {
    return TaskUsed() + listener_task_reserve() < N_TASKS - TASKS_RESERVED - ADMIN_TASKS_KEPT;
}

namespace {

bool is_admin_type(int type) { return type == STREAM_ADMIN || type == STREAM_MFG; }

// Room for a browser's admin or mfg socket from peer: false when it is refused, else true,
// with *evicted set when an older socket that never logged in was closed to make it.
// Under conn_lock.
bool prelogin_room(const char *peer, bool *evicted) {
    static log_rate_t log_evict, log_refuse;
    *evicted = false;
    conn_t *oldest = nullptr;
    int here = 0, all = 0;
    for (conn_t &c : conns) {
        if (!c.valid || c.killed || c.internal_conn || c.auth || !is_admin_type(c.type)) continue;
        all++;
        if (!oldest || c.arrival < oldest->arrival) oldest = &c;
        if (strcmp(c.peer_ip, peer) == 0) here++;
    }
    if (here < PRELOGIN_PER_IP && all < PRELOGIN_MAX) return true;
    conn_t *victim = here < PRELOGIN_PER_IP ? oldest : nullptr;
    if (!victim || timer_sec() - victim->arrival < PRELOGIN_GRACE_S) {
        if (log_refuse.due())
            log_printf("rx_conn_websocket: %d admin sockets without login (%d from %s), another refused%s\n", all,
                       here, peer, log_refuse.more());
        return false;
    }
    if (log_evict.due())
        log_printf("rx_conn_websocket: %d admin sockets without login (%d from %s), the oldest closed%s\n", all, here,
                   peer, log_evict.more());
    {
        lock_guard_t g(&mongoose_lock);
        if (victim->mc) mg_websocket_write(victim->mc, WEBSOCKET_OPCODE_CONNECTION_CLOSE, "\x03\xe8", 2);
    }
    victim->killed = 1;
    if (victim->task_id > 0) TaskWakeup(victim->task_id, TW_TIMED);
    *evicted = true;
    return true;
}

}  // namespace

int rx_conn_pick_preempt() {
    lock_guard_t g(&conn_lock);
    int best = -1;
    for (int c = 0; c < MIN(rx_chans, N_CHANS_MAX); c++) {
        rx_chan_t *ch = &rx_channels[c];
        if (!ch->busy || !ch->conn || !ch->conn->valid || !ch->conn->preemptible) continue;
        if (best < 0 || rx_autorun[c].preempt_count < rx_autorun[best].preempt_count) best = c;
    }
    if (best >= 0) {
        rx_autorun[best].kind = AUTORUN_NONE;
        rx_autorun[best].preempt_count++;
    }
    return best;
}

bool rx_same_tab(const conn_t *c, u64 tstamp, const char *client_ip, const char *peer_ip) {
    // One tab's sockets share rights: the stamp alone (even one the server handed out) can
    // be learnt or guessed, and the client address can be a forwarding header's; the
    // socket's own peer cannot.
    return c->tstamp == tstamp && strcmp(c->remote_ip, client_ip) == 0 && strcmp(c->peer_ip, peer_ip) == 0;
}

int rx_conn_pick_yielding() {
    lock_guard_t g(&conn_lock);
    for (int c = 0; c < MIN(rx_chans, N_CHANS_MAX); c++) {
        rx_chan_t *ch = &rx_channels[c];
        if (ch->busy && ch->conn && ch->conn->valid && ch->conn->yields) return c;  // finishing ones too: waited for
    }
    return -1;
}

void rx_preempt_counts_clear() {
    lock_guard_t g(&conn_lock);
    for (auto &a : rx_autorun) a.preempt_count = 0;
}

void rx_autorun_restart_check() {
    if (rx_autorun_restarting) return;
    int first = -1;
    rx_count_free_chans(2, &first);
    if (first < 0) return;
    ext_autorun_restart_preempted(false);
}

u64 rx_internal_tstamp() {
    // Random low bits: a stamp handed to one browser cannot be guessed by another, and
    // a server-issued stamp pairs sockets without comparing addresses.
    u32 r = 0;
    if (getrandom(&r, sizeof(r), 0) != (ssize_t) sizeof(r)) r = (u32) timer_us();
    u64 s = ((timer_us64() << 16) | (r & 0xffff)) & ~(3ULL << 62);
    lock_guard_t g(&conn_lock);
    if (s <= (last_tstamp & ~TSTAMP_SERVER)) s = (last_tstamp & ~TSTAMP_SERVER) + 1 + (r & 0xff);
    last_tstamp = s | TSTAMP_SERVER;
    return last_tstamp;
}

void rx_camp_request_set() {
    lock_guard_t g(&conn_lock);
    camp_request = true;
}

// Every connection keeps its copy of the ADC clock, which the board's corrections reach.
std::string conns_apply_clock(double hz, bool only_valid) {
    std::string list;
    for (int i = 0; i < N_CONNS; i++) {
        conn_t &c = conns[i];
        if (!c.valid || (only_valid && !c.adc_clock_valid)) continue;
        c.adc_clock = hz;
        list += " " + std::to_string(i);
    }
    return list;
}
static const bool clock_hooked = (adc_clock_on_change(conns_apply_clock), true);
// The web server hands WebSockets, counts and endpoints to the connection table.
static const bool web_hooked = (web_rx_hooks(rx_conn_websocket, rx_conn_count, rx_server_ajax),
                                web_ws_hooks = {conn_ws_frame, conn_ws_write, rx_conn_pending_poll, rx_camp_request_set},
                                true);

void conn_adc_clock_init(conn_t *conn) {
    conn->adc_clock_valid = 1;
    conn->adc_clock = clk.adc_clock_base;
}

void rx_conns_init() {
    log_printf("RX N_CONNS %d conns %.3f MB\n", N_CONNS, (double) sizeof(conns) / (1024.0 * 1024.0));
    for (int i = 0; i < N_CONNS; i++) conn_reset(&conns[i], i);
    memset((void *) rx_channels, 0, sizeof(rx_channels));
    rx_signals_init();
    rx_sound_init();
    rx_waterfall_init();
    update_vars_from_config(true);
    if (!down) {
        bool err;
        int en = cfg_bool(adm, "server_enabled", &err);
        if (!err && en == 0) down = true;
    }
    cfg_ipl_init();
    fpga_set_ov_mask(0xfc00);
}

// ---- new connections

namespace {

struct new_conn_t {
    int mode;
    web_conn *mc;
    int conn_flags;
    bool internal;
    bool prefixed, no_wf, is_wf_socket;
    u64 tstamp;
    int type;
    char stream[257];
    char client_ip[64];
    int attempt;           // preemptions already waited for
    bool preempt_failed;   // the last one did not free its channel: no other is tried
    int pending_ch;        // set when the new stream must wait for this channel (browsers)
    bool pwd_offered;      // an admin socket whose first frame is a login with a password
    bool verify;           // refused before login, unanswered: its password decides
    bool pwd_right;        // that password is the administrator's
};

// Browser streams waiting for a preempted channel; under conn_lock.
struct pending_t {
    web_conn *mc;
    u32 gen;
    int ch;
    u32 start;
    int attempt;
    std::vector<std::string> frames;
};
std::vector<pending_t> pendings;
std::atomic<int> pendings_n{0};  // lets the web task's every round skip the lock

pending_t *pending_of(const web_conn *mc) {
    for (pending_t &p : pendings)
        if (p.mc == mc && p.gen == mc->gen) return &p;
    return nullptr;
}

// The victim is asked to stop; its own task removes it.
void preempt_start(int ch) {
    conn_t *v = rx_channels[ch].conn;
    conn_t *p = v ? v->other : nullptr;
    // Their tasks may be sleeping for a frame's time or their set-up: woken, they go at once.
    if (v) {
        v->preempted = 1;
        v->killed = 1;
        if (v->task_func && v->task_id > 0) TaskWakeup(v->task_id, TW_TIMED);
    }
    if (p && p->valid && p->rx_channel == ch) {
        p->killed = 1;
        if (p->task_func && p->task_id > 0) TaskWakeup(p->task_id, TW_TIMED);
    }
}

const u32 preempt_wait_ms = 3000;

bool parse_uri(new_conn_t *n) {
    const char *u = n->mc->uri ? n->mc->uri : "";
    if (*u == '/') u++;
    long long ts;
    char name[257];
    auto scan = [&](const char *prefix) {
        size_t pl = strlen(prefix);
        if (strncmp(u, prefix, pl) != 0) return false;
        return sscanf(u + pl, "%lld/%256[^?]", &ts, name) == 2;
    };
    if (scan("norva/")) {
        n->prefixed = true;
    } else if (scan("no_wf/")) {
        n->prefixed = true;
        n->no_wf = true;
    } else if (scan("")) {
    } else {
        return false;
    }
    n->tstamp = (u64) ts;
    snprintf(n->stream, sizeof(n->stream), "%s", name);
    return true;
}

int lookup_stream(const char *name) {
    for (int i = 0; rx_streams[i].uri; i++)
        if (strcmp(rx_streams[i].uri, name) == 0) return rx_streams[i].type;
    return -1;
}

// What a record holds besides its fields: queued messages and texts.
static void conn_free_held(conn_t *conn) {
    conn_queues_purge(conn);
    free(conn->ident_user);
    free(conn->geo);
    free(conn->pref_id);
    free(conn->pref);
    free(conn->browser);
    free(conn->console_keys);
    dx_filter_free(conn);
}

// Outcome of the pairing scan.
enum scan_result { SCAN_OK, SCAN_REFUSE };

struct scan_t {
    conn_t *free_rec = nullptr;
    conn_t *partner = nullptr;
    int mon_count = 0;
};

scan_result pairing_scan(new_conn_t *n, scan_t *s) {
    *s = scan_t();
    int partners = 0;
    for (int i = 0; i < N_CONNS; i++) {
        conn_t *c = &conns[i];
        // A stream task still running is tearing its record down itself (it may be asleep
        // for a frame's time); taken from under it, the record would go to a new client
        // while the old task went on serving it and held its channel.
        bool torn_down_by_task = c->task_func && c->task_id > 0 && TaskIsInUse(c->task_id);
        if (c->valid && c->stop_data && !c->mc && !torn_down_by_task) {
            // A record whose removal never finished: give its channel and slot back.
            if (c->rx_channel >= 0 && rx_channels[c->rx_channel].conn == c) rx_enable(c->rx_channel, RX_CHAN_FREE);
            conn_free_held(c);  // its texts and queued messages too, not only the slot
            conn_reset(c, i);
        }
        if (!c->valid) {
            if (!s->free_rec) s->free_rec = c;
            continue;
        }
        if (c->type == STREAM_MONITOR) s->mon_count++;
        bool same_tab = rx_same_tab(c, n->tstamp, n->client_ip, web_remote_ip(n->mc));
        if (!same_tab || c->stop_data) continue;
        if (is_receiver_stream(n->type) && c->type == n->type) return SCAN_REFUSE;
        bool partner = false;
        if (n->type == STREAM_SOUND) partner = c->type == STREAM_WATERFALL || c->type == STREAM_MONITOR;
        if (n->type == STREAM_WATERFALL) partner = c->type == STREAM_SOUND || c->type == STREAM_MONITOR;
        if (n->type == STREAM_EXT) partner = c->type == STREAM_SOUND;
        if (!partner) continue;
        if (++partners > 1) {
            static log_rate_t log_multi;
            if (log_multi.due())
                log_printf("%s%s\n",
                           n->type == STREAM_SOUND       ? "NEW SND, MULTIPLE OTHERS!"
                           : n->type == STREAM_WATERFALL ? "NEW WF, MULTIPLE OTHERS!"
                                                         : "NEW EXT, MULTIPLE OTHERS!",
                           log_multi.more());
            return SCAN_REFUSE;
        }
        s->partner = c;
    }
    return SCAN_OK;
}

// Internal streams start from their own tasks, which may wait: with the lock released,
// so that the victim can go. True when the channel came free.
bool preempt_wait(int ch) {
    preempt_start(ch);
    lock_leave(&conn_lock);  // held once, by conn_new
    bool freed = false;
    u32 start = timer_ms();
    while (time_diff(timer_ms(), start) < preempt_wait_ms) {
        if (!__atomic_load_n(&rx_channels[ch].busy, __ATOMIC_ACQUIRE)) {
            freed = true;
            break;
        }
        sleep_us(1000);
    }
    lock_enter(&conn_lock);
    if (!freed) log_printf("PREEMPT: rx%d did not come free\n", ch);
    return freed;
}

}  // namespace

static conn_t *conn_new(new_conn_t *n) {
    web_conn *mc = n->mc;
    bool internal = n->internal;
    bool browser = !internal;

    if (!parse_uri(n)) {
        static log_rate_t log_uri;
        if (log_uri.due()) log_printf("bad URI_TS format%s\n", log_uri.more());
        return nullptr;
    }
    n->is_wf_socket = strstr(n->stream, "W/F") != nullptr;
    n->type = lookup_stream(n->stream);
    if (n->type < 0) {
        static log_rate_t log_type;
        if (log_type.due()) log_printf("**** unknown stream type <%s>%s\n", n->stream, log_type.more());
        return nullptr;
    }
    const rx_stream_t *row = &rx_streams[n->type];

    // A forwarding header can name a client to refuse, never one to trust.
    web_forwarded_ip("rx_conn_websocket", mc, n->client_ip);
    if (ip_blacklist_check(n->client_ip, false) || ip_blacklist_check(web_remote_ip(mc), false)) return nullptr;

    if (!allow_admin_conns && timer_sec() > 60) {
        allow_admin_conns = true;
        log_printf("WARNING: allow_admin_conns still unset > 60 seconds after startup\n");
    }

    if (down && !internal && n->type != STREAM_ADMIN) {
        if (n->type == STREAM_SOUND) {
            char *reason = cfg_string(cfg, "reason_disabled");
            char *enc = str_encode(reason ? reason : "");
            send_msg_mc(mc, false, "MSG reason_disabled=%s down=%d", enc, 0);
            free(enc);
            cfg_string_free(cfg, reason);
        }
        return nullptr;
    }

    lock_guard_t g(&conn_lock);
    scan_t s;
    conn_t *c = nullptr;
    int rx_channel = -1;
    bool took_slot = false;
    for (int attempt = n->attempt;; attempt++) {
        if (pairing_scan(n, &s) == SCAN_REFUSE) return nullptr;
        if (!s.free_rec) {
            if (n->is_wf_socket || internal) return nullptr;
            refuse_msg(mc, internal, "MSG too_busy=%d", rx_chans);
            return nullptr;
        }
        bool task_free;
        if (browser && is_admin_type(n->type)) {
            // Before login never the listeners' reserve nor the administrator's task; a socket
            // closed to make room still holds its task for a moment. The right password in
            // the first frame gets past the bound on sockets without login, and to that task.
            bool evicted = false;
            if (!n->pwd_right && !prelogin_room(web_remote_ip(mc), &evicted)) {
                n->verify = n->pwd_offered;
                if (!n->verify) refuse_msg(mc, internal, "MSG too_busy=%d", rx_chans);
                return nullptr;
            }
            int kept = n->pwd_right ? 0 : ADMIN_TASKS_KEPT;
            task_free = TaskUsed() - (evicted ? 1 : 0) + listener_task_reserve() < N_TASKS - TASKS_RESERVED - kept;
            if (!task_free && n->pwd_offered && !n->pwd_right) {
                n->verify = true;
                return nullptr;
            }
        } else {
            task_free = n->type == STREAM_MONITOR ? rx_monitor_task_free() : rx_task_slot_free();
        }
        if (row->task && !task_free) {
            static log_rate_t log_full;
            if (log_full.due()) log_printf("rx_conn_websocket: task table nearly full, %s refused%s\n", row->uri, log_full.more());
            if (!n->is_wf_socket) refuse_msg(mc, internal, "MSG too_busy=%d", rx_chans);
            return nullptr;
        }
        c = s.free_rec;
        conn_reset(c, c->self_idx);
        c->internal_conn = internal;
        c->type = n->type;
        c->other = s.partner;

        if (n->type != STREAM_SOUND && n->type != STREAM_WATERFALL) break;
        conn_t *p = s.partner;
        if (p) {
            if (p->type == STREAM_MONITOR) {
                conn_release(c, nullptr);
                return nullptr;
            }
            if (n->type == STREAM_WATERFALL && p->rx_channel >= wf_chans && !n->prefixed) {
                conn_release(c, nullptr);
                return nullptr;
            }
            rx_channel = p->rx_channel;
            p->other = c;
            if (rx_channel >= 0) {
                rx_chan_t *ch = &rx_channels[rx_channel];
                if (n->type == STREAM_SOUND) {
                    ch->conn = c;
                    c->chan_owner = 1;
                    p->chan_owner = 0;
                } else if (!ch->conn) {
                    ch->conn = c;
                    c->chan_owner = 1;
                }
                took_slot = true;
            }
            break;
        }

        int policy;
        if (!n->no_wf && (n->prefixed || n->is_wf_socket))
            policy = 0;
        else
            policy = ((n->conn_flags & CONN_FLAG_POLICY_MASK) >> 1) == 2 ? 2 : 1;
        int first = -1, heavy = 0;
        int free_n = rx_count_free_chans(policy, &first, &heavy);

        if (drm_lock_owner) {
            int inuse = rx_chans - rx_count_free_chans(0);
            if (inuse == 0) {
                log_printf("DRM note: locked but no channels in use?\n");
                drm_lock_owner = 0;
            } else {
                log_printf("DRM nreg_chans=%d inuse=%d heavy=%d (is_locked=1)\n", drm_nreg_chans, inuse, heavy);
                if (drm_nreg_chans < inuse) {
                    log_printf("DRM (locked for exclusive use %s)\n", n->stream);
                    if (browser) send_msg_mc(mc, false, "MSG exclusive_use");
                    conn_release(c, nullptr);
                    return nullptr;
                }
            }
        }
        if (camp_request) {
            camp_request = false;
            first = -1;
            free_n = 0;
        }
        (void) free_n;
        if (first >= 0) {
            if (n->type == STREAM_WATERFALL && first >= wf_chans && !n->prefixed) {
                refuse_msg(mc, internal, "MSG too_busy=%d", rx_chans);
                conn_release(c, nullptr);
                return nullptr;
            }
            rx_channel = first;
            rx_channels[first].busy = 1;
            if (n->type == STREAM_SOUND || !rx_channels[first].conn) {
                rx_channels[first].conn = c;
                c->chan_owner = 1;
            }
            took_slot = true;
            break;
        }

        bool may_preempt = internal ? (n->conn_flags & CONN_FLAG_PREEMPT) != 0 : (n->prefixed || any_preempt_autorun);
        int yielding = browser && n->type == STREAM_SOUND ? rx_conn_pick_yielding() : -1;
        if ((may_preempt || yielding >= 0) && attempt < 4 && !n->preempt_failed) {
            int victim = yielding >= 0 ? yielding : rx_conn_pick_preempt();
            if (victim >= 0) {
                conn_reset(c, c->self_idx);  // not claimed while we wait
                if (browser) {
                    // The web task must not wait: it serves everyone else meanwhile.
                    preempt_start(victim);
                    n->attempt = attempt;
                    n->pending_ch = victim;
                    return nullptr;
                }
                if (preempt_wait(victim)) continue;
            }
        }

        if (browser && n->prefixed && s.mon_count < mon_conns_max && rx_monitor_task_free()) {
            c->type = STREAM_MONITOR;
            n->type = STREAM_MONITOR;
            row = &rx_streams[STREAM_MONITOR];
            break;
        }
        char *redirect = cfg_string(adm, "url_redirect");
        if (browser && redirect && *redirect)
            send_msg_mc_encoded(mc, "MSG", "redirect", "%s", redirect);
        else
            refuse_msg(mc, internal, "MSG too_busy=%d", rx_chans);
        cfg_string_free(adm, redirect);
        conn_release(c, nullptr);
        return nullptr;
    }
    (void) took_slot;

    if (n->type == STREAM_EXT) {
        conn_t *p = s.partner;
        if (!p || p->rx_channel == -1) {
            // A client's mistake: one counted line, never the whole table.
            static log_rate_t log_alone;
            if (log_alone.due())
                log_printf("NEW EXT, DID NOT FIND OTHER SND CONN! %s type=%d(%s) ip=%s:%d:%016llx%s\n",
                           p ? "(rx_channel == -1)" : "(NULL)", n->type, n->stream, n->client_ip, mc->remote_port,
                           (unsigned long long) n->tstamp, log_alone.more());
            conn_release(c, nullptr);
            return nullptr;
        }
        rx_channel = p->rx_channel;
    }
    c->rx_channel = rx_channel;

    if (mc->query_string) {
        const char *q = strstr(mc->query_string, "foff=");
        double f;
        if (q && (q == mc->query_string || q[-1] == '&') && sscanf(q, "foff=%lf", &f) == 1) {
            if (f < 0 || f > 99999997952.0) f = 0;
            c->foff = f;
            c->foff_set = 1;
        }
    }

    conn_set_mc(c, mc);
    snprintf(c->remote_ip, sizeof(c->remote_ip), "%s", n->client_ip);
    snprintf(c->peer_ip, sizeof(c->peer_ip), "%s", web_remote_ip(mc));
    c->remote_port = mc->remote_port;
    bool loopback = false;
    c->addr_private = ip_is_private(c->remote_ip, &loopback, nullptr) || loopback;
    c->tstamp = n->tstamp;
    ndesc_init(&c->c2s, mc);
    ndesc_init(&c->s2c, mc);
    c->arrival = timer_sec();
    c->wf_allowed = !n->no_wf;
    c->adc_clock = adc_clock_system();
    c->adc_clock_valid = 1;
    c->keepalive_time = timer_sec();
    mc->connection_param = c;

    if (row->task) {
        char *name;
        if (is_receiver_stream(c->type))
            name = asprintf_str("%s-%d", row->uri, c->rx_channel);
        else
            name = asprintf_str("%s[%02d]", row->uri, c->self_idx);
        c->task_name = name;
        c->task_func = row->task;
        int flags = c->rx_channel < 0 ? TASK_NAME_MALLOCED
                                      : (TASK_NAME_MALLOCED | TASK_CHAN | (c->rx_channel & TASK_CHAN_MASK));
        if (n->is_wf_socket) flags |= TASK_WF_SOCKET;
        flags |= (n->conn_flags & CONN_FLAG_QUIET) ? TASK_CONN | TASK_NO_USER_LOG : TASK_CONN;
        // The record must be valid before its task looks at it.
        c->valid = 1;
        int id = create_task(row->task, name, c, row->priority, flags, 0);
        if (id < 0) {
            free(name);
            if (c->rx_channel >= 0 && rx_channels[c->rx_channel].conn == c) rx_enable(c->rx_channel, RX_CHAN_FREE);
            conn_set_mc(c, nullptr);
            conn_release(c, mc);
            return nullptr;
        }
        c->task_id = id;
    } else {
        c->valid = 1;
    }
    return c;
}

conn_t *rx_conn_websocket(int mode, web_conn *mc, int conn_flags) {
    if (!mc) return nullptr;
    {
        lock_guard_t g(&conn_lock);
        conn_t *c = conn_find(mc);
        if (mode == RX_CONN_FIND) return c;
        if (mode == RX_CONN_CLOSE) {
            for (size_t i = 0; i < pendings.size(); i++)
                if (pendings[i].mc == mc) pendings.erase(pendings.begin() + (long) i--);
            pendings_n = (int) pendings.size();
            if (!c) return nullptr;
            if (!c->internal_conn) mg_websocket_write(mc, WEBSOCKET_OPCODE_CONNECTION_CLOSE, "", 0);
            conn_set_mc(c, nullptr);
            c->killed = 1;
            // A stream task asleep in a timed wait (a stopped waterfall) closes now.
            if (c->task_func && c->task_id > 0) TaskWakeup(c->task_id, TW_TIMED);
            // No stream task would ever remove a record of a plain endpoint's row.
            if (!c->task_func) rx_conn_remove(c);
            // An audio task waiting for its set-up sees the close now, not at its next period.
            else if (c->type == STREAM_SOUND) TaskWakeup(c->task_id, TW_TIMED);
            return nullptr;
        }
        if (c) return c;
    }
    if (mode != RX_CONN_NEW && mode != RX_CONN_NEW_INTERNAL) return nullptr;
    {
        lock_guard_t g(&conn_lock);
        if (pending_of(mc)) return &rx_conn_pending;
    }
    new_conn_t n{};
    n.mode = mode;
    n.mc = mc;
    n.internal = mode == RX_CONN_NEW_INTERNAL;
    n.conn_flags = n.internal ? conn_flags : 0;
    n.pending_ch = -1;
    n.pwd_offered = !n.internal && mc->content_len > 19 && memcmp(mc->content, "SET auth t=admin p=", 19) == 0;
    conn_t *c = conn_new(&n);
    if (!c && n.verify) {
        // Compared here, once, outside conn_lock; the stream's own login compares it again.
        n.pwd_right = rx_auth_frame_admin_right(mc->content, mc->content_len, n.client_ip);
        if (n.pwd_right) return conn_new(&n);
        static log_rate_t log_wrong;
        if (log_wrong.due())
            log_printf("rx_conn_websocket: admin socket without room and without the right password refused%s\n",
                       log_wrong.more());
        refuse_msg(mc, false, "MSG too_busy=%d", rx_chans);
        return nullptr;
    }
    if (c || n.pending_ch < 0) return c;
    lock_guard_t g(&conn_lock);
    pendings.push_back({mc, mc->gen, n.pending_ch, timer_ms(), n.attempt, {}});
    pendings_n = (int) pendings.size();
    return &rx_conn_pending;
}

void rx_conn_hold_frame(web_conn *mc, const char *data, int len) {
    lock_guard_t g(&conn_lock);
    pending_t *p = pending_of(mc);
    // As many as a stream's command queue takes; the rest are lost as there.
    if (p && p->frames.size() < NDESC_ACCEPT_MAX) p->frames.emplace_back(data, (size_t) len);
}

bool rx_conn_pending_poll() {
    if (pendings_n.load(std::memory_order_acquire) == 0) return false;
    for (;;) {
        pending_t ready{};
        bool freed = false;
        {
            lock_guard_t g(&conn_lock);
            size_t i = 0;
            for (; i < pendings.size(); i++) {
                pending_t &p = pendings[i];
                if (p.mc->gen != p.gen) break;
                freed = !__atomic_load_n(&rx_channels[p.ch].busy, __ATOMIC_ACQUIRE);
                if (freed || time_diff(timer_ms(), p.start) >= preempt_wait_ms) break;
            }
            if (i == pendings.size()) return !pendings.empty();
            bool gone = pendings[i].mc->gen != pendings[i].gen;
            if (!gone) ready = std::move(pendings[i]);
            pendings.erase(pendings.begin() + (long) i);
            pendings_n = (int) pendings.size();
            if (gone) continue;
        }
        if (!freed) log_printf("PREEMPT: rx%d did not come free\n", ready.ch);
        new_conn_t n{};
        n.mode = RX_CONN_NEW;
        n.mc = ready.mc;
        n.attempt = ready.attempt + 1;
        n.preempt_failed = !freed;
        n.pending_ch = -1;
        conn_t *c = conn_new(&n);
        if (c) {
            for (const std::string &f : ready.frames) nbuf_enqueue(&c->c2s, f.data(), (int) f.size());
            if (c->task_func) TaskWakeup(c->task_id, c->type == STREAM_SOUND ? TW_TIMED : 0);
        } else if (n.pending_ch >= 0) {
            lock_guard_t g(&conn_lock);
            pendings.push_back({ready.mc, ready.gen, n.pending_ch, timer_ms(), n.attempt, std::move(ready.frames)});
            pendings_n = (int) pendings.size();
        } else {
            // Refused (its message is sent): the stream ends as one refused at once would.
            mg_websocket_write(ready.mc, WEBSOCKET_OPCODE_CONNECTION_CLOSE, "", 0);
        }
    }
}

// ---- tear-down

void rx_conn_remove(conn_t *conn) {
    if (!conn || conn < conns || conn >= conns + N_CONNS) return;
    int task_id;
    {
        lock_guard_t g(&conn_lock);
        if (!conn->valid) return;
        if (conn->type == STREAM_SOUND || conn->type == STREAM_WATERFALL) {
            for (int i = 0; i < N_CONNS; i++) {
                conn_t *e = &conns[i];
                if (e->valid && e->type == STREAM_EXT && e->tstamp == conn->tstamp && e->rx_channel >= 0)
                    ext_kick(e->rx_channel);
            }
        }
        const rx_stream_t *row = conn->type >= 0 && conn->type < N_STREAMS ? &rx_streams[conn->type] : nullptr;
        if (row && row->shutdown) row->shutdown(conn);
        conn->stop_data = 1;
        conn_set_mc(conn, nullptr);
        if (conn->chan_owner && conn->arrived) rx_conn_user_log(conn, 3);
        conn_free_held(conn);
        if (conn->drm_locked) drm_lock_owner = 0;
        // The partner and the channel forget this record.
        conn_t *o = conn->other;
        if (o && o >= conns && o < conns + N_CONNS && o->other == conn) o->other = nullptr;
        int ch = conn->rx_channel;
        if (ch >= 0 && ch < N_CHANS_MAX && rx_channels[ch].conn == conn) {
            bool handover = o && o->valid && !o->stop_data && o->rx_channel == ch;
            rx_channels[ch].conn = handover ? o : nullptr;
            if (!handover && !rx_channels[ch].enabled && !rx_channels[ch].streaming) rx_channels[ch].busy = 0;
        }
        for (auto &rc : rx_channels)
            for (int k = 0; k < N_CAMP; k++)
                if (rc.camp_conn[k] == conn) rc.camp_conn[k] = nullptr;
        task_id = conn->task_func ? conn->task_id : -1;
        // A task that closes at once may run before its creator has stored its id.
        if (conn->task_func && task_id <= 0 && TaskParam() == conn) task_id = TaskID();
        conn_reset(conn, conn->self_idx);
    }
    update_check_trigger(0, nullptr);
    if (task_id > 0) TaskRemove(task_id);
}

// ---- dump

void rx_conn_dump_one(const char *prefix, u4_t log_flags, conn_t *c) {
    char rx[16] = "";
    if (c->rx_channel >= 0) snprintf(rx, sizeof(rx), "rx%d", c->rx_channel);
    char dbg[24] = "";
    if (c->debug) snprintf(dbg, sizeof(dbg), "dbg=%d ", c->debug);
    char other[16] = "";
    if (c->other) snprintf(other, sizeof(other), " +CONN-%02d", c->other->self_idx);
    char ext[48] = "";
    if (c->type == STREAM_EXT) snprintf(ext, sizeof(ext), " %s", c->ext ? ext_name_of(c->ext) : "(ext name?)");
    const char *pie = c->preemptible ? "P" : c->internal_conn ? "I" : c->api_client ? "E" : "_";
    const char *lf = c->is_local ? "L" : c->force_notLocal ? "F" : "_";
    const char *ak = c->awaiting_pwd ? "A" : c->killed ? "K" : "_";
    log_printf_flags(log_flags,
                     "%sCONN-%02d %p %3s %-3s %s%s%s%s%s%s%s%s%s isPwd%d tle%d%d sv=%02d KA=%02d/60 KC=%05d mc=%9p "
                     "%s%s:%d:%016llx%s%s%s%s\n",
                     prefix, c->self_idx, (void *) c, c->type == STREAM_ADMIN ? "ADM" : rx_conn_type_name(c->type), rx,
                     col(c->auth, "*"), col(c->auth_norva, "N"), col(c->auth_admin, "A"), col(c->chan_owner, "M"), pie,
                     col(c->api_decided, "D"), lf, col(c->auth_prot, "P"), ak, c->isPwd, c->tlimit_exempt,
                     c->tlimit_exempt_by_pwd, c->served, c->keepalive_age, c->keepalive_count, (void *) c->mc, dbg,
                     c->remote_ip, c->remote_port, (unsigned long long) c->tstamp, other, ext,
                     c->stop_data ? " STOP_DATA" : "", c->drm_locked ? " LOCKED" : "");
    if (c->chan_owner && c->arrived)
        log_printf_flags(log_flags, "        user=<%s> isUserIP=%d geo=<%s>\n", c->ident_user ? c->ident_user : "",
                         c->isUserIP, c->geo ? c->geo : "");
}

void rx_conn_dump() {
    lock_guard_t g(&conn_lock);
    log_printf("dump --------\n");
    for (int i = 0; i < MIN(rx_chans, N_CHANS_MAX); i++) {
        rx_chan_t *ch = &rx_channels[i];
        char owner[16] = "";
        if (ch->conn) snprintf(owner, sizeof(owner), "%02d", ch->conn->self_idx);
        log_printf("RX%d en%d busy%d conn-%2s %p\n", i, ch->enabled, ch->busy, owner, (void *) ch->conn);
    }
    int used = 0;
    for (auto &c : conns) used += c.valid;
    log_printf("CONNS: used %d/%d is_locked=%d  ______ => *auth, Norva, Admin, Master, Internal/Preempt/ExtAPI, "
               "DetAPI, Local/ForceNotLocal, ProtAuth, Kicked/AwaitPwd\n",
               used, N_CONNS, drm_lock_owner);
    for (auto &c : conns)
        if (c.valid) rx_conn_dump_one("", LL_STDOUT, &c);
    TaskDump(LL_STDOUT);
    lock_dump();
    ip_blacklist_dump(false);
}
