// User log, counts, kicks, user list, configuration texts, geolocation and signals.
#include "rx/rx_util.h"

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "init/cfg.h"
#include "net/net.h"
#include "net/services.h"
#include "rx/admin/admin.h"
#include "rx/conn.h"
#include "rx/dsp/demod/sam.h"
#include "rx/rx_cfg.h"
#include "rx/send_msg.h"
#include "support/board.h"
#include "support/log.h"
#include "support/str.h"
#include "support/task.h"
#include "support/timer.h"
#include "support/utils.h"
#include "zynq/gps.h"

// The user list's "c": the loop's carrier offset estimate of the channel, Hz.
float sam_carrier_offset(int rx_chan) { return sam_get_carrier(rx_chan); }

// Seconds of use per client address, kept in memory as a flat JSON object whose keys are the
// addresses. The pointer beside it is for calls that take a cfg_t pointer; both name the same
// object, so its address stays valid across a clear.
cfg_t cfg_ipl_s;
cfg_t *const cfg_ipl = &cfg_ipl_s;

// A second call destroys the earlier object first, so the totals start empty again. It takes no
// lock itself, unlike the add and the clear.
void cfg_ipl_init() {
    if (cfg_ipl_s.init) cfg_destroy(&cfg_ipl_s);
    cfg_init(&cfg_ipl_s, CFG_NONE, "{}", "cfg_ipl");
}

// Adds secs to the address's total and returns the new total. One lock covers both the read and
// the write, so two callers adding for the same address cannot lose an addition.
int cfg_ipl_add(const char *key, int secs) {
    lock_guard_t g(&cfg_ipl_s.lock);
    bool err = false;
    int n = cfg_int(cfg_ipl, key, &err, CFG_NO_DOT);
    // A key not yet present counts as zero: adding 60 twice to a new address returns 60, then 120.
    if (err) n = 0;
    n += secs;
    _cfg_set_int(cfg_ipl, key, n, CFG_SET | CFG_NO_DOT);
    return n;
}

void cfg_ipl_clear() {
    cfg_t *c = &cfg_ipl_s;
    if (!c->init) {
        cfg_ipl_init();
        return;
    }
    lock_guard_t g(&c->lock);
    // New small buffers: a day's addresses are given back, the object never moves.
    char *empty = strdup("{}");
    // The new text is obtained before the old one is freed, so the object never points at freed
    // memory.
    if (!empty) panic("cfg_ipl_clear");
    free(c->json);
    c->json = empty;
    // Two braces and the terminating zero.
    c->json_size = 3;
    c->tok_size = 0;
    // The tokens still describe the old text until this parse, so it has to happen under the same
    // lock as the swap.
    cfg_parse_json(c, false);
}

// ---- user log

void rx_conn_user_log(conn_t *c, int kind) {
    // A task can silence its own log lines through its task flag; a null connection is accepted
    // and ignored.
    if (!c || (TaskFlags() & TASK_NO_USER_LOG)) return;
    // Comes before the private-address test, so the inactivity clock starts even for a connection
    // whose log line is suppressed.
    if (kind == USER_LOG_ARRIVED) c->inactivity_start = timer_sec();
    if (!log_local_ip && c->addr_private) return;
    // Seconds since arrival, split below into h:mm:ss: 3725 gives 1:02:05.
    u32 t = timer_sec() - c->arrival;
    char event[64];
    if (kind == USER_LOG_ARRIVED)
        snprintf(event, sizeof(event), "(ARRIVED)");
    else if (kind == USER_LOG_LEAVING)
        snprintf(event, sizeof(event), "(%s after %d:%02d:%02d)", c->preempted ? "PREEMPTED" : "LEAVING", t / 3600,
                 (t / 60) % 60, t % 60);
    else {
        // For a kind other than arrival or leaving, just the waterfall connection writes a line,
        // so a listener with sound and waterfall open is not logged twice.
        if (c->type != STREAM_WATERFALL) return;
        snprintf(event, sizeof(event), "%d:%02d:%02d%s", t / 3600, (t / 60) % 60, t % 60, "");
    }
    const char *mode = c->type == STREAM_WATERFALL ? "WF" : rx_mode_name(c->mode);
    // A mode number without a name drops the whole line.
    if (!mode) return;
    std::string ext;
    if (c->ext) ext = std::string(ext_name_of(c->ext)) + " ";
    conn_printf(c, "%8.2f kHz %3s z%-2d %s%s\"%s\"%s%s%s%s %s\n", (double) c->freq_hz / 1000 + freq_offset, mode,
                c->zoom, ext.c_str(), "", c->ident_user ? c->ident_user : "(no identity)", c->isUserIP ? "" : " ",
                c->isUserIP ? "" : c->remote_ip, c->geo ? " " : "", c->geo ? c->geo : "", event);
}

// ---- counts

int rx_conn_count(int kind, int flags, conn_t *conn) {
    // Held for the whole walk, so the count is of one moment. The conn argument is used by the
    // CONN_COUNT_PRIV count alone and may be null.
    lock_guard_t g(&conn_lock);
    int n = 0;
    bool any_wf = false;
    for (conn_t &c : conns) {
        if (!c.valid) continue;
        bool snd = c.type == STREAM_SOUND;
        bool adm = c.type == STREAM_ADMIN || c.type == STREAM_MFG;
        if (c.type == STREAM_WATERFALL) any_wf = true;
        switch (kind) {
            case CONN_COUNT_USERS: n += snd && !c.internal_conn; break;
            // Bit 0 of flags leaves out the connections that may be preempted.
            case CONN_COUNT_SND: n += snd && (!(flags & 1) || !c.preemptible); break;
            // Compares the first 12 characters, the length of the prefix, so a longer name
            // beginning with it counts too.
            case CONN_COUNT_TDOA: n += snd && c.ident_user && strncmp(c.ident_user, "TDoA_service", 12) == 0; break;
            case CONN_COUNT_API: n += c.api_client; break;
            case CONN_COUNT_PRIV:
                // The partner of the asking connection is skipped, so a listener is not counted
                // against itself.
                n += snd && (!conn || &c != conn->other) && (c.is_local || c.auth_prot);
                break;
            case CONN_COUNT_ADMIN: n += adm && c.auth; break;
            // Narrower than CONN_COUNT_ADMIN: the connection must also have administrator rights,
            // own the channel and not be waiting for a password.
            case CONN_COUNT_ADMIN_LOGGED: n += adm && c.auth && c.auth_admin && c.chan_owner && !c.awaiting_pwd; break;
            default: break;
        }
    }
    // Waterfalls without a sound stream still mean someone is there, but they are reported as one:
    // three waterfalls and no sound give 1, not 3.
    if ((kind == CONN_COUNT_USERS || kind == CONN_COUNT_SND) && n == 0 && any_wf) n = 1;
    return n;
}

// ---- kicks

void rx_server_kick(int kind, int rx_chan) {
    // The order must follow the values of the KICK_ constants, which index it. Kicking itself just
    // marks connections: the stream's command loop sees killed and returns, which lets the
    // connection close.
    static const char *const names[] = {"KICK_CHAN", "KICK_USERS", "KICK_ALL", "KICK_ADMIN"};
    log_printf("rx_server_kick %s rx=%d\n", kind >= 0 && kind < 4 ? names[kind] : "?", rx_chan);
    lock_guard_t g(&conn_lock);
    for (conn_t &c : conns) {
        if (!c.valid) continue;
        bool rxs = c.type == STREAM_SOUND || c.type == STREAM_WATERFALL || c.type == STREAM_EXT;
        bool adm = c.type == STREAM_ADMIN || c.type == STREAM_MFG;
        const char *text = nullptr;
        bool kick = false;
        // Administrator connections are touched by this kind alone; KICK_ALL leaves them open.
        if (kind == KICK_ADMIN) {
            kick = adm;
        } else if (rxs) {
            // With a negative channel KICK_CHAN falls through to the last branch and acts like
            // KICK_USERS.
            if (kind == KICK_CHAN && rx_chan >= 0) {
                kick = c.rx_channel == rx_chan;
                text = "You were kicked!";
            } else if (kind == KICK_ALL) {
                kick = true;
                text = "Everyone was kicked!";
            } else {
                // Internal connections are spared here, while KICK_ALL takes them too.
                kick = !c.internal_conn;
                text = "Everyone was kicked!";
            }
        }
        if (!kick) continue;
        // Administrator connections get no message; text is still null for them, so they must
        // leave the loop before the send below.
        if (adm) {
            c.killed = 1;
            log_printf("rx_server_kick KICKING admin [%02d]\n", c.self_idx);
            continue;
        }
        // Sent before killed is set, because the stream may end as soon as it sees the flag.
        send_msg_encoded(&c, "MSG", "norva_kick", "%s", text);
        c.killed = 1;
        if (c.type == STREAM_EXT)
            log_printf("rx_server_kick KICKING rx=%d EXT %s\n", c.rx_channel, c.ext ? ext_name_of(c.ext) : "");
        else
            log_printf("rx_server_kick KICKING rx=%d %s\n", c.rx_channel, rx_conn_type_name(c.type));
    }
}

// ---- user list

// Appends without a length bound: an entry is never cut inside a value.
char *rx_users_json(bool admin) {
    // Builds one array entry for each receiver channel, under the connection lock so that names
    // and places cannot be freed meanwhile. The result is a heap string the caller frees.
    std::string out = "[";
    bool show_geo = cfg_bool(cfg, "show_geo") == 1;
    lock_guard_t g(&conn_lock);
    u32 now = timer_sec();
    for (int i = 0; i < MIN(rx_chans, N_CHANS_MAX); i++) {
        if (i) out += ",";
        rx_chan_t *ch = &rx_channels[i];
        conn_t *c = ch->conn;
        // A channel that is free, or whose connection has not fully arrived, still gets an entry
        // with its number, so the position in the array equals the channel.
        if (!ch->busy || !c || !c->valid || !c->arrived) {
            strf_append(out, "{\"i\":%d}", i);
            continue;
        }
        // Blank when the identity is merely the address, which is given in "a" to administrators
        // alone. The four encoded strings are heap copies, freed at the end of each entry.
        char *name = str_encode(c->isUserIP || !c->ident_user ? "" : c->ident_user);
        char *geo = str_encode((admin || show_geo || c->internal_conn) && c->geo ? c->geo : "");
        char *ext = str_encode(ch->ext ? ext_name_of(ch->ext) : "");
        char *ip = str_encode(admin ? c->remote_ip : "");  // a proxy's header named it
        u32 t = now - c->arrival;
        // rt tells which limit ends the session first: 0 none, 1 inactivity, 2 the time allowed
        // per address. rn is the seconds left. With 1200 s of inactivity time and 600 s of address
        // time left, they become 2 and 600.
        int rt = 0, rn = 0;
        if (!c->tlimit_exempt) {
            int inact = 0, ipl = 0;
            bool has_inact = inactivity_timeout_mins != 0, has_ipl = ip_limit_mins != 0;
            if (has_inact) {
                // A clock not yet started begins now, so the listener shows the full inactivity
                // time.
                if (c->inactivity_start == 0) c->inactivity_start = now;
                // Signed arithmetic, so an overrun comes out negative instead of as a huge
                // unsigned number.
                inact = inactivity_timeout_mins * 60 + (int) c->inactivity_start - (int) now;
            }
            if (has_ipl) {
                bool uerr;
                int used = cfg_int(cfg_ipl, c->remote_ip, &uerr, CFG_NO_DOT);
                ipl = MAX(0, ip_limit_mins * 60 - used);
            }
            // A tie goes to inactivity. Once the inactivity time has run out, the address limit is
            // shown if there is one, otherwise both values stay 0.
            if (has_inact && inact > 0 && (!has_ipl || inact <= ipl)) {
                rt = 1;
                rn = inact;
            } else if (has_ipl) {
                rt = 2;
                rn = ipl;
            }
        }
        strf_append(out,
                 "{\"i\":%d,\"n\":\"%s\",\"g\":\"%s\",\"f\":%d,\"m\":\"%s\",\"z\":%d,\"wf\":%d,\"t\":\"%d:%02d:%02d\","
                 "\"rt\":%d,\"rn\":%d,\"rs\":\"%d:%02d:%02d\",\"e\":\"%s\",\"a\":\"%s\",\"c\":%.1f,\"fo\":%.3f,"
                 "\"ca\":%d,\"nc\":%d,\"ns\":%d}",
                 i, name, geo, c->freq_hz, rx_mode_name(c->mode) ? rx_mode_name(c->mode) : "", c->zoom,
                 c->type == STREAM_WATERFALL, t / 3600, (t / 60) % 60, t % 60, rt, rn, rn / 3600, (rn / 60) % 60,
                 rn % 60, ext, ip, sam_carrier_offset(i), freq_offset, ch->n_campers, notify_chan, notify_seq);
        free(ip);
        free(name);
        free(geo);
        free(ext);
    }
    out += "]\n";
    return strdup(out.c_str());
}

// ---- configuration texts

void rx_send_config(conn_t *conn) {
    char *main_json = cfg_get_json(cfg);
    // Without the main configuration nothing is sent, not even the closing cfg_loaded.
    if (!main_json) return;
    send_msg_encoded(conn, "MSG", "load_cfg", "%s", main_json);
    if (dxcfg->init && dxcfg->json) send_msg_encoded(conn, "MSG", "load_dxcfg", "%s", dxcfg->json);
    if (dxcomm_cfg->init && dxcomm_cfg->json) send_msg_encoded(conn, "MSG", "load_dxcomm_cfg", "%s", dxcomm_cfg->json);
    // Both the stream type and the administrator login are required before the administrator
    // settings leave the server.
    if (conn->type == STREAM_ADMIN && conn->auth_admin && adm->json) {
        char *page = admin_json_for_page();  // without the stored passwords
        send_msg_encoded(conn, "MSG", "load_adm", "%s", page);
        free(page);
    }
    // Sent last, so on its arrival the page has been sent every text it is going to get.
    send_msg(conn, false, "MSG cfg_loaded");
}

// ---- geolocation

rx_http_get_t rx_geoloc_get = http_get_kstr;

// Base address of look-up service i: a non-empty administrator setting "geoloc_service" plus the
// number wins over the built-in default. The caller frees the result.
char *rx_geoloc_service(int i) {
    static const char *const defaults[3] = {"https://ipapi.co", "https://get.geojs.io", "http://ip-api.com"};
    char key[32];
    snprintf(key, sizeof(key), "geoloc_service%d", i);
    bool err;
    char *v = cfg_string(adm, key, &err);
    // Copied before the configuration's string is released on the next line.
    std::string r = !err && v && *v ? v : defaults[i % 3];
    cfg_string_free(adm, v);
    return strdup(r.c_str());
}

namespace {

// Who a look-up is for: the record is reused by later connections while the look-up runs.
struct geoloc_who_t {
    char ip[64];
    int port;
    u64 tstamp;
    bool local;
    bool valid;
};

// Copies the identity under the lock, so the slow network request can run without holding it.
geoloc_who_t geoloc_who(conn_t *conn) {
    lock_guard_t g(&conn_lock);
    geoloc_who_t w{};
    snprintf(w.ip, sizeof(w.ip), "%s", conn->remote_ip);
    w.port = conn->remote_port;
    w.tstamp = conn->tstamp;
    w.local = conn->is_local;
    w.valid = conn->valid;
    return w;
}

// Call with conn_lock held. The time stamp and port tell apart a new connection that reuses the
// record from the same address.
bool same_conn(const conn_t *conn, const geoloc_who_t &w) {
    return conn->valid && conn->tstamp == w.tstamp && conn->remote_port == w.port &&
           strcmp(conn->remote_ip, w.ip) == 0;
}

// GEOLOC_GONE means a location was found but the connection had left, so it ends the retries and
// counts as a success for the cache.
enum geoloc_result { GEOLOC_FAILED, GEOLOC_DONE, GEOLOC_GONE };

// One look-up. A failure is logged, or, with `why`, only noted there (the task logs one line a
// listener); the location found is also left in *found.
geoloc_result geoloc_query(conn_t *conn, const geoloc_who_t &who, const char *url, const char *country_key,
                           const char *region_key, int host, std::string *why = nullptr, std::string *found = nullptr) {
    int status = 0;
    kstr reply = rx_geoloc_get(url, 15, &status);
    if (!reply || status < 0) {
        if (why) *why = "curl";
        else log_printf("GEOLOC: curl(%d) failed for %s\n", status, url);
        kstr_free(reply);
        return GEOLOC_FAILED;
    }
    cfg_t geo_cfg{};
    int ok = cfg_init(&geo_cfg, CFG_NONE, kstr_sp(reply), "cfg_geo");
    kstr_free(reply);
    // Valid JSON that is not an object, such as an array or a bare number, is refused. The parse
    // succeeded, so its memory has to be released here.
    if (ok && (geo_cfg.ntok < 1 || geo_cfg.tokens[0].type != JSMN_OBJECT)) {
        cfg_destroy(&geo_cfg);
        ok = 0;
    }
    char *country = ok ? cfg_string(&geo_cfg, country_key) : nullptr;
    // An answer without a country (an error page) is no location.
    if (ok && !country) {
        cfg_destroy(&geo_cfg);
        ok = 0;
    }
    if (!ok) {
        if (why) *why = "JSON";
        else log_printf("GEOLOC: JSON parse failed for %s\n", url);
        return GEOLOC_FAILED;
    }
    char *city = cfg_string(&geo_cfg, "city");
    char *region = cfg_string(&geo_cfg, region_key);
    std::string loc;
    // City Austin, region Texas, country United States gives "Austin, Texas, USA"; without the
    // region it is "Austin, United States". Elsewhere the region is dropped: "Paris, France".
    if (city && *city) loc = std::string(city) + ", ";
    if (country && strcmp(country, "United States") == 0 && region && *region)
        loc += std::string(region) + ", USA";
    else if (country)
        loc += country;
    cfg_string_free(&geo_cfg, city);
    cfg_string_free(&geo_cfg, country);
    cfg_string_free(&geo_cfg, region);
    cfg_destroy(&geo_cfg);
    // Handed out before the connection is checked, so the answer can be cached even if the
    // listener has left.
    if (found) *found = loc;
    {
        lock_guard_t g(&conn_lock);
        // The request ran without the lock, so the record may by now belong to somebody else.
        if (!same_conn(conn, who)) return GEOLOC_GONE;
        free(conn->geo);
        conn->geo = strdup(loc.c_str());
    }
    log_printf("GEOLOC: %s sent no geoloc info, we got \"%s\" from geo host #%d\n", who.ip, loc.c_str(), host);
    return GEOLOC_DONE;
}

// What the services said of each address, so that a listener's streams, reloads and
// neighbours cost one look-up: a place for a day, a failure for ten minutes.
struct geo_cached_t {
    std::string loc;
    // Steady-clock milliseconds, so setting the system time does not age or revive an entry.
    u64 at_ms;
    // busy marks an address whose look-up is still running; ok and loc mean something once it is
    // false.
    bool ok, busy;
};
// Guards the map and is never held during a network request or together with conn_lock.
std::mutex geo_cache_lock;
std::condition_variable geo_cache_cv;
std::map<std::string, geo_cached_t> geo_cache;
constexpr u64 GEO_KEEP_OK_MS = 24ULL * 3600 * 1000, GEO_KEEP_FAILED_MS = 10ULL * 60 * 1000;
constexpr size_t GEO_CACHE_MAX = 4096;
u64 geo_now_ms() {
    return (u64) std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Drops running look-ups' entries too; such a look-up writes its entry again when it ends.
void rx_geoloc_cache_clear() {
    std::lock_guard<std::mutex> g(geo_cache_lock);
    geo_cache.clear();
}

// Asks one given service directly, bypassing the cache. True means the place was stored in the
// connection.
bool rx_geoloc_query(conn_t *conn, const char *url, const char *country_key, const char *region_key, int host) {
    geoloc_who_t who = geoloc_who(conn);
    return who.valid && geoloc_query(conn, who, url, country_key, region_key, host) == GEOLOC_DONE;
}

void rx_geoloc_task(void *param) {
    conn_t *conn = (conn_t *) param;
    geoloc_who_t who = geoloc_who(conn);
    if (!who.valid) return;
    char ip[64];
    bool loopback = false;
    bool local = who.local || (ip_is_private(who.ip, &loopback, nullptr) || loopback);
    // A local address says nothing to a public service: only the receiver's public one does.
    if (local && !net.ip_pub[0]) return;
    snprintf(ip, sizeof(ip), "%s", local ? net.ip_pub : who.ip);

    {
        std::unique_lock<std::mutex> g(geo_cache_lock);
        // Another listener's look-up of this address is under way: its answer serves this one.
        geo_cache_cv.wait_for(g, std::chrono::seconds(160), [&] {
            auto it = geo_cache.find(ip);
            return it == geo_cache.end() || !it->second.busy;
        });
        // Searched afresh, since the map may have changed during the wait. If the wait timed out
        // the entry is still busy, and this task then does its own look-up.
        auto it = geo_cache.find(ip);
        u64 now = geo_now_ms();
        if (it != geo_cache.end() && !it->second.busy &&
            now - it->second.at_ms < (it->second.ok ? GEO_KEEP_OK_MS : GEO_KEEP_FAILED_MS)) {
            if (it->second.ok) {
                std::string loc = it->second.loc;
                // The place is copied and the cache released before taking conn_lock, so the two
                // locks are never nested and cannot deadlock.
                g.unlock();
                lock_guard_t c(&conn_lock);
                if (same_conn(conn, who)) {
                    free(conn->geo);
                    conn->geo = strdup(loc.c_str());
                }
            }
            // A recent failure also ends here, leaving the connection without a place and asking
            // no service.
            return;
        }
        if (geo_cache.size() >= GEO_CACHE_MAX) {
            // A full cache drops its finished entries and keeps the busy ones, which other tasks
            // may be waiting on.
            for (auto e = geo_cache.begin(); e != geo_cache.end();)
                e = e->second.busy ? std::next(e) : geo_cache.erase(e);
        }
        // Claimed before the lock is released, so a second task for this address waits instead of
        // asking too.
        geo_cache[ip] = geo_cached_t{"", now, false, true};
    }

    // These three tables share the index of the default services. A configured service replaces
    // the base address but not the path or keys, so it must answer in the same form.
    static const char *const paths[3] = {"/%s/json", "/v1/ip/geo/%s.json", "/json/%s?fields=49177"};
    static const char *const countries[3] = {"country_name", "country", "country"};
    static const char *const regions[3] = {"region", "region", "regionName"};
    // The starting service varies with the time to spread the load. At timer value 7 it is 8 % 3 =
    // 2, and the tries go 2, 0, 1, 2 and so on, ten at most.
    int first = (int) ((timer_sec() + 1) % 3);
    std::string why, loc;
    geoloc_result r = GEOLOC_FAILED;
    for (int k = 0; k < 10 && r == GEOLOC_FAILED; k++) {
        int s = (first + k) % 3;
        char *base = rx_geoloc_service(s);
        char path[128];
        snprintf(path, sizeof(path), paths[s], ip);
        std::string url = std::string(base) + path;
        free(base);
        // Done, or the listener left (the place found still serves the next one).
        r = geoloc_query(conn, who, url.c_str(), countries[s], regions[s], s, &why, &loc);
    }
    {
        std::lock_guard<std::mutex> g(geo_cache_lock);
        // Must be reached after the claim above, or the entry would stay busy. The time is taken
        // anew, so the age counts from the answer and not from the start.
        geo_cache[ip] = geo_cached_t{loc, geo_now_ms(), r != GEOLOC_FAILED, false};
    }
    geo_cache_cv.notify_all();
    // One line a listener: the place (logged by the query), or the failure.
    if (r == GEOLOC_FAILED) log_printf("GEOLOC: for %s FAILED for all geo servers\n", ip);
}

// ---- signals (their work runs in a task: the dump and the log take locks)

namespace {
sem_t sig_sem;
// Set by the handler on whichever thread takes the signal, taken by the signals task.
std::atomic<int> sig_debug, sig_info;
// The handler may interrupt a thread anywhere, so its flags must not depend on a lock that thread
// could be holding.
static_assert(std::atomic<int>::is_always_lock_free);

// Does no more than set a flag and post, both allowed in a signal handler. The flag is set first,
// so the woken task finds it.
void sig_handler(int sig) {
    if (sig == SIGUSR1) sig_debug.store(1);
    if (sig == SIGHUP) sig_info.store(1);
    sem_post(&sig_sem);
}

void signals_task(void *) {
    for (;;) {
        // sem_wait also returns with an error when a signal interrupts it, so it is simply
        // retried.
        while (sem_wait(&sig_sem) != 0) {
        }
        // Reading and clearing in one step loses no signal. Several arriving before the task runs
        // merge into one piece of work, and the surplus posts wake it for nothing.
        if (sig_debug.exchange(0)) rx_signal_debug();
        if (sig_info.exchange(0)) rx_signal_info();
    }
}
}  // namespace

void rx_signal_debug() {
    log_printf("\n");
    log_printf("SIG_DEBUG: debugging..\n");
    rx_conn_dump();
}

// Writes the time, position, grid square and fix counts to info.json in the configuration
// directory.
void rx_signal_info() {
    log_printf("SIGHUP: info.json requested\n");
    char date[32];
    utc_time_str(date);
    double lat, lon;
    int fixes, fixes_min;
    {
        lock_guard_t g(&gps_lock);
        // The values are copied together under the lock, so latitude and longitude belong to the
        // same fix, and the file is written without holding it.
        lat = gps.lat;
        lon = gps.lon;
        fixes = gps.fixes;
        fixes_min = gps.fixes_min;
    }
    std::string s = static_sprintf("{ \"utc\": \"%s\"", date);
    s += static_sprintf(", \"gps\": { \"lat\": %.6f, \"lon\": %.6f", lat, lon);
    latLon_t ll = {lat, lon};
    char grid[7] = {0};
    // Six characters and a terminating zero fill the buffer. If the position cannot be converted,
    // the grid member is left out and the JSON stays valid.
    if (latLon_to_grid(&ll, grid) == 0) s += static_sprintf(", \"grid\": \"%.6s\"", grid);
    s += static_sprintf(", \"fixes\": %d, \"fixes_min\": %d }", fixes, fixes_min);
    s += " }";
    // Written directly (same text as the shell's echo, no shell).
    std::string path = board_path("/root/config/info.json");
    norva_file_write("info.json", path.c_str(), s.c_str(), (int) s.size(), true);
}

void rx_signals_init() {
    static bool started;
    if (!started) {
        started = true;
        // The semaphore must exist before the handlers are installed below, since a signal may
        // arrive at once. Later calls skip this part and just install the handlers again.
        sem_init(&sig_sem, 0, 0);
        create_task(signals_task, "signals", nullptr, 30, 0, 0);
    }
    struct sigaction sa = {};
    sa.sa_handler = sig_handler;
    sa.sa_flags = SA_RESTART;  // installed for good: no re-install needed
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}
