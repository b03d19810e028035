// "SET auth": the request's parse and the pure verdicts.
#include "rx/auth_verdict.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/str.h"

namespace {

// Takes over s and frees it; null stays nullopt, which keeps an absent field apart from an empty
// one.
std::optional<std::string> decoded(char *s) {
    if (!s) return std::nullopt;
    str_decode_inplace(s);
    std::string r(s);
    free(s);
    return r;
}

}  // namespace

bool auth_parse(const char *cmd, auth_req_t *r) {
    char *type_m = nullptr, *pwd_m = nullptr, *ipl_m = nullptr;
    // sscanf allocates each %ms field, so both exits must free them. The scan stops at the first
    // mismatch: ipl is read only behind a p= field.
    int n = sscanf(cmd, "SET auth t=%16ms p=%256ms ipl=%256ms", &type_m, &pwd_m, &ipl_m);
    if (n < 1 || !type_m) {
        free(type_m);
        free(pwd_m);
        free(ipl_m);
        return false;
    }
    r->type = type_m;
    free(type_m);
    // An unknown type still parses; its AUTH_NONE is then turned down by auth_kind_fits for every
    // stream.
    r->kind = r->type == "norva"   ? AUTH_LISTENER
              : r->type == "prot"  ? AUTH_PROTECTED
              : r->type == "admin" ? AUTH_ADMIN
                                   : AUTH_NONE;
    // Compared before decoding, so only a literal "#" means no password. It fills the p= place
    // when just ipl is sent.
    if (pwd_m && strcmp(pwd_m, "#") == 0) {
        free(pwd_m);
        pwd_m = nullptr;
    }
    r->pwd = decoded(pwd_m);
    r->ipl = decoded(ipl_m);
    return true;
}

bool auth_kind_fits(auth_kind_e kind, bool rx_stream, bool admin_stream) {
    if (kind == AUTH_LISTENER || kind == AUTH_PROTECTED) return rx_stream;
    if (kind == AUTH_ADMIN) return rx_stream || admin_stream;
    return false;
}

// Works in two passes: the first settles allow and the note, the second picks badp by precedence.
// admin_badp is held back in between because the two address checks outrank it.
auth_verdict_t auth_verdict(const auth_facts_t &f) {
    auth_verdict_t v;
    bool listener = f.kind == AUTH_LISTENER || f.kind == AUTH_PROTECTED;
    int admin_badp = BADP_OK;
    if (listener) {
        if (f.user_pwd_set) {
            if (f.user_auto_login && f.is_local) {
                v.allow = true;
                v.note = AUTH_NOTE_USER_AUTO_LOGIN;
            } else if (f.internal_conn) {
                v.allow = true;
                v.note = AUTH_NOTE_INTERNAL;
            } else if (f.kind != AUTH_PROTECTED) {
                // Without a free channel a listener is not refused yet: allow stays false and the
                // password decides. With one given and one stored, the result is badp 1 and
                // compare true.
                v.allow = f.enough_free_chans || f.monitor;
            } else {
                v.note = AUTH_NOTE_PROTECTED;
            }
        } else {
            v.allow = true;
            v.note = AUTH_NOTE_NO_USER_PWD;
        }
    } else if (f.prior_admin) {
        v.allow = true;
        v.note = AUTH_NOTE_PRIOR_ADMIN;
    } else if (f.local_unknown) {
        admin_badp = BADP_LOCAL_UNKNOWN;
        v.note = AUTH_NOTE_LOCAL_UNKNOWN;
    } else if (!f.admin_pwd_set && f.is_local) {
        v.allow = true;
        v.note = AUTH_NOTE_ADMIN_LOCAL;
    } else if (f.admin_pwd_set && f.admin_auto_login && f.is_local) {
        v.allow = true;
        v.note = AUTH_NOTE_ADMIN_AUTO_LOGIN;
    } else if (!f.admin_pwd_set) {
        admin_badp = BADP_NO_ADMIN_PWD;
        v.note = AUTH_NOTE_NO_ADMIN_PWD;
    }

    // Outranks allow, which may still be true here through prior rights, so callers must go by
    // badp.
    if (f.kind == AUTH_ADMIN && !f.is_local && !f.allow_admin_conns) {
        v.badp = BADP_ADMIN_NOT_LOCAL;
    } else if (f.restricted && !f.ip_match && !v.allow) {
        // Spares clients already let in. A remote administrator with no password set and no
        // address match gets 3 here, not 4.
        v.badp = BADP_ADMIN_IP;
    } else if (admin_badp) {
        v.badp = admin_badp;
    } else if (v.allow) {
        v.badp = BADP_OK;
        v.end = auth_verdict_t::END_ALLOWED;
    } else if (!f.pwd_given) {
        v.badp = BADP_PASSWORD;
        v.end = auth_verdict_t::END_NO_PWD_GIVEN;
    } else if (!(listener ? f.user_pwd_set : f.admin_pwd_set)) {
        v.badp = BADP_PASSWORD;
        v.end = auth_verdict_t::END_NO_PWD_STORED;
    } else {
        // BADP_PASSWORD is provisional: the caller's comparison replaces it.
        v.badp = BADP_PASSWORD;
        v.compare = true;
    }
    return v;
}

// Changes only BADP_OK, so an earlier refusal keeps its number.
int auth_busy_verdict(int badp, const auth_busy_facts_t &f) {
    if (badp == BADP_OK && f.admin_req && !f.already_listener && f.other_admin) return BADP_ADMIN_BUSY;
    if (badp == BADP_OK && f.no_dup_ip && f.pwd_less_listener && !f.exempt && f.snd_or_wf && f.dup_ip)
        return BADP_DUP_IP;
    return badp;
}
