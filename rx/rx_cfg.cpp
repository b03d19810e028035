// Configuration defaults and the server variables read from them.
#include "rx/rx_cfg.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <strings.h>
#include <sys/random.h>

#include "init/cfg.h"
#include "init/globals.h"
#include "init/startup.h"
#include "support/log.h"
#include "zynq/clock.h"

int inactivity_timeout_mins, ip_limit_mins;
double bandwidth, bandwidth_kHz;
double freq_offset, freq_offmax_kHz;
float DC_offset_I = -0.02f, DC_offset_Q = -0.02f;
u1_t drm_enable;
int drm_nreg_chans = 16;
int S_meter_cal = -13, wf_cal = -13;
int pubdir_lo_kHz, pubdir_hi_kHz = 30000;
int overload_mute = -15;
int n_camp = 4;
int snr_meas_interval_hrs = 1;
bool snr_local_time = true, any_preempt_autorun = true, admin_keepalive = true, log_local_ip = true;

static const char *const mode_names[N_MODES] = {"am",  "amn", "usb", "lsb", "cw",  "cwn", "nbfm", "iq", "drm",
                                                "usn", "lsn", "sam", "sau", "sal", "sas", "qam",  "nnfm"};

int rx_mode_from_name(const char *name) {
    if (!name) return -1;
    for (int i = 0; i < N_MODES; i++)
        if (strcasecmp(mode_names[i], name) == 0) return i;
    return -1;
}

const char *rx_mode_name(int index) { return index >= 0 && index < N_MODES ? mode_names[index] : nullptr; }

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
        if (v && strcmp(v, from) == 0) {
            _cfg_set_string(c, id, to, CFG_SET);
            changed = true;
        }
        cfg_string_free(c, v);
    }
};

bool dc_logged, clk_adj_applied;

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
    unsigned char b[16];
    if (getrandom(b, sizeof(b), 0) != (ssize_t) sizeof(b))
        for (auto &x : b) x = (unsigned char) rand();
    for (int k = 0; k < n; k++) s += (char) ('0' + b[k] % 10);
    return s;
}

}  // namespace

void update_vars_from_config(bool initial) {
    defaults_t d{cfg};
    inactivity_timeout_mins = d.i("inactivity_timeout_mins", 0);
    ip_limit_mins = d.i("ip_limit_mins", 0);
    double prev_offset = freq_offset;
    d.f("freq_offset", 0.0);
    freq_offset_update();
    if (freq_offset != prev_offset) dx_offset_changed();

    DC_offset_I = dc_offset(d, "DC_offset_I");
    DC_offset_Q = dc_offset(d, "DC_offset_Q");
    if (!dc_logged) {
        dc_logged = true;
        log_printf("using DC_offsets: I %.6f Q %.6f\n", DC_offset_I, DC_offset_Q);
    }

    d.o("DRM");
    drm_enable = d.b("DRM.enable", true);
    drm_nreg_chans = d.i("DRM.nreg_chans", 16);
    d.s("DRM.test_file1", "DRM.BBC.Journaline.au");
    d.replace("DRM.test_file1", "Kuwait.15110.1.12k.iq.au", "DRM.BBC.Journaline.au");
    d.s("DRM.test_file2", "DRM.KTWR.slideshow.au");
    d.replace("DRM.test_file2", "Delhi.828.1.12k.iq.au", "DRM.KTWR.slideshow.au");

    d.o("tdoa");
    {
        bool err;
        char *url = cfg_string(cfg, "tdoa.server_url", &err);
        if (!err) {
            _cfg_set_string(cfg, "tdoa.server", url, CFG_SET);
            _cfg_set_string(cfg, "tdoa.server_url", nullptr, CFG_REMOVE);
            d.changed = true;
        }
        cfg_string_free(cfg, url);
    }
    d.s("tdoa.server", "");

    d.o("index_html_params");
    for (const char *k : {"index_html_params.HTML_HEAD", "index_html_params.PAGE_TITLE",
                          "index_html_params.RX_PHOTO_TITLE", "index_html_params.RX_PHOTO_DESC",
                          "index_html_params.RX_TITLE", "index_html_params.RX_LOC"})
        d.s(k, "");
    for (const char *k : {"status_msg", "rx_name", "rx_device", "rx_location", "rx_antenna", "owner_info",
                          "reason_disabled"})
        d.s(k, "");
    S_meter_cal = d.i("S_meter_cal", -13);
    wf_cal = d.i("waterfall_cal", -13);
    d.b("contact_admin", true);
    d.i("chan_no_pwd", 0);
    d.i("clk_adj", 0);
    pubdir_lo_kHz = d.i("pubdir_lo_kHz", 0);
    pubdir_hi_kHz = d.i("pubdir_hi_kHz", 30000);
    d.b("index_html_params.RX_PHOTO_LEFT_MARGIN", true);
    d.b("ext_ADC_clk", false);
    d.i("ext_ADC_freq", 0);
    d.i("ADC_clk2_corr", 1);
    d.s("tdoa_id", "");
    d.i("tdoa_nchans", -1);
    d.i("ext_api_nchans", -1);
    d.b("no_wf", false);
    d.b("test_webserver_prio", false);
    d.b("test_deadline_update", false);
    d.o("init");
    d.i("init.cw_offset", 500);
    d.i("init.colormap", 0);
    d.i("init.aperture", 1);
    d.f("init.rf_attn", 0.0);
    d.i("rf_attn_allow", 1);
    d.i("S_meter_OV_counts", 10);
    d.b("webserver_caching", true);
    overload_mute = d.i("overload_mute", -15);
    d.b("agc_thresh_smeter", true);
    n_camp = d.i("n_camp", 4);
    {
        static const int hrs[] = {0, 1, 4, 6, 24};
        int idx = d.i("snr_meas_interval_hrs", 1);
        snr_meas_interval_hrs = idx >= 0 && idx < 5 ? hrs[idx] : 1;  // an unknown index: hourly
    }
    snr_local_time = d.b("snr_local_time", true);
    any_preempt_autorun = d.b("any_preempt_autorun", true);
    d.i("ident_len", 16);
    d.b("show_geo", true);
    d.b("show_1Hz", false);
    d.i("dx_default_db", 0);
    {
        bool si = d.b("spectral_inversion", false);
        if (initial || !server_flags.spectral_inversion_lockout) server_flags.spectral_inversion = si;
    }
    d.i("nb_algo", 0);
    d.i("nb_wf", 1);
    d.i("nb_gate", 100);
    d.i("nb_thresh", 50);
    d.f("nb_thresh2", 0.95f);
    d.i("nb_taps", 10);
    d.i("nb_samps", 7);
    d.i("nr_algo", 0);
    d.i("nr_de", 1);
    d.i("nr_an", 0);
    d.i("nr_wdspDeTaps", 64);
    d.i("nr_wdspAnTaps", 64);
    d.i("nr_wdspDeDelay", 16);
    d.i("nr_wdspAnDelay", 16);
    d.i("nr_wdspDeGain", 10);
    d.i("nr_wdspAnGain", 10);
    d.i("nr_wdspDeLeak", 7);
    d.i("nr_wdspAnLeak", 7);
    d.i("nr_origDeDelay", 1);
    d.f("nr_origDeBeta", 0.05f);
    d.f("nr_origDeDecay", 0.98f);
    d.i("nr_origAnDelay", 48);
    d.f("nr_origAnBeta", 0.125f);
    d.f("nr_origAnDecay", 0.99915f);
    d.i("nr_specGain", 0);
    d.f("nr_specAlpha", 0.95f);
    d.i("nr_specSNR", 30);
    if (wspr_config_update(false)) d.changed = true;
    if (ft8_config_update(false)) d.changed = true;
    {
        int lo = d.i("init.min_dB", -110);
        int hi = d.i("init.max_dB", -10);
        if (lo >= hi) {
            _cfg_set_int(cfg, "init.min_dB", -110, CFG_SET);
            _cfg_set_int(cfg, "init.max_dB", -10, CFG_SET);
            d.changed = true;
        }
    }
    d.i("init.floor_dB", 0);
    d.i("init.ceil_dB", 5);
    d.i("pubdir_dom_sel", 0);
    d.s("server_url", "");
    d.i("adc_pga", 0);
    d.i("adc_dither", 0);
    {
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
    {
        bool err;
        char *photo = cfg_string(cfg, "index_html_params.RX_PHOTO_FILE", &err);
        if (!err) d.changed = true;
        cfg_string_free(cfg, photo);
        d.replace("index_html_params.RX_PHOTO_DESC", "First production PCB", "");
    }
    if (d.changed) cfg_save_json(cfg, cfg->json);

    defaults_t a{adm};
    bool en = a.b("server_enabled", true);
    (void) en;
    a.b("auto_add_nat", false);
    a.b("duc_enable", false);
    a.s("duc_user", "");
    a.s("duc_pass", "");
    a.s("duc_host", "");
    a.i("duc_update", 3);
    a.i("restart_update", 0);
    a.o("ip_address");
    a.s("ip_address.dns1", "1.1.1.1");
    a.s("ip_address.dns2", "8.8.8.8");
    a.s("url_redirect", "");
    a.b("ip_blacklist_auto_download", true);
    a.s("ip_blacklist", "");
    a.s("ip_blacklist_local", "");
    a.i("ip_blacklist_mtime", 0);
    a.b("no_dup_ip", false);
    a.b("onetime_password_check", false);
    a.b("dx_labels_converted", false);
    a.s("proxy_server", "");
    a.b("console_local", true);
    admin_keepalive = a.b("admin_keepalive", true);
    log_local_ip = a.b("log_local_ip", true);
    a.b("dx_comm_auto_download", true);
    a.i("wifi_mode", 0);
    a.s("wifi_ssid", "Pelion");
    {
        bool err;
        char *w = cfg_string(adm, "wifi_password", &err);
        cfg_string_free(adm, w);
        if (err) a.s("wifi_password", random_digits(8).c_str());
    }
    {
        bool err;
        char *t = cfg_string(cfg, "tlimit_exempt_pwd", &err);
        if (!err) {
            _cfg_set_string(adm, "tlimit_exempt_pwd", t, CFG_SET);
            _cfg_set_string(cfg, "tlimit_exempt_pwd", nullptr, CFG_REMOVE);
            cfg_save_json(cfg, cfg->json);
            a.changed = true;
        }
        cfg_string_free(cfg, t);
        a.s("tlimit_exempt_pwd", "");
    }
    {
        bool err;
        cfg_bool(adm, "norvasdr_com_register", &err);
        if (err) {
            bool e2;
            int pr = cfg_bool(adm, "pubdir_register", &e2);
            _cfg_set_bool(adm, "norvasdr_com_register", !e2 && pr == 1, CFG_SET);
            a.changed = true;
        }
    }
    a.i("options", 0);
    a.b("GPS_tstamp", true);
    if (cfg_bool(adm, "norvasdr_com_register") == 1) {
        bool e1, e2;
        int w = cfg_int(cfg, "WSPR.autorun", &e1), f = cfg_int(cfg, "ft8.autorun", &e2);
        if (e1) w = 0;
        if (e2) f = 0;
        if (w + f >= rx_chans) {
            log_printf("REG: WSPR.autorun(%d) + ft8.autorun(%d) >= rx_chans(%d) -- DISABLING PUBLIC REGISTRATION\n", w, f,
                       rx_chans);
            _cfg_set_bool(adm, "norvasdr_com_register", 0, CFG_SET);
            a.changed = true;
        }
    }
    if (a.changed) cfg_save_json(adm, adm->json);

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
        bool err;
        int v = cfg_int(cfg, "port", &err);
        if (!err) {
            _cfg_set_int(adm, "port", v, CFG_SET);
            _cfg_set_int(cfg, "port", 0, CFG_REMOVE);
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
    cfg_save_json(adm, adm->json);
    cfg_save_json(cfg, cfg->json);
}
