#include "web/web.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "init/globals.h"
#include "net/blacklist.h"
#include "net/ndesc.h"
#include "net/net.h"
#include "net/services.h"
#include "pkgs/mg/mg.h"
#include "support/board.h"
#include "support/log.h"
#include "support/task.h"
#include "support/timer.h"
#include "web/edata.h"
#include "web/iparams.h"
#include "web/web_cfg.h"

mg_server *webserver;
std::atomic<int> web_poll_ms{10};
u1_t nocache, webserver_caching;
std::atomic<u64> web_bytes_served;
const char *web_server_name = "";

web_conn_record_t web_conn_record;
web_conn_count_t web_conn_count;
web_ajax_t web_ajax;
void (*web_served_hook)(int event, const char *ip, const char *fwd_ip, const char *uri);
web_ws_hooks_t web_ws_hooks;

namespace {
struct {
    web_conn_record_t record;
    web_conn_count_t count;
} rx_filled;

bool settings_read;
char server_name[64];
const char *const cert_file = "/root/config/cert.pem";

// Files under the configuration folder that a browser may fetch. Everything else there
// (certificate, tunnel settings, marker files, JSON documents) stays private.
bool config_file_allowed(const char *rest) {
    if (strcmp(rest, "photo.upload") == 0) return true;
    const char *acme = ".well-known/acme-challenge/";
    if (strncmp(rest, acme, strlen(acme)) == 0) {
        const char *tok = rest + strlen(acme);
        if (!*tok) return false;
        for (const char *p = tok; *p; p++)
            if (!isalnum((unsigned char) *p) && *p != '-' && *p != '_') return false;
        return true;
    }
    return false;
}

mg_limits limits;
// The receiver's usual web port, taken when the stored one is unusable.
const int default_port = 8073;
size_t body_limit_of(const web_conn *mc);

// Bounds of the web layer: admin settings, each with its default when missing.
void read_limits() {
    limits = mg_limits();
    int v;
    if (web_cfg_int(WEB_CFG_ADMIN, "web_deadline_sec", &v) && v > 0) limits.deadline_ms = v * 1000;
    if (web_cfg_int(WEB_CFG_ADMIN, "web_conn_max", &v) && v > 0) limits.max_conns = v;
    if (web_cfg_int(WEB_CFG_ADMIN, "web_conn_unfinished_max", &v) && v >= 0) limits.unfinished_per_ip = v;
    if (web_cfg_int(WEB_CFG_ADMIN, "web_body_max", &v) && v > 0) limits.body_max = (size_t) v;
    if (web_cfg_int(WEB_CFG_ADMIN, "web_body_total_max", &v) && v > 0) limits.body_total = (size_t) v;
    limits.body_limit = body_limit_of;
    limits.trace = &ctrace;
}

void read_settings() {
    if (settings_read) return;
    settings_read = true;
    bool b;
    // A stored port that is no port number keeps its default: a hand-edited file must not keep
    // the receiver down. The file stays as it is, for the admin to mend.
    auto port_of = [](const char *key, int lo, int dflt, int *out) {
        std::string raw;
        bool is_string = false;
        if (!web_cfg_raw(WEB_CFG_ADMIN, key, &raw, &is_string)) return false;
        char *end = nullptr;
        errno = 0;
        long x = is_string || raw.empty() ? -1 : strtol(raw.c_str(), &end, 10);
        if (!is_string && !raw.empty() && !*end && errno == 0 && x >= lo && x <= 65535) {
            *out = (int) x;
        } else {
            const char *q = is_string ? "\"" : "";
            log_printf("admin configuration: %s %s%s%s is not a port (%d-65535): using %d\n", key, q, raw.c_str(), q,
                       lo, dflt);
            *out = dflt;
        }
        return true;
    };
    if (!port_of("port", 0, default_port, &net.port)) {
        log_printf("admin configuration: required parameter not found: port\n");
        panic("webserver port");
    }
    bool changed = false;
    if (!port_of("port_ext", 0, net.port, &net.port_ext)) {
        net.port_ext = net.port;
        changed |= web_cfg_adm_default_int("port_ext", net.port_ext);
    }
    if (web_cfg_bool(WEB_CFG_ADMIN, "use_ssl", &b)) {
        net.use_ssl = b;
    } else {
        net.use_ssl = false;
        changed |= web_cfg_adm_default_bool("use_ssl", false);
    }
    int local_dflt = net.port + 100 <= 65535 ? net.port + 100 : net.port - 100;
    if (!port_of("port_http_local", 1, local_dflt, &net.port_http_local)) {
        net.port_http_local = local_dflt;
        changed |= web_cfg_adm_default_int("port_http_local", net.port_http_local);
    }
    if (changed) web_cfg_adm_save();
    std::string proxies;
    web_cfg_string(WEB_CFG_ADMIN, "web_trusted_proxies", &proxies);
    web_trusted_proxies_set(proxies.c_str());
    read_limits();
    snprintf(server_name, sizeof(server_name), "Brindo_Mongoose/%d.%d", version_maj, version_min);
    web_server_name = server_name;
}

void read_caching() {
    bool b;
    // A missing member keeps the configuration default (on).
    webserver_caching = web_cfg_bool(WEB_CFG_MAIN, "webserver_caching", &b) ? b : true;
}

void answer_403(web_conn *mc) {
    mg_send_status(mc, 403);
    mg_send_header(mc, "Content-Length", "0");
    mg_send_data(mc, "", 0);
}

// One served item and what the handler knows of it.
struct item_t {
    const u1_t *data = nullptr;
    size_t size = 0;
    time_t mtime = 0;
    bool is_min = false, is_gzip = false, from_disk = false;
    bool dirty = false, ajax = false;
    char *expanded = nullptr;  // template-expanded copy of an HTML page
    char *ajax_body = nullptr;
    char *name = nullptr;
    bool name_alloc = false;
    edata_blob_t *blob = nullptr;  // a disk file's bytes, held until the reply is written
    std::string js_line;
    ~item_t() {
        free(expanded);
        free(ajax_body);
        if (name_alloc) free(name);
        edata_release(blob);
    }
};

// On a hit it->name holds the path found (owned).
const u1_t *lookup(item_t *it, const char *path, const char *const *prefixes, bool cache_check) {
    if (it->name_alloc) free(it->name);
    it->name = (char *) path;
    it->name_alloc = false;
    it->data = edata_lookup(&it->name, false, &it->name_alloc, prefixes, cache_check, &it->size, &it->mtime,
                            &it->is_min, &it->is_gzip, &it->from_disk);
    if (it->data && !it->name_alloc) {
        it->name = strdup(path);
        it->name_alloc = true;
    } else if (!it->data) {
        it->name = nullptr;
    }
    edata_release(it->blob);
    it->blob = it->data && it->from_disk ? edata_hold() : nullptr;
    return it->data;
}

// Where to look for a path: embedded tables, then the few disk folders.
void find_item(item_t *it, const char *path, bool cache_check) {
    static const char *const norva_prefixes[] = {"norva/", "", nullptr};
    struct disk_route_t {
        const char *prefix;
        const char *dir;
        bool keep_prefix;
        bool config;
    };
    static const disk_route_t disk_routes[] = {
        {"config/", "/root/config/", false, true},
        {"norva.config/", "/root/config/", false, true},
        {"norva.data/", "/tmp/norva.data/", false, false},
        {".well-known/", "/root/config/", true, true},
    };
    auto starts = [&](const char *p) { return strncmp(path, p, strlen(p)) == 0; };

    if (starts("norva/") || starts("pkgs/") || starts("pkgs_maps/")) {
        lookup(it, path, nullptr, cache_check);
        return;
    }
    if (starts("extensions/")) {
        if (lookup(it, path, nullptr, cache_check)) return;
        std::string disk = std::string("/root/") + path;
        lookup(it, disk.c_str(), nullptr, cache_check);
        return;
    }
    for (const disk_route_t &r : disk_routes) {
        if (!starts(r.prefix)) continue;
        const char *rest = r.keep_prefix ? path : path + strlen(r.prefix);
        if (r.config && !config_file_allowed(rest)) return;
        std::string disk = std::string(r.dir) + rest;
        lookup(it, disk.c_str(), nullptr, cache_check);
        return;
    }
    std::string rx = std::string("rxui/") + path;
    if (!lookup(it, rx.c_str(), nullptr, cache_check)) lookup(it, path, norva_prefixes, cache_check);
}

const char *tf(bool b) { return b ? "T" : "F"; }

// Look-up modes of the connection records and the count kind the index page asks for.
enum { CONN_FIND_OR_CREATE = 0, CONN_FIND = 1, CONN_CLOSE = 2 };
constexpr int COUNT_HOLDING_CHANNEL = 1, COUNT_NOT_PREEMPTIBLE = 1;
constexpr int GATE_GO_ON = -1;  // a gate that lets the request pass

bool is_loopback(const char *ip) {
    bool lo = false;
    ip_is_private(ip, &lo, nullptr);
    return lo;
}

// Process-wide switches in a query: only a client on this machine (by its peer address,
// never a forwarded header) or an administrator may set them.
bool query_switches_allowed(web_conn *mc) {
    return is_loopback(web_remote_ip(mc)) || (web_conn_is_admin && web_conn_is_admin(mc));
}

// The request as the gates and routes see it.
struct req_t {
    web_conn *mc;
    int event;
    bool acme;
    const char *ip;
    char fwd_ip[64];
};

int gate_local_port(req_t &r) {
    web_conn *mc = r.mc;
    if (mc->local_port != net.port_http_local || ip_is_private(r.ip, nullptr, nullptr)) return GATE_GO_ON;
    if (r.event != MG_REQUEST) return MG_FALSE;
    log_printf("webserver: HTTP but not local ip evt=%d %s:%d <%s>\n", r.event, r.ip, mc->local_port, mc->uri);
    answer_403(mc);
    return MG_TRUE;
}

int gate_websocket(req_t &r) {
    web_conn *mc = r.mc;
    if (!mc->is_websocket) return GATE_GO_ON;
    if (r.acme) return MG_FALSE;
    int opcode = mc->wsbits & 0x0f;
    if (opcode == WEBSOCKET_OPCODE_CONNECTION_CLOSE) {
        mg_websocket_write(mc, WEBSOCKET_OPCODE_CONNECTION_CLOSE, mc->content, mc->content_len);
        return MG_TRUE;
    }
    if (mc->content_len == 0) return MG_TRUE;
    bool exit = mc->content_len == 4 && memcmp(mc->content, "exit", 4) == 0;
    if (!web_ws_hooks.frame || !web_ws_hooks.frame(mc)) return MG_FALSE;
    return exit ? MG_FALSE : MG_TRUE;
}

int gate_blacklist(req_t &r) {
    web_conn *mc = r.mc;
    web_forwarded_ip("webserver", mc, r.fwd_ip);
    int bl_ip = ip_blacklist_check(r.ip, false), bl_fwd = ip_blacklist_check(r.fwd_ip, false);
    if (!bl_ip && !bl_fwd) return GATE_GO_ON;
    if (r.event != MG_REQUEST) return MG_FALSE;  // the request that follows gets the 403
    log_printf("WEB: IP BLACKLISTED: %d|%d %s|%s url=<%s> qs=<%s>\n", bl_ip, bl_fwd, r.ip, r.fwd_ip, mc->uri,
               mc->query_string ? mc->query_string : "");
    answer_403(mc);
    return MG_TRUE;
}

int gate_cache_result(req_t &r) {
    web_conn *mc = r.mc;
    if (r.event != MG_CACHE_RESULT) return GATE_GO_ON;
    // A modified item is counted when its request is answered.
    if (mc->is_not_modified && web_served_hook) web_served_hook(WEB_SERVED_CACHED, r.ip, r.fwd_ip, mc->uri);
    if (ctrace & 6)
        log_printf("%-16s etag_match=%s not_mod_since=%s file=%lld client=%lld age=%lld min %s\n", "MG_CACHE_RESULT",
                   tf(mc->etag_match), tf(mc->not_mod_since), (long long) mc->file_time, (long long) mc->client_time,
                   (long long) (mc->file_time - mc->client_time) / 60, mc->uri);
    return MG_TRUE;
}

int gate_acme(req_t &r) {
    web_conn *mc = r.mc;
    bool well_known = strncmp(mc->uri, "/.well-known/", 13) == 0;
    if (!r.acme && !well_known) return GATE_GO_ON;
    if (r.event == MG_CACHE_INFO) return MG_FALSE;
    if (r.acme == well_known) return GATE_GO_ON;
    log_printf("webserver: bad ACME request evt=%d %s:%d <%s>\n", r.event, r.ip, mc->local_port, mc->uri);
    answer_403(mc);
    return MG_TRUE;
}

// Checks before the path, in order; each answers the request or lets it pass.
constexpr int (*const gates[])(req_t &) = {gate_local_port, gate_websocket, gate_blacklist, gate_cache_result,
                                           gate_acme};

// What the extension of a path means.
enum ext_flags : unsigned {
    EXT_REFUSED = 1,     // configuration files never leave the server
    EXT_TEMPLATE = 2,    // expanded with the index parameters; queries switch caching
    EXT_JS_LINE = 4,     // gets the version check line
    EXT_LONG_CACHE = 8,  // cached for a year
};
struct ext_row_t {
    const char *ext;
    unsigned flags;
};
constexpr ext_row_t ext_rows[] = {
    {"json", EXT_REFUSED}, {"ini", EXT_REFUSED},    {"conf", EXT_REFUSED},    {"html", EXT_TEMPLATE},
    {"js", EXT_JS_LINE},   {"png", EXT_LONG_CACHE}, {"jpg", EXT_LONG_CACHE}, {"ico", EXT_LONG_CACHE},
};

unsigned ext_flags_of(const char *ext) {
    if (!ext) return 0;
    for (const ext_row_t &e : ext_rows)
        if (!strcmp(ext, e.ext)) return e.flags;
    return 0;
}

// The caching verdicts of a reply (the trace shows their names).
enum verdict_t { VERDICT_AJAX, VERDICT_NO_CACHE, VERDICT_CACHE_IMAGE, VERDICT_CACHE_REVAL };
const char *const verdict_names[] = {"AJAX", "NO-CACHE", "CACHE-IMAGE", "CACHE-REVAL"};

// "nocache", "cache" and "ctrace=N" in the query of a page.
void query_switches(web_conn *mc, const char *qs) {
    read_caching();
    bool allowed = query_switches_allowed(mc);
    std::string q = qs;
    size_t p = 0;
    for (int part = 0; part < 32 && p <= q.size(); part++) {
        size_t e = q.find('&', p);
        if (e == std::string::npos) e = q.size();
        std::string a = q.substr(p, e - p);
        int v;
        if (a == "camp") {
            if (web_ws_hooks.camp_request) web_ws_hooks.camp_request();
        } else if (!allowed) {
            // Server-wide switches only from a local or admin client.
        } else if (a == "nocache") {
            nocache = 1;
            log_printf("WEB nocache\n");
        } else if (a == "cache") {
            nocache = 0;
            log_printf("WEB cache\n");
        } else if (sscanf(a.c_str(), "ctrace=%d", &v) == 1) {
            ctrace = v;
            log_printf("WEB ctrace=%d\n", ctrace);
        }
        p = e + 1;
    }
}

// The index page: a redirect when every channel is taken (or the server is down).
// GATE_GO_ON serves the page.
int index_redirect(web_conn *mc, int event, const char *qs) {
    bool camp = qs && (strncmp(qs, "camp", 4) == 0 || strstr(qs, "&camp"));
    int held = web_conn_count ? web_conn_count(COUNT_HOLDING_CHANNEL, COUNT_NOT_PREEMPTIBLE, nullptr) : 0;
    if (!((!camp && held == rx_chans) || down))
        return GATE_GO_ON;
    std::string redirect;
    web_cfg_string(WEB_CFG_ADMIN, "url_redirect", &redirect);
    if (redirect.empty()) return GATE_GO_ON;
    if (event != MG_REQUEST) return MG_FALSE;  // no caching of a page that redirects
    std::string loc = redirect;
    if (qs && *qs) loc += std::string(isdigit((unsigned char) redirect.back()) ? "/?" : "?") + qs;
    // A header value never carries a line break.
    if (loc.find_first_of("\r\n") != std::string::npos) return GATE_GO_ON;
    mg_send_status(mc, 307);
    mg_send_header(mc, "Location", loc.c_str());
    mg_send_header(mc, "Content-Length", "0");
    mg_send_data(mc, "", 0);
    log_printf("REDIRECT: %s\n", loc.c_str());
    return MG_TRUE;
}

// Body bounds of the endpoints that take uploads: the photo and the label file may be
// just under 2 MiB, with room for the multipart framing around them.
struct body_row_t {
    const char *path;
    size_t max;
};
constexpr size_t UPLOAD_MAX = (2 << 20) + (64 << 10);
constexpr body_row_t body_rows[] = {{"/PIX", UPLOAD_MAX}, {"/DX", UPLOAD_MAX}};

size_t body_limit_of(const web_conn *mc) {
    const char *u = mc->uri;
    for (const body_row_t &r : body_rows) {
        size_t n = strlen(r.path);
        if (!strncmp(u, r.path, n) && (u[n] == '\0' || (u[n] == '/' && u[n + 1] == '\0'))) return r.max;
    }
    return 0;
}

}  // namespace

web_conn_is_admin_t web_conn_is_admin;

int web_request(web_conn *mc, int event) {
    req_t r{mc, event, mc->local_port == 80 && net.port != 80, web_remote_ip(mc), {}};
    strcpy(r.fwd_ip, r.ip);
    for (auto gate : gates) {
        int v = gate(r);
        if (v != GATE_GO_ON) return v;
    }
    const char *ip = r.ip, *fwd_ip = r.fwd_ip;

    mg_clean_path(mc->uri);
    char *path = mc->uri;
    while (*path == '/') path++;
    const char *qs = mc->query_string;
    const char *ext = nullptr;  // null: no extension
    std::string ext_buf;
    std::string path_buf;
    if (!*path || !strcmp(path, "index") || !strcmp(path, "index.html") || !strcmp(path, "index.htm")) {
        int v = index_redirect(mc, event, qs);
        if (v != GATE_GO_ON) return v;
        path_buf = "index.html";
        ext = "html";
    } else {
        path_buf = path;
        size_t dot = path_buf.rfind('.');
        if (dot != std::string::npos) {
            ext_buf = path_buf.substr(dot + 1);
            if (!ext_buf.empty() && ext_buf.back() == '/') ext_buf.pop_back();
            ext = ext_buf.c_str();
        }
    }
    unsigned ef = ext_flags_of(ext);

    if (ef & EXT_REFUSED) {
        if (event == MG_REQUEST)
            log_printf("webserver: attempt to fetch config file: %s query=<%s> from %s\n", path_buf.c_str(),
                       qs ? qs : "", ip);
        return MG_FALSE;
    }

    bool cache_check = event == MG_CACHE_INFO;
    item_t it;
    find_item(&it, path_buf.c_str(), cache_check);
    // "admin" finds "admin.html": a page found by its added suffix is a template as well.
    if (!ext && it.data && it.name && strlen(it.name) > 5 && !strcmp(it.name + strlen(it.name) - 5, ".html")) {
        ef = ext_flags_of("html");
        path_buf = it.name;  // its type
    }

    if (it.data && (ef & EXT_TEMPLATE)) {
        if (qs && *qs) query_switches(mc, qs);
        iparams_expanded_t x = iparams_expand((const char *) it.data, it.size);
        it.expanded = x.data;
        it.data = (const u1_t *) x.data;
        it.size = x.size;
        it.dirty = x.dirty;
    }

    if (!it.data) {
        if (event != MG_REQUEST) return MG_FALSE;  // endpoint answers are never cached
        char *body = web_ajax ? web_ajax(mc, r.fwd_ip) : nullptr;
        if (body == AJAX_REFUSED) return MG_FALSE;
        if (body == AJAX_DEFERRED) return MG_MORE;
        if (!body) {
            if (ctrace & 1) log_printf("webserver: NOT FOUND %s %s\n", ip, path_buf.c_str());
            return MG_FALSE;
        }
        it.ajax = true;
        it.ajax_body = body;
        it.data = (const u1_t *) body;
        it.size = strlen(body);
    }

    if ((ef & EXT_JS_LINE) && !it.ajax) {
        char line[256];
        snprintf(line, sizeof(line), "  ;;\nnorva_check_js_version.push({ VERSION_MAJ:%d, VERSION_MIN:%d, file:'%s' });\n",
                 version_maj, version_min, it.name ? it.name : path_buf.c_str());
        it.js_line = line;
    }
    size_t total = it.size + it.js_line.size();

    if (cache_check) {
        mc->cache_size = (int) total;
        mc->cache_mtime = it.mtime;
        bool ok = ext && !it.dirty && !it.ajax && !nocache && webserver_caching;
        if (!ok && (ctrace & 4))
            log_printf("%-16s NO CACHE %s%s%s\n", "MG_CACHE_INFO", !ext ? "no-ext " : "", it.dirty ? "dirty " : "",
                       nocache ? "nocache" : (!webserver_caching ? "caching-off" : ""));
        return ok ? MG_TRUE : MG_FALSE;
    }

    verdict_t verdict;
    if (it.ajax) {
        mg_send_header(mc, "Content-Type", "text/plain");
        mg_send_header(mc, "Access-Control-Allow-Origin", "*");
        verdict = VERDICT_AJAX;
    } else if (nocache || !webserver_caching) {
        mg_send_header(mc, "Content-Type", mg_get_mime_type(path_buf.c_str(), "text/plain"));
        verdict = VERDICT_NO_CACHE;
    } else {
        const char *mime = mg_get_mime_type(path_buf.c_str(), "text/plain");
        mg_send_file_headers(mc, 200, it.mtime, (s64) total, mime, (int) strlen(mime));
        bool image = ef & EXT_LONG_CACHE;
        mg_send_header(mc, "Cache-Control", image ? "max-age=31536000" : "max-age=0, must-revalidate");
        verdict = image ? VERDICT_CACHE_IMAGE : VERDICT_CACHE_REVAL;
    }
    if (it.is_gzip) mg_send_header(mc, "Content-Encoding", "gzip");
    mg_send_header(mc, "Server", web_server_name);
    if (verdict == VERDICT_AJAX || verdict == VERDICT_NO_CACHE) {  // the file headers carry the length already
        char len[24];
        snprintf(len, sizeof(len), "%zu", total);
        mg_send_header(mc, "Content-Length", len);
    }
    if (it.expanded || it.ajax) {
        mg_send_data(mc, it.data, (int) it.size);
    } else {
        // The store's bytes (a table, or a disk file's held copy) go out as they are.
        edata_blob_t *hold = it.blob;
        it.blob = nullptr;
        mg_send_file_ref(mc, it.data, it.size, edata_blob_fd(hold, it.data), 0, edata_release, hold);
    }
    if (!it.js_line.empty()) mg_send_data(mc, it.js_line.data(), (int) it.js_line.size());
    if (!it.ajax && web_served_hook) web_served_hook(WEB_SERVED_SENT, ip, fwd_ip, path_buf.c_str());
    web_bytes_served += total;
    if (ctrace & 1)
        log_printf("%-16s %7d %11s %4s %3s %4s %s%s|%s%s %5d%5s %s %s\n", "webserver:", (int) total,
                   verdict_names[verdict], it.from_disk ? "FILE" : "", it.is_min ? "MIN" : "", it.is_gzip ? "GZIP" : "",
                   tf(mc->has_inm), tf(mc->etag_match), tf(mc->has_ims), tf(mc->not_mod_since), mc->local_port,
                   mc->is_ssl ? "(SSL)" : "", ip, path_buf.c_str());
    return MG_TRUE;
}

// An endpoint's deferred body, with the headers of any endpoint answer.
static int web_deferred_reply(web_conn *mc) {
    char len[24];
    snprintf(len, sizeof(len), "%zu", mc->content_len);
    mg_send_header(mc, "Content-Type", "text/plain");
    mg_send_header(mc, "Access-Control-Allow-Origin", "*");
    mg_send_header(mc, "Server", web_server_name);
    mg_send_header(mc, "Content-Length", len);
    mg_send_data(mc, mc->content, (int) mc->content_len);
    web_bytes_served += mc->content_len;
    return MG_TRUE;
}

static int web_event_cb(web_conn *mc, mg_event event) { return web_event(mc, event); }

int web_event(web_conn *mc, int event) {
    switch (event) {
        case MG_AUTH:
            return MG_TRUE;
        case MG_REQUEST:
        case MG_CACHE_INFO:
        case MG_CACHE_RESULT:
            return web_request(mc, event);
        case MG_DEFERRED:
            return web_deferred_reply(mc);
        case MG_CLOSE:
            if (web_conn_record) web_conn_record(CONN_CLOSE, mc, 0);
            mc->connection_param = nullptr;
            return MG_TRUE;
        default:
            return MG_FALSE;
    }
}

namespace {

// Frames a connection could not take: one line per connection per second, with the count.
struct drop_log_t {
    u32 gen = 0;
    u64 last_ms = 0;
    u32 held = 0;
};
std::vector<drop_log_t> drop_logs;

void log_dropped(web_conn *mc, int rv) {
    if (drop_logs.size() <= mc->conn_id) drop_logs.resize(mc->conn_id + 1);
    drop_log_t &d = drop_logs[mc->conn_id];
    u64 now = timer_us64() / 1000;
    if (d.gen != mc->gen) d = {mc->gen, 0, 0};
    d.held++;
    if (d.last_ms && now - d.last_ms < 1000) return;
    log_printf("$$$$$$$$ socket write ret %d (%u frame%s dropped)\n", rv, d.held, d.held == 1 ? "" : "s");
    d.last_ms = now;
    d.held = 0;
}

// Every WebSocket's queued frames, written as binary frames; true when one was written.
bool write_frames(mg_server *server) {
    bool wrote = false;
    for (web_conn *mc = mg_next(server, nullptr); mc; mc = mg_next(server, mc)) {
        if (!mc->is_websocket || !web_ws_hooks.write) continue;
        if (web_ws_hooks.write(mc, log_dropped)) wrote = true;
    }
    return wrote;
}

// Set by every queued frame, cleared before the queues are read. The wake-up of a frame
// queued behind the reader's back may be used up by the poll that follows the writing;
// the flag then keeps the task from waiting with that frame still queued.
std::atomic<bool> frames_queued;

void frame_queued() {
    frames_queued.store(true);
    mg_wakeup(webserver);
}

}  // namespace

void web_server(void *param) {
    mg_server *server = (mg_server *) param;
    for (;;) {
        mg_poll_server(server, 0);
        frames_queued.store(false);
        // The layer starts socket writes while polling: push the frames out now rather
        // than a round later.
        if (write_frames(server)) mg_poll_server(server, 0);
        // Rather than sleeping blind: socket readiness or a frame queued by another task
        // ends the wait.
        // A stream waiting for a preempted channel is looked at again soon.
        int wait_ms = web_poll_ms.load(std::memory_order_relaxed);
        if (web_ws_hooks.pending_poll && web_ws_hooks.pending_poll()) wait_ms = MIN(wait_ms, 5);
        if (!frames_queued.load()) mg_poll_server(server, wait_ms);
    }
}

void webserver_start(int phase) {
    read_settings();
    if (phase == 1) {
        iparams_build();
        net_services_start();
    }
    if (phase != 0) {
        bool prio = false;
        bool found = web_cfg_bool(WEB_CFG_MAIN, "test_webserver_prio", &prio);
        log_printf("test_webserver_prio=%d err=%d\n", prio, !found);
        create_task(web_server, "web_server", webserver, prio ? 70 : 50, 0, 0);
        return;
    }
    log_printf("webserver: listening on port %d/%d for HTTP%s connections\n", net.port, net.port_ext,
               net.use_ssl ? "S (SSL)" : "");
    if (net.use_ssl) {
        log_printf("webserver: listening on port %d for local HTTP connections\n", net.port_http_local);
        log_printf("webserver: listening on port 80 for ACME challenge requests\n");
    }
    webserver = mg_create_server(nullptr, web_event_cb);
    mg_set_limits(webserver, limits);
    nbuf_wake = frame_queued;
    // Every interface, unless SONDREL_WEB_HOST names one address (tests keep to loopback).
    const char *env_host = getenv("SONDREL_WEB_HOST");
    std::string h = env_host && *env_host ? env_host : "::";
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    const char *host = h.c_str();
    char option[512];
    if (net.use_ssl)
        snprintf(option, sizeof(option), "ssl://%s:%d:%s,%s:%d,%s:80", host, net.port, board_path(cert_file).c_str(),
                 host, net.port_http_local, host);
    else
        snprintf(option, sizeof(option), "%s:%d", host, net.port);
    const char *err = mg_set_option(webserver, "listening_port", option);
    if (!err) log_printf("webserver: bound %s\n", mg_get_option(webserver, "listening_port"));
    if (err) {
        log_printf("network port(s) %s in use\n", option);
        log_printf("app already running in background?\n");
        log_printf("try \"/etc/init.d/marud stop\"first\n");
        norva_exit(-1);
    }
}

web_conn *webserver_connect(const char *address) { return mg_connect(webserver, address); }

void webserver_test_reset() {
    settings_read = false;
    nocache = 0;
    webserver_caching = 0;
    web_bytes_served = 0;
    web_conn_record = rx_filled.record;
    web_conn_count = rx_filled.count;
}

void web_rx_hooks(web_conn_record_t record, web_conn_count_t count, web_ajax_t ajax) {
    rx_filled = {record, count};
    web_conn_record = record;
    web_conn_count = count;
    web_ajax = ajax;
}
