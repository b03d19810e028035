#pragma once
// The settings the web server reads: the main configuration `cfg` and the admin
// configuration `adm` of the configuration store.
#include <functional>
#include <string>

enum web_cfg_which { WEB_CFG_MAIN, WEB_CFG_ADMIN };

bool web_cfg_int(web_cfg_which which, const char *key, int *val);
bool web_cfg_bool(web_cfg_which which, const char *key, bool *val);
// Value text, percent-decoded.
bool web_cfg_string(web_cfg_which which, const char *key, std::string *val);
// A top-level member's value as stored (strings without their quotes); false when missing.
bool web_cfg_raw(web_cfg_which which, const char *key, std::string *text, bool *is_string);
// Members of a top-level object in document order: raw key text, raw value text.
void web_cfg_walk(web_cfg_which which, const char *scope,
                  const std::function<void(const std::string &key, const std::string &value)> &fn);
// Applies a default to a missing admin member; true when it was missing.
bool web_cfg_adm_default_int(const char *key, int val);
bool web_cfg_adm_default_bool(const char *key, bool val);
void web_cfg_adm_save();

std::string web_pct_decode(const std::string &s);
