#pragma once
// Frequency labels: the stored list (dx.json), the built-in EiBi schedule and the
// community list (dx_community.json), each an array of entries sorted by frequency; the
// masked-frequency table derived from the stored list; the community download; the label
// commands of the browser and the "/DX" upload.
#include <ctime>
#include <string>

#include "support/task.h"
#include "support/types.h"

struct conn_t;
struct web_conn;

#define DB_STORED 0
#define DB_EiBi 1
#define DB_COMMUNITY 2
#define DX_N_DB 3

// flags: bits 0-3 mode (bit 18 adds 16), 4-8 type, 9-15 days (15 Monday .. 9 Sunday),
// bit 16 the off-air mark of replies.
#define DX_MODE 0x0000f
#define DX_MODE_16 0x40000
#define DX_TYPE 0x001f0
#define DX_TYPE_SFT 4
#define DX_DOW 0x0fe00
#define DX_DOW_SFT 9
#define DX_DOW_BASE 0x7f
#define DX_FLAG_OFF_AIR 0x10000
#define DX_MASKED 15
#define DX_N_TYPES 16
#define DX_SLOT_ADMIN 16
#define DX_N_SLOTS 17

#define DX_DEL_FREQ 999999.0
#define DX_GROW 256

struct dx_t {
    double freq;  // kHz
    u2_t begin, end;  // HHMM UTC
    u4_t flags;
    u2_t eibi_str;
    char country[4], language[4], target[4];
    int idx;
    const char *ident_enc, *ident;
    const char *notes_enc, *notes;  // notes_enc null when empty
    const char *params;             // encoded; null when absent
    int lo, hi;    // Hz from the carrier; 0: the mode's default
    int offset;    // Hz added when tuned and shown
    int sig_bw;    // Hz
};
// The board's record: 72 bytes as an array element on the 32-bit ARM.
static_assert(sizeof(void *) != 4 || sizeof(dx_t) == 72, "label entry layout");

struct dx_db_t {
    int db;
    int lines;
    int json_parse_errors, dx_format_errors;
    char cksum[9];
    int file_size;
    dx_t *list;
    int count;
    int alloc;
    bool spare_in_use;
    double last_freq;
    int tcount[DX_N_TYPES];
    bool tcount_valid;
    char *json_buf;  // text of the last save
    bool owns_texts;  // entry texts are heap copies (not the built-in table's)
};
extern dx_db_t dx_dbs[DX_N_DB];
extern dx_db_t *dx_cur_db[DX_N_SLOTS];
// Around every read and edit of the lists (commands of many stream tasks, the upload).
extern lock_t dx_lock;
// Counts rebuilds of the masked table and requests for a new list ("SET GET_DX_LIST").
extern u32 dx_list_changes;
extern u32 dx_config_resends;

// Mode of an entry (0..16) and its default passband half-width and centre (Hz).
int dx_mode(u4_t flags);
u4_t dx_mode_flags(int mode);
void dx_mode_passband(int mode, int *half_width, int *centre);
inline int dx_type(u4_t flags) { return (int) ((flags & DX_TYPE) >> DX_TYPE_SFT); }

void dx_db_init();
// Reads a list file into its descriptor; false when the file could not be read.
bool _dx_reload_file(int db);
// Reads a list text (tests and benchmarks; the file loader uses it too).
void dx_reload_text(int db, const char *text, size_t len);
void dx_save_as_json(int db, bool convert);
// The text the saver writes for the stored list (without writing it).
std::string dx_list_text(const dx_db_t *d, bool convert);
void dx_resort(int db, bool resort, int new_count);
void dx_masked_update(const dx_t *list = nullptr, int count = 0);
void dx_eibi_init();
void dx_free_texts(dx_db_t *d);
void dx_entry_free(dx_t *e);

// Whether a list text (a downloaded file) has the shape of a label file: the first line,
// the closing line and no line that is not JSON.
bool dx_text_is_label_list(const char *text, size_t len);
// One JSON value whose brackets all match.
bool dx_json_parses(const char *text, size_t len);

// The community download; 1 when a file was replaced.
int dx_community_get(int restart_only = 0);
int dx_file_check_update(const char *host, const char *remote_path, const char *local_path);
void dx_community_status_send(bool now);

// Clock of the window's time-of-day test, where replies go, and the restart after a
// conversion (tests replace them).
extern time_t (*dx_time_now)();
extern void (*dx_send_hook)(conn_t *conn, const std::string &msg);
extern void (*dx_restart)();

// Label commands (common commands, keys 7-11).
int dx_common_cmd(int key, conn_t *conn, char *cmd);
// The replies, as the commands build them (also for tests and benchmarks).
std::string dx_marker_window(int slot, int db, double min, double max, int zoom, int width, u4_t eibi_types_mask,
                             int filter_tod, int anti_clutter, conn_t *conn);
std::string dx_marker_step(int slot, int db, int dir, double freq, u4_t eibi_types_mask, int filter_tod,
                           conn_t *conn);
std::string dx_marker_admin(int idx1, int idx2);
int dx_binary_search(const dx_db_t *d, double key);
// Filter of a connection ("SET DX_FILTER"); also frees it on connection removal.
void dx_filter_set(conn_t *conn, const char *ident, const char *notes, int case_sens, int wild, int grep);
void dx_filter_free(conn_t *conn);

// Waterfall task: once per frame; true when the list changed since the task last looked
// (the task then recomputes its pixel gains).
bool dx_waterfall_tick(conn_t *conn, int rx_chan);

// Status line "dx_file=": stored count, checksum text, file size.
void dx_file_status(int *count, char *cksum9, int *size);

// The "/DX" label upload; body text (heap).
char *dx_ajax_upload(web_conn *mc);
// CSV upload text to the label file format; code 0 or the CSV error code, with the line
// reached (1-based) and the field count of the last line.
int dx_csv_convert(const char *data, size_t len, std::string *out, int *line, int *nfields);
int _dx_parse_csv_field(int kind, char *field, void *out, bool required, bool *missing);
int dx_upload_write_file(const std::string &text);
