/*
 * Guards configuration saves at two points. A complete admin document is parsed with jsmn and the
 * port members at its top level are held to their ranges, the first bad one being returned by
 * name. Separately, a dropped save command marks its connection through save_lost and the browser
 * gets a failure message.
 */
#include "rx/save_check.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "init/jsmn.h"
#include "rx/conn.h"
#include "rx/send_msg.h"
#include "support/log.h"

const char *save_value_refused(bool admin_doc, const char *doc) {
    if (!admin_doc || !doc) return nullptr;
    static const struct {
        const char *key;
        long lo;
    } ports[] = {{"port", 0}, {"port_ext", 0}, {"port_http_local", 1}};
    size_t len = strlen(doc);
    jsmn_parser p;
    jsmn_init(&p);
    // Without a token array jsmn only counts, which sizes the vector for the second parse.
    int n = jsmn_parse(&p, doc, len, nullptr, 0);
    if (n < 1) return nullptr;  // the save's own parse refuses it
    std::vector<jsmntok_t> tok(n);
    jsmn_init(&p);
    if (jsmn_parse(&p, doc, len, tok.data(), (unsigned) n) != n || tok[0].type != JSMN_OBJECT) return nullptr;
    // Top-level members: key token, then the value and everything inside it.
    for (int i = 1; i + 1 < n;) {
        const jsmntok_t &k = tok[i], &v = tok[i + 1];
        std::string key(doc + k.start, k.end - k.start);
        for (auto &pt : ports) {
            if (key != pt.key) continue;
            std::string val(doc + v.start, v.end - v.start);
            char *end = nullptr;
            // Only a bare whole number passes: "80" in quotes is a string, and 80.5 or true stops
            // strtol before the end.
            long x = v.type == JSMN_PRIMITIVE ? strtol(val.c_str(), &end, 10) : -1;
            if (v.type != JSMN_PRIMITIVE || val.empty() || *end || x < pt.lo || x > 65535) return pt.key;
        }
        // Skipping by end offset steps over nested tokens, so a "port" inside another member's
        // object is not checked.
        int j = i + 1, last = v.end;
        while (j < n && tok[j].start < last) j++;
        i = j;
    }
    return nullptr;
}

void save_piece_dropped(conn_t *c, web_conn *mc, const char *cmd, int len) {
    static const char head[] = "SET save_";
    if (!c || len < (int) sizeof(head) - 1 || memcmp(cmd, head, sizeof(head) - 1) != 0) return;
    std::string name(cmd + sizeof(head) - 1, strnlen(cmd + sizeof(head) - 1, len - (sizeof(head) - 1)));
    // "SET save_cfg=..." yields cfg.
    name = name.substr(0, name.find_first_of("_="));
    c->save_lost = 1;
    log_printf("save_config: a piece of the %s save was dropped (queue full): the save is refused\n", name.c_str());
    send_msg_mc(mc, false, "MSG save_failed=%s", name.c_str());
}
