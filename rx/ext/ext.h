#pragma once
// Extension framework: the registration list, the per-channel hook record that the
// channel's audio task calls, and the messages an extension sends on its EXT connection.
#include <atomic>
#include <initializer_list>
#include <span>
#include <string>

#include "rx/cmd_table.h"
#include "rx/dsp/dsp_types.h"
#include "support/chans.h"
#include "support/types.h"

struct conn_t;

#define EXT_MAGIC 0xcafebeefu
#define EXT_FLAGS_HEAVY 0x01
#define EXT_FLAGS_ADMIN 0x02  // listed to administrators only: its commands need their rights
#define N_EXT 32
#define EXT_SAMPLES_DIR "/media/mmcblk0p1/config/samples"

struct ext_t {
    const char *name;
    void (*main)();
    void (*close_conn)(int rx_chan);
    bool (*receive_msgs)(char *msg, int rx_chan);
    u32 version;
    u32 flags;
    void (*poll)(int rx_chan);
    // Hooks the receiver calls on every row that has one (null: none).
    // The configuration was loaded or changed; true when the extension changed it.
    bool (*config_update)(bool autorun_setup) = nullptr;
    // A channel came free: restart the autoruns that pre-emption stopped.
    void (*autorun_restart_preempted)(bool initial) = nullptr;
    // The administrator restarts the extension's autoruns.
    void (*admin_restart)() = nullptr;
    // The channel's audio in place of the demodulator's (DRM's decoded audio): true when
    // the extension supplies it for this channel in this mode; then, with out set, it has
    // written n 16-bit stereo frames into out (little-endian when little).
    bool (*audio_source)(int rx_chan, int mode, bool masked, bool little, u1_t *out, int n) = nullptr;
    // Shown on the receiver's status page while the extension is registered (null: nothing).
    const char *advert = nullptr;
};

typedef void (*ext_iq_func_t)(int rx_chan, int instance, int n, TYPECPX *samps, double t);
typedef void (*ext_audio_func_t)(int rx_chan, int instance, int n, s2_t *samps, int freq_hz);
typedef void (*ext_smeter_func_t)(int rx_chan, float dBm);
typedef int (*ext_fft_func_t)(int rx_chan, int instance, int where, int ncomp, int n, TYPECPX *spectrum);
// Sees every receiver command the common interpreter did not take; 1 = it used the command.
typedef int (*ext_rx_cmd_func_t)(int key, const char *cmd, int rx_chan);

// Hook words are stored whole by the extension and read by the audio task without a lock.
struct ext_chan_t {
    std::atomic<u1_t> valid;
    std::atomic<ext_t *> ext;
    std::atomic<conn_t *> conn;
    std::atomic<u32> fft_flags;
    std::atomic<ext_fft_func_t> fft_func;
    std::atomic<ext_iq_func_t> raw_iq_func;
    std::atomic<ext_iq_func_t> iq_func[2];
    std::atomic<int> iq_task[2];  // task id + 1 (0 = none)
    std::atomic<ext_audio_func_t> audio_func;
    std::atomic<int> audio_task;  // task id + 1 (0 = none)
    std::atomic<ext_smeter_func_t> smeter_func;
};
extern ext_chan_t ext_chans[N_CHANS_MAX];

extern ext_t *ext_list[N_EXT];
extern int n_exts;

void ext_register(ext_t *ext);
// The rows whose receiver hooks (configuration, autorun restarts, audio source) hold from
// the first load of the configuration, before the extensions start and whether they are
// registered or not; called in this order. The extension list fills it from a static
// initialiser.
void ext_hook_rows(std::initializer_list<ext_t *> rows);
// Calls every configuration hook; true when one changed the configuration.
bool ext_config_update(bool autorun_setup);
// Calls every pre-emption restart.
void ext_autorun_restart_preempted(bool initial);
// The named extension's admin restart; false when it has none.
bool ext_admin_restart(const char *name);
// The audio source for the channel in this mode, if an extension supplies one (see
// ext_t::audio_source).
bool ext_audio_source(int rx_chan, int mode, bool masked, bool little, u1_t *out, int n);
// The registered extensions' status-page texts, each after sep.
std::string ext_advertised(const char *sep);
// Tests: forget all registrations.
void ext_registry_reset();

void extint_list_json(conn_t *conn);
char *extint_script_tags();  // kstr, caller frees; null with nothing registered
void extint_config_html_calls(conn_t *conn);

double ext_sample_rate(int rx_chan);
double ext_get_freq_kHz(int rx_chan);
int ext_get_mode(int rx_chan);
int ext_user_privilege(int rx_chan);
// The channel's listener has an administrator's rights: a local connection, or one given
// the administrator password.
bool ext_user_admin(int rx_chan);
// The channel is held by one of the server's own loop-back connections (an autorun).
bool ext_user_internal(int rx_chan);
void ext_notify_msg_set(int rx_chan, int seq, const char *text);
void ext_channel_clear(int rx_chan);
// Binds `ext` to the connection's channel; false (logged) when it has no valid channel.
bool ext_bind(conn_t *conn, ext_t *ext);
ext_t *ext_find(const char *name);

void ext_set_raw_iq_callback(ext_iq_func_t func, int rx_chan);
void ext_clear_raw_iq_callback(int rx_chan);
void ext_set_iq_callback(ext_iq_func_t func, int rx_chan, int post_agc);
void ext_clear_iq_callback(int rx_chan);
void ext_set_iq_task(int task_id, int rx_chan, int post_agc);
void ext_clear_iq_task(int rx_chan);
void ext_set_audio_callback(ext_audio_func_t func, int rx_chan);
void ext_clear_audio_callback(int rx_chan);
void ext_set_audio_task(int task_id, int rx_chan);
void ext_clear_audio_task(int rx_chan);
void ext_set_smeter_callback(ext_smeter_func_t func, int rx_chan);
void ext_clear_smeter_callback(int rx_chan);
void ext_set_fft_callback(ext_fft_func_t func, int rx_chan, u32 flags);
void ext_clear_fft_callback(int rx_chan);
void ext_set_rx_cmd_callback(ext_rx_cmd_func_t func, int rx_chan);
void ext_clear_rx_cmd_callback(int rx_chan);
// Called by the SND and W/F command handlers with their keyword number.
void ext_rx_cmd(conn_t *conn, int key, const char *cmd);

// Called by the audio task before each batch of blocks: the hooks it will call until the
// next batch are copied here.
void ext_batch_start(int rx_chan);

int ext_send_msg(int rx_chan, bool debug, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int ext_send_msg_data(int rx_chan, bool debug, u1_t cmd, const void *data, int n);
int ext_send_msg_data2(int rx_chan, bool debug, u1_t cmd, const void *data1, int len1, const void *data2, int len2);
int ext_send_msg_encoded(int rx_chan, bool debug, const char *dst, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// A Sun audio test recording mapped read-only: 16-bit big-endian mono samples.
struct ext_test_file_t {
    const u2_t *start, *end;
    int n_samps;
    int offset;
    long long size;
};
// Maps `name` from the test-sample directory (or `path` itself when it has a '/');
// false when it cannot be opened or mapped (*failed names which).
bool ext_test_file_map(const char *path, ext_test_file_t *tf, const char **failed);
// Unmaps a mapped recording and clears the record.
void ext_test_file_unmap(ext_test_file_t *tf);
// A panel's Test button answered: "EXT test_file=NAME" when the recording NAME plays, or
// "EXT test_none=NAME" when there is none to play (NAME what was looked for, empty when no
// recording is set).
void ext_test_report(int rx_chan, const char *name, bool playing);

// ---- The glue's kit

// Whether ch names one of the receiver's channel records.
inline bool ext_chan_ok(int ch) { return ch >= 0 && ch < N_CHANS_MAX; }

// One message of an extension's page on channel ch, as its command rows see it.
struct ext_cmd_t {
    char *cmd;
    int ch;
};
using ext_cmd_row_t = cmd_row_t<ext_cmd_t>;
// An extension's receive_msgs over its rows: false for a channel out of range, no message or
// a message no row takes; rows are tried in order, and a row's handler returning 0 lets the
// next try.
bool ext_cmds_run(std::span<const ext_cmd_row_t> rows, char *msg, int ch);
// The page's "SET ext_server_init": the extension is ready for its commands.
void ext_send_ready(int ch);
// The row for an extension that has nothing to set up on "SET ext_server_init".
int ext_ready_cmd(ext_cmd_t &a);
#define EXT_READY_ROW {"SET ext_server_init", CMD_EXACT, CMD_ANY, ext_ready_cmd}

// Plays a mapped recording into audio blocks: each call writes the next n samples over
// samps (in host order) and returns false at the recording's end, leaving samps as they
// were from there on.
struct ext_test_player_t {
    const u2_t *pos = nullptr;
    int played = 0;  // samples played since the start
    void start(const ext_test_file_t &f) {
        pos = f.start;
        played = 0;
    }
    bool play(const ext_test_file_t &f, s2_t *samps, int n);
};

// Reader of a channel's audio ring with the sequence check of the extension tasks.
struct ext_ring_reader_t {
    int rd;
    u32 expected;
    bool armed;
};
// Calls block(rx_chan, samples, 512) for each ring block not read yet; logs a gap with
// seq_fmt (channel, index, got, expected, got - expected) once armed.
void ext_ring_drain(int rx_chan, ext_ring_reader_t *r, const char *seq_fmt,
                    void (*block)(int rx_chan, const s2_t *samps, int n));
