// Extensions whose work is in the browser: readiness, a run flag, the S-meter forwarder,
// the FSK and NAVTEX test-audio relays, and digi_modes (test audio and the RSID report).
#include "extensions/ext_small.h"

#include <cstdio>
#include <cstdint>
#include <cstring>

#include "rx/ext/ext.h"
#include "init/cfg.h"
#include "rx/conn.h"
#include "rx/snd/rsid.h"
#include "rx/rx_cfg.h"
#include "support/log.h"
#include "support/task.h"

namespace {

// ---- stubs with a run flag
struct run_t {
    int rx_chan;
    int run;
};
// The first index is the template argument K of the handlers below, in the order listed here; the
// second is the receiver channel.
run_t runs[5][N_CHANS_MAX];  // colormap, devl, noise_blank, noise_filter, waterfall

// K is fixed at compile time because a command handler receives only the command and its channel,
// with nothing to say which extension it belongs to.
template <int K> int run_ready(ext_cmd_t &a) {
    runs[K][a.ch].rx_chan = a.ch;
    return ext_ready_cmd(a);
}
// Without a number after the equals sign it returns 0 and leaves the flag as it was.
template <int K> int run_set(ext_cmd_t &a) {
    int v;
    if (sscanf(a.cmd, "SET run=%d", &v) != 1) return 0;
    runs[K][a.ch].run = v;
    return 1;
}
// Each K instantiates its own table, so that the handlers in it write to that extension's row of
// runs. The run command is matched by prefix because its value follows.
template <int K> const ext_cmd_row_t run_rows[] = {
    {"SET ext_server_init", CMD_EXACT, CMD_ANY, run_ready<K>},
    {"SET run=", CMD_PREFIX, CMD_ANY, run_set<K>},
};
template <int K> bool run_msgs(char *msg, int ch) { return ext_cmds_run(run_rows<K>, msg, ch); }

// Shared by IBP_scan and iframe, which keep no state on the server.
const ext_cmd_row_t plain_rows[] = {EXT_READY_ROW};
bool plain_msgs(char *msg, int ch) { return ext_cmds_run(plain_rows, msg, ch); }
void iframe_close(int) {}

// ---- S-meter
run_t smeter[N_CHANS_MAX];
void smeter_hook(int ch, float dBm) { ext_send_msg(ch, false, "EXT smeter=%.1f", (double) dBm); }
int smeter_ready(ext_cmd_t &a) {
    smeter[a.ch].rx_chan = a.ch;
    return ext_ready_cmd(a);
}
// Readings are forwarded only from here on: the ready command doesn't install the hook. Any
// non-zero value installs it and zero takes it out again.
int smeter_run(ext_cmd_t &a) {
    int v;
    if (sscanf(a.cmd, "SET run=%d", &v) != 1) return 0;
    smeter[a.ch].run = v;
    if (v)
        ext_set_smeter_callback(smeter_hook, a.ch);
    else
        ext_clear_smeter_callback(a.ch);
    return 1;
}
const ext_cmd_row_t smeter_rows[] = {
    {"SET ext_server_init", CMD_EXACT, CMD_ANY, smeter_ready},
    {"SET run=", CMD_PREFIX, CMD_ANY, smeter_run},
};
bool smeter_msgs(char *msg, int ch) { return ext_cmds_run(smeter_rows, msg, ch); }

// ---- test-audio relays
struct relay_t {
    // One recording is mapped once and shared by all channels, while each channel has its own
    // player and test flag, so listeners can run the test independently of each other.
    const char *tag;
    const char *setting;
    ext_test_file_t file;
    bool mapped;
    char name[128];  // the recording's file name from the setting (empty: none set)
    struct {
        int rx_chan;
        bool test;
        ext_test_player_t player;
    } ch[N_CHANS_MAX];
};
// These are named objects because their addresses serve as template arguments for the handlers and
// command tables below.
relay_t fsk = {"FSK", "fsk.test_file", {}, false, {}, {}};
relay_t navtex = {"NAVTEX", "navtex.test_file", {}, false, {}, {}};

// Runs for each audio block while the hook is installed, and leaves the block alone unless a test
// is on. When the player reports the end, the flag is cleared, so test_done goes out once per run
// although the hook stays installed.
void relay_audio(relay_t &r, int ch, int n, s2_t *samps) {
    auto &c = r.ch[ch];
    if (!c.test) return;
    if (!c.player.play(r.file, samps, n)) {
        ext_send_msg(ch, false, "EXT test_done");
        c.test = false;
    }
}
// The audio callback carries no pointer to a relay, so each relay needs its own wrapper. The
// channel is checked before it is used as an index.
void fsk_audio(int ch, int, int n, s2_t *s, int) {
    if (ext_chan_ok(ch)) relay_audio(fsk, ch, n, s);
}
void navtex_audio(int ch, int, int n, s2_t *s, int) {
    if (ext_chan_ok(ch)) relay_audio(navtex, ch, n, s);
}

template <relay_t *R> int relay_ready(ext_cmd_t &a) {
    R->ch[a.ch].rx_chan = a.ch;
    return ext_ready_cmd(a);
}
// The report goes out first, so the listener also learns that there is no recording. The flag and
// the player are set before the hook is installed, so the first block it gets already finds them
// ready.
template <relay_t *R, ext_audio_func_t Hook> int relay_test(ext_cmd_t &a) {
    relay_t &r = *R;
    ext_test_report(a.ch, r.name, r.mapped);
    if (!r.mapped) return 1;
    r.ch[a.ch].test = true;
    r.ch[a.ch].player.start(r.file);
    ext_set_audio_callback(Hook, a.ch);
    return 1;
}
template <relay_t *R, ext_audio_func_t Hook> const ext_cmd_row_t relay_rows[] = {
    {"SET ext_server_init", CMD_EXACT, CMD_ANY, relay_ready<R>},
    {"SET test", CMD_EXACT, CMD_ANY, relay_test<R, Hook>},
};
bool fsk_msgs(char *m, int ch) { return ext_cmds_run(relay_rows<&fsk, fsk_audio>, m, ch); }
bool navtex_msgs(char *m, int ch) { return ext_cmds_run(relay_rows<&navtex, navtex_audio>, m, ch); }
// Taking out the hook is enough to end a test. A flag left set does no harm, because only
// relay_test installs the hook again and it sets the flag and starts the player anew.
void fsk_close(int ch) { ext_clear_audio_callback(ch); }
void navtex_close(int ch) { ext_clear_audio_callback(ch); }

// Leaves mapped false when the setting is missing, empty or refused, or when mapping fails;
// relay_test then only reports. A refused name is still kept in r.name for that report, cut to 127
// characters if longer.
void relay_map(relay_t &r) {
    bool err = false;
    char *name = cfg_string(cfg, r.setting, &err);
    snprintf(r.name, sizeof(r.name), "%s", !err && name ? name : "");
    if (!err && name && *name && !ext_test_name_ok(name)) {
        // A name within the samples folder, never a way out of it.
        log_printf("%s: test file name refused (not a plain file name): %s\n", r.tag, name);
    } else if (!err && name && *name) {
        char path[512];
        snprintf(path, sizeof(path), "%s/%s", EXT_SAMPLES_DIR, name);
        log_printf("%s: mmap %s\n", r.tag, path);
        // Preset so that the log line below has a word to print even if the mapping fails without
        // naming a step.
        const char *failed = "open";
        r.mapped = ext_test_file_map(path, &r.file, &failed);
        if (!r.mapped)
            log_printf("%s: %s failed\n", r.tag, failed);
        else
            log_printf("%s: size=%lld\n", r.tag, r.file.size);
    }
    // Reached on every path, the refused name included, since the string must go back to the
    // configuration code once it has been copied.
    if (name) cfg_string_free(cfg, name);
}


// ---- digi_modes: the test recording and the audio stream's RSID results
struct digi_t {
    int rx_chan;
    int freq_kHz;
    u64 last_rsid_time;
    rsid_t *rsid;
    bool task_created;
    int task;
    ext_ring_reader_t ring;
    bool test;
    ext_test_player_t player;
};
digi_t digi[N_CHANS_MAX];
// Shared by all channels, unlike digi above: there is one recording, and each channel plays it
// through its own player.
struct {
    int freq_offset_Hz;
    bool test;  // for the audio stream
    ext_test_file_t file;
    bool mapped;
} digi_mod;

void digi_audio(int ch, int, int n, s2_t *s, int) {
    if (!ext_chan_ok(ch) || !digi[ch].test) return;
    if (!digi[ch].player.play(digi_mod.file, s, n)) {
        digi[ch].test = false;
        ext_send_msg(ch, false, "EXT test_done");
    }
}

// Called for each block drained from the ring. The samples are ignored, because the RSID results
// are read from d.rsid and not worked out here.
void digi_block(int ch, const s2_t *, int) { digi_mod.test = digi[ch].test; }

// The channel comes from the value the wake-up delivers, not from the task's argument. The loop
// has no exit; digi_close ends the task from outside.
void digi_task(void *) {
    for (;;) {
        int ch = TaskSleep("wait for wakeup", 0);
        if (!ext_chan_ok(ch)) continue;
        digi_t &d = digi[ch];
        ext_ring_drain(ch, &d.ring, "digi SEQ: rx%d @%d got %d expecting %d (%d)\n", digi_block);
        // Woken after every block: a result is reported once, when its time stamp is new.
        if (d.rsid && d.rsid->time != d.last_rsid_time) {
            ext_send_msg_encoded(ch, false, "EXT", "chars", "RSID: %s @ %0.1f Hz\n", d.rsid->name, d.rsid->freq);
            d.last_rsid_time = d.rsid->time;
        }
    }
}

// The audio stream is detached first, so that it can't wake a task that is already removed, and
// the reset comes last because it wipes the task's id. A second call finds task_created false and
// removes nothing. The reset also clears the rsid pointer, so reports need digi_ready to run
// again.
void digi_close(int ch) {
    digi_t &d = digi[ch];
    ext_clear_audio_task(ch);
    if (d.task_created) TaskRemove(d.task);
    d = digi_t{};
}

int digi_ready(ext_cmd_t &a) {
    digi[a.ch].rx_chan = a.ch;
    digi[a.ch].rsid = &rsid_inst[a.ch];
    return ext_ready_cmd(a);
}

// May be repeated on an open channel: an existing task is kept and only its ring reader starts
// afresh.
int digi_start(ext_cmd_t &a) {
    int ch = a.ch;
    digi_t &d = digi[ch];
    d.freq_kHz = (int) ext_get_freq_kHz(ch);
    digi_mod.freq_offset_Hz = (int) (freq_offset * 1000);
    if (digi_mod.mapped) ext_set_audio_callback(digi_audio, ch);
    // Never a task slot kept for the server: without one there is no RSID report.
    if (!d.task_created && rx_task_slot_free()) {
        d.task = create_task(digi_task, "digi_task", (void *) (intptr_t) ch, 50, (ch & 0xf) | TASK_CHAN, 0);
        // A negative id means that no task was created. The flag then stays false, so a later
        // digi_start tries again.
        d.task_created = d.task >= 0;
    }
    // Done before the task is attached to the audio stream, so its first wake-up doesn't continue
    // from a position left by an earlier start.
    d.ring.armed = false;
    if (d.task_created) ext_set_audio_task(d.task, ch);
    return 1;
}

// Only sets the flag and starts the player. The hook that plays the recording is installed by
// digi_start, which therefore has to come first for anything to be heard.
int digi_test(ext_cmd_t &a) {
    log_printf("digi test\n");
    ext_test_report(a.ch, "digi.test.au", digi_mod.mapped);
    if (!digi_mod.mapped) return 1;
    digi[a.ch].test = true;
    digi[a.ch].player.start(digi_mod.file);
    return 1;
}

// The close entry wraps digi_close in a lambda because that function returns nothing, while a
// command handler must return a number; the comma expression supplies the 1.
const ext_cmd_row_t digi_rows[] = {
    {"SET ext_server_init", CMD_EXACT, CMD_ANY, digi_ready},
    {"SET digi_start", CMD_EXACT, CMD_ANY, digi_start},
    {"SET digi_close", CMD_EXACT, CMD_ANY, [](ext_cmd_t &a) { return digi_close(a.ch), 1; }},
    {"SET digi_test", CMD_EXACT, CMD_ANY, digi_test},
};
bool digi_msgs(char *msg, int ch) { return ext_cmds_run(digi_rows, msg, ch); }

// The file name is fixed, so it needs no check like the one relay_map makes on a configured name.
void digi_map() {
    char path[512];
    snprintf(path, sizeof(path), "%s/%s", EXT_SAMPLES_DIR, "digi.test.au");
    printf("digi: mmap %s\n", path);
    const char *failed = "open";
    digi_mod.mapped = ext_test_file_map(path, &digi_mod.file, &failed);
    if (!digi_mod.mapped)
        printf("digi: %s failed\n", failed);
    else
        printf("digi: off=%d size=%lld\n", digi_mod.file.offset, digi_mod.file.size);
}

ext_t fsk_ext = {"FSK", nullptr, fsk_close, fsk_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};
ext_t navtex_ext = {"NAVTEX", nullptr, navtex_close, navtex_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};
ext_t ibp_ext = {"IBP_scan", nullptr, nullptr, plain_msgs, 0, 0, nullptr};
ext_t smeter_ext = {"S_meter", nullptr, nullptr, smeter_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};
// The number given to run_msgs picks the row of runs. It must differ between extensions, or two of
// them would share their run flags.
ext_t colormap_ext = {"colormap", nullptr, nullptr, run_msgs<0>, 0, 0, nullptr};
ext_t devl_ext = {"devl", nullptr, nullptr, run_msgs<1>, 0, EXT_FLAGS_ADMIN, nullptr};
ext_t digi_ext = {"digi_modes", nullptr, digi_close, digi_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};
ext_t iframe_ext = {"iframe", nullptr, iframe_close, plain_msgs, 0, 0, nullptr};
ext_t nb_ext = {"noise_blank", nullptr, nullptr, run_msgs<2>, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};
ext_t nf_ext = {"noise_filter", nullptr, nullptr, run_msgs<3>, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};
ext_t wf_ext = {"waterfall", nullptr, nullptr, run_msgs<4>, 0, 0, nullptr};

}  // namespace

// The setting names a file in the samples directory, and only there: a path would let it
// play any file the server can read to the listeners.
bool ext_test_name_ok(const char *name) {
    // The null and empty tests come first because strchr and strcmp need a valid string. Any slash
    // is refused, which covers "../x.au" as well as absolute paths, while dots within a name such
    // as "a..b.au" pass.
    return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// The setting is read only here, so a changed file name takes effect the next time this entry
// runs, at start-up.
void FSK_main() {
    ext_register(&fsk_ext);
    relay_map(fsk);
}
void IBP_scan_main() { ext_register(&ibp_ext); }
void NAVTEX_main() {
    ext_register(&navtex_ext);
    relay_map(navtex);
}
void S_meter_main() { ext_register(&smeter_ext); }
void colormap_main() { ext_register(&colormap_ext); }
void devl_main() { ext_register(&devl_ext); }
void digi_modes_main() {
    ext_register(&digi_ext);
    digi_map();
}
void iframe_main() { ext_register(&iframe_ext); }
void noise_blank_main() { ext_register(&nb_ext); }
void noise_filter_main() { ext_register(&nf_ext); }
void waterfall_main() { ext_register(&wf_ext); }
