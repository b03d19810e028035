// The configuration tokenizer and store: a document on disk is loaded, edited and saved
// as the server does. Input: the document, a line "@@@", then edit lines "OP id value":
//   i/f/b/s/o  set an int, float, bool, string or object value    r  remove a member
//   I/F/B/S    default an int, float, bool or string              g  read id every way
//   w          walk the members (scope = id)                      v  save and load again
// First byte: bit 0 the main document (else the admin document).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "init/cfg.h"
#include "init/jsmn.h"
#include "support/str.h"
#include "tests/fuzz/fuzz_env.h"

namespace {

// Every token lies inside the text, and counting finds as many tokens as a full pass.
void check_tokens(const char *js, size_t len) {
    jsmn_parser p;
    jsmn_init(&p);
    int n = jsmn_parse(&p, js, len, nullptr, 0);
    if (n <= 0) return;
    std::vector<jsmntok_t> t(n);
    jsmn_init(&p);
    int m = jsmn_parse(&p, js, len, t.data(), (unsigned) n);
    // Counting alone cannot see a container left open; a full pass that succeeds agrees.
    if (m < 0) return;
    if (m != n) {
        fprintf(stderr, "count pass %d, token pass %d\n", n, m);
        abort();
    }
    for (int i = 0; i < n; i++)
        if (t[i].start < 0 || t[i].end < t[i].start || (size_t) t[i].end > len) {
            fprintf(stderr, "token %d: %d..%d of %zu\n", i, t[i].start, t[i].end, len);
            abort();
        }
}

bool plain_id(const std::string &id) {
    if (id.empty()) return false;
    for (char ch : id)
        if (!(ch >= 'a' && ch <= 'z') && ch != '_') return false;
    return true;
}

// Members can be set in a document that is an object.
bool object_doc(cfg_t *c) { return (c->flags & CFG_PARSED) && c->ntok > 0 && c->tokens[0].type == JSMN_OBJECT; }

bool walk_cb(cfg_t *, void *, void *arg, jsmntok_t *, int, const cfg_walk_t *, void **) {
    (*(int *) arg)++;
    return false;
}

void edit(cfg_t *c, char op, const std::string &id, const std::string &val) {
    const char *i = id.c_str(), *v = val.c_str();
    bool err = false;
    switch (op) {
        case 'i': {
            int x = atoi(v);
            // A plain name set to a number (the setter did not refuse) reads back as that number.
            if (_cfg_set_int(c, i, x) > 0 && plain_id(id) && object_doc(c)) {
                int got = cfg_int(c, i, &err);
                if (err || got != x) {
                    fprintf(stderr, "set %s=%d, read %d (err %d)\n", i, x, got, err);
                    abort();
                }
            }
            break;
        }
        case 'f': _cfg_set_float(c, i, atof(v)); break;
        case 'b': _cfg_set_bool(c, i, atoi(v)); break;
        case 's': {
            if (_cfg_set_string(c, i, v) > 0 && plain_id(id) && object_doc(c)) {
                // Setters take percent-encoded text and getters decode it.
                char *got = cfg_string(c, i, &err);
                std::string want = pct_decode(std::string_view(v));
                // The getters hand out C strings: a "%00" ends the value there.
                want.resize(std::min(want.size(), want.find('\0')));
                if (err || !got || want != got) {
                    fprintf(stderr, "set %s=\"%s\", read \"%s\" (err %d)\n", i, v, got ? got : "(null)", err);
                    abort();
                }
                cfg_string_free(c, got);
            }
            break;
        }
        case 'o': _cfg_set_object(c, i, v); break;
        case 'r': _cfg_set_int(c, i, 0, CFG_REMOVE); break;
        case 'I': _cfg_default_int(c, i, atoi(v)); break;
        case 'F': _cfg_default_float(c, i, atof(v)); break;
        case 'B': _cfg_default_bool(c, i, atoi(v)); break;
        case 'S': _cfg_default_string(c, i, v); break;
        case 'g': {
            cfg_int(c, i, &err);
            cfg_float(c, i, &err);
            cfg_bool(c, i, &err);
            cfg_string_free(c, cfg_string(c, i, &err));
            cfg_string_free(c, cfg_array(c, i, &err));
            cfg_string_free(c, cfg_object(c, i, &err));
            break;
        }
        case 'w': {
            int n = 0;
            _cfg_walk_json(c, id.empty() ? nullptr : i, walk_cb, nullptr, &n);
            break;
        }
        case 'v': {
            std::string before = c->json ? c->json : "";
            int ok = cfg_save_json(c, c->json);
            if (ok) {
                _cfg_load_json(c);
                check_tokens(c->json, strlen(c->json));
            }
            break;
        }
        default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::env_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InputScope scope;
    if (size == 0) return 0;
    std::string in((const char *) data + 1, size - 1);
    size_t sep = in.find("\n@@@\n");
    std::string doc = in.substr(0, sep);
    std::string edits = sep == std::string::npos ? "" : in.substr(sep + 5);
    check_tokens(doc.data(), doc.size());
    cfg_t *c = (data[0] & 1) ? cfg : adm;
    fuzz::write_file(data[0] & 1 ? "/root/config/sondrel.json" : "/root/config/admin.json", doc);
    if (!_cfg_load_json(c)) return 0;
    for (const std::string &l : fuzz::lines((const uint8_t *) edits.data(), edits.size())) {
        if (l.empty()) continue;
        size_t a = l.find(' ', 2);
        std::string id = l.size() > 2 ? l.substr(2, a == std::string::npos ? std::string::npos : a - 2) : "";
        std::string val = a == std::string::npos ? "" : l.substr(a + 1);
        edit(c, l[0], id, val);
    }
    return 0;
}
