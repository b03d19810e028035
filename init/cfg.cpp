// Configuration objects: loading, tokenizing, look-ups, walks and typed getters.
#include "init/cfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "init/cfg_int.h"
#include "support/board.h"
#include "support/log.h"
#include "support/str.h"

// Holds each JSON document as one text buffer plus a jsmn token array whose offsets point into
// that text, so the two are usable only as a matching pair; CFG_PARSED records that they match.
// cfg_init loads a file or takes a caller's text, cfg_parse_json builds the tokens, and the typed
// getters find a value through _cfg_lookup_json and convert it with the cfg_tok_ functions. Each
// object has its own lock, which is taken again by nested calls on the same thread.
// cfg_startup_init must run before settings are read from the main objects, and its hooks fire
// once the serial number is known.
cfg_t cfg_s, adm_s, dx_s, dxcfg_s, dxcomm_s, dxcomm_cfg_s;
cfg_t *const cfg = &cfg_s;
cfg_t *const adm = &adm_s;
cfg_t *const dx = &dx_s;
cfg_t *const dxcfg = &dxcfg_s;
cfg_t *const dxcomm = &dxcomm_s;
cfg_t *const dxcomm_cfg = &dxcomm_cfg_s;

// Set by cfg_startup_init; 0 when neither the configuration nor the board supplies one.
int serial_number;

namespace {

// Ties an object to its file and to flags that are added to those passed to cfg_init. Without a
// text argument, cfg_init panics for an object that is not in this table.
struct global_cfg_t {
    cfg_t *c;
    const char *file;
    u32 flags;
};

const global_cfg_t globals[] = {
    {&cfg_s, "/root/config/sondrel.json", 0},
    {&adm_s, "/root/config/admin.json", 0},
    {&dx_s, "/root/config/dx.json", CFG_NO_CHECK | CFG_INT_DEC | CFG_NO_INIT_PARSE},
    {&dxcfg_s, "/root/config/dx_config.json", CFG_INT_DEC | CFG_NO_INIT_PARSE},
    {&dxcomm_s, "/root/config/dx_community.json", CFG_INT_DEC | CFG_NO_INIT_PARSE},
    {&dxcomm_cfg_s, "/root/config/dx_community_config.json", CFG_INT_DEC | CFG_NO_INIT_PARSE},
};

// A bare member without enclosing braces, because _cfg_load_json splices it in ahead of the
// document's last closing brace.
const char *passbands_default =
    "\"passbands\":{"
    "\"am\":{\"lo\":-4900, \"hi\":4900}, "
    "\"amn\":{\"lo\":-2500, \"hi\":2500}, "
    "\"sam\":{\"lo\":-4900, \"hi\":4900}, "
    "\"sal\":{\"lo\":-4900, \"hi\":   0}, "
    "\"sau\":{\"lo\":    0, \"hi\":4900}, "
    "\"sas\":{\"lo\":-4900, \"hi\":4900}, "
    "\"qam\":{\"lo\":-4900, \"hi\":4900}, "
    "\"drm\":{\"lo\":-5000, \"hi\":5000}, "
    "\"lsb\":{\"lo\":-2700, \"hi\":-300}, "
    "\"lsn\":{\"lo\":-2400, \"hi\":-300}, "
    "\"usb\":{\"lo\":  300, \"hi\":2700}, "
    "\"usn\":{\"lo\":  300, \"hi\":2400}, "
    "\"cw\": {\"lo\":  300, \"hi\": 700}, "
    "\"cwn\":{\"lo\":  470, \"hi\": 530}, "
    "\"nbfm\":{\"lo\":-6000, \"hi\":6000}, "
    "\"nnfm\":{\"lo\":-3000, \"hi\":3000}, "
    "\"iq\": {\"lo\":-5000, \"hi\":5000}"
    "}";

void init_lock(cfg_t *c);

// The globals' locks exist from the start, so any call before cfg_init is safe.
struct global_locks_t {
    // Must stay below the objects and the table, since static objects in one source file are
    // constructed in the order they are defined.
    global_locks_t() {
        for (const global_cfg_t &g : globals) init_lock(g.c);
    }
} global_locks;

// Keeps the pointer and not a copy, so the name has to live as long as the object; in-memory
// objects pass their own name_buf for that reason.
void set_names(cfg_t *c, const char *filename) {
    c->filename = filename;
    const char *b = strrchr(filename, '/');
    c->basename = b ? b + 1 : filename;
    snprintf(c->tokens_tag, sizeof(c->tokens_tag), "tokens:%s", filename);
    snprintf(c->text_tag, sizeof(c->text_tag), "json_buf:%s", filename);
}

void init_lock(cfg_t *c) {
    // A second call leaves the existing lock alone, as it may already be in use.
    if (!c->lock.init) lock_init(&c->lock, "&cfg->lock", true);
}

// Compact size form for logs: 999, 1.5k, 2.5M, 1.0G.
const char *size_str(int v, char *buf, size_t n) {
    if (v < 1000) snprintf(buf, n, "%d", v);
    else if (v < 1000000) snprintf(buf, n, "%.1fk", v * 0.001);
    else if (v <= 999999999) snprintf(buf, n, "%.1fM", v * 0.000001);
    else snprintf(buf, n, "%.1fG", v * 0.000000001);
    return buf;
}

// The size shown is that of the text buffer, which can be larger than the text in it.
void log_reading(cfg_t *c) {
    char b[16];
    log_printf("reading configuration from file %s: %d tokens (%s bytes)\n", c->filename, c->ntok,
               size_str(c->json_size, b, sizeof(b)));
}


// The first character of a primitive decides which getters accept it. A null starts with 'n' and
// so fails the integer, float and boolean tests alike.
bool starts_int(char c) { return c == '-' || (c >= '0' && c <= '9'); }
bool starts_float(char c) { return c == '.' || starts_int(c); }
bool starts_bool(char c) { return c == 't' || c == 'f'; }

std::vector<void (*)()> &cfg_hooks(cfg_hook_e when) {
    // A static inside the function exists at the first call, so hooks can be added from
    // constructors of other source files whatever their order.
    static std::vector<void (*)()> v[CFG_N_HOOKS];
    return v[when];
}

// Runs hooks in the order they were added. A hook must not add another to the same list, because
// growing the vector would invalidate this loop.
void cfg_hooks_run(cfg_hook_e when) {
    for (void (*h)() : cfg_hooks(when)) h();
}
}  // namespace

// The result is a heap block of len + 1 bytes that the caller has to free.
char *cfg_decode_copy(const char *s, int len) {
    char *d = (char *) malloc(len + 1);
    if (!d) panic("cfg malloc");
    pct_decode(s, (size_t) len, d, (size_t) len + 1);
    return d;
}

// Decides whether log lines hide a value. The words match anywhere in the id, ignoring case, while
// "pass" counts only at the end: "admin_password" and "userpass" are hidden, "passbands" is not.
bool cfg_secret_id(const char *id) {
    if (!id) return false;
    static const char *const words[] = {"password", "pwd", "passwd", "key", "secret", "token"};
    for (const char *w : words)
        if (strcasestr(id, w)) return true;
    size_t n = strlen(id);
    return n >= 4 && strcasecmp(id + n - 4, "pass") == 0;
}

void cfg_remove_comments(char *s) {
    // A "//" line after a newline goes with its own newline; the first line is not looked at.
    char *r = s, *w = s;
    while (*r) {
        // Only a "//" directly after a newline counts, so an indented comment or one behind a
        // value stays in the text, and so does the "//" of a web address inside a string.
        // "a\n//x\nb" becomes "a\nb". The write position never passes the read position, which
        // lets the text shrink in place.
        if (r[0] == '\n' && r[1] == '/' && r[2] == '/') {
            *w++ = *r++;
            while (*r && *r != '\n') r++;
            if (*r == '\n') r++;
            // The next line may be a comment too: look again from the newline just written.
            while (r[0] == '/' && r[1] == '/') {
                while (*r && *r != '\n') r++;
                if (*r == '\n') r++;
            }
            continue;
        }
        *w++ = *r++;
    }
    *w = '\0';
}

static const char *jsmn_err_text(int r) {
    switch (r) {
        case JSMN_ERROR_INVAL: return "invalid character inside JSON string";
        case JSMN_ERROR_PART: return "the string is not a full JSON packet, more bytes expected";
        default: return "(unknown error)";
    }
}

// Replaces the tokens with those of the current text. Failure returns 0 and leaves the object
// without usable tokens, or panics when fatal is set.
int cfg_parse_json(cfg_t *c, bool fatal) {
    lock_guard_t g(&c->lock);
    if (!c->filename) set_names(c, "(unnamed)");
    if (c->tok_size == 0) c->tok_size = 64;
    // An object without text gets an empty string, which parses to zero tokens and counts as
    // success; look-ups then find nothing.
    if (!c->json) {
        c->json_size = 1;
        c->json = (char *) calloc(1, 1);
    }
    // Has to come before parsing, because removing comments shifts the text that the token offsets
    // refer to.
    cfg_remove_comments(c->json);
    size_t len = strlen(c->json);
    jsmn_parser p;
    int r;
    // A full token array means starting over with four times the room: 64, 256, 1024. The size
    // reached is kept, so the next parse of a similar document fits at once.
    for (;;) {
        free(c->tokens);
        c->tokens = (jsmntok_t *) calloc(c->tok_size, sizeof(jsmntok_t));
        if (!c->tokens) panic("cfg tokens");
        jsmn_init(&p);
        r = jsmn_parse(&p, c->json, len, c->tokens, (unsigned) c->tok_size);
        if (r != JSMN_ERROR_NOMEM) break;
        c->tok_size *= 4;
    }
    if (r >= 0) {
        c->ntok = r;
        c->flags |= CFG_PARSED;
        // The index holds token numbers of the previous parse and would lead to wrong members.
        cfg_index_drop(c);
        return 1;
    }
    cfg_index_drop(c);
    c->ntok = 0;
    c->flags &= ~CFG_PARSED;
    log_printf("cfg_parse_json: file %s position=%d token=%d %s\n", c->filename, (int) p.pos, (int) p.toknext,
               jsmn_err_text(r));
    // The excerpt starts up to four characters before the error and ends at a newline or after 64
    // characters. For position 10 it starts at 6, and the caret is indented by 4.
    int from = p.pos >= 4 ? (int) p.pos - 4 : 0;
    int nl = from;
    while (c->json[nl] && c->json[nl] != '\n') nl++;
    log_printf("%.*s\n", MIN(64, nl - from), c->json + from);
    int blanks = (int) p.pos - from;
    log_printf("%*s^ JSON error position\n", blanks, "");
    if (fatal) panic("jsmn_parse");
    return 0;
}

// Makes the buffer hold at least size bytes and keeps its text; true when it was replaced.
// Pointers into the old buffer are then dead, while tokens survive because they store offsets.
static bool grow_json(cfg_t *c, int size) {
    if (c->json && c->json_size >= size) return false;
    char *n = (char *) calloc(1, size);
    if (!n) panic("cfg grow");
    if (c->json) {
        memcpy(n, c->json, strlen(c->json) + 1);
        free(c->json);
    }
    c->json = n;
    c->json_size = size;
    return true;
}

void cfg_grow_json(cfg_t *c, int size) { grow_json(c, size); }

// Reads the file into the text buffer; false when it does not exist.
static bool read_text(cfg_t *c) {
    std::string path = board_path(c->filename);
    struct stat st;
    if (stat(path.c_str(), &st) < 0) return false;
    int size = (int) st.st_size;
    // One byte more than the file, for the terminator.
    grow_json(c, size + 1);
    if (size > 0x20000) log_printf("CAUTION: large configuration file, will take time to parse: %s ...\n", c->filename);
    FILE *f = fopen(path.c_str(), "r");
    if (!f) sys_panic("_cfg_load_json fopen");
    // The count actually read sets the end of the text, as it may be less than the size from stat.
    size_t n = fread(c->json, 1, size, f);
    fclose(f);
    c->json[n] = '\0';
    // Editors on some systems start UTF-8 files with a byte-order mark; it is no part of
    // the document.
    if (n >= 3 && memcmp(c->json, "\xef\xbb\xbf", 3) == 0) {
        // n - 2 bytes are the n - 3 that remain plus the terminator.
        memmove(c->json, c->json + 3, n - 2);
        n -= 3;
    }
    if (n > 0 && c->json[n - 1] == '\n') c->json[n - 1] = '\0';
    return true;
}

// Returns 0 when the file is missing or does not parse. For the main configuration it also adds
// the default passbands when the text lacks that member, and saves the result.
int _cfg_load_json(cfg_t *c) {
    lock_guard_t g(&c->lock);
    if (!read_text(c)) return 0;
    if (c == cfg && !strstr(c->json, "\"passbands\":")) {
        // Only a document that parses gets the default member; a broken one is reported as it is.
        if (!(c->flags & CFG_LOAD_ONLY) && !cfg_parse_json(c, false)) return 0;
        // Kept so that the text can be put back if the save below fails.
        char *orig = strdup(c->json);
        int blen = (int) strlen(c->json);
        // The growth covers the inserted member, a comma and the terminator; it has to happen
        // before end is taken, since it can move the buffer.
        if (c->json_size < blen + (int) strlen(passbands_default) + 4) grow_json(c, c->json_size + 1024 + (int) strlen(passbands_default));
        char *end = strrchr(c->json, '}');
        if (end) {
            char *q = end - 1;
            while (q >= c->json && (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r')) q--;
            // "{}" takes the member without a comma, while {"a":1} needs one before it.
            bool empty = q >= c->json && *q == '{';
            // Copied first, because the strcpy below overwrites everything from the closing brace
            // on.
            std::string tail(end + 1);
            std::string ins = std::string(empty ? "" : ",") + passbands_default + "}" + tail;
            strcpy(end, ins.c_str());
            if (cfg_save_json(c, c->json)) {
                free(orig);
                return 1;
            }
        }
        strcpy(c->json, orig);
        free(orig);
    }
    if (c->flags & CFG_LOAD_ONLY) return 1;
    return cfg_parse_json(c, false);
}

void _cfg_update_json(cfg_t *c) {
    lock_guard_t g(&c->lock);
    // Acts only for objects that are saved without a re-parse and whose tokens no longer match the
    // text; otherwise it does nothing. A parse failure here is fatal.
    if ((c->flags & CFG_SAVE_NO_REPARSE) && !(c->flags & CFG_PARSED)) {
        log_printf("_cfg_update_json: cfg <%s> OUT-OF-DATE re-parsing\n", c->basename);
        cfg_parse_json(c, true);
    }
}

void cfg_hook_add(cfg_hook_e when, void (*hook)()) { cfg_hooks(when).push_back(hook); }

// With text it builds an in-memory object, which the caller ends with cfg_destroy; without, it
// loads one of the fixed configuration files. Result 1 on success.
int cfg_init(cfg_t *c, u32 flags, const char *text, const char *name) {
    if (text) {
        // An in-memory object: a caller's document, parse failure is not fatal.
        cfg_free_buffers(c);
        // The object must be zeroed or set up earlier, since its old buffers are freed first, and
        // nobody else may be using it, since the wipe includes its lock.
        memset((void *) c, 0, sizeof(*c));
        init_lock(c);
        c->flags = flags | CFG_IN_MEMORY;
        c->name_buf = strdup(name ? name : "(in-memory)");
        set_names(c, c->name_buf);
        int len = (int) strlen(text);
        c->json = (char *) malloc(len + 1);
        memcpy(c->json, text, len + 1);
        c->json_size = len + 1;
        if (!cfg_parse_json(c, false)) {
            log_printf("JSON parse failed: %s\n", c->filename);
            // cfg_destroy ignores objects that are not marked as initialized, so the mark is set
            // just to have the buffers released.
            c->init = true;
            cfg_destroy(c);
            return 0;
        }
        c->init = true;
        return 1;
    }

    const global_cfg_t *gc = nullptr;
    for (const global_cfg_t &x : globals)
        if (x.c == c) gc = &x;
    if (!gc) panic("cfg_init cfg");
    init_lock(c);
    lock_guard_t g(&c->lock);
    // A repeated call succeeds without reading the file again, and its flags argument has no
    // effect.
    if (c->init) {
        if (!(c->flags & CFG_NO_INIT_PARSE)) log_reading(c);
        return 1;
    }
    set_names(c, gc->file);
    c->flags = flags | gc->flags;
    // These files are not parsed here. With CFG_LOAD_ONLY the text is read; otherwise the object
    // is only named and marked, and look-ups return nothing until it has been parsed.
    if (c->flags & CFG_NO_INIT_PARSE) {
        if (c->flags & CFG_LOAD_ONLY) {
            log_printf("reading configuration from file %s\n", c->filename);
            if (!read_text(c)) {
                log_printf("configuration file %s doesn't exist\n", c->filename);
                return 0;
            }
        }
        c->init = true;
        return 1;
    }
    // A missing file and a broken document both end in a panic; the access call only decides
    // whether the log says that the file is missing.
    if (!_cfg_load_json(c)) {
        if (access(board_path(c->filename).c_str(), F_OK) < 0)
            log_printf("configuration file %s doesn't exist\n", c->filename);
        panic("cfg_init json");
    }
    c->init = true;
    log_reading(c);

    if (c == cfg) {
        std::string ap = board_path("/root/config/admin.json");
        if (access(ap.c_str(), F_OK) < 0) {
            // It will hold the admin password: only the server may read it.
            int fd = open(ap.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                if (write(fd, "{}", 2) != 2) {}
                close(fd);
            }
            // Runs with the lock of cfg held, so adm's lock is taken second. Code that needs both
            // has to take them in this order to avoid a deadlock.
            cfg_init(adm, 0);
            log_printf("#### transitioning to admin.json file ####\n");
            cfg_hooks_run(CFG_HOOK_ADMIN_MADE);
        }
    }
    return 1;
}

struct cfg_index_t {
    std::unordered_map<std::string, int> top;  // name: its key token; the first of equal names
};

// Needed whenever the token array changes; the next top-level look-up builds a new index.
void cfg_index_drop(cfg_t *c) {
    delete c->index;
    c->index = nullptr;
}

// Clearing the pointers makes a second call harmless. filename and basename may still point into
// the freed name_buf, so the caller has to reset them.
void cfg_free_buffers(cfg_t *c) {
    cfg_index_drop(c);
    free(c->json);
    free(c->tokens);
    free(c->name_buf);
    c->json = nullptr;
    c->tokens = nullptr;
    c->name_buf = nullptr;
}

void cfg_destroy(cfg_t *c) {
    // Does nothing for the file-backed objects.
    if (!c->init || !(c->flags & CFG_IN_MEMORY)) return;
    lock_guard_t g(&c->lock);
    cfg_free_buffers(c);
    c->filename = c->basename = nullptr;
    c->json_size = c->tok_size = c->ntok = 0;
    c->init = false;
}

// Hands out the internal buffer and not a copy. The lock is released on return, so the pointer
// holds only until the buffer is replaced or freed. size receives the buffer's capacity, not the
// text length.
char *cfg_get_json(cfg_t *c, int *size) {
    if (!c->lock.init) return nullptr;
    lock_guard_t g(&c->lock);
    if (!c->init) return nullptr;
    char *s = c->json;
    if (size) *size = c->json_size;
    return s;
}

// Index of the first token after the subtree that starts at i.
int cfg_tok_skip(const cfg_t *c, int i) {
    const jsmntok_t *t = c->tokens;
    int end = t[i].end;
    int j = i + 1;
    // A key is a string of size 1, and skipping it skips its value too. In {"a":{"b":1},"c":2} the
    // tokens are 0 object, 1 a, 2 object, 3 b, 4 1, 5 c, 6 2, and skipping from 1 gives 5.
    if (t[i].type == JSMN_STRING && t[i].size == 1 && j < c->ntok) return cfg_tok_skip(c, j);
    if (t[i].type != JSMN_OBJECT && t[i].type != JSMN_ARRAY) return j;
    while (j < c->ntok && t[j].start < end) j++;
    return j;
}

static bool key_is(const cfg_t *c, const jsmntok_t *k, const char *name, size_t nlen) {
    // Size 1 tells a key from a string value, which has size 0. Lengths are compared because a
    // token has no terminator in the text: "am" must not match "amn".
    return k->type == JSMN_STRING && k->size == 1 && (size_t) (k->end - k->start) == nlen &&
           memcmp(c->json + k->start, name, nlen) == 0;
}

// Value token of member `name` of the object token at index obj, or nullptr. The top level
// (hundreds of settings, each read at every save) is looked up by name.
static jsmntok_t *find_member(cfg_t *c, int obj, const char *name, size_t nlen) {
    if (obj >= c->ntok || c->tokens[obj].type != JSMN_OBJECT) return nullptr;
    int end = c->tokens[obj].end;
    if (obj == 0) {
        // Built on the first top-level look-up after a parse. emplace keeps the earlier entry when
        // a name occurs twice, in line with the linear search used for nested objects.
        if (!c->index) {
            c->index = new cfg_index_t;
            for (int i = 1; i + 1 < c->ntok && c->tokens[i].start < end; i = cfg_tok_skip(c, i)) {
                const jsmntok_t *k = &c->tokens[i];
                if (k->type == JSMN_STRING && k->size == 1)
                    c->index->top.emplace(std::string(c->json + k->start, (size_t) (k->end - k->start)), i);
            }
        }
        auto it = c->index->top.find(std::string(name, nlen));
        return it == c->index->top.end() ? nullptr : &c->tokens[it->second + 1];
    }
    int i = obj + 1;
    while (i + 1 < c->ntok && c->tokens[i].start < end) {
        jsmntok_t *k = &c->tokens[i];
        if (key_is(c, k, name, nlen)) return k + 1;
        i = cfg_tok_skip(c, i);
    }
    return nullptr;
}

// Finds the value token for an id such as "passbands.am". The pointer leads into the token array,
// so a caller should hold the lock for as long as it uses the token.
jsmntok_t *_cfg_lookup_json(cfg_t *c, const char *id, int mode) {
    if (!c->lock.init) return nullptr;
    lock_guard_t g(&c->lock);
    // Out-of-date tokens (after a save without re-parse) would point into another text.
    if (!c->init || !c->json || !c->tokens || c->ntok < 1 || !(c->flags & CFG_PARSED)) return nullptr;
    const char *dot = strchr(id, '.');
    // Only an id with exactly one dot is split into scope and member; "a.b.c" is looked up whole
    // as a top-level name.
    bool split = dot && !strchr(dot + 1, '.') && mode != CFG_OPT_NO_DOT;
    if (!split) return find_member(c, 0, id, strlen(id));
    jsmntok_t *scope = find_member(c, 0, id, dot - id);
    if (mode == CFG_OPT_ID1) return scope;
    // Without the scope object a setter stores the whole id as one name: find it again
    // that way, so that it is neither lost nor added once more on every start.
    if (!scope) return find_member(c, 0, id, strlen(id));
    if (scope->type != JSMN_OBJECT) return nullptr;
    jsmntok_t *v = find_member(c, (int) (scope - c->tokens), dot + 1, strlen(dot + 1));
    // The special value means that the scope object exists but lacks the member. It is not a token
    // and must not be dereferenced.
    return v ? v : CFG_LOOKUP_LVL1;
}

// Calls cb for the tokens in text order and once more, with index -1, when a container closes. A
// true result from cb stops the walk and returns what it stored in rv. With a scope, only the
// direct contents of that top-level member are reported.
void *_cfg_walk_json(cfg_t *c, const char *scope, cfg_walk_cb_t cb, void *wanted, void *arg) {
    if (!c->lock.init) return nullptr;
    lock_guard_t g(&c->lock);
    if (!c->init || !c->json || !c->tokens) return nullptr;
    // One open container; remaining counts the members or elements not yet finished.
    struct level_t {
        int tok;
        int remaining;
        bool object;
        bool scope;
    };
    std::vector<level_t> st;
    bool value_next = false;  // the previous token was a key
    bool scope_key = false;   // ... and it was the scope's name at depth 1
    size_t slen = scope ? strlen(scope) : 0;
    void *rv = nullptr;
    for (int i = 0; i < c->ntok; i++) {
        jsmntok_t *t = &c->tokens[i];
        cfg_walk_t ws;
        ws.depth = (int) st.size();
        ws.remaining = st.empty() ? 0 : st.back().remaining;
        bool in_scope = !st.empty() && st.back().scope;
        ws.in_scope = in_scope;
        // Inside the root object the depth is 1, so the direct contents of the scope have depth 2.
        if (!scope || (in_scope && ws.depth == 2))
            if (cb(c, wanted, arg, t, i, &ws, &rv)) return rv;
        bool is_key = !value_next && !st.empty() && st.back().object && t->type == JSMN_STRING;
        if (is_key) {
            value_next = true;
            scope_key = scope && ws.depth == 1 && key_is(c, t, scope, slen);
            // A key does not reduce the parent's count; its value does, so each member counts
            // once.
            continue;
        }
        bool opens_scope = value_next && scope_key;
        value_next = scope_key = false;
        // Only containers with contents are pushed, because it is their last element that closes
        // them. Empty ones are closed at once below.
        if ((t->type == JSMN_OBJECT || t->type == JSMN_ARRAY) && t->size > 0) {
            st.push_back({i, t->size, t->type == JSMN_OBJECT, opens_scope || in_scope});
            continue;
        }
        if (t->type == JSMN_OBJECT || t->type == JSMN_ARRAY) {
            ws.depth = (int) st.size();
            if (!scope || (in_scope && ws.depth == 2))
                if (cb(c, wanted, arg, t, -1, &ws, &rv)) return rv;
        }
        // A finished value may complete its container, which is then itself a finished value one
        // level up. In {"a":[1,2]} the 2 closes the array and after it the object.
        while (!st.empty()) {
            if (--st.back().remaining > 0) break;
            level_t lv = st.back();
            st.pop_back();
            cfg_walk_t we;
            // Taken after the pop, so a container closes at the same depth at which it was opened.
            we.depth = (int) st.size();
            we.remaining = 0;
            we.in_scope = lv.scope;
            if (!scope || (lv.scope && we.depth == 2))
                if (cb(c, wanted, arg, &c->tokens[lv.tok], -1, &we, &rv)) return rv;
        }
    }
    return nullptr;
}

// ---- getters

namespace {

// Turns the "member missing" marker into a null pointer, which the getters treat like any other
// missing value.
jsmntok_t *getter_lookup(cfg_t *c, const char *id, u32 flags) {
    jsmntok_t *t = _cfg_lookup_json(c, id, (flags & CFG_NO_DOT) ? CFG_OPT_NO_DOT : CFG_OPT_NONE);
    return t == CFG_LOOKUP_LVL1 ? nullptr : t;
}

// Also reached when the value exists but has the wrong type. Without CFG_REQUIRED the getter goes
// on to return its fallback.
void missing(cfg_t *c, const char *id, bool *error, u32 flags, const char *getter) {
    if (error) *error = true;
    if (flags & CFG_REQUIRED) {
        log_printf("%s: required parameter not found: %s\n", c->filename, id);
        panic(getter);
    }
}

const char *shown(const char *id, const char *v) { return cfg_secret_id(id) ? "(not shown)" : v; }

}  // namespace

// Quoted numbers are rejected, because they are strings and not primitives. dec forces base 10;
// otherwise the prefix selects the base, so 010 reads as 8 and 0x10 as 16.
static int tok_int(cfg_t *c, jsmntok_t *t, int *out, bool dec) {
    if (!t || t->type != JSMN_PRIMITIVE || !starts_int(c->json[t->start])) return 0;
    // Out of the int range the value saturates, as the board's 32-bit strtol does, instead
    // of wrapping (99999999999 would read as 1215752191).
    long long v = strtoll(c->json + t->start, nullptr, dec ? 10 : 0);
    *out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int) v;
    return 1;
}

int cfg_tok_int(cfg_t *c, jsmntok_t *t, int *out) { return tok_int(c, t, out, c->flags & CFG_INT_DEC); }

// Integers are accepted as well, and so is a leading point as in .5.
int cfg_tok_float(cfg_t *c, jsmntok_t *t, double *out) {
    if (!t || t->type != JSMN_PRIMITIVE || !starts_float(c->json[t->start])) return 0;
    *out = strtod(c->json + t->start, nullptr);
    return 1;
}

int cfg_tok_bool(cfg_t *c, jsmntok_t *t, int *out) {
    if (!t || t->type != JSMN_PRIMITIVE || !starts_bool(c->json[t->start])) return 0;
    *out = c->json[t->start] == 't';
    return 1;
}

// Copies the percent-decoded source text of the token, brackets or braces included for arrays and
// objects. On success the caller owns *out.
int cfg_tok_string(cfg_t *c, int type, jsmntok_t *t, char **out) {
    if (!t || t->type != type) return 0;
    *out = cfg_decode_copy(c->json + t->start, t->end - t->start);
    return 1;
}

int cfg_int(cfg_t *c, const char *id, bool *error, u32 flags) {
    // Held from the look-up to the conversion, so that no other thread can replace the text or
    // tokens in between.
    lock_guard_t g(&c->lock);
    int v = 0;
    // Decimal reading can be requested by the object or by the single call.
    if (!tok_int(c, getter_lookup(c, id, flags), &v, (c->flags | flags) & CFG_INT_DEC)) {
        missing(c, id, error, flags, "cfg_int");
        return 0;
    }
    if (error) *error = false;
    if (flags & CFG_PRINT) {
        if (cfg_secret_id(id)) log_printf("CFG read %s: %s = (not shown)\n", c->filename, id);
        else log_printf("CFG read %s: %s = %d\n", c->filename, id, v);
    }
    return v;
}

double cfg_float(cfg_t *c, const char *id, bool *error, u32 flags) {
    lock_guard_t g(&c->lock);
    double v = 0;
    // CFG_NO_DOT is masked out here and in the getters below, so a single dot still separates
    // scope and member; cfg_int honours the flag.
    if (!cfg_tok_float(c, getter_lookup(c, id, flags & ~CFG_NO_DOT), &v)) {
        missing(c, id, error, flags, "cfg_float");
        return 0;
    }
    if (error) *error = false;
    if (flags & CFG_PRINT) {
        if (cfg_secret_id(id)) log_printf("CFG read %s: %s = (not shown)\n", c->filename, id);
        else log_printf("CFG read %s: %s = %f\n", c->filename, id, v);
    }
    return v;
}

// Returns 1, 0 or, when missing, -1. As -1 is non-zero, a plain truth test takes a missing setting
// for true.
int cfg_bool(cfg_t *c, const char *id, bool *error, u32 flags) {
    lock_guard_t g(&c->lock);
    int v = 0;
    if (!cfg_tok_bool(c, getter_lookup(c, id, flags & ~CFG_NO_DOT), &v)) {
        missing(c, id, error, flags, "cfg_bool");
        return -1;
    }
    if (error) *error = false;
    if (flags & CFG_PRINT) log_printf("CFG read %s: %s = %s\n", c->filename, id, shown(id, v ? "true" : "false"));
    return v;
}

// Shared by the string, array and object getters. The caller frees the result with
// cfg_string_free; null means missing or of another type.
static char *text_getter(cfg_t *c, const char *id, bool *error, u32 flags, int type, const char *name) {
    lock_guard_t g(&c->lock);
    char *s = nullptr;
    if (!cfg_tok_string(c, type, getter_lookup(c, id, flags & ~CFG_NO_DOT), &s)) {
        missing(c, id, error, flags, name);
        return nullptr;
    }
    if (error) *error = false;
    if (flags & CFG_PRINT) log_printf("CFG read %s: %s = \"%s\"\n", c->filename, id, shown(id, s));
    return s;
}

char *cfg_string(cfg_t *c, const char *id, bool *error, u32 flags) {
    return text_getter(c, id, error, flags, JSMN_STRING, "cfg_string");
}
char *cfg_array(cfg_t *c, const char *id, bool *error, u32 flags) {
    return text_getter(c, id, error, flags, JSMN_ARRAY, "cfg_array");
}
char *cfg_object(cfg_t *c, const char *id, bool *error, u32 flags) {
    return text_getter(c, id, error, flags, JSMN_OBJECT, "cfg_object");
}
void cfg_string_free(cfg_t *, char *s) { free(s); }

// ---- start-up

void cfg_startup_init(int (*board_serial)()) {
    cfg_init(cfg, 0);
    // If admin.json was missing, the call above has already created and loaded it, and this one
    // returns at once.
    cfg_init(adm, 0);

    jsmntok_t *t = _cfg_lookup_json(cfg, "serial_number", CFG_OPT_NONE);
    int v = 0;
    // Only a positive override counts; 0, a negative or a non-integer value falls back to the
    // board's number.
    if (t && t != CFG_LOOKUP_LVL1 && cfg_tok_int(cfg, t, &v) && v > 0) {
        serial_number = v;
        log_printf("serial number override from configuration: %d\n", v);
    } else {
        int sn = board_serial ? board_serial() : -1;
        if (sn >= 1) {
            serial_number = sn;
            log_printf("serial number from EEPROM: %d\n", sn);
        } else {
            serial_number = 0;
            log_printf("can't read serial number from EEPROM and no configuration override\n");
        }
    }
    // Last, so that the hooks find both configurations loaded and serial_number set.
    cfg_hooks_run(CFG_HOOK_LOADED);
}

void cfg_reset_for_test(cfg_t *c) {
    if (c->init && (c->flags & CFG_IN_MEMORY)) {
        cfg_destroy(c);
        return;
    }
    free(c->json);
    free(c->tokens);
    free(c->name_buf);
    // The lock is carried over the wipe, since the locks of the fixed objects are created once at
    // program start and calls before the next cfg_init rely on them.
    bool had_lock = c->lock.init;
    lock_t l = c->lock;
    memset((void *) c, 0, sizeof(*c));
    if (had_lock) c->lock = l;
}
