#pragma once
// The settings the web server reads, in one place: the main configuration
// ("/root/config/sondrel.json") and the admin configuration ("/root/config/admin.json").
#include <functional>
#include <string>

enum web_cfg_which { WEB_CFG_MAIN, WEB_CFG_ADMIN };

bool web_cfg_int(web_cfg_which which, const char *key, int *val);
bool web_cfg_bool(web_cfg_which which, const char *key, bool *val);
// Value text, percent-decoded.
bool web_cfg_string(web_cfg_which which, const char *key, std::string *val);
// Members of a top-level object in document order: raw key, raw value text.
void web_cfg_walk(web_cfg_which which, const char *scope,
                  const std::function<void(const std::string &key, const std::string &value)> &fn);
// Records a default that was applied to the admin configuration.
void web_cfg_adm_default_int(const char *key, int val);

std::string web_pct_decode(const std::string &s);
