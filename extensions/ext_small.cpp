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

constexpr int N_CH = N_CHANS_MAX;
bool chan_ok(int ch) { return ch >= 0 && ch < N_CH; }

// ---- stubs with a run flag
struct run_t {
    int rx_chan;
    int run;
};
run_t runs[5][N_CH];  // colormap, devl, noise_blank, noise_filter, waterfall

bool ready(char *msg, int ch) {
    if (strcmp(msg, "SET ext_server_init") != 0) return false;
    ext_send_msg(ch, false, "EXT ready");
    return true;
}

template <int K>
bool run_msgs(char *msg, int ch) {
    if (!chan_ok(ch)) return false;
    if (ready(msg, ch)) {
        runs[K][ch].rx_chan = ch;
        return true;
    }
    int v;
    if (sscanf(msg, "SET run=%d", &v) == 1) {
        runs[K][ch].run = v;
        return true;
    }
    return false;
}
bool plain_msgs(char *msg, int ch) { return chan_ok(ch) && ready(msg, ch); }
void iframe_close(int) {}

// ---- S-meter
run_t smeter[N_CH];
void smeter_hook(int ch, float dBm) { ext_send_msg(ch, false, "EXT smeter=%.1f", (double) dBm); }
bool smeter_msgs(char *msg, int ch) {
    if (!chan_ok(ch)) return false;
    if (ready(msg, ch)) {
        smeter[ch].rx_chan = ch;
        return true;
    }
    int v;
    if (sscanf(msg, "SET run=%d", &v) != 1) return false;
    smeter[ch].run = v;
    if (v)
        ext_set_smeter_callback(smeter_hook, ch);
    else
        ext_clear_smeter_callback(ch);
    return true;
}

// ---- test-audio relays
struct relay_t {
    const char *tag;
    const char *setting;
    ext_test_file_t file;
    bool mapped;
    char name[128];  // the recording's file name from the setting (empty: none set)
    struct {
        int rx_chan;
        bool test;
        const u2_t *test_pos;
        int test_count;
    } ch[N_CH];
};
relay_t fsk = {"FSK", "fsk.test_file", {}, false, {}, {}};
relay_t navtex = {"NAVTEX", "navtex.test_file", {}, false, {}, {}};

// The next n samples of a big-endian recording over the block; false at its end. Past the
// end the block keeps its own samples.
bool play_test(const ext_test_file_t &f, bool mapped, const u2_t *&pos, int n, s2_t *samps) {
    if (!mapped || pos >= f.end) return false;
    for (int i = 0; i < n && pos + i < f.end; i++) {
        u2_t v = pos[i];
        samps[i] = (s2_t) (u2_t) ((v >> 8) | (v << 8));
    }
    pos += n;
    return true;
}

void relay_audio(relay_t &r, int ch, int n, s2_t *samps) {
    auto &c = r.ch[ch];
    if (!c.test) return;
    if (!play_test(r.file, r.mapped, c.test_pos, n, samps)) {
        ext_send_msg(ch, false, "EXT test_done");
        c.test = false;
        return;
    }
    c.test_count += n;
}
void fsk_audio(int ch, int, int n, s2_t *s, int) {
    if (chan_ok(ch)) relay_audio(fsk, ch, n, s);
}
void navtex_audio(int ch, int, int n, s2_t *s, int) {
    if (chan_ok(ch)) relay_audio(navtex, ch, n, s);
}

bool relay_msgs(relay_t &r, ext_audio_func_t hook, char *msg, int ch) {
    if (!chan_ok(ch)) return false;
    if (ready(msg, ch)) {
        r.ch[ch].rx_chan = ch;
        return true;
    }
    if (strcmp(msg, "SET test") != 0) return false;
    ext_test_report(ch, r.name, r.mapped);
    if (!r.mapped) return true;
    r.ch[ch].test = true;
    r.ch[ch].test_pos = r.file.start;
    ext_set_audio_callback(hook, ch);
    return true;
}
bool fsk_msgs(char *m, int ch) { return relay_msgs(fsk, fsk_audio, m, ch); }
bool navtex_msgs(char *m, int ch) { return relay_msgs(navtex, navtex_audio, m, ch); }
void fsk_close(int ch) { ext_clear_audio_callback(ch); }
void navtex_close(int ch) { ext_clear_audio_callback(ch); }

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
        const char *failed = "open";
        r.mapped = ext_test_file_map(path, &r.file, &failed);
        if (!r.mapped)
            log_printf("%s: %s failed\n", r.tag, failed);
        else
            log_printf("%s: size=%lld\n", r.tag, r.file.size);
    }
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
    const u2_t *test_pos;
};
digi_t digi[N_CH];
struct {
    int freq_offset_Hz;
    bool test;  // for the audio stream
    ext_test_file_t file;
    bool mapped;
} digi_mod;

void digi_audio(int ch, int, int n, s2_t *s, int) {
    if (!chan_ok(ch) || !digi[ch].test) return;
    if (!play_test(digi_mod.file, digi_mod.mapped, digi[ch].test_pos, n, s)) {
        digi[ch].test = false;
        ext_send_msg(ch, false, "EXT test_done");
    }
}

void digi_block(int ch, const s2_t *, int) { digi_mod.test = digi[ch].test; }

void digi_task(void *) {
    for (;;) {
        int ch = TaskSleep("wait for wakeup", 0);
        if (!chan_ok(ch)) continue;
        digi_t &d = digi[ch];
        ext_ring_drain(ch, &d.ring, "digi SEQ: rx%d @%d got %d expecting %d (%d)\n", digi_block);
        // Woken after every block: a result is reported once, when its time stamp is new.
        if (d.rsid && d.rsid->time != d.last_rsid_time) {
            ext_send_msg_encoded(ch, false, "EXT", "chars", "RSID: %s @ %0.1f Hz\n", d.rsid->name, d.rsid->freq);
            d.last_rsid_time = d.rsid->time;
        }
    }
}

void digi_close(int ch) {
    digi_t &d = digi[ch];
    ext_clear_audio_task(ch);
    if (d.task_created) TaskRemove(d.task);
    d = digi_t{};
}

bool digi_msgs(char *msg, int ch) {
    if (!chan_ok(ch)) return false;
    digi_t &d = digi[ch];
    if (ready(msg, ch)) {
        d.rx_chan = ch;
        d.rsid = &rsid_inst[ch];
        return true;
    }
    if (strcmp(msg, "SET digi_start") == 0) {
        d.freq_kHz = (int) ext_get_freq_kHz(ch);
        digi_mod.freq_offset_Hz = (int) (freq_offset * 1000);
        if (digi_mod.mapped) ext_set_audio_callback(digi_audio, ch);
        // Never a task slot kept for the server: without one there is no RSID report.
        if (!d.task_created && rx_task_slot_free()) {
            d.task = create_task(digi_task, "digi_task", (void *) (intptr_t) ch, 50, (ch & 0xf) | TASK_CHAN, 0);
            d.task_created = d.task >= 0;
        }
        d.ring.armed = false;
        if (d.task_created) ext_set_audio_task(d.task, ch);
        return true;
    }
    if (strcmp(msg, "SET digi_close") == 0) {
        digi_close(ch);
        return true;
    }
    if (strcmp(msg, "SET digi_test") == 0) {
        log_printf("digi test\n");
        ext_test_report(ch, "digi.test.au", digi_mod.mapped);
        if (!digi_mod.mapped) return true;
        d.test = true;
        d.test_pos = digi_mod.file.start;
        return true;
    }
    return false;
}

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
    return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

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
