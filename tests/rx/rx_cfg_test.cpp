// Configuration defaults and the server variables read from them.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "init/cfg.h"
#include "init/globals.h"
#include "rx/rx_cfg.h"
#include "tests/init/cfg_fixture.h"
#include "tests/test_util.h"

namespace {

// Pins the defaults and repairs that update_vars_from_config applies to the two stored JSON
// documents, and the mode name lookups. A configuration test loads a main and an admin document
// through the fixture, runs the update, then looks at the files on disk, the open stores cfg and
// adm, or global variables such as n_camp. The load has to come first, since the update works on
// what is loaded. The two literals hold the whole expected content, so a default added or changed
// in the server has to be changed here as well.
const char *const main_defaults = R"J({
 "inactivity_timeout_mins": 0, "ip_limit_mins": 0, "freq_offset": 0, "DC_offset_I": -0.02, "DC_offset_Q": -0.02,
 "DRM": {"enable": true, "nreg_chans": 16, "test_file1": "DRM.BBC.Journaline.au", "test_file2": "DRM.KTWR.slideshow.au"},
 "tdoa": {"server": ""},
 "index_html_params": {"HTML_HEAD": "", "PAGE_TITLE": "", "RX_PHOTO_TITLE": "", "RX_PHOTO_DESC": "", "RX_TITLE": "",
   "RX_LOC": "", "RX_PHOTO_LEFT_MARGIN": true},
 "status_msg": "", "rx_name": "", "rx_device": "", "rx_location": "", "rx_antenna": "", "owner_info": "",
 "reason_disabled": "", "S_meter_cal": -13, "waterfall_cal": -13, "contact_admin": true, "chan_no_pwd": 0,
 "clk_adj": 0, "pubdir_lo_kHz": 0, "pubdir_hi_kHz": 30000, "ext_ADC_clk": false, "ext_ADC_freq": 0,
 "ADC_clk2_corr": 1, "tdoa_id": "", "tdoa_nchans": -1, "ext_api_nchans": -1, "no_wf": false,
 "test_webserver_prio": false, "test_deadline_update": false,
 "init": {"cw_offset": 500, "colormap": 0, "aperture": 1, "rf_attn": 0, "min_dB": -110, "max_dB": -10,
   "floor_dB": 0, "ceil_dB": 5, "mode": "lsb"},
 "rf_attn_allow": 1, "S_meter_OV_counts": 10, "webserver_caching": true, "overload_mute": -15,
 "agc_thresh_smeter": true, "n_camp": 4, "snr_meas_interval_hrs": 1, "snr_local_time": true,
 "any_preempt_autorun": true, "ident_len": 16, "show_geo": true, "show_1Hz": false, "dx_default_db": 0,
 "spectral_inversion": false, "nb_algo": 0, "nb_wf": 1, "nb_gate": 100, "nb_thresh": 50, "nb_thresh2": 0.95,
 "nb_taps": 10, "nb_samps": 7, "nr_algo": 0, "nr_de": 1, "nr_an": 0, "nr_wdspDeTaps": 64, "nr_wdspAnTaps": 64,
 "nr_wdspDeDelay": 16, "nr_wdspAnDelay": 16, "nr_wdspDeGain": 10, "nr_wdspAnGain": 10, "nr_wdspDeLeak": 7,
 "nr_wdspAnLeak": 7, "nr_origDeDelay": 1, "nr_origDeBeta": 0.05, "nr_origDeDecay": 0.98, "nr_origAnDelay": 48,
 "nr_origAnBeta": 0.125, "nr_origAnDecay": 0.99915, "nr_specGain": 0, "nr_specAlpha": 0.95, "nr_specSNR": 30,
 "pubdir_dom_sel": 0, "server_url": "", "adc_pga": 0, "adc_dither": 0,
 "WSPR": {"callsign": "", "grid": "", "upload_host": "http://wsprnet.org", "GPS_update_grid": false, "syslog": false,
          "spot_log": false},
 "ft8": {"callsign": "", "grid": "", "SNR_adj": -22, "dT_adj": -1, "GPS_update_grid": false, "syslog": false,
         "spot_log": false}
})J";

// Has no wifi_password, because that value differs between devices: the defaults test drops the
// key from the stored file and checks its form apart.
const char *const admin_defaults = R"J({
 "server_enabled": true, "auto_add_nat": false, "duc_enable": false, "duc_user": "", "duc_pass": "", "duc_host": "",
 "duc_update": 3, "restart_update": 0, "ip_address": {"dns1": "1.1.1.1", "dns2": "8.8.8.8"}, "url_redirect": "",
 "ip_blacklist_auto_download": true, "ip_blacklist": "", "ip_blacklist_local": "", "ip_blacklist_mtime": 0,
 "no_dup_ip": false, "onetime_password_check": false, "dx_labels_converted": false, "proxy_server": "",
 "console_local": true, "admin_keepalive": true, "log_local_ip": true, "dx_comm_auto_download": true,
 "wifi_mode": 0, "wifi_ssid": "Pelion", "tlimit_exempt_pwd": "", "norvasdr_com_register": false, "options": 0,
 "GPS_tstamp": true
})J";

// Compares whole documents, so that an unexpected extra key fails as surely as a missing one.
class RxCfg : public CfgTest {
  protected:
    // The stored document differs from `want`: python's json prints the difference.
    std::string diff(const std::string &file, const std::string &want, const char *drop = "") {
        std::ofstream(root.path("/want.json")) << want;
        // Equal documents print an empty line, so callers compare with a lone newline; a python
        // error gives no such output and fails too. Otherwise the differing top-level keys print
        // with their stored and wanted values, so a difference inside init prints all of init
        // twice. Key order and spacing do not count, and python holds 0 equal to false and 1 to
        // true. The dropped key is removed from the stored side alone.
        return testutil::run(
            "python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); b=json.load(open(sys.argv[2])); "
            "a.pop(sys.argv[3], None); "
            "print(\"\" if a==b else json.dumps({k:(a.get(k),b.get(k)) for k in set(a)|set(b) if a.get(k)!=b.get(k)}))' " +
            root.path(file) + " " + root.path("/want.json") + " '" + drop + "'");
    }
};

}  // namespace

TEST_F(RxCfg, EmptyDocumentsReceiveExactlyTheDefaults) {
    load("{}", "{}");
    // The files are compared right after this call, so both have to be written by the time it
    // returns.
    update_vars_from_config(true);
    // "passbands" is the store's own default.
    EXPECT_EQ(diff("/root/config/sondrel.json", main_defaults, "passbands"), "\n");
    EXPECT_EQ(diff("/root/config/admin.json", admin_defaults, "wifi_password"), "\n");
    // The Wi-Fi default is eight digits of this device's own.
    std::string w = testutil::run("python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"wifi_password\"])' " +
                                  root.path("/root/config/admin.json"));
    // Eight digits and the newline from print make nine characters.
    EXPECT_EQ(w.size(), 9u);
    EXPECT_EQ(w.find_first_not_of("0123456789\n"), std::string::npos) << w;
    // The variables take the filled-in defaults in the same pass, without a second load.
    EXPECT_EQ(S_meter_cal, -13);
    EXPECT_EQ(n_camp, 4);
    EXPECT_EQ(snr_meas_interval_hrs, 1);
}

TEST_F(RxCfg, RepairsAndConversions) {
    // DC_offset_I is a usable value and has to survive, while the absent DC_offset_Q is filled in
    // beside it.
    load(R"({"DC_offset_I": -0.01, "init": {"min_dB": -20, "max_dB": -30, "mode": 3},
             "DRM": {"test_file1": "Kuwait.15110.1.12k.iq.au"}, "tdoa": {"server_url": "http://t.example"},
             "tlimit_exempt_pwd": "moved", "snr_meas_interval_hrs": 4})",
         R"({"pubdir_register": true})");
    // The checks below are EXPECTs, which carry on after a failure, so the restore on the last
    // line is reached.
    int saved_chans = rx_chans;
    rx_chans = 4;
    update_vars_from_config(true);
    EXPECT_FLOAT_EQ(DC_offset_I, -0.01f);
    EXPECT_FLOAT_EQ(DC_offset_Q, -0.02f);
    EXPECT_DOUBLE_EQ(cfg_float(cfg, "DC_offset_Q"), -0.02);
    // A minimum of -20 above a maximum of -30 is no range, so both ends go back to their defaults,
    // not just one.
    EXPECT_EQ(cfg_int(cfg, "init.min_dB"), -110);
    EXPECT_EQ(cfg_int(cfg, "init.max_dB"), -10);
    // 3 is the number rx_mode_from_name gives for LSB; afterwards the document holds a name. The
    // string is freed through the store it came from.
    char *m = cfg_string(cfg, "init.mode");
    EXPECT_STREQ(m, "lsb");
    cfg_string_free(cfg, m);
    char *t = cfg_string(cfg, "DRM.test_file1");
    EXPECT_STREQ(t, "DRM.BBC.Journaline.au");
    cfg_string_free(cfg, t);
    char *s = cfg_string(cfg, "tdoa.server");
    EXPECT_STREQ(s, "http://t.example");
    cfg_string_free(cfg, s);
    // A renamed or moved key has to be gone from its old place: err reports that the lookup
    // failed.
    bool err;
    cfg_string(cfg, "tdoa.server_url", &err);
    EXPECT_TRUE(err);
    cfg_string(cfg, "tlimit_exempt_pwd", &err);
    EXPECT_TRUE(err);
    // The value moves to the admin document and wins over the empty default there.
    char *tp = cfg_string(adm, "tlimit_exempt_pwd");
    EXPECT_STREQ(tp, "moved");
    cfg_string_free(adm, tp);
    // The stored 4 becomes 24, while the 1 of the defaults test stays 1.
    EXPECT_EQ(snr_meas_interval_hrs, 24);
    EXPECT_EQ(cfg_bool(adm, "norvasdr_com_register"), 1);
    // A second pass after a save changes nothing more.
    int saves = cfg_saves;
    // If a repaired value still looked wrong to the next pass, that pass would save again, so the
    // save count has to stand still.
    update_vars_from_config(false);
    EXPECT_EQ(cfg_saves, saves);
    EXPECT_FLOAT_EQ(DC_offset_I, -0.01f);
    rx_chans = saved_chans;
}

TEST_F(RxCfg, ModeNames) {
    EXPECT_EQ(rx_mode_from_name("LSB"), 3);
    EXPECT_EQ(rx_mode_from_name("nnfm"), 16);
    // No partial match: fm is the tail of nnfm, yet it finds nothing.
    EXPECT_EQ(rx_mode_from_name("fm"), -1);
    EXPECT_STREQ(rx_mode_name(8), "drm");
    // 17 is just past nnfm at 16; it and a negative number give null.
    EXPECT_EQ(rx_mode_name(17), nullptr);
    EXPECT_EQ(rx_mode_name(-1), nullptr);
}
