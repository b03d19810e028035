// The admin document as the admin page sees it: stored passwords stay on the server.
#include <cstdlib>
#include <cstring>
#include <string>

#include "init/cfg.h"
#include "rx/admin/admin.h"

namespace {

// The admin settings that hold passwords. The page learns only whether each is set and
// sends one back only when the administrator typed a new value ("" clears it).
const char *const secret_keys[] = {"user_password", "admin_password", "tlimit_exempt_pwd",
                                   "duc_pass",      "wifi_password",  "api_key"};

bool has_string(cfg_t *c, const char *key, std::string *value = nullptr) {
    bool err;
    char *s = cfg_string(c, key, &err, CFG_NO_DOT);
    if (!err && value) *value = s ? s : "";
    cfg_string_free(c, s);
    return !err;
}

}  // namespace

char *admin_json_for_page() {
    char *doc = cfg_get_json(adm);
    if (!doc) return strdup("{}");
    cfg_t copy{};
    if (!cfg_init(&copy, CFG_NONE, doc, "adm_page")) return strdup("{}");
    for (const char *k : secret_keys)
        if (has_string(&copy, k)) _cfg_set_string(&copy, k, nullptr, CFG_REMOVE | CFG_NO_DOT);
    char *r = strdup(copy.json ? copy.json : "{}");
    cfg_destroy(&copy);
    return r;
}

std::string admin_secrets_set_json() {
    std::string j = "{";
    for (const char *k : secret_keys) {
        std::string v;
        bool set = has_string(adm, k, &v) && !v.empty();
        j += std::string(j.size() > 1 ? "," : "") + "\"" + k + "\":" + (set ? "1" : "0");
    }
    return j + "}";
}

char *admin_secrets_keep(const char *doc) {
    cfg_t copy{};
    if (!doc || !cfg_init(&copy, CFG_NONE, doc, "adm_saved")) return strdup(doc ? doc : "");
    if (copy.ntok < 1 || copy.tokens[0].type != JSMN_OBJECT) {
        cfg_destroy(&copy);
        return strdup(doc);
    }
    for (const char *k : secret_keys) {
        std::string stored;
        if (!has_string(&copy, k) && has_string(adm, k, &stored))
            _cfg_set_string(&copy, k, stored.c_str(), CFG_SET | CFG_NO_DOT);
    }
    char *r = strdup(copy.json);
    cfg_destroy(&copy);
    return r;
}
