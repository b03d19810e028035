#pragma once
// The JSON configuration store: each object keeps its document as text plus the token
// array of the last parse; look-ups read values straight out of the text, editors cut
// and splice members in place and re-tokenize, saves re-check before writing.
#include "init/jsmn.h"
#include "support/task.h"
#include "support/types.h"

#define CFG_NONE 0
#define CFG_PRINT 0x1
#define CFG_REQUIRED 0x2
#define CFG_SAVE 0x4
#define CFG_SET 0x10
#define CFG_REMOVE 0x20
#define CFG_AT_POS 0x80
#define CFG_NO_DOT 0x100
#define CFG_SAVE_NO_REPARSE 0x200
#define CFG_PARSED 0x400
#define CFG_DEBUG_EDIT 0x800
#define CFG_NO_INIT_PARSE 0x1000
#define CFG_INT_DEC 0x2000
#define CFG_LOAD_ONLY 0x4000
#define CFG_IN_MEMORY 0x8000
#define CFG_NO_CHECK 0x10000

#define CFG_TAG_LEN 64

// An object owns its text, its tokens and an in-memory object's name: they are freed
// when it goes out of scope (the six globals live as long as the process). Every field
// is read and written under `lock`.
struct cfg_t;
struct cfg_index_t;
void cfg_free_buffers(cfg_t *cfg);
struct cfg_t {
    bool init;
    lock_t lock;
    u32 flags;
    const char *filename;
    const char *basename;
    char tokens_tag[CFG_TAG_LEN];
    char text_tag[CFG_TAG_LEN];
    char *json = nullptr;
    int json_size;
    int tok_size;
    int ntok;
    jsmntok_t *tokens = nullptr;
    char *name_buf = nullptr;  // owned copy of an in-memory object's name
    cfg_index_t *index = nullptr;  // the top level's members by name, made again after each parse

    cfg_t() = default;
    cfg_t(const cfg_t &) = delete;
    cfg_t &operator=(const cfg_t &) = delete;
    ~cfg_t() { cfg_free_buffers(this); }
};

extern cfg_t cfg_s, adm_s, dx_s, dxcfg_s, dxcomm_s, dxcomm_cfg_s;
extern cfg_t *const cfg;
extern cfg_t *const adm;
extern cfg_t *const dx;
extern cfg_t *const dxcfg;
extern cfg_t *const dxcomm;
extern cfg_t *const dxcomm_cfg;

extern int serial_number;

// Start-up: the main and admin documents, the serial number (the configuration's
// "serial_number" override, else `board_serial()`, the board's own), then the label
// database.
void cfg_startup_init(int (*board_serial)());

// Marker result of _cfg_lookup_json: the scope of "scope.name" exists, the member does not.
#define CFG_LOOKUP_LVL1 ((jsmntok_t *) -1)

enum cfg_lookup_e { CFG_OPT_NONE = 0, CFG_OPT_ID1 = 1, CFG_OPT_NO_DOT = 2 };

// text == nullptr: one of the six globals. Else an in-memory object named `name`.
int cfg_init(cfg_t *cfg, u32 flags, const char *text = nullptr, const char *name = nullptr);
void cfg_destroy(cfg_t *cfg);
int cfg_parse_json(cfg_t *cfg, bool fatal);
int _cfg_load_json(cfg_t *cfg);
void _cfg_update_json(cfg_t *cfg);
char *cfg_get_json(cfg_t *cfg, int *size = nullptr);

jsmntok_t *_cfg_lookup_json(cfg_t *cfg, const char *id, int mode);

// Walk state passed to each callback.
struct cfg_walk_t {
    int depth;      // 1 for members of the outermost object
    int remaining;  // members or elements left at this level
    bool in_scope;  // inside the scope object (when a scope was given)
};
// Returns true on a hit (the walk stops and returns *rv).
typedef bool (*cfg_walk_cb_t)(cfg_t *cfg, void *wanted, void *arg, jsmntok_t *tok, int tok_i,
                              const cfg_walk_t *st, void **rv);
void *_cfg_walk_json(cfg_t *cfg, const char *scope, cfg_walk_cb_t cb, void *wanted, void *arg);

int cfg_int(cfg_t *cfg, const char *id, bool *error = nullptr, u32 flags = CFG_NONE);
double cfg_float(cfg_t *cfg, const char *id, bool *error = nullptr, u32 flags = CFG_NONE);
int cfg_bool(cfg_t *cfg, const char *id, bool *error = nullptr, u32 flags = CFG_NONE);
char *cfg_string(cfg_t *cfg, const char *id, bool *error = nullptr, u32 flags = CFG_NONE);
char *cfg_array(cfg_t *cfg, const char *id, bool *error = nullptr, u32 flags = CFG_NONE);
char *cfg_object(cfg_t *cfg, const char *id, bool *error = nullptr, u32 flags = CFG_NONE);
void cfg_string_free(cfg_t *cfg, char *s);
inline void cfg_string_free(char *s) { cfg_string_free(nullptr, s); }

int cfg_tok_string(cfg_t *cfg, int type, jsmntok_t *tok, char **out);
int cfg_tok_int(cfg_t *cfg, jsmntok_t *tok, int *out);
int cfg_tok_float(cfg_t *cfg, jsmntok_t *tok, double *out);
int cfg_tok_bool(cfg_t *cfg, jsmntok_t *tok, int *out);

// Editing and saving.
int _cfg_set_int(cfg_t *cfg, const char *id, int val, u32 flags = CFG_SET, int pos = 0);
int _cfg_set_float(cfg_t *cfg, const char *id, double val, u32 flags = CFG_SET, int pos = 0);
int _cfg_set_bool(cfg_t *cfg, const char *id, int val, u32 flags = CFG_SET, int pos = 0);
int _cfg_set_string(cfg_t *cfg, const char *id, const char *val, u32 flags = CFG_SET, int pos = 0);
int _cfg_set_object(cfg_t *cfg, const char *id, const char *val, u32 flags = CFG_SET, int pos = 0);

int _cfg_default_int(cfg_t *cfg, const char *id, int val, bool *changed = nullptr);
double _cfg_default_float(cfg_t *cfg, const char *id, double val, bool *changed = nullptr);
int _cfg_default_bool(cfg_t *cfg, const char *id, int val, bool *changed = nullptr);
void _cfg_default_string(cfg_t *cfg, const char *id, const char *val, bool *changed = nullptr);
void _cfg_default_object(cfg_t *cfg, const char *id, const char *val, bool *changed = nullptr);
int _cfg_set_int_if_changed(cfg_t *cfg, const char *id, int val, bool *changed = nullptr);
// Defaults for the top level, as _cfg_default_* would put them in, but those missing all go
// in with one edit and one parse. A name with a '.' or one present (in any form) is skipped.
// Returns how many went in; 0 leaves the document as it was.
struct cfg_member_t {
    enum kind_e { INT, BOOL, TEXT, OBJECT } kind;
    const char *id;
    int num;           // INT, BOOL
    const char *text;  // TEXT, OBJECT
};
int _cfg_add_missing(cfg_t *cfg, const cfg_member_t *members, int n, bool *changed = nullptr);

// Makes `text` the document (it may be the object's own buffer), checks that it parses,
// re-tokenizes and writes the file. Returns 1, or 0 with a logged error and nothing
// changed (text and file) when `text` does not parse.
int cfg_save_json(cfg_t *cfg, const char *text);

int _cfg_cut(cfg_t *cfg, jsmntok_t *tok, int extra);
void _cfg_insert(cfg_t *cfg, int pos, const char *member);

// True for member names whose values are never logged (passwords, keys).
bool cfg_secret_id(const char *id);

// The store calls its users only through these hooks, which they add from a static
// initialiser: CFG_HOOK_ADMIN_MADE once the admin document was made afresh (keys move to
// it from the main document), CFG_HOOK_LOADED at the end of cfg_startup_init.
enum cfg_hook_e { CFG_HOOK_ADMIN_MADE, CFG_HOOK_LOADED, CFG_N_HOOKS };
void cfg_hook_add(cfg_hook_e when, void (*hook)());
