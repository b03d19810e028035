// Configuration defaults and the server variables read from them.
#include "rx/rx_cfg.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <strings.h>
#include <vector>
#include <sys/random.h>

#include "init/cfg.h"
#include "init/globals.h"
#include "rx/ext/ext.h"
#include "support/log.h"
#include "zynq/clock.h"

// Keeps the server's configuration variables in step with two stored documents, cfg (main) and adm
// (admin). Tables of rows give a key its default, the global that takes its value and sometimes a
// step that repairs, moves or derives something. update_vars_from_config() has apply() walk the
// main table, then the admin one, and saves a document when its pass changed it. Row order
// matters, since a step sees what earlier rows left behind. Separately, a hook registered at
// program start moves older keys from the main document into the admin one.
int inactivity_timeout_mins, ip_limit_mins;
double bandwidth, bandwidth_kHz;
double freq_offset, freq_offmax_kHz;
// Both start at the value dc_offset() writes as the default, so code that reads them before the
// first pass sees the same figure.
float DC_offset_I = -0.02f, DC_offset_Q = -0.02f;
u1_t drm_enable;
int drm_nreg_chans = 16;
int S_meter_cal = -13, wf_cal = -13;
int pubdir_lo_kHz, pubdir_hi_kHz = 30000;
int overload_mute = -15;
int n_camp = 4;
// In hours. The document's key of the same name holds an index instead, which snr_interval_step()
// translates.
int snr_meas_interval_hrs = 1;
bool snr_local_time = true, any_preempt_autorun = true, admin_keepalive = true, log_local_ip = true;

// The position is the mode's index, and documents may still hold that index in "init.mode" until
// init_mode_step() replaces it with the name. Reordering the table would therefore change what a
// stored number means. It also needs exactly N_MODES names: a shorter list leaves null entries at
// the end, which the name search would pass to strcasecmp().
static const char *const mode_names[N_MODES] = {"am",  "amn", "usb", "lsb", "cw",  "cwn", "nbfm", "iq", "drm",
                                                "usn", "lsn", "sam", "sau", "sal", "sas", "qam",  "nnfm"};

// Case is ignored, so "USB" gives 2 just as "usb" does.
int rx_mode_from_name(const char *name) {
    if (!name) return -1;
    for (int i = 0; i < N_MODES; i++)
        if (strcasecmp(mode_names[i], name) == 0) return i;
    return -1;
}

const char *rx_mode_name(int index) { return index >= 0 && index < N_MODES ? mode_names[index] : nullptr; }

// With a clock of 60000000 the bandwidth is 30000000 Hz, or 30000 kHz, and a stored offset of 100
// makes freq_offmax_kHz 30100. A key that can't be read counts as offset 0. The document is the
// source here, so a new offset has to be set in cfg before this is called, as foff_step() in the
// command code does.
double freq_offset_update() {
    bandwidth = adc_clock_nom / 2;
    bandwidth_kHz = std::round(bandwidth / 1000);
    bool err;
    double f = cfg_float(cfg, "freq_offset", &err);
    freq_offset = err ? 0 : f;
    freq_offmax_kHz = bandwidth_kHz + freq_offset;
    return freq_offset;
}

namespace {

// One pass over one document. The helpers put a default in when the key is missing, and the
// numeric ones return the value now in force. They share one `changed` flag, so the pass can save
// once at its end. A step that writes with the _cfg_set functions has to raise the flag itself, or
// its edit stays in memory.
struct defaults_t {
    cfg_t *c;
    bool changed = false;
    int i(const char *id, int v) { return _cfg_default_int(c, id, v, &changed); }
    double f(const char *id, double v) { return _cfg_default_float(c, id, v, &changed); }
    bool b(const char *id, bool v) { return _cfg_default_bool(c, id, v, &changed) == 1; }
    void s(const char *id, const char *v) { _cfg_default_string(c, id, v, &changed); }
    void o(const char *id) { _cfg_default_object(c, id, "{}", &changed); }
    // Replaces a stored text equal to `from`.
    void replace(const char *id, const char *from, const char *to) {
        char *v = cfg_string(c, id);
        // A missing key gives null and is left alone, as is a text that differs from `from` in
        // even one character.
        if (v && strcmp(v, from) == 0) {
            _cfg_set_string(c, id, to, CFG_SET);
            changed = true;
        }
        cfg_string_free(c, v);
    }
};

// Both last for the life of the process: later passes neither log the DC offsets again nor reapply
// the clock adjustment.
bool dc_logged, clk_adj_applied;

// The value is compared in single precision, because a double 0.05 is not equal to 0.05f until it
// is cast. Any other readable value is returned untouched, so a calibrated offset survives.
float dc_offset(defaults_t &d, const char *id) {
    bool err;
    double v = cfg_float(cfg, id, &err);
    // Also replaces the former default.
    if (err || (float) v == 0.05f) {
        log_printf("%s: no cfg or prev default, setting to default value\n", id);
        _cfg_set_float(cfg, id, -0.02, CFG_SET);
        d.changed = true;
        return -0.02f;
    }
    return (float) v;
}

// A device's own default, not one shared by every board.
std::string random_digits(int n) {
    std::string s;
    // There is one random byte per digit, so n may be at most 16. A byte of 137 gives the digit 7.
    unsigned char b[16];
    if (getrandom(b, sizeof(b), 0) != (ssize_t) sizeof(b))
        for (auto &x : b) x = (unsigned char) rand();
    for (int k = 0; k < n; k++) s += (char) ('0' + b[k] % 10);
    return s;
}

}  // namespace

namespace {

// ---- the passes' own steps: repairs, moves and values derived from a key

void freq_offset_step(defaults_t &, bool, double) {
    // The old value is kept because freq_offset_update() overwrites the global. The label database
    // hears of the offset only when it really moved, not on each configuration save.
    double prev_offset = freq_offset;
    freq_offset_update();
    if (freq_offset != prev_offset) dx_offset_changed();
}

// This row has no key in the table: dc_offset() reads both keys and fills in their defaults, and
// the result goes straight to the globals.
void dc_offsets_step(defaults_t &d, bool, double) {
    DC_offset_I = dc_offset(d, "DC_offset_I");
    DC_offset_Q = dc_offset(d, "DC_offset_Q");
    if (!dc_logged) {
        dc_logged = true;
        log_printf("using DC_offsets: I %.6f Q %.6f\n", DC_offset_I, DC_offset_Q);
    }
}

// The row's default goes in first, so this only acts on a document that already named the older
// file.
void drm_file1_step(defaults_t &d, bool, double) {
    d.replace("DRM.test_file1", "Kuwait.15110.1.12k.iq.au", "DRM.BBC.Journaline.au");
}

void drm_file2_step(defaults_t &d, bool, double) {
    d.replace("DRM.test_file2", "Delhi.828.1.12k.iq.au", "DRM.KTWR.slideshow.au");
}

// Renames the key "tdoa.server_url" to "tdoa.server". It has to run before the row that gives
// "tdoa.server" its empty default, and after the row that makes the "tdoa" object the key lives
// in.
void tdoa_url_step(defaults_t &d, bool, double) {
    bool err;
    char *url = cfg_string(cfg, "tdoa.server_url", &err);
    if (!err) {
        _cfg_set_string(cfg, "tdoa.server", url, CFG_SET);
        _cfg_set_string(cfg, "tdoa.server_url", nullptr, CFG_REMOVE);
        d.changed = true;
    }
    cfg_string_free(cfg, url);
}

// The stored number is an index: 3 means every 6 hours, and the default of 1 means every hour. The
// range is checked before the cast, so a negative or large number never reaches the array.
void snr_interval_step(defaults_t &, bool, double idx) {
    static const int hrs[] = {0, 1, 4, 6, 24};
    snr_meas_interval_hrs = idx >= 0 && idx < 5 ? hrs[(int) idx] : 1;  // an unknown index: hourly
}

// The lockout holds against later saves only; the pass at start takes the stored value regardless.
void spectral_inversion_step(defaults_t &, bool initial, double si) {
    if (initial || !server_flags.spectral_inversion_lockout) server_flags.spectral_inversion = si != 0;
}

// The extensions add their own keys to the main document; a true result means that it now needs
// saving.
void decoders_step(defaults_t &d, bool, double) {
    if (ext_config_update(false)) d.changed = true;
}

// The two limits are judged together, since each may be plausible alone. A stored minimum of -10
// with a maximum of -10 leaves no range, so both return to -110 and -10 rather than only one of
// them.
void db_range_step(defaults_t &d, bool, double) {
    int lo = d.i("init.min_dB", -110);
    int hi = d.i("init.max_dB", -10);
    if (lo >= hi) {
        _cfg_set_int(cfg, "init.min_dB", -110, CFG_SET);
        _cfg_set_int(cfg, "init.max_dB", -10, CFG_SET);
        d.changed = true;
    }
}

// Reading the key as a number succeeds only for the old index form: 1 becomes "amn", and an index
// outside the table, such as 40, becomes "lsb". Otherwise the key holds a name or is missing, and
// the plain default handles both, leaving a name as it is.
void init_mode_step(defaults_t &d, bool, double) {
    bool err;
    int m = cfg_int(cfg, "init.mode", &err);
    if (!err) {
        const char *name = rx_mode_name(m);
        _cfg_set_string(cfg, "init.mode", name ? name : "lsb", CFG_SET);
        d.changed = true;
    } else {
        d.s("init.mode", "lsb");
    }
}

void photo_step(defaults_t &d, bool, double) {
    bool err;
    char *photo = cfg_string(cfg, "index_html_params.RX_PHOTO_FILE", &err);
    if (!err) d.changed = true;
    cfg_string_free(cfg, photo);
    // Only this stock caption is emptied; a caption the owner wrote stays.
    d.replace("index_html_params.RX_PHOTO_DESC", "First production PCB", "");
}

// The digits are made only when the key is missing, so a device keeps the password it first got.
void wifi_password_step(defaults_t &d, bool, double) {
    bool err;
    char *w = cfg_string(adm, "wifi_password", &err);
    cfg_string_free(adm, w);
    if (err) d.s("wifi_password", random_digits(8).c_str());
}

// A value still in the main document moves to the admin one.
void tlimit_pwd_step(defaults_t &d, bool, double) {
    // This runs before the row with the empty default for the same key, so a value found in the
    // main document is what the admin document ends up with.
    bool err;
    char *t = cfg_string(cfg, "tlimit_exempt_pwd", &err);
    if (!err) {
        _cfg_set_string(adm, "tlimit_exempt_pwd", t, CFG_SET);
        _cfg_set_string(cfg, "tlimit_exempt_pwd", nullptr, CFG_REMOVE);
        // The admin pass saves only adm at its end, so the removal from cfg has to be saved here.
        cfg_save_json(cfg, cfg->json);
        d.changed = true;
    }
    cfg_string_free(cfg, t);
}

// Acts only while the key is missing. The older "pubdir_register" choice is taken over when it was
// true; a false or missing one gives false.
void register_step(defaults_t &d, bool, double) {
    bool err;
    cfg_bool(adm, "norvasdr_com_register", &err);
    if (err) {
        bool e2;
        int pr = cfg_bool(adm, "pubdir_register", &e2);
        _cfg_set_bool(adm, "norvasdr_com_register", !e2 && pr == 1, CFG_SET);
        d.changed = true;
    }
}

// Public registration is turned off when automatic decoders could take every channel. With 8
// channels, 5 WSPR and 3 ft8 instances make 8, which is enough to disable it, while 5 and 2 leave
// one channel and change nothing. It must follow register_step(), which may have just created the
// key it tests.
void registration_rule_step(defaults_t &d, bool, double) {
    if (cfg_bool(adm, "norvasdr_com_register") != 1) return;
    bool e1, e2;
    int w = cfg_int(cfg, "WSPR.autorun", &e1), f = cfg_int(cfg, "ft8.autorun", &e2);
    // A count that can't be read is taken as no instances.
    if (e1) w = 0;
    if (e2) f = 0;
    if (w + f >= rx_chans) {
        log_printf("REG: WSPR.autorun(%d) + ft8.autorun(%d) >= rx_chans(%d) -- DISABLING PUBLIC REGISTRATION\n", w, f,
                   rx_chans);
        _cfg_set_bool(adm, "norvasdr_com_register", 0, CFG_SET);
        d.changed = true;
    }
}

// ---- the tables

// The global a key's value is copied to, of the type it has.
struct var_t {
    // The constructors set the kind from the pointer's type, so a row can't pair a global with the
    // wrong conversion. NONE is for keys that code reads from the document when it needs them.
    enum kind_e : u1_t { NONE, INT, BOOL, BYTE } kind = NONE;
    void *p = nullptr;
    var_t() = default;
    var_t(int *v) : kind(INT), p(v) {}
    var_t(bool *v) : kind(BOOL), p(v) {}
    var_t(u1_t *v) : kind(BYTE), p(v) {}
    // Values travel through the tables as double, which holds an int exactly. A BYTE target takes
    // 0 or 1, so it behaves as a flag and not as a number.
    void set(double v) const {
        if (kind == INT) *(int *) p = (int) v;
        else if (kind == BOOL) *(bool *) p = v != 0;
        else if (kind == BYTE) *(u1_t *) p = (u1_t) (v != 0);
    }
};

// A key, its default and the global that takes its value; `step` runs after the default
// is in (with the value read), or alone for a row without a key.
struct cfg_default_t {
    // STEP marks a row that has only a function; its key is null, so code that walks the rows must
    // test the type before using the key.
    enum type_e : u1_t { INT, FLOAT, BOOL, TEXT, OBJECT, STEP } type;
    const char *key;
    double num;
    const char *text;
    var_t target;
    void (*step)(defaults_t &d, bool initial, double value);
};

using step_fn = void (*)(defaults_t &, bool, double);
// These short builders keep the tables readable. They fill the fields by position, so a change to
// the order in cfg_default_t has to be made in each of them.
cfg_default_t i(const char *k, int v, var_t t = {}, step_fn s = nullptr) {
    return {cfg_default_t::INT, k, (double) v, nullptr, t, s};
}
// Single precision, as the documents store these values.
cfg_default_t f(const char *k, float v, step_fn s = nullptr) { return {cfg_default_t::FLOAT, k, v, nullptr, {}, s}; }
cfg_default_t b(const char *k, bool v, var_t t = {}) { return {cfg_default_t::BOOL, k, v ? 1.0 : 0.0, nullptr, t, {}}; }
// A separate overload lets a boolean row name a step in the place where the other takes a global.
cfg_default_t b(const char *k, bool v, step_fn s) { return {cfg_default_t::BOOL, k, v ? 1.0 : 0.0, nullptr, {}, s}; }
cfg_default_t s(const char *k, const char *v, step_fn st = nullptr) {
    return {cfg_default_t::TEXT, k, 0, v, {}, st};
}
cfg_default_t o(const char *k) { return {cfg_default_t::OBJECT, k, 0, nullptr, {}, {}}; }
cfg_default_t step(step_fn st) { return {cfg_default_t::STEP, nullptr, 0, nullptr, {}, st}; }

// Main document, in the order the keys are added to a new one.
const std::vector<cfg_default_t> &main_defaults() {
    // An object row stands before the keys inside it, as "DRM" does before "DRM.enable". A row
    // that repairs or moves a key stands where its result is needed, so new rows can't be dropped
    // in just anywhere.
    static const std::vector<cfg_default_t> t = {
        i("inactivity_timeout_mins", 0, &inactivity_timeout_mins),
        i("ip_limit_mins", 0, &ip_limit_mins),
        f("freq_offset", 0.0f, freq_offset_step),
        step(dc_offsets_step),
        o("DRM"),
        b("DRM.enable", true, &drm_enable),
        i("DRM.nreg_chans", 16, &drm_nreg_chans),
        s("DRM.test_file1", "DRM.BBC.Journaline.au", drm_file1_step),
        s("DRM.test_file2", "DRM.KTWR.slideshow.au", drm_file2_step),
        o("tdoa"),
        step(tdoa_url_step),
        s("tdoa.server", ""),
        o("index_html_params"),
        s("index_html_params.HTML_HEAD", ""),
        s("index_html_params.PAGE_TITLE", ""),
        s("index_html_params.RX_PHOTO_TITLE", ""),
        s("index_html_params.RX_PHOTO_DESC", ""),
        s("index_html_params.RX_TITLE", ""),
        s("index_html_params.RX_LOC", ""),
        s("status_msg", ""),
        s("rx_name", ""),
        s("rx_device", ""),
        s("rx_location", ""),
        s("rx_antenna", ""),
        s("owner_info", ""),
        s("reason_disabled", ""),
        i("S_meter_cal", -13, &S_meter_cal),
        i("waterfall_cal", -13, &wf_cal),
        b("contact_admin", true),
        i("chan_no_pwd", 0),
        i("clk_adj", 0),
        i("pubdir_lo_kHz", 0, &pubdir_lo_kHz),
        i("pubdir_hi_kHz", 30000, &pubdir_hi_kHz),
        b("index_html_params.RX_PHOTO_LEFT_MARGIN", true),
        b("ext_ADC_clk", false),
        i("ext_ADC_freq", 0),
        i("ADC_clk2_corr", 1),
        s("tdoa_id", ""),
        i("tdoa_nchans", -1),
        i("ext_api_nchans", -1),
        b("no_wf", false),
        b("test_webserver_prio", false),
        b("test_deadline_update", false),
        o("init"),
        i("init.cw_offset", 500),
        i("init.colormap", 0),
        i("init.aperture", 1),
        f("init.rf_attn", 0.0f),
        i("rf_attn_allow", 1),
        i("S_meter_OV_counts", 10),
        b("webserver_caching", true),
        i("overload_mute", -15, &overload_mute),
        b("agc_thresh_smeter", true),
        i("n_camp", 4, &n_camp),
        i("snr_meas_interval_hrs", 1, {}, snr_interval_step),
        b("snr_local_time", true, &snr_local_time),
        b("any_preempt_autorun", true, &any_preempt_autorun),
        i("ident_len", 16),
        b("show_geo", true),
        b("show_1Hz", false),
        i("dx_default_db", 0),
        b("spectral_inversion", false, spectral_inversion_step),
        i("nb_algo", 0),
        i("nb_wf", 1),
        i("nb_gate", 100),
        i("nb_thresh", 50),
        f("nb_thresh2", 0.95f),
        i("nb_taps", 10),
        i("nb_samps", 7),
        i("nr_algo", 0),
        i("nr_de", 1),
        i("nr_an", 0),
        i("nr_wdspDeTaps", 64),
        i("nr_wdspAnTaps", 64),
        i("nr_wdspDeDelay", 16),
        i("nr_wdspAnDelay", 16),
        i("nr_wdspDeGain", 10),
        i("nr_wdspAnGain", 10),
        i("nr_wdspDeLeak", 7),
        i("nr_wdspAnLeak", 7),
        i("nr_origDeDelay", 1),
        f("nr_origDeBeta", 0.05f),
        f("nr_origDeDecay", 0.98f),
        i("nr_origAnDelay", 48),
        f("nr_origAnBeta", 0.125f),
        f("nr_origAnDecay", 0.99915f),
        i("nr_specGain", 0),
        f("nr_specAlpha", 0.95f),
        i("nr_specSNR", 30),
        step(decoders_step),
        step(db_range_step),  // "init.min_dB" -110 and "init.max_dB" -10, repaired as a pair
        i("init.floor_dB", 0),
        i("init.ceil_dB", 5),
        i("pubdir_dom_sel", 0),
        s("server_url", ""),
        i("adc_pga", 0),
        i("adc_dither", 0),
        step(init_mode_step),  // "init.mode" "lsb"; a former mode index becomes its name
        step(photo_step),
    };
    return t;
}

const std::vector<cfg_default_t> &admin_defaults() {
    // The same ordering rules hold here: the steps that bring in an older value come before the
    // default for that key, and registration_rule_step() comes last because it judges the finished
    // registration key.
    static const std::vector<cfg_default_t> t = {
        b("server_enabled", true),
        b("auto_add_nat", false),
        b("duc_enable", false),
        s("duc_user", ""),
        s("duc_pass", ""),
        s("duc_host", ""),
        i("duc_update", 3),
        i("restart_update", 0),
        o("ip_address"),
        s("ip_address.dns1", "1.1.1.1"),
        s("ip_address.dns2", "8.8.8.8"),
        s("url_redirect", ""),
        b("ip_blacklist_auto_download", true),
        s("ip_blacklist", ""),
        s("ip_blacklist_local", ""),
        i("ip_blacklist_mtime", 0),
        b("no_dup_ip", false),
        b("onetime_password_check", false),
        b("dx_labels_converted", false),
        s("proxy_server", ""),
        b("console_local", true),
        b("admin_keepalive", true, &admin_keepalive),
        b("log_local_ip", true, &log_local_ip),
        b("dx_comm_auto_download", true),
        i("wifi_mode", 0),
        s("wifi_ssid", "Pelion"),
        step(wifi_password_step),  // a device's own eight digits
        step(tlimit_pwd_step),
        s("tlimit_exempt_pwd", ""),
        step(register_step),  // "norvasdr_com_register": "pubdir_register"'s value
        i("options", 0),
        b("GPS_tstamp", true),
        step(registration_rule_step),
    };
    return t;
}

// The rows from `from` up to the first with a step: those missing from the document go in
// with one edit. Returns the index of that row.
size_t add_missing(defaults_t &d, const std::vector<cfg_default_t> &rows, size_t from) {
    // In the main table a call from row 0 gathers the first two rows and returns 2, the
    // "freq_offset" row, which has a step. Stopping there keeps the order: the step still runs
    // before any later default is added.
    std::vector<cfg_member_t> m;
    size_t k = from;
    for (; k < rows.size() && !rows[k].step && rows[k].type != cfg_default_t::STEP; k++) {
        const cfg_default_t &r = rows[k];
        switch (r.type) {
            case cfg_default_t::INT: m.push_back({cfg_member_t::INT, r.key, (int) r.num, nullptr}); break;
            case cfg_default_t::BOOL: m.push_back({cfg_member_t::BOOL, r.key, r.num != 0, nullptr}); break;
            case cfg_default_t::TEXT: m.push_back({cfg_member_t::TEXT, r.key, 0, r.text}); break;
            case cfg_default_t::OBJECT: m.push_back({cfg_member_t::OBJECT, r.key, 0, "{}"}); break;
            default: break;  // a float reads back rounded: its own row puts it in
        }
    }
    // The list may be empty, as when `from` is itself a row with a step.
    _cfg_add_missing(d.c, m.data(), (int) m.size(), &d.changed);
    return k;
}

// Rows are handled one by one even after a batch has added their keys, because this is where
// stored values are read back, globals set and steps run.
void apply(defaults_t &d, const std::vector<cfg_default_t> &rows, bool initial) {
    // A document missing many defaults (a new one, or a short one saved whole) was otherwise
    // parsed again for each one it lacked.
    size_t batched = 0;
    for (size_t k = 0; k < rows.size(); k++) {
        // `batched` is the first row not yet covered. After the batch that returns 2, row 1 makes
        // no new call, while row 2 makes an empty one that returns 2 again, and row 3 starts
        // afresh.
        if (k >= batched) batched = add_missing(d, rows, k);
        const cfg_default_t &r = rows[k];
        double v = 0;
        switch (r.type) {
            case cfg_default_t::INT: v = d.i(r.key, (int) r.num); break;
            case cfg_default_t::FLOAT: v = d.f(r.key, r.num); break;
            case cfg_default_t::BOOL: v = d.b(r.key, r.num != 0); break;
            case cfg_default_t::TEXT: d.s(r.key, r.text); break;
            case cfg_default_t::OBJECT: d.o(r.key); break;
            case cfg_default_t::STEP: break;
        }
        // The global is set before the step, so a step may rely on it. Text, object and step rows
        // leave v at 0, and none of those has a target.
        r.target.set(v);
        if (r.step) r.step(d, initial, v);
    }
}

}  // namespace

// Runs at start and again after each finished save. The main document goes first, since steps of
// the admin table read keys from it.
void update_vars_from_config(bool initial) {
    defaults_t d{cfg};
    apply(d, main_defaults(), initial);
    if (d.changed) cfg_save_json(cfg, cfg->json);

    defaults_t a{adm};
    apply(a, admin_defaults(), initial);
    if (a.changed) cfg_save_json(adm, adm->json);

    // Applied by the first pass only, so a later save does not undo an adjustment made by hand
    // with "SET clk_adj=". A zero is logged but not sent to the clock.
    if (!clk_adj_applied) {
        clk_adj_applied = true;
        bool err;
        int adj = cfg_int(cfg, "clk_adj", &err);
        if (!err) {
            log_printf("INITIAL clk_adj=%d\n", adj);
            if (adj) adc_clock_set_manual_adj(adj);
        }
    }
}

// The variable exists for its initialiser: the comma expression registers the hook while the
// program's globals are being set up, before main() runs.
static const bool admin_hooked = (cfg_hook_add(CFG_HOOK_ADMIN_MADE, cfg_transition_admin_keys), true);

// Each key is copied to adm and removed from cfg only if it could be read, so a missing key
// creates nothing in the admin document. The copy comes before the removal and before the text is
// freed.
void cfg_transition_admin_keys() {
    for (const char *k : {"user_password", "admin_password", "api_key"}) {
        bool err;
        char *v = cfg_string(cfg, k, &err);
        if (!err) {
            _cfg_set_string(adm, k, v, CFG_SET);
            _cfg_set_string(cfg, k, nullptr, CFG_REMOVE);
        }
        cfg_string_free(cfg, v);
    }
    // Booleans need their own loop because they are read and written through other calls than
    // texts.
    for (const char *k : {"user_auto_login", "admin_auto_login", "enable_gps", "update_check", "update_install",
                          "pubdir_register"}) {
        bool err;
        int v = cfg_bool(cfg, k, &err);
        if (!err) {
            _cfg_set_bool(adm, k, v, CFG_SET);
            _cfg_set_bool(cfg, k, 0, CFG_REMOVE);
        }
    }
    {
        // The port may be stored as a number or as text, so it is tried as a number first and then
        // as a string.
        bool err;
        int v = cfg_int(cfg, "port", &err);
        if (!err) {
            _cfg_set_int(adm, "port", v, CFG_SET);
            _cfg_set_int(cfg, "port", 0, CFG_REMOVE);
        } else if (char *t = cfg_string(cfg, "port", &err); !err) {
            // Moved as it stands: the web server logs it and starts on the default.
            _cfg_set_string(adm, "port", t, CFG_SET);
            _cfg_set_int(cfg, "port", 0, CFG_REMOVE);
            cfg_string_free(cfg, t);
        }
    }
    {
        bool err;
        char *o = cfg_object(cfg, "ip_address", &err);
        if (!err) {
            _cfg_set_object(adm, "ip_address", o, CFG_SET);
            _cfg_set_object(cfg, "ip_address", nullptr, CFG_REMOVE);
        }
        cfg_string_free(cfg, o);
    }
    // The admin document is written first. If the process stops between the two saves, the keys
    // stand in both files instead of in neither.
    cfg_save_json(adm, adm->json);
    cfg_save_json(cfg, cfg->json);
}
