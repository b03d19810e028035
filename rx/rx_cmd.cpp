// Common command interpreter: gate, "SET auth", common commands, configuration saving.
#include "rx/rx_cmd.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <strings.h>

#include "init/cfg.h"
#include "init/globals.h"
#include "net/blacklist.h"
#include "net/net.h"
#include "pkgs/mg/mg.h"
#include "rx/admin/admin.h"
#include "rx/auth_verdict.h"
#include "rx/cmd_table.h"
#include "rx/conn.h"
#include "rx/rx_cfg.h"
#include "rx/rx_util.h"
#include "rx/send_msg.h"
#include "support/board.h"
#include "support/kstr.h"
#include "support/log.h"
#include "support/sha256.h"
#include "support/str.h"
#include "support/str_hash.h"
#include "support/timer.h"
#include "rx/login_guard.h"
#include "rx/save_check.h"
#include "support/utils.h"
#include "web/web.h"
#include "zynq/clock.h"

// Interprets the text commands that all client streams have in common. rx_stream_commands() drains
// a connection's queue into rx_common_cmd(), which lets only a few commands through before login,
// finds the command's row by a hash of its first ten characters and runs its handler; what nobody
// claims goes to the stream's own handler. auth_cmd() gathers facts, gets a verdict and grants
// rights. save_config() joins a document sent in pieces, stores it and refreshes the variables.
// conn_lock guards texts that other tasks read from a connection, save_lock the documents being
// assembled.
float p_f[8];
// The same eight slots as p_f, each rounded to the nearest integer; devl() sets both together.
int p_i[8];
int debug_v;

namespace {

// The numbers are row positions in common_rows plus one, which leaves 0 for "no such command". A
// new command needs its name here and its row there in the same place.
enum {
    CMD_KEEPALIVE = 1, CMD_OPTIONS, CMD_AUTH, CMD_SAVE_CFG, CMD_SAVE_DXCFG, CMD_SAVE_ADM, CMD_DX_UPD, CMD_DX_FILTER,
    CMD_MARKER, CMD_GET_DX, CMD_DX_SET, CMD_GET_CONFIG, CMD_STATS_UPD, CMD_GET_USERS, CMD_IDENT_USER, CMD_NEED_STATUS,
    CMD_GEOLOC, CMD_GEOJSON, CMD_BROWSER, CMD_WF_COMP, CMD_INACTIVITY_ACK, CMD_NOTIFY_MSG, CMD_PREF_EXPORT,
    CMD_PREF_IMPORT, CMD_OVERRIDE, CMD_NOCACHE, CMD_CTRACE, CMD_DBUG_V, CMD_DBUG_MSG, CMD_DEVL, CMD_KICK_ADMINS,
    CMD_IS_ADMIN, CMD_CLOSE_ADMIN, CMD_GET_AUTHKEY, CMD_CLK_ADJ, CMD_SERVER_DE_CLIENT, CMD_X_DEBUG,
};


// At most one key is outstanding. get_authkey() replaces it and rx_authkey_take() uses it up, both
// under conn_lock.
char *authkey;  // the key last handed out; never logged

bool is_admin_stream(const conn_t *c) { return c->type == STREAM_ADMIN || c->type == STREAM_MFG; }

// Exact comparison whose time does not depend on where the texts differ.
bool secret_equal(const char *a, const char *b) {
    // The shorter text is padded with zeros and the loop runs to the longer length without
    // stopping early. For "abc" and "abcd" the lengths alone give 3 ^ 4 = 7, so the result is
    // already unequal. Two empty texts compare equal, which is why callers check that a stored
    // password isn't empty first.
    size_t la = strlen(a), lb = strlen(b);
    size_t n = MAX(la, lb);
    unsigned diff = (unsigned) (la ^ lb);
    for (size_t i = 0; i < n; i++) {
        unsigned char x = i < la ? (unsigned char) a[i] : 0;
        unsigned char y = i < lb ? (unsigned char) b[i] : 0;
        diff |= (unsigned) (x ^ y);
    }
    return diff == 0;
}

// Returns a copy the caller must free, never the document's own text. A missing key and an empty
// one both come back as "", so callers need only one test for "not set".
char *adm_string(const char *id) {
    char *s = cfg_string(adm, id);
    char *r = strdup(s ? s : "");
    cfg_string_free(adm, s);
    return r;
}

bool adm_true(const char *id) { return cfg_bool(adm, id) == 1; }

int free_chans() { return rx_count_free_chans(0); }

// Local means on the server's own subnet; a forwarded address never makes a client local.
int local_test(conn_t *c, bool admin_req, bool *restricted, bool *ip_match) {
    *restricted = *ip_match = false;
    // Returns 1 for local, 0 for not local and 2 when the interfaces can't be determined;
    // auth_cmd() tells the last two apart.
    if (c->internal_conn) return 1;
    // A copy: the web layer ends and frees the connection under its lock at any moment.
    char peer[sizeof(c->remote_ip)];
    {
        // The lock is held only for the copy, so reading the file and checking the interfaces
        // below don't hold up the web layer.
        lock_guard_t g(&mongoose_lock);
        snprintf(peer, sizeof(peer), "%s", c->mc ? web_remote_ip(c->mc) : c->remote_ip);
    }
    if (admin_req) {
        char buf[65] = "";
        std::string path = board_path("/root/config/opt.admin_ip");
        // At most 64 bytes are read into 65, which leaves room for the terminator. Only the first
        // line counts.
        int n = norva_file_exists(path.c_str()) ? norva_file_read("opt.admin_ip", path.c_str(), buf, 64, true) : -1;
        if (n > 0) {
            buf[MIN(n, 64)] = 0;
            char *nl = strchr(buf, '\n');
            if (nl) *nl = 0;
        }
        if (n > 0 && buf[0]) {
            *restricted = true;
            *ip_match = ip_is_private(buf, nullptr, nullptr) && strcmp(buf, peer) == 0;
            // Once the file names an address, it alone decides: the subnet test below isn't
            // reached, so another machine on the same network is not local for an administrator
            // login.
            log_printf("PWD opt.admin_ip %s\n", *ip_match ? "MATCH" : "FAIL");
            return *ip_match && !c->force_notLocal ? 1 : 0;
        }
    }
    // When the socket's address differs from the recorded client address, the request came through
    // something in between, and the socket's own address says nothing about the client.
    if (strcmp(peer, c->remote_ip) != 0) return 0;  // behind a proxy
    int r = isLocal_if_ip(c, peer, opt_debug ? "PWD" : nullptr);
    // Only a yes is turned into a no; the "unknown" result of 2 passes through unchanged.
    if (c->force_notLocal && r == 1) r = 0;
    return r;
}

// Counts connection attempts made after the daily limit was reached, under the address with
// "_last" added, so the count doesn't mix with the time used. Four retries are tolerated and the
// fifth asks for the blacklist entry.
void ipl_count_retry(conn_t *c) {
    char key[80];
    snprintf(key, sizeof(key), "%s_last", c->remote_ip);
    int n = cfg_ipl_add(key, 1);
    log_printf("TLIMIT-IP retries=%d\n", n);
    if (n > 4) {
        // Told as it turned out: a firewall that refused is no blacklisted address.
        int st = ip_blacklist_add_iptables(c->remote_ip);
        if (st == 0)
            log_printf("TLIMIT-IP RETRIES EXCEEDED, adding to blacklist: %s\n", c->remote_ip);
        else
            log_printf("TLIMIT-IP RETRIES EXCEEDED, blacklist refused %s (status %d)\n", c->remote_ip, st);
    }
}

// Applies a frequency offset the client asked for, once. It needs a local client and no
// administrator connected; the error sent otherwise is 1 for a local client, meaning an
// administrator is in the way, and 0 for one that isn't local. It reads is_local, so auth_cmd()
// sets that field before calling.
void foff_step(conn_t *c) {
    if (!c->foff_set) return;
    double cur = freq_offset;
    if (c->foff != cur) {
        log_printf("foff: new %.3lf current %.3lf\n", c->foff, cur);
        if (c->is_local && rx_conn_count(CONN_COUNT_ADMIN, 0, nullptr) == 0) {
            _cfg_set_float(cfg, "freq_offset", c->foff, CFG_SET);
            cfg_save_json(cfg, cfg->json);
            // The document is changed first because freq_offset_update() reads the new value back
            // from it; the labels are told last, when the global is right.
            freq_offset_update();
            dx_offset_changed();
            log_printf("foff: UPDATED\n");
        } else {
            send_msg(c, false, "MSG foff_error=%d", c->is_local ? 1 : 0);
        }
    }
    c->foff_set = 0;
}

// The log line of the verdict's note, as the login log has always read.
void auth_note_log(const auth_verdict_t &v, const char *sname, const char *type, const char *ip) {
    // A verdict can produce two lines: the note says which rule applied, and the end says how the
    // attempt finished without a comparison.
    switch (v.note) {
    case AUTH_NOTE_NONE: break;
    case AUTH_NOTE_USER_AUTO_LOGIN:
        log_printf("PWD %s %s ALLOWED: config pwd set, but is_local and auto-login set\n", sname, type);
        break;
    case AUTH_NOTE_INTERNAL: log_printf("PWD %s %s ALLOWED: internal connection\n", sname, type); break;
    case AUTH_NOTE_PROTECTED: log_printf("PWD %s %s NEED PWD: protected mode requested\n", sname, type); break;
    case AUTH_NOTE_NO_USER_PWD:
        log_printf("PWD %s %s ALLOWED: no config pwd set, allow any (%s)\n", sname, type, ip);
        break;
    case AUTH_NOTE_PRIOR_ADMIN: log_printf("PWD %s prior auth\n", sname); break;
    case AUTH_NOTE_LOCAL_UNKNOWN:
        log_printf("PWD %s CAN'T DETERMINE: no local network interface information\n", sname);
        break;
    case AUTH_NOTE_ADMIN_LOCAL: log_printf("PWD %s ALLOWED: no config pwd set, but is_local\n", sname); break;
    case AUTH_NOTE_ADMIN_AUTO_LOGIN:
        log_printf("PWD %s ALLOWED: config pwd set, but is_local and auto-login set\n", sname);
        break;
    case AUTH_NOTE_NO_ADMIN_PWD: log_printf("PWD %s CANT LOGIN: no config pwd set, not is_local\n", sname); break;
    }
    switch (v.end) {
    case auth_verdict_t::END_NONE: break;
    case auth_verdict_t::END_ALLOWED: log_printf("PWD %s %s ALLOWED: from %s\n", sname, type, ip); break;
    case auth_verdict_t::END_NO_PWD_GIVEN:
        log_printf("PWD %s %s probably auto-login check, from %s\n", sname, type, ip);
        break;
    case auth_verdict_t::END_NO_PWD_STORED:
        log_printf("PWD %s %s REJECTED: no config pwd set, from %s\n", sname, type, ip);
        break;
    }
}

// The flow is: parse, test the type against the stream, apply the time limit, get the verdict,
// compare passwords if asked, check for a busy administrator or a duplicate address, reply, then
// grant rights. Early returns leave the connection without new rights.
void auth_cmd(conn_t *c, char *cmd) {
    // Stays set through a failed attempt and is cleared only after success. The search for another
    // administrator below skips such connections, so a page waiting at its password prompt doesn't
    // block a login.
    c->awaiting_pwd = 1;
    auth_req_t req;
    if (!auth_parse(cmd, &req)) {
        send_msg(c, false, "MSG badp=%d", BADP_PASSWORD);
        return;
    }
    const char *type_m = req.type.c_str();
    const char *sname = rx_conn_type_name(c->type);

    bool listener = req.kind == AUTH_LISTENER || req.kind == AUTH_PROTECTED;
    bool prot = req.kind == AUTH_PROTECTED;
    bool admin_req = req.kind == AUTH_ADMIN;
    bool rx_stream = c->type == STREAM_SOUND || c->type == STREAM_WATERFALL || c->type == STREAM_MONITOR ||
                     c->type == STREAM_EXT;
    // Listener logins belong to receiver streams and administrator logins to others as
    // auth_kind_fits() rules. Both refusals send the same answer; only the log tells them apart.
    if (!auth_kind_fits(req.kind, rx_stream, is_admin_stream(c))) {
        if (listener && is_admin_stream(c))
            log_printf("PWD BAD TYPE MIX type_m=\"%s\" conn_type=%d from %s\n", type_m, c->type, c->remote_ip);
        else
            log_printf("PWD BAD REQ type_m=\"%s\" conn_type=%d from %s\n", type_m, c->type, c->remote_ip);
        send_msg(c, false, "MSG badp=%d", BADP_PASSWORD);
        return;
    }
    if (opt_debug) log_printf("PWD %s %s conn #%d\n", sname, type_m, c->self_idx);

    bool restricted, ip_match;
    int local = local_test(c, admin_req, &restricted, &ip_match);
    bool is_local = local == 1;

    bool exempt_by_pwd = false;
    // Local clients are free of the time limits. This happens before the limit test below, which
    // looks at the flag.
    if (is_local) {
        c->tlimit_exempt = 1;
        log_printf("TLIMIT exempt local connection from %s\n", c->remote_ip);
    }
    if (req.ipl) {
        char *tp = adm_string("tlimit_exempt_pwd");
        // An empty stored password exempts nobody, even if the client sends an empty one. The
        // second flag remembers how the exemption was won, because the duplicate address test
        // accepts this one but not a merely local client.
        if (*tp && secret_equal(req.ipl->c_str(), tp)) {
            c->tlimit_exempt = c->tlimit_exempt_by_pwd = 1;
            exempt_by_pwd = true;
            log_printf("TLIMIT exempt password from %s\n", c->remote_ip);
        }
        free(tp);
    }

    // Only the sound stream is tested. The stored time is divided by 60 and rounded down, so with
    // a limit of 60 minutes 3599 passes as 59 and 3600 is refused.
    if (c->type == STREAM_SOUND && ip_limit_mins && !c->tlimit_exempt) {
        bool err;
        // The key is an address, whose dots must not be read as steps into nested objects as in
        // "DRM.enable".
        int used = cfg_int(cfg_ipl, c->remote_ip, &err, CFG_NO_DOT);
        int cur = (err ? 0 : used) / 60;
        if (cur >= ip_limit_mins) {
            log_printf("TLIMIT-IP connecting 24hr LIMIT EXCEEDED cur:%d >= lim:%d for %s\n", cur, ip_limit_mins,
                       c->remote_ip);
            send_msg_encoded(c, "MSG", "ip_limit", "%d,%s", ip_limit_mins, c->remote_ip);
            c->ip_limit_hit = 1;
            ipl_count_retry(c);
            return;
        }
        log_printf("TLIMIT-IP connecting LIMIT OKAY cur:%d < lim:%d for %s\n", cur, ip_limit_mins, c->remote_ip);
    }

    if (c->type != STREAM_WATERFALL)
        send_msg(c, false, "MSG client_public_ip=%s", is_local && net.ip_pub[0] ? net.ip_pub : c->remote_ip);

    // Both are private copies and are freed as soon as the comparison is over.
    char *user_pwd = adm_string("user_password");
    char *admin_pwd = adm_string("admin_password");
    // Everything the decision depends on is collected here, so auth_verdict() works from plain
    // facts instead of the connection.
    auth_facts_t f{};
    f.kind = req.kind;
    f.pwd_given = req.pwd && !req.pwd->empty();
    f.is_local = is_local;
    f.local_unknown = local == 2;
    f.restricted = restricted;
    f.ip_match = ip_match;
    f.internal_conn = c->internal_conn;
    f.prior_admin = c->auth_admin;
    f.monitor = c->type == STREAM_MONITOR;
    f.user_pwd_set = *user_pwd;
    f.admin_pwd_set = *admin_pwd;
    f.user_auto_login = listener && f.user_pwd_set && adm_true("user_auto_login");
    f.admin_auto_login = admin_req && f.admin_pwd_set && adm_true("admin_auto_login");
    f.allow_admin_conns = allow_admin_conns;
    if (listener && f.user_pwd_set && !prot) {
        // The number of channels to hold back for password users, less those already in use by
        // connections of the CONN_COUNT_PRIV kind. With 8 channels, 3 open without a password and
        // 2 such connections, need is 3, so a listener without a password gets in while 3 or more
        // are free.
        int need = MAX(0, rx_chans - chan_no_pwd(false) - rx_conn_count(CONN_COUNT_PRIV, 0, c));
        f.enough_free_chans = free_chans() >= need;
    }
    auth_verdict_t v = auth_verdict(f);
    auth_note_log(v, sname, type_m, c->remote_ip);
    bool allow = v.allow;
    int badp = v.badp;
    bool by_pwd = false;
    // A password is looked at only when the verdict asks for it, and login_checked() comes first,
    // so a client that has been guessing gets the ordinary refusal without learning whether this
    // guess was right. req.pwd is dereferenced here, so the verdict may ask only when a password
    // was given.
    if (v.compare) {
        if (!login_checked(c)) {
            badp = BADP_PASSWORD;  // guessing: refused unchecked
        } else {
            bool ok = secret_equal(req.pwd->c_str(), listener ? user_pwd : admin_pwd);
            badp = ok ? BADP_OK : BADP_PASSWORD;
            by_pwd = ok;
            login_logged(c, sname, type_m, prot, ok);
        }
    }
    free(user_pwd);
    free(admin_pwd);

    auth_busy_facts_t bf{};
    bf.admin_req = admin_req;
    bf.already_listener = c->auth_norva;
    // Looks for another administrator who finished logging in and owns the channel. A connection
    // that is already a listener skips the search, so a listener raising its rights isn't held up
    // by an open admin page.
    if (badp == BADP_OK && admin_req && !c->auth_norva) {
        lock_guard_t g(&conn_lock);
        for (conn_t &o : conns)
            if (&o != c && o.valid && is_admin_stream(&o) && o.auth && o.auth_admin && o.chan_owner && !o.awaiting_pwd)
                bf.other_admin = true;
    }
    bf.no_dup_ip = badp == BADP_OK && adm_true("no_dup_ip");
    bf.pwd_less_listener = listener && allow;
    bf.snd_or_wf = c->type == STREAM_SOUND || c->type == STREAM_WATERFALL;
    bf.exempt = c->internal_conn || exempt_by_pwd;
    // The duplicate address test covers listeners let in without a password on the sound and
    // waterfall streams.
    if (bf.no_dup_ip && bf.pwd_less_listener && !bf.exempt && bf.snd_or_wf) {
        // A waterfall connection shares the exemption its sound connection won with the password.
        conn_t *snd = c->type == STREAM_WATERFALL ? rx_conn_other(c, STREAM_SOUND) : nullptr;
        bf.exempt = snd && snd->tlimit_exempt_by_pwd;
        if (!bf.exempt) {
            lock_guard_t g(&conn_lock);
            // Connections on the same channel are left out, since one listener's sound and
            // waterfall sockets share an address and would otherwise block each other.
            for (conn_t &o : conns)
                if (&o != c && o.valid && !o.internal_conn &&
                    (o.type == STREAM_SOUND || o.type == STREAM_WATERFALL) && o.rx_channel != c->rx_channel &&
                    strcmp(o.remote_ip, c->remote_ip) == 0)
                    bf.dup_ip = true;
        }
    }
    // The login result may still turn into "administrator busy" or "duplicate address" here, so
    // nothing is granted before this point.
    badp = auth_busy_verdict(badp, bf);

    send_msg(c, false, "MSG rx_chans=%d", rx_chans);
    send_msg(c, false, "MSG chan_no_pwd=%d", chan_no_pwd(false));
    send_msg(c, false, "MSG chan_no_pwd_true=%d", chan_no_pwd(true));
    if (badp == BADP_OK && (c->type == STREAM_SOUND || c->type == STREAM_ADMIN))
        send_msg(c, false, "MSG is_local=%d,%d", c->rx_channel, is_local ? 1 : 0);
    send_msg(c, false, "MSG max_camp=%d", N_CAMP);
    // The busy answer is held back and sent near the end, after the rights are set and the
    // configuration has gone out.
    if (badp != BADP_ADMIN_BUSY) send_msg(c, false, "MSG badp=%d", badp);
    // A duplicate address is told why, and then its own task removes the connection.
    if (badp == BADP_DUP_IP) c->killed = 1;

    // A busy administrator is authorised like a successful one; the page only learns in addition
    // that somebody else is there.
    if (badp == BADP_OK || badp == BADP_ADMIN_BUSY) {
        if (listener) {
            c->auth_norva = 1;
            if (prot) c->auth_prot = 1;
        } else {
            // Rights spread to other connection records, so the table must not change during the
            // walk.
            lock_guard_t g(&conn_lock);
            c->auth_admin = 1;
            bool rxs = c->type == STREAM_SOUND || c->type == STREAM_WATERFALL || c->type == STREAM_EXT;
            if (rxs && c->rx_channel >= 0) {
                // Only sockets of the same tab and address share the rights.
                for (conn_t &o : conns)
                    if (o.valid && o.rx_channel == c->rx_channel && o.tstamp == c->tstamp &&
                        strcmp(o.remote_ip, c->remote_ip) == 0 &&
                        (o.type == STREAM_SOUND || o.type == STREAM_WATERFALL || o.type == STREAM_EXT))
                        o.auth_admin = 1;
            }
            // A waterfall never becomes the channel's owner through an administrator login.
            if (c->type != STREAM_WATERFALL) c->chan_owner = 1;
        }
        // On a second login only the rights above change. Without this test the version, the
        // configuration and the stream's setup would be repeated on a running stream.
        if (c->auth) {
            c->awaiting_pwd = 0;
        } else {
            // These are set before the configuration and setup steps, because foff_step() reads
            // is_local.
            c->is_local = is_local;
            c->isPwd = listener && by_pwd;
            c->auth = 1;
            int t = c->type;
            if (t == STREAM_SOUND || t == STREAM_WATERFALL || is_admin_stream(c))
                send_msg(c, false, "MSG version_maj=%d version_min=%d platform=%d ext_clk=%d", version_maj,
                         version_min, (int) server_flags.platform, server_flags.ext_clk ? 1 : 0);
            if (t == STREAM_SOUND || is_admin_stream(c) || t == STREAM_MONITOR ||
                (t == STREAM_WATERFALL && c->chan_owner)) {
                foff_step(c);
                rx_send_config(c);
            }
            const rx_stream_t *row = &rx_streams[t];
            // Setup runs once for a connection, after it is authorised, and only for streams that
            // have one. Clearing awaiting_pwd afterwards means the connection isn't seen as logged
            // in until setup is complete.
            if (row->setup) row->setup(c);
            c->awaiting_pwd = 0;
        }
    }
    if (badp == BADP_ADMIN_BUSY) send_msg(c, false, "MSG badp=%d", badp);
    if (opt_debug)
        log_printf("PWD %s %s AUTH=%d badp=%d auth_norva=%d auth_prot=%d auth_admin=%d conn=%p ip=%s:%d:0x%llx\n", sname,
                   type_m, c->auth, badp, c->auth_norva, c->auth_prot, c->auth_admin, (void *) c, c->remote_ip,
                   c->remote_port, (unsigned long long) c->tstamp);
}

// ---- configuration saving

struct save_rec_t {
    // One document in the making. The connection pointer, address, port and time stamp together
    // name the sender, because a connection record can be reused and the pointer alone might then
    // stand for a new client.
    const char *name;
    cfg_t *target;
    conn_t *conn;
    char ip[64];
    int port;
    u64 tstamp;
    int seq;
    std::string buf;
};
// The order follows CMD_SAVE_CFG, CMD_SAVE_DXCFG and CMD_SAVE_ADM, since save_config() finds the
// record by subtracting the first. The name is also part of the command text it matches.
save_rec_t save_recs[3] = {{"cfg", nullptr, nullptr, "", 0, 0, 0, {}},
                           {"dxcfg", nullptr, nullptr, "", 0, 0, 0, {}},
                           {"adm", nullptr, nullptr, "", 0, 0, 0, {}}};
lock_t save_lock;

// The name is decoded, made harmless as HTML and stripped of control characters before it is
// stored, as other users get to see it. A name with nothing printable becomes a fixed text, and an
// empty one stands for the client's address.
void ident_user(conn_t *c, const char *cmd) {
    const char *v = cmd + strlen("SET ident_user=");
    char *id = strndup(v, 256);
    // The lock spans the exchange, so no other task reads the old name while it is being freed.
    lock_guard_t g(&conn_lock);
    if (*id) {
        str_decode_inplace(id);
        int count = 0, high = 0;
        char *esc = str_html_escape(id, &count, &high);
        if (esc) {
            free(id);
            id = esc;
            str_remove_ctrl(id, &count, &high);
        }
        if (count == 0) {
            std::string hex;
            for (const char *p = v; *p; p++) hex += static_sprintf("%02x ", (u1_t) *p);
            log_printf("API: ident has no printable chars! %s(%d) %s\n", hex.c_str(), (int) strlen(v), c->remote_ip);
            free(id);
            id = strdup("(bad identity)");
        }
        bool err;
        int len = cfg_int(cfg, "ident_len", &err);
        // The configured length can only raise the limit: a setting of 10 still allows 16
        // characters, and one of 20 allows 20.
        len = MAX(16, err ? 16 : len);
        if ((int) strlen(id) > len) id[len] = 0;
        free(c->ident_user);
        c->ident_user = id;
        c->isUserIP = 0;
    } else {
        free(id);
        // A client that keeps sending an empty name doesn't cause a new copy each time.
        if (!c->ident_user || strcmp(c->ident_user, c->remote_ip) != 0) {
            free(c->ident_user);
            c->ident_user = strdup(c->remote_ip);
        }
        c->isUserIP = 1;
    }
    c->ident_set = 1;
}

// Takes over s and returns the text to use, which may be a different allocation, so callers must
// keep only the result. Decoding comes first: a character sent in encoded form would otherwise
// pass the HTML escape unseen.
char *decode_clean(char *s) {
    str_decode_inplace(s);
    char *esc = str_html_escape(s);
    if (esc) {
        free(s);
        s = esc;
    }
    str_remove_ctrl(s);
    return s;
}

// Leaves the preferences on the connection, where pref_import() can find them by id from another
// one. Nothing is written to disk.
void pref_export(conn_t *c, const char *cmd) {
    char *id = nullptr, *pref = nullptr;
    int n = sscanf(cmd, "SET pref_export id=%64ms pref=%4096ms", &id, &pref);
    // With only one field read, that one is allocated and the other still null, so both can be
    // freed without a test.
    if (n != 2) {
        log_printf("pref_export n=%d\n", n);
        free(id);
        free(pref);
        return;
    }
    lock_guard_t g(&conn_lock);
    free(c->pref_id);
    free(c->pref);
    c->pref_id = id;
    c->pref = pref;
    log_printf("pref_export id=<%s> pref= %d <%s>\n", id, (int) strlen(pref), pref);
    // The newest export of an id wins: copies that other connections hold under the same id are
    // dropped, so an import can't find an outdated one.
    for (conn_t &o : conns) {
        if (&o == c || !o.valid || !o.pref_id || !o.pref || strcmp(o.pref_id, id) != 0) continue;
        free(o.pref_id);
        free(o.pref);
        o.pref_id = o.pref = nullptr;
    }
}

// Answers with the first connection that holds an export under this id, or with null. The
// requester itself may be the match.
void pref_import(conn_t *c, const char *cmd) {
    char *id = nullptr;
    if (sscanf(cmd, "SET pref_import id=%64ms", &id) != 1) {
        free(id);
        return;
    }
    lock_guard_t g(&conn_lock);
    conn_t *hit = nullptr;
    for (conn_t &o : conns)
        if (o.valid && o.pref_id && o.pref && strcmp(o.pref_id, id) == 0) {
            hit = &o;
            break;
        }
    if (hit) {
        log_printf("pref_import ch%d MATCH ch%d\n", c->rx_channel, hit->rx_channel);
        send_msg(c, false, "MSG pref_import_ch=%d pref_import=%s", hit->rx_channel, hit->pref);
    } else {
        log_printf("pref_import NOT FOUND\n");
        send_msg(c, false, "MSG pref_import=null");
    }
    // The requester's own id goes only after the reply, because the match may be its own record.
    // Without an id that record is no longer found by later imports.
    free(c->pref_id);
    c->pref_id = nullptr;
    free(id);
}

void get_config(conn_t *c) {
    // The two 32-bit words form one 64-bit value, printed below as 16 hex digits with leading
    // zeros kept.
    u64 dna = ((u64) device_dna[0] << 32) | device_dna[1];
    send_msg(c, false,
             "MSG config_cb={\"r\":%d,\"g\":%d,\"s\":%d,\"pu\":\"%s\",\"pe\":%d,\"pv\":\"%s\",\"pi\":%d,\"n\":%d,"
             "\"m\":\"%s\",\"v1\":%d,\"v2\":%d,\"d1\":%d,\"d2\":%d,\"dna\":\"%08x%08x\"}",
             rx_chans, gps_chans, serial_number, net.ip_pub, net.port_ext, net.pvt_ip, net.port, net.pvt_nm, net.mac,
             version_maj, version_min, debian_maj, debian_min, (u32) (dna >> 32), (u32) dna);
}

void close_admin_force() {
    for (conn_t &o : conns) {
        if (!o.valid || !is_admin_stream(&o)) continue;
        // The page is told not to reconnect before its connection is marked for removal; in the
        // other order it might not get the message.
        send_msg(&o, false, "MSG no_reopen_retry");
        rx_conn_dump_one("force_close_admin ", LL_STDOUT, &o);
        // Its own task removes it: a record is never torn down under a lock its task may hold.
        o.killed = 1;
    }
}

// Catches commands without a row in the table and returns 1 when it consumed one. A 0 lets the
// stream's own handler try.
int tail_rules(conn_t *c, char *cmd) {
    char *geo = nullptr;
    if (sscanf(cmd, "SET geo=%127ms", &geo) == 1) {
        str_decode_inplace(geo);
        log_printf("recv geoloc from client: %s\n", geo);
        geo = decode_clean(geo);
        lock_guard_t g(&conn_lock);
        free(c->geo);
        c->geo = geo;
        return 1;
    }
    // Still null unless the scan allocated something, so this is right whichever way it failed.
    free(geo);
    if (strcmp(cmd, "PING") == 0) return 1;
    if (strlen(cmd) == 2 && cmd[0] == 3) return 1;
    int a[6];
    // Six numbers in the shape of a date and a time are only counted; their values are not used.
    if (sscanf(cmd, "%d/%d/%d %d:%d:%d", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]) == 6) {
        c->time_reports++;
        return 1;
    }
    return 0;
}

}  // namespace

// Judges a raw login frame on its own, without a connection or any change to one. The frame is
// bounded by len and not by a terminator. With the 19 characters of the head, lengths from 20 to
// 275 are considered.
bool rx_auth_frame_admin_right(const char *frame, size_t len, const char *ip) {
    static const char head[] = "SET auth t=admin p=";
    size_t hl = sizeof(head) - 1;
    if (len <= hl || len > hl + 256 || memcmp(frame, head, hl) != 0) return false;
    std::string pwd(frame + hl, len - hl);
    // A space would mean that more arguments follow the password, so such a frame gives no right
    // here.
    if (pwd == "#" || pwd.find(' ') != std::string::npos) return false;
    str_decode_inplace(&pwd[0]);
    // Decoding can shorten the text, so the string is cut to its new end before the emptiness
    // test.
    pwd.resize(strlen(pwd.c_str()));
    char *stored = adm_string("admin_password");
    bool ok = false;
    // An empty stored password never grants the right. The attempt counts towards the login guard
    // for this address, so guessing through this path is limited as well.
    if (*stored && !pwd.empty() && !login_guard_check(ip, login_now_ms()).refused) {
        ok = secret_equal(pwd.c_str(), stored);
        login_guard_result(ip, ok, login_now_ms());
    }
    free(stored);
    return ok;
}

bool rx_authkey_take(const char *key) {
    lock_guard_t g(&conn_lock);
    // A null key fails but still uses up the outstanding one.
    bool ok = authkey && key && secret_equal(authkey, key);
    free(authkey);  // a key serves one upload, whatever the outcome
    authkey = nullptr;
    return ok;
}

int chan_no_pwd(bool with_pwd_check) {
    int n = cfg_int(cfg, "chan_no_pwd");
    // Kept between 0 and one less than the channel count: with 8 channels a setting of 20 becomes
    // 7 and -1 becomes 0, so at least one channel stays reserved for password users.
    n = MAX(0, MIN(n, rx_chans - 1));
    if (with_pwd_check) {
        char *p = adm_string("user_password");
        // Without a user password the setting has no effect, and the checked form reports 0. The
        // login sends both forms to the page.
        if (!*p) n = 0;
        free(p);
    }
    return n;
}

// Builds the command table ahead of the first lookup and starts the keep-alive clock at now, so a
// new connection isn't taken for one long silent.
void rx_common_cmd_init(conn_t *conn) {
    rx_common_cmd_hash();
    conn->keepalive_time = timer_sec();
}

// Administrator rights on a listening stream are enough only while no administrator connection is
// open; otherwise the page is told why its save was refused. An admin stream skips that test.
bool save_cfg_allowed(conn_t *c) {
    if (!c->auth_admin) {
        log_printf("** attempt to save norva config with auth_admin == FALSE! IP %s\n", c->remote_ip);
        return false;
    }
    if (is_admin_stream(c)) return true;
    if (rx_conn_count(CONN_COUNT_ADMIN, 0, nullptr) > 0) {
        send_msg(c, false, "MSG no_admin_conns=0");
        return false;
    }
    return true;
}

// Forgets all unfinished assemblies. With no sender recorded, the next piece of any save starts a
// new one.
void save_config_reset() {
    for (auto &r : save_recs) {
        r.conn = nullptr;
        r.seq = 0;
        r.buf.clear();
    }
}

int save_config(int key, conn_t *c, char *cmd) {
    // The key picks an array entry below, so a wrong one stops the server here instead of reaching
    // memory outside the array.
    if (key < CMD_SAVE_CFG || key > CMD_SAVE_ADM) panic("save_config");
    static bool inited;
    if (!inited) {
        inited = true;
        lock_init(&save_lock, "&save_lock");
    }
    save_rec_t *r = &save_recs[key - CMD_SAVE_CFG];
    // The pointers are looked up at each call.
    cfg_t *target = key == CMD_SAVE_CFG ? cfg : key == CMD_SAVE_DXCFG ? dxcfg : adm;
    std::string frag = std::string("SET save_") + r->name + "_frag=";
    std::string fin = std::string("SET save_") + r->name + "=";
    // A piece and the last part differ in the name only, as in "SET save_cfg_frag=" and "SET
    // save_cfg=". A command matching neither returns 0 and is left to others.
    bool is_frag = strncmp(cmd, frag.c_str(), frag.size()) == 0;
    bool is_fin = !is_frag && strncmp(cmd, fin.c_str(), fin.size()) == 0;
    if (!is_frag && !is_fin) return 0;

    // Held until the document is stored, so two connections can't mix their pieces or save at the
    // same time.
    lock_guard_t g(&save_lock);
    bool ok;
    if (key == CMD_SAVE_ADM) {
        // Stricter than for the other two documents: a manufacturing stream or a listener with
        // administrator rights may not save this one.
        ok = c->type == STREAM_ADMIN;
        if (!ok) log_printf("** attempt to save admin config from non-STREAM_ADMIN! IP %s\n", c->remote_ip);
        if (ok && !c->auth_admin) {
            log_printf("** attempt to save admin config with auth_admin == FALSE! IP %s\n", c->remote_ip);
            ok = false;
        }
    } else {
        ok = save_cfg_allowed(c);
    }
    if (!ok) {
        log_printf("save_config: BAD AUTH\n");
        // The command counts as handled, so it isn't offered to the stream's own handler.
        return 1;
    }
    // Only a sender that may save takes over the assembly: a refused one never resets the
    // save another connection has in progress.
    if (r->conn != c || strcmp(r->ip, c->remote_ip) != 0 || r->port != c->remote_port || r->tstamp != c->tstamp) {
        r->buf.clear();
        r->seq = 0;
        r->conn = c;
        snprintf(r->ip, sizeof(r->ip), "%s", c->remote_ip);
        r->port = c->remote_port;
        r->tstamp = c->tstamp;
    }
    int seq = 0;
    char *text = nullptr;
    // Skips the word SET and the name up to the equals sign, then reads the sequence number and
    // the text. The text has to arrive encoded, as %ms stops at the first blank, and an empty one
    // fails as a bad decode.
    int n = sscanf(cmd, "%*s %*[^=]=%d %ms", &seq, &text);
    if (n != 2) {
        log_printf("save_config: BAD DECODE n=%d \"%.32s\"\n", n, cmd);
        free(text);
        return 1;
    }
    // All pieces of one save carry the same number. With 5 in progress, a late piece numbered 4 is
    // dropped, another 5 is appended, and a 6 throws away what was gathered and starts over.
    if (seq < r->seq) {
        free(text);
        return 1;
    }
    if (seq > r->seq) r->buf.clear();
    r->buf += text;
    r->seq = seq;
    free(text);
    if (is_fin && c->save_lost) {  // a piece was dropped on the way: the whole is not saved
        c->save_lost = 0;
        send_msg(c, false, "MSG save_failed=%s", r->name);
        r->buf.clear();
        r->seq = 0;
    } else if (is_fin) {
        char *doc = strdup(r->buf.c_str());
        // Decoding waits until the pieces are joined, so an encoded character split between two of
        // them is still read properly.
        str_decode_inplace(doc);
        str_decode_selective(doc);
        if (target == adm) {
            char *kept = admin_secrets_keep(doc);  // the page never sends the stored passwords back
            free(doc);
            doc = kept;
        }
        // The page shows a save as done unless told otherwise. A value the server could not
        // start with is refused here, before it is stored.
        const char *bad = save_value_refused(target == adm, doc);
        if (bad) log_printf("save_config: %s refused: \"%s\" is not a valid port\n", r->name, bad);
        // A refused value skips the store altogether, and a store that fails gets the same answer.
        if (bad || !cfg_save_json(target, doc)) send_msg(c, false, "MSG save_failed=%s", r->name);
        free(doc);
        r->buf.clear();
        r->seq = 0;
        // Runs after a refused save too and then reads the unchanged documents. After a good one
        // it fills in keys the page left out and brings the globals up to date.
        update_vars_from_config(false);
    }
    return 1;
}

namespace {

// One common command: the connection, its text, its key and the arguments a parse read.
struct common_cmd_t {
    // A row with a separate parse function has iv, iv2 or dv filled by it, and its handler relies
    // on them. Handlers without one read their arguments from cmd.
    conn_t *c;
    char *cmd;
    int key;
    int iv, iv2;
    double dv;
};

// Restarts the connection's silence timer and answers. For an extension stream the answer goes to
// the last extension record found on its channel; one without a channel gets no answer and isn't
// counted.
int keepalive(common_cmd_t &a) {
    conn_t *c = a.c;
    c->keepalive_time = timer_sec();
    if (c->type == STREAM_EXT && c->rx_channel >= 0) {
        // Under the lock: a record found may otherwise be reset for a new client.
        lock_guard_t g(&conn_lock);
        conn_t *e = nullptr;
        for (conn_t &o : conns)
            if (o.valid && o.type == STREAM_EXT && o.rx_channel == c->rx_channel) e = &o;
        if (e) send_msg(e, false, "MSG keepalive");
    } else if (is_admin_stream(c)) {
        send_msg(c, false, "MSG keepalive");
    }
    if (!(c->type == STREAM_EXT && c->rx_channel < 0)) c->keepalive_count++;
    return 1;
}

int options(common_cmd_t &a) {
    int iv;
    if (sscanf(a.cmd, "SET options=%d", &iv) != 1) return 0;
    // Bit 0 makes local_test() deny that the client is local. It has to arrive before the login to
    // have an effect on it, which is why the gate lets this command through early. The flag is
    // never cleared here.
    if (iv & 1) a.c->force_notLocal = 1;
    return 1;
}

int auth(common_cmd_t &a) {
    auth_cmd(a.c, a.cmd);
    return 1;
}

int save(common_cmd_t &a) { return save_config(a.key, a.c, a.cmd); }
// One handler serves five label commands; the key tells it which one was sent.
int labels(common_cmd_t &a) { return dx_common_cmd(a.key, a.c, a.cmd); }
int stats_upd(common_cmd_t &a) { return stats_upd_cmd(a.c, a.cmd); }

int get_users(common_cmd_t &a) {
    // Only a full admin stream gets the administrator's form of the list, not a manufacturing
    // stream.
    char *j = rx_users_json(a.c->type == STREAM_ADMIN);
    send_msg(a.c, false, "MSG user_cb=%s", j);
    free(j);
    return 1;
}

int need_status(common_cmd_t &a) {
    int iv;
    if (sscanf(a.cmd, "SET need_status=%d", &iv) != 1) return 0;
    char *m = cfg_string(cfg, "status_msg");
    // A missing message is sent as an empty text, so the page always gets an answer.
    send_msg_encoded(a.c, "MSG", "status_msg_html", "%s", m ? m : "");
    cfg_string_free(cfg, m);
    return 1;
}

int geoloc(common_cmd_t &a) {
    char *s = nullptr;
    if (sscanf(a.cmd, "SET geoloc=%127ms", &s) != 1) {
        free(s);
        return 0;
    }
    // Stored in the same field as the shorter "SET geo=" form, so the later of the two stays.
    s = decode_clean(s);
    lock_guard_t g(&conn_lock);
    free(a.c->geo);
    a.c->geo = s;
    return 1;
}

int geojson(common_cmd_t &a) {
    char *s = nullptr;
    int n = sscanf(a.cmd, "SET geojson=%256ms", &s);
    // The text is checked for form and then dropped; nothing of it is kept.
    free(s);
    return n == 1;
}

int browser(common_cmd_t &a) {
    char *s = nullptr;
    // Reads up to the end of the line instead of the first blank, because browser names contain
    // spaces.
    if (sscanf(a.cmd, "SET browser=%256m[^\n]", &s) != 1) {
        free(s);
        return 0;
    }
    str_decode_inplace(s);
    {
        lock_guard_t g(&conn_lock);
        free(a.c->browser);
        a.c->browser = s;
    }
    log_printf("browser: <%s>\n", s);
    return 1;
}

int wf_comp(common_cmd_t &a) {
    int iv;
    if (sscanf(a.cmd, "SET wf_comp=%d", &iv) != 1) return 0;
    rx_waterfall_set_compression(a.c->rx_channel, iv != 0);
    return 1;
}

int inactivity_ack(common_cmd_t &a) {
    // The listener answered the inactivity prompt, so the idle time counts from now again.
    a.c->inactivity_start = timer_sec();
    return 1;
}

int notify(common_cmd_t &a) {
    send_msg_encoded(a.c, "MSG", "notify_msg", "%s", notify_msg);
    return 1;
}

int override_cmd(common_cmd_t &a) {
    int iv;
    return sscanf(a.cmd, "SET OVERRIDE inactivity_timeout=%d", &iv) == 1;
}

// Switches that change the server for everyone need administrator rights.
bool nocache_args(common_cmd_t &a) { return sscanf(a.cmd, "SET nocache=%d", &a.iv) == 1; }
int nocache_cmd(common_cmd_t &a) {
    nocache = a.iv != 0;
    log_printf("SET nocache=%d\n", nocache);
    return 1;
}

bool ctrace_args(common_cmd_t &a) { return sscanf(a.cmd, "SET ctrace=%d", &a.iv) == 1; }
int ctrace_cmd(common_cmd_t &a) {
    ctrace = a.iv != 0;
    log_printf("SET ctrace=%d\n", ctrace);
    return 1;
}

bool dbug_v_args(common_cmd_t &a) { return sscanf(a.cmd, "SET dbug_v=%d,%d", &a.iv, &a.iv2) == 2; }
int dbug_v(common_cmd_t &a) {
    debug_v = a.iv;
    server_flags.dbgUs = a.iv2 != 0;
    log_printf("SET dbug_v=%d dbgUs=%d\n", debug_v, server_flags.dbgUs);
    return 1;
}

int dbug_msg(common_cmd_t &a) {
    // The offset is the length of "SET dbug_msg=". The row matches by prefix, so the text is never
    // shorter than that.
    char *m = strdup(a.cmd + 13);
    str_decode_inplace(m);
    log_printf("### DEBUG MSG: %s <%.256s>\n", a.c->remote_ip, m);
    free(m);
    return 1;
}

bool devl_args(common_cmd_t &a) {
    // The index is checked before the handler runs, as both arrays have eight entries and devl()
    // uses it untested.
    if (sscanf(a.cmd, "SET devl.p%d=%lf", &a.iv, &a.dv) == 2 && a.iv >= 0 && a.iv < 8) return true;
    log_printf("CMD_DEVL didn't parse: \"%s\"\n", a.cmd);
    return false;
}
int devl(common_cmd_t &a) {
    // "SET devl.p3=1.5" puts 1.5 in p_f[3] and 2 in p_i[3], since lround() rounds halves away from
    // zero.
    p_f[a.iv] = (float) a.dv;
    p_i[a.iv] = (int) lround(a.dv);
    log_printf("CMD_DEVL SET p_f[%d]=%lf\n", a.iv, a.dv);
    return 1;
}

int kick_admins(common_cmd_t &) {
    rx_server_kick(KICK_ADMIN, -1);
    return 1;
}

int is_admin(common_cmd_t &a) {
    send_msg(a.c, false, "MSG is_admin=%d", a.c->auth_admin);
    return 1;
}

int close_admin(common_cmd_t &) {
    close_admin_force();
    return 1;
}

int get_authkey(common_cmd_t &a) {
    // The new key belongs to `authkey` from here on and is not freed locally. It is sent while the
    // lock is held, because an upload could otherwise use up and free it in between.
    char *k = norva_authkey();
    lock_guard_t g(&conn_lock);
    free(authkey);
    authkey = k;
    send_msg(a.c, false, "MSG authkey_cb=%s", k);
    return 1;
}

bool clk_adj_args(common_cmd_t &a) { return sscanf(a.cmd, "SET clk_adj=%d", &a.iv) == 1; }
int clk_adj(common_cmd_t &a) {
    int iv = a.iv;
    // Allows one part in ten thousand either way: a clock of 100000000 Hz may be moved by 10000
    // Hz. A larger request is logged and dropped, and the command still counts as handled.
    int lim = (int) (adc_clock_nom * 1e-4);
    if (iv >= -lim && iv <= lim) {
        adc_clock_set_manual_adj(iv);
        log_printf("MANUAL clk_adj = %d\n", iv);
    } else {
        log_printf("clk_adj TOO LARGE = %d %d %d %f\n", iv, -lim, lim, adc_clock_nom);
    }
    return 1;
}

// For a greeting that needs no action. Without a row it would be passed on to the stream's own
// handler.
int accepted(common_cmd_t &) { return 1; }

int x_debug(common_cmd_t &a) {
    char *m = strdup(a.cmd + 12);
    str_decode_inplace(m);
    log_printf("### x-DEBUG: %s <%.256s>\n", a.c->remote_ip, m);
    free(m);
    return 1;
}

using common_row_t = cmd_row_t<common_cmd_t>;

// Row i has key i + 1 (the keyword is the name's first ten characters); the label
// commands and the saves tell their rows apart by that key.
constexpr common_row_t common_rows[] = {
    {"SET keepalive", CMD_EXACT, CMD_ANY, keepalive},
    {"SET options=", CMD_ARGS, CMD_ANY, options},
    {"SET auth t=", CMD_ARGS, CMD_ANY, auth},
    {"SET save_cfg", CMD_ARGS, CMD_ANY, save},
    {"SET save_dxcfg", CMD_ARGS, CMD_ANY, save},
    {"SET save_adm", CMD_ARGS, CMD_ANY, save},
    {"SET DX_UPD", CMD_ARGS, CMD_ANY, labels},
    {"SET DX_FILTER", CMD_ARGS, CMD_ANY, labels},
    {"SET MARKER", CMD_ARGS, CMD_ANY, labels},
    {"SET GET_DX", CMD_ARGS, CMD_ANY, labels},
    {"SET DX_SET", CMD_ARGS, CMD_ANY, labels},
    {"SET GET_CONFIG", CMD_EXACT, CMD_ANY, cmd_with_conn<common_cmd_t, get_config>},
    {"SET STATS_UPD", CMD_ARGS, CMD_ANY, stats_upd},
    {"SET GET_USERS", CMD_EXACT, CMD_ANY, get_users},
    {"SET ident_user=", CMD_PREFIX, CMD_ANY, cmd_with_text<common_cmd_t, ident_user>},
    {"SET need_status=", CMD_ARGS, CMD_ANY, need_status},
    {"SET geoloc=", CMD_ARGS, CMD_ANY, geoloc},
    {"SET geojson=", CMD_ARGS, CMD_ANY, geojson},
    {"SET browser=", CMD_ARGS, CMD_ANY, browser},
    {"SET wf_comp=", CMD_ARGS, CMD_ANY, wf_comp},
    {"SET inactivity_ack", CMD_EXACT, CMD_ANY, inactivity_ack},
    {"SET notify_msg", CMD_EXACT, CMD_ANY, notify},
    {"SET pref_export", CMD_PREFIX, CMD_ANY, cmd_with_text<common_cmd_t, pref_export>},
    {"SET pref_import", CMD_PREFIX, CMD_ANY, cmd_with_text<common_cmd_t, pref_import>},
    {"SET OVERRIDE inactivity_timeout=", CMD_ARGS, CMD_ANY, override_cmd},
    {"SET nocache=", CMD_ARGS, CMD_ADMIN, nocache_cmd, nocache_args, "nocache"},
    {"SET ctrace=", CMD_ARGS, CMD_ADMIN, ctrace_cmd, ctrace_args, "ctrace"},
    {"SET dbug_v=", CMD_ARGS, CMD_ADMIN, dbug_v, dbug_v_args, "dbug_v"},
    {"SET dbug_msg=", CMD_PREFIX, CMD_ANY, dbug_msg},
    {"SET devl.p", CMD_ARGS, CMD_ADMIN, devl, devl_args, "devl.p"},
    {"SET kick_admins", CMD_EXACT, CMD_ADMIN, kick_admins, nullptr, "kick_admins"},
    {"SET is_admin", CMD_EXACT, CMD_ANY, is_admin},
    {"SET close_admin_force", CMD_EXACT, CMD_ADMIN, close_admin, nullptr, "force_admin_close"},
    {"SET get_authkey", CMD_EXACT, CMD_ADMIN, get_authkey, nullptr, "get_authkey"},
    {"SET clk_adj=", CMD_ARGS, CMD_ADMIN, clk_adj, clk_adj_args, "clk_adj"},
    {"SERVER DE CLIENT", CMD_PREFIX, CMD_ANY, accepted},
    {"SET x-DEBUG=", CMD_PREFIX, CMD_ANY, x_debug},
};
// Fails the build when a key is added without a row or the other way round, since the lookup
// result is used as an index without a range test.
static_assert(std::size(common_rows) == CMD_X_DEBUG, "a row per key");

// The keys other code tells rows apart by stand where their names say.
constexpr bool row_is(int key, std::string_view name) { return common_rows[key - 1].name == name; }
// The count alone would miss two rows that changed places. Here a swap would save a document under
// the wrong name.
static_assert(row_is(CMD_SAVE_CFG, "SET save_cfg") && row_is(CMD_SAVE_DXCFG, "SET save_dxcfg") &&
              row_is(CMD_SAVE_ADM, "SET save_adm"));
static_assert(row_is(CMD_DX_UPD, "SET DX_UPD") && row_is(CMD_DX_FILTER, "SET DX_FILTER") &&
              row_is(CMD_MARKER, "SET MARKER") && row_is(CMD_GET_DX, "SET GET_DX") && row_is(CMD_DX_SET, "SET DX_SET"));

cmd_hash_t &common_hash() {
    // Built on first use, so it doesn't depend on the order in which the program's globals are set
    // up. The 10 is the number of leading characters that make the keyword, so two commands must
    // differ within them, as "SET save_c" and "SET save_d" do.
    static cmd_hash_t h("rx_common_cmd", 10, cmd_row_names<common_cmd_t>(common_rows));
    return h;
}

}  // namespace

str_hash_t *rx_common_cmd_hash() { return common_hash().hash(); }
str_hashes_t *rx_common_cmd_keys() { return common_hash().keys(); }

// Returns 1 when the command is dealt with, 0 when the stream may try it. The text is changed in
// place, so cmd must be writable.
int rx_common_cmd(int stream_type, conn_t *c, char *cmd) {
    if (!c || !c->mc || !cmd) return 0;
    size_t sl = strlen(cmd);
    // The exact matches below would fail with the line end still attached.
    if (sl && cmd[sl - 1] == '\n') cmd[--sl] = 0;

    if (!c->auth) {
        // Before login only these three are let through, as a client needs them to log in at all.
        // Anything else ends the connection, and the 1 returned keeps the text from the stream's
        // own handler.
        bool pass = strcmp(cmd, "SET keepalive") == 0 || strncmp(cmd, "SET options", 11) == 0 ||
                    strncmp(cmd, "SET auth", 8) == 0;
        if (!pass) {
            // Static, so all connections share the limit and a flood of them can't fill the log.
            static log_rate_t log_noauth(2, 16);
            if (log_noauth.due())
                log_printf("### SECURITY: NO AUTH YET: %s %s %s %d <%.64s>%s\n", rx_conn_type_name(stream_type),
                           rx_conn_type_name(c->type), c->remote_ip, (int) sl, cmd, log_noauth.more());
            c->killed = 1;
            return 1;
        }
    }

    int key = common_hash().lookup(cmd);
    if (key) {
        common_cmd_t a{c, cmd, key, 0, 0, 0};
        // A handler that returns 0 found the keyword but not the form it expects, so the text
        // still gets its chance below.
        if (cmd_row_run(common_rows[key - 1], a, c, cmd)) return 1;
    }
    return tail_rules(c, cmd);
}

void rx_stream_commands(conn_t *conn, int stream_type, stream_cmd_t own_cmd) {
    nbuf_t *nb;
    // The flags are tested before each command, so one that ends the connection stops the rest of
    // its queue.
    while (!conn->killed && !conn->stop_data && conn_queue_next(conn, &nb, false) > 0) {
        char *cmd = nb->buf;
        // The stream's handler may be null, and then an unknown command is silently dropped.
        if (!rx_common_cmd(stream_type, conn, cmd) && own_cmd) own_cmd(conn, cmd);
        // The buffer goes back after each command, handled or not, so handlers must copy any text
        // they want to keep.
        conn_queue_done(conn, nb);
    }
}
