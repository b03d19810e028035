// Extensions whose work is in the browser: readiness, a run flag, the S-meter forwarder and
// the FSK and NAVTEX test-audio relays.
#include "extensions/ext_small.h"

#include <cstdio>
#include <cstring>

#include "extensions/ext.h"
#include "init/cfg.h"
#include "support/log.h"

namespace {

constexpr int N_CH = 16;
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
    struct {
        int rx_chan;
        bool test;
        const u2_t *test_pos;
        int test_count;
    } ch[N_CH];
};
relay_t fsk = {"FSK", "fsk.test_file", {}, false, {}};
relay_t navtex = {"NAVTEX", "navtex.test_file", {}, false, {}};

void relay_audio(relay_t &r, int ch, int n, s2_t *samps) {
    auto &c = r.ch[ch];
    if (!c.test) return;
    if (!r.mapped || c.test_pos >= r.file.end) {
        ext_send_msg(ch, false, "EXT test_done");
        c.test = false;
        return;
    }
    for (int i = 0; i < n && c.test_pos + i < r.file.end; i++) {
        u2_t v = c.test_pos[i];
        samps[i] = (s2_t) (u2_t) ((v >> 8) | (v << 8));
    }
    c.test_pos += n;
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
    if (!err && name && *name && strchr(name, '/')) {
        // A name within the samples folder, never a way out of it.
        log_printf("%s: test file name refused (no '/' allowed): %s\n", r.tag, name);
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

ext_t fsk_ext = {"FSK", nullptr, fsk_close, fsk_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};
ext_t navtex_ext = {"NAVTEX", nullptr, navtex_close, navtex_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};
ext_t ibp_ext = {"IBP_scan", nullptr, nullptr, plain_msgs, 0, 0, nullptr};
ext_t smeter_ext = {"S_meter", nullptr, nullptr, smeter_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};
ext_t colormap_ext = {"colormap", nullptr, nullptr, run_msgs<0>, 0, 0, nullptr};
ext_t devl_ext = {"devl", nullptr, nullptr, run_msgs<1>, 0, 0, nullptr};
ext_t iframe_ext = {"iframe", nullptr, iframe_close, plain_msgs, 0, 0, nullptr};
ext_t nb_ext = {"noise_blank", nullptr, nullptr, run_msgs<2>, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};
ext_t nf_ext = {"noise_filter", nullptr, nullptr, run_msgs<3>, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};
ext_t wf_ext = {"waterfall", nullptr, nullptr, run_msgs<4>, 0, 0, nullptr};

}  // namespace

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
void iframe_main() { ext_register(&iframe_ext); }
void noise_blank_main() { ext_register(&nb_ext); }
void noise_filter_main() { ext_register(&nf_ext); }
void waterfall_main() { ext_register(&wf_ext); }
