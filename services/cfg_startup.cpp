// Start-up steps that read and repair the configuration.
#include "init/cfg.h"
#include "init/globals.h"
#include "services/startup.h"

void startup_admin_defaults() {
    bool changed = false;
    server_flags.airband = _cfg_default_bool(adm, "airband", false, &changed) == 1;
    _cfg_default_bool(adm, "wf_share", false, &changed);
    _cfg_default_bool(adm, "narrowband", false, &changed);
    int snd_rate = _cfg_default_int(adm, "snd_rate", 0, &changed);
    // Rates run 12, 24, 36, 48 kHz; anything else (a negative value too) is repaired.
    if (snd_rate < 0 || snd_rate > 3) {
        _cfg_set_int(adm, "snd_rate", 0, CFG_SET);
        changed = true;
    }
    if (changed) cfg_save_json(adm, adm->json);
}

bool startup_wf_share() { return cfg_bool(adm, "wf_share") == 1; }
bool startup_no_wf() { return cfg_bool(cfg, "no_wf") == 1; }
bool startup_ext_adc_clk() { return cfg_bool(cfg, "ext_ADC_clk") == 1; }

int startup_snd_rate() {
    int r = cfg_int(adm, "snd_rate");
    return (r < 0 || r > 3) ? 0 : r;
}
