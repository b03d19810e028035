/*
 * Gives the web layer its settings from two configuration objects, adm and cfg, picked by obj().
 * The readers return whether the key was read and write the result only then, so a caller can
 * preset a default. The default setters report a change instead of saving, so a caller can gather
 * several and save once with web_cfg_adm_save().
 */
#include "web/web_cfg.h"

#include "support/str.h"

#include <cctype>
#include <cstdlib>

#include "init/cfg.h"

static cfg_t *obj(web_cfg_which which) { return which == WEB_CFG_ADMIN ? adm : cfg; }

bool web_cfg_int(web_cfg_which which, const char *key, int *val) {
    bool err = true;
    int v = cfg_int(obj(which), key, &err);
    if (!err) *val = v;
    return !err;
}

bool web_cfg_bool(web_cfg_which which, const char *key, bool *val) {
    bool err = true;
    int v = cfg_bool(obj(which), key, &err);
    // Only 1 counts as true; another value read without error gives false.
    if (!err) *val = v == 1;
    return !err;
}

bool web_cfg_string(web_cfg_which which, const char *key, std::string *val) {
    bool err = true;
    char *s = cfg_string(obj(which), key, &err);
    if (!err && s) *val = s;
    cfg_string_free(obj(which), s);
    return !err;
}

bool web_cfg_raw(web_cfg_which which, const char *key, std::string *text, bool *is_string) {
    cfg_t *c = obj(which);
    if (!c || !c->lock.init) return false;
    // Held until the text is copied, since the tokens point into c->json by offset.
    lock_guard_t g(&c->lock);
    jsmntok_t *t = _cfg_lookup_json(c, key, CFG_OPT_NO_DOT);
    if (!t || t == CFG_LOOKUP_LVL1) return false;
    // A string token's range leaves out its quotes, so 8073 and "8073" give the same text and only
    // is_string tells them apart.
    text->assign(c->json + t->start, t->end - t->start);
    *is_string = t->type == JSMN_STRING;
    return true;
}

namespace {
struct walk_arg_t {
    const std::function<void(const std::string &, const std::string &)> *fn;
};

// Called for the keys and simple values inside the scope object: a key is a string
// token with one child, its value the token after it.
bool walk_cb(cfg_t *c, void *, void *arg, jsmntok_t *t, int tok_i, const cfg_walk_t *, void **) {
    // For "port": 8073 the key token has size 1 and fn gets "port" and "8073"; the bound on tok_i
    // keeps t + 1 inside the token array.
    if (tok_i < 0 || t->type != JSMN_STRING || t->size != 1 || tok_i + 1 >= c->ntok) return false;
    jsmntok_t *v = t + 1;
    std::string key(c->json + t->start, t->end - t->start);
    std::string value(c->json + v->start, v->end - v->start);
    (*((walk_arg_t *) arg)->fn)(key, value);
    return false;
}
}  // namespace

void web_cfg_walk(web_cfg_which which, const char *scope,
                  const std::function<void(const std::string &, const std::string &)> &fn) {
    walk_arg_t a{&fn};
    _cfg_walk_json(obj(which), scope, walk_cb, nullptr, &a);
}

bool web_cfg_adm_default_int(const char *key, int val) {
    bool changed = false;
    _cfg_default_int(adm, key, val, &changed);
    return changed;
}

bool web_cfg_adm_default_bool(const char *key, bool val) {
    bool changed = false;
    _cfg_default_bool(adm, key, val, &changed);
    return changed;
}

void web_cfg_adm_save() { cfg_save_json(adm, adm->json); }

std::string web_pct_decode(const std::string &s) { return pct_decode(s); }
