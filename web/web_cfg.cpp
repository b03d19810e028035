// Reads the two configuration files directly; each call reads the file again, which
// the few start-up and per-page reads can afford.
#include "web/web_cfg.h"

#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "support/board.h"

namespace pt = boost::property_tree;

static bool load(web_cfg_which which, pt::ptree *tree) {
    try {
        pt::read_json(board_path(which == WEB_CFG_ADMIN ? "/root/config/admin.json" : "/root/config/sondrel.json"),
                      *tree);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

static bool raw(web_cfg_which which, const char *key, std::string *val) {
    pt::ptree tree;
    if (!load(which, &tree)) return false;
    auto it = tree.find(key);
    if (it == tree.not_found() || !it->second.empty()) return false;  // missing or a container
    *val = it->second.data();
    return true;
}

bool web_cfg_int(web_cfg_which which, const char *key, int *val) {
    std::string s;
    if (!raw(which, key, &s) || s.empty() || !(s[0] == '-' || isdigit((unsigned char) s[0]))) return false;
    *val = (int) strtol(s.c_str(), nullptr, 0);
    return true;
}

bool web_cfg_bool(web_cfg_which which, const char *key, bool *val) {
    std::string s;
    if (!raw(which, key, &s) || (s != "true" && s != "false")) return false;
    *val = s == "true";
    return true;
}

bool web_cfg_string(web_cfg_which which, const char *key, std::string *val) {
    std::string s;
    if (!raw(which, key, &s)) return false;
    *val = web_pct_decode(s);
    return true;
}

void web_cfg_walk(web_cfg_which which, const char *scope,
                  const std::function<void(const std::string &, const std::string &)> &fn) {
    pt::ptree tree;
    if (!load(which, &tree)) return;
    auto it = tree.find(scope);
    if (it == tree.not_found()) return;
    for (auto &m : it->second)
        if (!m.first.empty()) fn(m.first, m.second.data());
}

void web_cfg_adm_default_int(const char *, int) {}

std::string web_pct_decode(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size() && isxdigit((unsigned char) s[i + 1]) &&
            isxdigit((unsigned char) s[i + 2])) {
            out += (char) strtol(s.substr(i + 1, 2).c_str(), nullptr, 16);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}
