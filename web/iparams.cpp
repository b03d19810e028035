/*
 * Fills in page templates from one global table of named texts. A build empties the table and
 * loads it from the configuration, then appends the generated style and script lists; later
 * additions go on the end, and expansion searches from the front, so the earlier of two equal
 * names wins. A build also drops whatever was added separately, which must then be added again.
 * One mutex covers the table and its count.
 */
#include "web/iparams.h"

#include <mutex>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/log.h"
#include "web/web_cfg.h"

// The first `n_iparams` entries are in use, and each owns its three strings.
iparam_t iparams[N_IPARAMS];
int n_iparams;
char *(*iparams_script_tags)();

// The public-IP service adds and the admin task rebuilds while the web server task
// expands pages, so the table is guarded (a rebuild frees the old texts).
static std::mutex iparams_mutex;

static void iparam_free(iparam_t *p) {
    free(p->name);
    free(p->value);
    free(p->value_decoded);
    *p = {};
}

// Caller holds the mutex. False when the table is full.
static bool add_locked(const std::string &name, const std::string &value) {
    // Checked before the count moves, so a full table stays as it was and the caller may carry on.
    if (n_iparams >= N_IPARAMS) {
        log_printf("iparams: table full, \"%s\" not added\n", name.c_str());
        return false;
    }
    iparam_t *p = &iparams[n_iparams++];
    p->name = strdup(name.c_str());
    p->value = strdup(value.c_str());
    // Decoded once here, so expanding a page only copies text. Callers must pass the value still
    // encoded, or it is decoded twice.
    p->value_decoded = strdup(web_pct_decode(value).c_str());
    return true;
}

void iparams_build() {
    static const char *const css[] = {"pkgs/font-awesome/css/font-awesome.css",
                                      "pkgs/text-security/text-security-disc.css",
                                      "pkgs/w3/w3.css",
                                      "norva/w3_ext.css",
                                      "rxui/rxui.css",
                                      "norva/norva.css"};
    // Tags come out in array order and browsers run plain scripts in that order, so a script must
    // follow those it needs while loading.
    static const char *const js[] = {"norva/norva_util.js", "norva/norva.js",      "norva/norva_ui.js",
                                     "norva/norva_map.js",  "norva/w3_util.js",    "pkgs/w3/w3color.js",
                                     "norva/monitor.js",    "rxui.js",             "dx.js",               "ima_adpcm.js",
                                     "audio.js",            "extensions/ext.js"};
    std::string css_list, js_list;
    for (const char *s : css) css_list += std::string("<link rel=\"stylesheet\" type=\"text/css\" href=\"") + s + "\" />\n";
    for (const char *s : js) js_list += std::string("<script src=\"") + s + "\"></script>\n";
    // The hook and the string building run before the lock is taken, which keeps page expansion
    // from waiting on them. Without a hook the list is empty but still added, so its token
    // disappears from the page.
    char *ext = iparams_script_tags ? iparams_script_tags() : nullptr;
    std::string ext_list = ext ? ext : "";
    free(ext);

    std::lock_guard<std::mutex> g(iparams_mutex);
    for (int i = 0; i < n_iparams; i++) iparam_free(&iparams[i]);
    n_iparams = 0;
    // The generated lists and the public address always find room: members past what is
    // left are logged and dropped, never fatal.
    int members = 0;
    // The key is decoded here, the value in `add_locked`. Members past the limit are still
    // counted, so the log can give the real total.
    web_cfg_walk(WEB_CFG_MAIN, "index_html_params", [&members](const std::string &key, const std::string &value) {
        if (members++ < N_IPARAMS_CFG) add_locked(web_pct_decode(key), value);
    });
    if (members > N_IPARAMS_CFG)
        log_printf("iparams: index_html_params has %d members, only the first %d are used\n", members, N_IPARAMS_CFG);
    add_locked("GEN_LIST_CSS", css_list);
    add_locked("GEN_LIST_JS", js_list);
    add_locked("EXT_LIST_JS", ext_list);
}

// Appends without looking for an existing entry of that name. Both pointers must be non-null, as
// they become `std::string`.
void iparams_add(const char *name, const char *value) {
    std::lock_guard<std::mutex> g(iparams_mutex);
    add_locked(name, value);
}

iparams_expanded_t iparams_expand(const char *data, size_t size) {
    std::string out;
    out.reserve(size);
    bool dirty = false;
    // Held for the whole scan, because `hit` points into the table.
    std::lock_guard<std::mutex> g(iparams_mutex);
    for (size_t i = 0; i < size;) {
        // The bound is tested before the next byte is read, so a `%` at the very end is copied as
        // plain text.
        if (data[i] != '%' || i + 1 >= size || data[i + 1] != '[') {
            out += data[i++];
            continue;
        }
        size_t start = i + 2, end = start;
        while (end < size && data[end] != ']') end++;
        size_t len = end - start;
        const iparam_t *hit = nullptr;
        for (int k = 0; k < n_iparams && !hit; k++)
            if (strncmp(iparams[k].name, data + start, len) == 0) hit = &iparams[k];
        if (hit) {
            // The inserted text isn't scanned again, so a token inside a value stays as it is.
            // With X = "12" alone in the table, "a%[X]b" becomes "a12b" and the scan resumes at
            // index 5.
            out += hit->value_decoded;
            dirty = true;
        } else {
            out.append(data + i, (end < size ? end + 1 : end) - i);  // unchanged, as it stood
        }
        // An unclosed token has run to the end of the data, which ends the loop.
        i = end < size ? end + 1 : end;
    }
    iparams_expanded_t r;
    r.size = out.size();
    // The extra byte holds a terminating zero that `size` doesn't count.
    r.data = (char *) malloc(r.size + 1);
    memcpy(r.data, out.data(), r.size);
    r.data[r.size] = 0;
    r.dirty = dirty;
    return r;
}
