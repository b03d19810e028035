// Extension framework: registration, channel queries, hook setters and messages.
#include "rx/ext/ext.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "init/globals.h"
#include "rx/conn.h"
#include "rx/data_pump.h"
#include "rx/dsp/filter/fastfir.h"
#include "rx/rx_cfg.h"
#include "rx/send_msg.h"
#include "rx/snd/snd_task.h"
#include "support/board.h"
#include "support/kstr.h"
#include "support/log.h"
#include "support/str.h"
#include "support/task.h"
#include "web/iparams.h"
#include "zynq/clock.h"

// Keeps the registered extensions, the hooks each channel's extension has installed, and the way
// back for its messages. ext_bind ties a connection and an extension to a channel, and the setters
// then store single atomic words in ext_chans. At the start of a batch ext_batch_start copies
// those words into a snapshot and installs forwarding functions, so apart from the FFT hook the
// audio task calls a fixed set until the next batch. A separate list of hook rows serves
// configuration, autorun and audio-source calls without registration. The send functions look up
// the bound connection and return -1 when there is none.
ext_t *ext_list[N_EXT];
int n_exts;
ext_chan_t ext_chans[N_CHANS_MAX];

// One message slot is shared by all channels, and a later ext_notify_msg_set overwrites it; -1
// means none has been set yet.
int notify_chan = -1, notify_seq;
char notify_msg[256];

namespace {
bool chan_ok(int ch) { return ch >= 0 && ch < N_CHANS_MAX; }

// What the audio task calls during one batch, copied from ext_chans at its start.
struct snap_t {
    // Index 0 of iq and iq_task is the filtered signal before the AGC, index 1 the signal after
    // it.
    ext_iq_func_t raw_iq, iq[2];
    int iq_task[2];
    ext_audio_func_t audio;
    int audio_task;
    ext_smeter_func_t smeter;
};
// Plain fields are enough here: the channel's audio task fills its snapshot in ext_batch_start and
// reads it back through the tr_ functions.
snap_t snaps[N_CHANS_MAX];

// id1 is the task id plus one, so 0 can mean no task while task 0 can still be woken.
void wake(int id1, int ch) {
    if (id1) TaskWakeup(id1 - 1, 1, ch);
}
void tr_raw(int ch, int inst, int n, TYPECPX *s, double t) {
    if (snaps[ch].raw_iq) snaps[ch].raw_iq(ch, inst, n, s, t);
}
// Installed when a callback or a task is set, so the callback may be null here. It runs before the
// wake, so the task finds the callback's work on this block done.
void tr_iq0(int ch, int inst, int n, TYPECPX *s, double t) {
    if (snaps[ch].iq[0]) snaps[ch].iq[0](ch, inst, n, s, t);
    wake(snaps[ch].iq_task[0], ch);
}
void tr_iq1(int ch, int inst, int n, TYPECPX *s, double t) {
    if (snaps[ch].iq[1]) snaps[ch].iq[1](ch, inst, n, s, t);
    wake(snaps[ch].iq_task[1], ch);
}
void tr_smeter(int ch, float dBm) {
    if (snaps[ch].smeter) snaps[ch].smeter(ch, dBm);
}
void tr_audio(int ch, int inst, int n, s2_t *s, int f) {
    if (snaps[ch].audio) snaps[ch].audio(ch, inst, n, s, f);
    wake(snaps[ch].audio_task, ch);
}

// Loads the pointer once. Callers test and use this one result, because the channel may be cleared
// by another task between two loads.
conn_t *ext_conn(int ch) { return chan_ok(ch) ? ext_chans[ch].conn.load() : nullptr; }
}  // namespace

// Stores the pointer, not a copy, so the row must live as long as the table. The table holds N_EXT
// rows, and names should differ since ext_find returns the first match.
void ext_register(ext_t *ext) {
    check(n_exts < N_EXT);
    ext_list[n_exts] = ext;
    log_printf("ext_register: #%d \"%s\"\n", n_exts, ext->name);
    n_exts++;
}

// Hook rows and channel records are left as they are; only the registration list is emptied.
void ext_registry_reset() {
    memset(ext_list, 0, sizeof(ext_list));
    n_exts = 0;
}

namespace {
// A function-local static is built on first use. The rows are added from a static initialiser
// elsewhere, which may run before this file's own globals are constructed.
std::vector<ext_t *> &hook_rows() {
    static std::vector<ext_t *> v;
    return v;
}
}  // namespace

void ext_hook_rows(std::initializer_list<ext_t *> rows) {
    for (ext_t *e : rows) hook_rows().push_back(e);
}

// Every hook runs even after one has reported a change; the result only gathers their answers.
bool ext_config_update(bool autorun_setup) {
    bool changed = false;
    for (ext_t *e : hook_rows())
        if (e->config_update && e->config_update(autorun_setup)) changed = true;
    return changed;
}

void ext_autorun_restart_preempted(bool initial) {
    for (ext_t *e : hook_rows())
        if (e->autorun_restart_preempted) e->autorun_restart_preempted(initial);
}

bool ext_admin_restart(const char *name) {
    for (ext_t *e : hook_rows())
        if (e->admin_restart && strcmp(e->name, name) == 0) {
            e->admin_restart();
            return true;
        }
    return false;
}

bool ext_audio_source(int ch, int mode, bool masked, bool little, u1_t *out, int n) {
    for (ext_t *e : hook_rows()) {
        // The first call passes no buffer and only asks whether this row supplies the channel; the
        // second writes the frames. The first row that agrees ends the search, so the order of the
        // rows decides between two.
        if (e->audio_source && e->audio_source(ch, mode, masked, little, nullptr, n)) {
            e->audio_source(ch, mode, masked, little, out, n);
            return true;
        }
    }
    return false;
}

std::string ext_advertised(const char *sep) {
    std::string s;
    // The separator also precedes the first text, so ", " with adverts A and B gives ", A, B",
    // ready to be appended to other text.
    for (int i = 0; i < n_exts; i++)
        if (ext_list[i]->advert) s += std::string(sep) + ext_list[i]->advert;
    return s;
}

ext_t *ext_find(const char *name) {
    for (int i = 0; i < n_exts; i++)
        if (strcmp(ext_list[i]->name, name) == 0) return ext_list[i];
    return nullptr;
}

const char *ext_name_of(const ext_t *ext) { return ext ? ext->name : ""; }
bool ext_is_heavy(const ext_t *ext) { return ext && (ext->flags & EXT_FLAGS_HEAVY); }

void extint_list_json(conn_t *conn) {
    if (n_exts == 0) {
        send_msg_encoded(conn, "MSG", "extint_list_json", "null");
        return;
    }
    // A listener's menu holds only what a listener can use.
    bool admin = conn && conn->auth_admin;
    kstr s = kstr_cat(nullptr, "[");
    // The index cannot tell whether a comma is due, because row 0 may be an administrators'
    // extension that is skipped.
    bool first = true;
    for (int i = 0; i < n_exts; i++) {
        if ((ext_list[i]->flags & EXT_FLAGS_ADMIN) && !admin) continue;
        char buf[64];
        snprintf(buf, sizeof(buf), "%s\"%s\"", first ? "" : ",", ext_list[i]->name);
        s = kstr_cat(s, buf);
        first = false;
    }
    s = kstr_cat(s, "]");
    send_msg_encoded(conn, "MSG", "extint_list_json", "%s", kstr_sp(s));
    kstr_free(s);
}

// A heap string the caller frees with free() (what the template builder expects).
static const bool tags_hooked = (iparams_script_tags = extint_script_tags, true);

char *extint_script_tags() {
    if (n_exts == 0) return nullptr;
    std::string s;
    for (int i = 0; i < n_exts; i++) {
        std::string n = ext_list[i]->name;
        // The extension's name serves as directory and file name, so its page files must be at
        // extensions/NAME/NAME.js and NAME.css.
        s += "<script src=\"extensions/" + n + "/" + n + ".js\"></script>\n";
        s += "<link rel=\"stylesheet\" type=\"text/css\" href=\"extensions/" + n + "/" + n + ".css\" />\n";
    }
    return strdup(s.c_str());
}

void extint_config_html_calls(conn_t *conn) {
    for (int i = 0; i < n_exts; i++) send_msg_encoded(conn, "ADM", "ext_call", "%s_config_html", ext_list[i]->name);
}

double ext_sample_rate(int rx_chan) {
    // -2 selects the nominal clock in place of the system's current one; the channel number is not
    // used otherwise. A clock of 60000000 with rx_decim 5000 would give 12000.
    double clk = rx_chan == -2 ? adc_clock_nom : adc_clock_system();
    return rx_decim ? clk / rx_decim : 0;
}

double ext_get_freq_kHz(int rx_chan) {
    if (!chan_ok(rx_chan)) return 0;
    conn_t *c = rx_channels[rx_chan].conn;
    if (!c || !c->valid || c->type != STREAM_SOUND) return 0;
    // freq_offset is in kHz and the tuned frequency in Hz: 7040100 Hz with an offset of 0 gives
    // 7040.1. Without a live sound connection the result is 0, offset included.
    return freq_offset + c->freq_hz * 0.001;
}

int ext_get_mode(int rx_chan) {
    if (!chan_ok(rx_chan)) return 0;
    conn_t *c = rx_channels[rx_chan].conn;
    // 0 also stands for no live sound connection, so a caller that must tell the two apart has to
    // check the connection itself.
    return c && c->valid && c->type == STREAM_SOUND ? c->mode : 0;
}

int ext_user_privilege(int rx_chan) {
    if (!chan_ok(rx_chan)) return 0;
    rx_chan_t &r = rx_channels[rx_chan];
    conn_t *c = r.conn;
    if (!r.enabled || !c) return 0;
    // A local connection is reported as 1 even when it is also exempt by password, because this
    // test comes first.
    if (c->is_local) return 1;
    if (c->tlimit_exempt_by_pwd) return 2;
    return 0;
}

bool ext_user_admin(int rx_chan) {
    if (!chan_ok(rx_chan)) return false;
    const conn_t *c = rx_channels[rx_chan].conn;
    return c && rx_channels[rx_chan].enabled && (c->is_local || c->auth_admin);
}

bool ext_user_internal(int rx_chan) {
    if (!chan_ok(rx_chan)) return false;
    const conn_t *c = rx_channels[rx_chan].conn;
    return c && c->internal_conn;
}

void ext_notify_msg_set(int rx_chan, int seq, const char *text) {
    notify_chan = rx_chan;
    notify_seq = seq;
    snprintf(notify_msg, sizeof(notify_msg), "%s", text ? text : "");
}

void ext_kick(int rx_chan) {
    conn_t *c = ext_conn(rx_chan);
    // Only sets the mark on the bound extension connection; nothing is closed or freed here.
    if (c) c->killed = 1;
}

void ext_channel_clear(int rx_chan) {
    if (!chan_ok(rx_chan)) return;
    lock_guard_t g(&conn_lock);  // the channel table is read under it by the allocation
    rx_channels[rx_chan].ext = nullptr;
    ext_chan_t &e = ext_chans[rx_chan];
    // The audio task does not take conn_lock, so it may see some of these words cleared and others
    // not yet. A batch already running keeps calling its snapshot, so hooks can still be entered
    // after this returns, until the next ext_batch_start.
    e.valid = 0;
    e.ext = nullptr;
    e.conn = nullptr;
    e.fft_flags = 0;
    e.fft_func = nullptr;
    e.raw_iq_func = nullptr;
    e.iq_func[0] = e.iq_func[1] = nullptr;
    e.iq_task[0] = e.iq_task[1] = 0;
    e.audio_func = nullptr;
    e.audio_task = 0;
    e.smeter_func = nullptr;
}

bool ext_bind(conn_t *conn, ext_t *ext) {
    int ch = conn ? conn->rx_channel : -1;
    // A null connection arrives here as -1. The test against rx_chans keeps to the configured
    // channels, chan_ok to the bounds of the arrays.
    if (ch < 0 || ch >= rx_chans || !chan_ok(ch)) {
        // Refused rather than ending the process: the browser can send this at any time.
        log_printf("extint_c2s: FAIL rx_channel=%d rx_chans=%d\n", ch, rx_chans);
        return false;
    }
    ext_chan_t &e = ext_chans[ch];
    e.ext = ext;
    e.conn = conn;
    e.valid = 1;
    conn->ext = ext;
    // Under the lock: the channel's owner may be torn down and its record reused meanwhile.
    lock_guard_t g(&conn_lock);
    conn_t *snd = rx_channels[ch].conn;
    // The extension is noted on the channel only while its sound connection is live; the binding
    // itself succeeds either way.
    if (snd && snd->valid && snd->type == STREAM_SOUND) {
        snd->ext = ext;
        rx_channels[ch].ext = ext;
    }
    return true;
}

// Generates a set and clear pair for one hook word. A channel out of range is ignored, and a
// change reaches the audio task with its next batch.
#define SETTER(name, field, type)                                              \
    void ext_set_##name(type f, int ch) {                                      \
        if (chan_ok(ch)) ext_chans[ch].field = f;                              \
    }                                                                          \
    void ext_clear_##name(int ch) {                                            \
        if (chan_ok(ch)) ext_chans[ch].field = nullptr;                        \
    }
SETTER(raw_iq_callback, raw_iq_func, ext_iq_func_t)
SETTER(audio_callback, audio_func, ext_audio_func_t)
SETTER(smeter_callback, smeter_func, ext_smeter_func_t)
#undef SETTER

void ext_set_iq_callback(ext_iq_func_t f, int ch, int post_agc) {
    // Any non-zero post_agc selects slot 1. The two slots are independent, so one extension can
    // receive both signals.
    if (chan_ok(ch)) ext_chans[ch].iq_func[post_agc ? 1 : 0] = f;
}
void ext_clear_iq_callback(int ch) {
    if (chan_ok(ch)) ext_chans[ch].iq_func[0] = ext_chans[ch].iq_func[1] = nullptr;
}
void ext_set_iq_task(int id, int ch, int post_agc) {
    // Stored as id + 1 so that 0 can mean none: task 0 is kept as 1, and wake takes the one off
    // again.
    if (chan_ok(ch)) ext_chans[ch].iq_task[post_agc ? 1 : 0] = id + 1;
}
void ext_clear_iq_task(int ch) {
    if (chan_ok(ch)) ext_chans[ch].iq_task[0] = ext_chans[ch].iq_task[1] = 0;
}
void ext_set_audio_task(int id, int ch) {
    if (chan_ok(ch)) ext_chans[ch].audio_task = id + 1;
}
void ext_clear_audio_task(int ch) {
    if (chan_ok(ch)) ext_chans[ch].audio_task = 0;
}
void ext_set_fft_callback(ext_fft_func_t f, int ch, u32 flags) {
    if (!chan_ok(ch)) return;
    ext_chans[ch].fft_flags = flags;
    ext_chans[ch].fft_func = f;
}
void ext_clear_fft_callback(int ch) {
    if (!chan_ok(ch)) return;
    ext_chans[ch].fft_func = nullptr;
    ext_chans[ch].fft_flags = 0;
}
void ext_set_rx_cmd_callback(ext_rx_cmd_func_t f, int ch) {
    if (!chan_ok(ch)) return;
    conn_t *c = rx_channels[ch].conn;
    if (!c) return;
    // The connection record keeps the hook untyped; ext_rx_cmd casts it back. The
    // channel's stream tasks read it while the extension's task writes it.
    ext_receive_t r = reinterpret_cast<ext_receive_t>(reinterpret_cast<void (*)()>(f));
    std::atomic_ref<ext_receive_t>(c->ext_recv).store(r);
    // The paired connection gets the same hook, since the command handlers of both streams call
    // ext_rx_cmd with their own connection.
    if (c->other) std::atomic_ref<ext_receive_t>(c->other->ext_recv).store(r);
}
void ext_clear_rx_cmd_callback(int ch) { ext_set_rx_cmd_callback(nullptr, ch); }

void ext_rx_cmd(conn_t *conn, int key, const char *cmd) {
    if (!conn) return;
    // Loaded once, so that a hook cleared by the extension's task between the test and the call
    // cannot turn into a call through null. The cast back to the original type is needed, as
    // calling through another function type is undefined.
    ext_receive_t r = std::atomic_ref<ext_receive_t>(conn->ext_recv).load();
    if (r) reinterpret_cast<ext_rx_cmd_func_t>(reinterpret_cast<void (*)()>(r))(key, cmd, conn->rx_channel);
}

void ext_batch_start(int ch) {
    if (!chan_ok(ch)) return;
    ext_chan_t &e = ext_chans[ch];
    snap_t &s = snaps[ch];
    // The snapshot is filled before the hooks are installed, because the tr_ functions read their
    // targets from it.
    s.raw_iq = e.raw_iq_func;
    s.iq[0] = e.iq_func[0];
    s.iq[1] = e.iq_func[1];
    s.iq_task[0] = e.iq_task[0];
    s.iq_task[1] = e.iq_task[1];
    s.audio = e.audio_func;
    s.audio_task = e.audio_task;
    s.smeter = e.smeter_func;
    snd_hooks_t &h = snd_hooks[ch];
    h.raw_iq = s.raw_iq ? tr_raw : nullptr;
    // A callback or a task alone is enough to install the hook; with neither, the null pointer
    // leaves the audio task nothing to call.
    h.filtered_iq = s.iq[0] || s.iq_task[0] ? tr_iq0 : nullptr;
    h.s_meter = s.smeter ? tr_smeter : nullptr;
    h.post_agc_iq = s.iq[1] || s.iq_task[1] ? tr_iq1 : nullptr;
    h.audio = s.audio || s.audio_task ? tr_audio : nullptr;
    // The FFT hook has no snapshot or forwarding function: flags and function go straight into the
    // filter's own atomic words, still once per batch.
    fastfir_hooks[ch].fft_flags.store(e.fft_flags);
    fastfir_hooks[ch].fft_func.store((fastfir_hook_t) e.fft_func.load());
}

static int ext_send_raw(int rx_chan, const void *buf, int len) {
    conn_t *c = ext_conn(rx_chan);
    if (!c) return -1;
    send_msg_buf(c, buf, len);
    return 0;
}

int ext_send_msg(int rx_chan, bool debug, const char *fmt, ...) {
    conn_t *c = ext_conn(rx_chan);
    if (!c) return -1;
    va_list ap;
    va_start(ap, fmt);
    char *s = nullptr;
    int n = vasprintf(&s, fmt, ap);
    va_end(ap);
    // After a failed vasprintf the pointer is undefined, so it must not be freed or sent.
    if (n < 0) return -1;
    if (debug) log_printf("ext_send_msg: RX%d(%p) <%s>\n", rx_chan, (void *) c, s);
    send_msg_buf(c, s, n);
    free(s);
    return 0;
}

int ext_send_msg_data(int rx_chan, bool debug, u1_t cmd, const void *data, int n) {
    if (debug) log_printf("ext_send_msg_data: RX%d(%p) cmd %d nbytes %d\n", rx_chan, (void *) ext_conn(rx_chan), cmd, n);
    // Passes debug as false because the message has just been logged here.
    return ext_send_msg_data2(rx_chan, false, cmd, data, n, nullptr, 0);
}

int ext_send_msg_data2(int rx_chan, bool debug, u1_t cmd, const void *data1, int len1, const void *data2, int len2) {
    conn_t *c = ext_conn(rx_chan);
    if (debug)
        log_printf("ext_send_msg_data2: RX%d(%p) cmd %d nbytes2 %d nbytes %d\n", rx_chan, (void *) c, cmd, len2, len1);
    if (!c) return -1;
    if (len1 < 0) len1 = 0;
    if (len2 < 0) len2 = 0;
    // The frame is "DAT ", one command byte, then both parts without a gap: lengths 3 and 2 make
    // 10 bytes, with the second part at offset 8.
    int n = 5 + len1 + len2;
    u1_t *b = (u1_t *) malloc(n);
    memcpy(b, "DAT ", 4);
    b[4] = cmd;
    // A part of length 0 is not touched, so its pointer may be null, as ext_send_msg_data passes
    // for the second one.
    if (len1) memcpy(b + 5, data1, len1);
    if (len2) memcpy(b + 5 + len1, data2, len2);
    // The channel is looked up again here, so -1 is still possible if it was cleared meanwhile;
    // the buffer is freed in both cases.
    int rv = ext_send_raw(rx_chan, b, n);
    free(b);
    return rv;
}

// Decoders send a message per character: a short one is formatted and encoded on the stack.
int ext_send_msg_encoded(int rx_chan, bool debug, const char *dst, const char *name, const char *fmt, ...) {
    // Without a format or a name there is nothing to send, and this counts as success even when
    // the channel has no connection.
    if (!fmt || !name) return 0;
    conn_t *c = ext_conn(rx_chan);
    if (!c) return -1;
    char text[128], msg[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    // vsnprintf returns the length the whole text needs, so 128 or more means it was cut and the
    // heap path below must format it again.
    if ((size_t) n < sizeof(text)) {
        // The head, such as "EXT test_file=", goes out unencoded; only the value after it is
        // encoded, directly behind it in the same buffer.
        int head = snprintf(msg, sizeof(msg), "%s %s=", dst, name);
        if (head > 0 && (size_t) head < sizeof(msg)) {
            size_t e = str_encode_to(msg + head, sizeof(msg) - head, text);
            // (size_t) -1 means the encoded text did not fit. Nothing has been sent yet, so
            // falling through to the heap path cannot send it twice.
            if (e != (size_t) -1) {
                if (debug) log_printf("ext_send_msg: RX%d(%p) <%s>\n", rx_chan, (void *) c, msg);
                send_msg_buf(c, msg, head + (int) e);
                return 0;
            }
        }
    }
    // The first pass used up the argument list, so it has to be started again before a second
    // formatting.
    va_start(ap, fmt);
    char *s = nullptr;
    n = vasprintf(&s, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    char *e = str_encode(s);
    // The encoded text is an argument and not the format, so a percent sign in it is not taken as
    // a directive.
    int rv = ext_send_msg(rx_chan, debug, "%s %s=%s", dst, name, e);
    free(e);
    free(s);
    return rv;
}

bool ext_test_file_map(const char *path, ext_test_file_t *tf, const char **failed) {
    // Cleared first, so that after a failure start is null, which play and ext_test_file_unmap
    // both accept.
    memset(tf, 0, sizeof(*tf));
    char full[512];
    if (strchr(path, '/'))
        snprintf(full, sizeof(full), "%s", path);
    else
        snprintf(full, sizeof(full), "%s/%s", EXT_SAMPLES_DIR, path);
    // Fixed board paths live under the board root (the simulated board's directory).
    int fd = open(full[0] == '/' ? board_path(full).c_str() : full, O_RDONLY);
    if (fd < 0) {
        *failed = "open";
        return false;
    }
    struct stat st;
    // 24 bytes is the smallest Sun audio header. The check also makes sure the header bytes read
    // below lie inside the mapping; a shorter file is reported as "open".
    if (fstat(fd, &st) < 0 || st.st_size < 24) {
        close(fd);
        *failed = "open";
        return false;
    }
    void *p = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (p == MAP_FAILED) {
        *failed = "mmap";
        return false;
    }
    const u1_t *b = (const u1_t *) p;
    // The big-endian offset of the sample data, taken from its low two bytes: 0x00 0x20 gives 32.
    int off = (b[6] << 8) | b[7];
    // An offset beyond the file is moved to its even end, so start equals end and the recording
    // has no samples.
    if (off >= st.st_size) off = (int) (st.st_size & ~1LL);
    tf->offset = off;
    tf->size = st.st_size;
    // Both ends are rounded down to even addresses for 16-bit access. A file of 1025 bytes with
    // offset 24 has its end at 1024 and (1024 - 24) / 2 = 500 samples.
    tf->start = (const u2_t *) (b + (off & ~1));
    tf->end = (const u2_t *) (b + (st.st_size & ~1LL));
    tf->n_samps = (int) (tf->end - tf->start);
    return true;
}

void ext_test_report(int rx_chan, const char *name, bool playing) {
    ext_send_msg_encoded(rx_chan, false, "EXT", playing ? "test_file" : "test_none", "%s", name ? name : "");
}

bool ext_test_player_t::play(const ext_test_file_t &f, s2_t *samps, int n) {
    if (!pos || !f.start || pos >= f.end) return false;
    for (int i = 0; i < n && pos + i < f.end; i++) {
        u2_t v = pos[i];
        // Swaps the two bytes: the file's 0x12 0x34 is read as 0x3412 on a little-endian host and
        // becomes 0x1234.
        samps[i] = (s2_t) (u2_t) ((v >> 8) | (v << 8));
    }
    // A last, partly filled block still returns true; the next call finds pos no longer before the
    // end and returns false.
    pos += n;
    played += n;
    return true;
}

bool ext_cmds_run(std::span<const ext_cmd_row_t> rows, char *msg, int ch) {
    if (!ext_chan_ok(ch) || !msg) return false;
    ext_cmd_t a{msg, ch};
    // The connection may be null when no extension is bound to the channel and is passed on as it
    // is. A result of 0 means no row took the message.
    return cmd_rows_run(rows, a, ext_chans[ch].conn.load(), msg) != 0;
}

void ext_send_ready(int ch) { ext_send_msg(ch, false, "EXT ready"); }

int ext_ready_cmd(ext_cmd_t &a) {
    ext_send_ready(a.ch);
    // 1 marks the command as taken, so no later row is tried.
    return 1;
}

void ext_test_file_unmap(ext_test_file_t *tf) {
    // Works back from start to the address mmap returned, using the same even rounding as
    // ext_test_file_map; offset and size must therefore be unchanged since then. Players must not
    // use the recording's samples afterwards.
    if (tf->start) munmap((void *) ((const u1_t *) tf->start - (tf->offset & ~1)), (size_t) tf->size);
    // With start null again, a second unmap does nothing and play returns false for this record.
    memset(tf, 0, sizeof(*tf));
}

void ext_ring_drain(int ch, ext_ring_reader_t *r, const char *seq_fmt, void (*block)(int, const s2_t *, int)) {
    // The channel is not checked here, so the caller must pass a valid one, with a read index
    // inside the ring.
    rx_dpump_t &dp = rx_dpump[ch];
    // The write position is loaded anew on each pass, so blocks that arrive during the drain are
    // handled in the same call.
    while (r->rd != dp.real_wr_pos.load()) {
        u32 got = dp.real_seqnum[r->rd];
        if (got != r->expected) {
            // While the reader is unarmed, the first mismatch only arms it, since its expected
            // number may not yet relate to the ring; later ones are logged.
            if (r->armed) log_printf(seq_fmt, ch, r->rd, got, r->expected, (int) (got - r->expected));
            r->armed = true;
        }
        // Follows the number actually found, so one gap is logged once: expected 7 and got 9 logs
        // a difference of 2, and 10 is expected next.
        r->expected = got + 1;
        block(ch, dp.real_samps[r->rd], 512);
        r->rd = (r->rd + 1) % N_DPBUF;
    }
}
