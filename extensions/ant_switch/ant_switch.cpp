// Antenna switch: the deny rules, the selection and its GPIO byte, the status replies and
// the announcement of a changed selection to every listener.
#include "extensions/ant_switch/ant_switch.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "rx/ext/ext.h"
#include "init/cfg.h"
#include "rx/rx_cfg.h"
#include "rx/stats.h"
#include "support/log.h"
#include "zynq/fpga.h"

bool rx_high_side, rx_high_side_configured;

namespace {

constexpr int VER_MAJ = 2, VER_MIN = 1;
// The selection is the receiver's: every listener's EXT task reads and changes it.
std::mutex lock;
u1_t selected, announced;
int notify_seq;
int antennas = ANT_SWITCH_ANTENNAS;

// A setting's value; false when it is missing (no restriction).
bool setting(const char *id, int *v) {
    bool err = false;
    int x = cfg_int(cfg, id, &err, CFG_NONE);
    if (err) return false;
    *v = x;
    return true;
}
bool deny_mixing() {
    int v = 0;
    return setting("ant_switch.denymixing", &v) && v == 1;
}
bool thunderstorm() {
    int v = 0;
    return setting("ant_switch.thunderstorm", &v) && v == 1;
}

std::string list(u1_t sel) {
    std::string s;
    for (int i = 0; i < antennas; i++)
        if (sel & (1u << i)) s += (s.empty() ? "" : ",") + std::to_string(i + 1);
    return s.empty() ? "0" : s;
}

void apply(u1_t sel) { fpga_gpio_set_antenna(sel); }

ext_t ant_ext = {"ant_switch", ant_switch_main, ant_switch_close, ant_switch_msgs, 0, 0, nullptr,
                 nullptr,      nullptr,         nullptr,          nullptr,         "📶 ANT-SWITCH"};

}  // namespace

int ant_switch_deny(int priv, int users) {
    int v = 0;
    if (setting("ant_switch.denyswitching", &v)) {
        if ((v == 2 && priv == 0) || (v == 1 && priv != 1)) return 1;
    }
    if (setting("ant_switch.denymultiuser", &v) && v != 0 && priv != 1 && users > 1) return 2;
    return 0;
}

// The offset and the high-side flag are the receiver's for everyone, and the offset is
// saved: an administrator's to set (a local connection, or one given the administrator
// password), unless "ant_switch.allow_receiver_settings" lets whoever may switch.
static bool may_set_receiver(int ch) {
    int v = 0;
    if (setting("ant_switch.allow_receiver_settings", &v) && v == 1) return true;
    return ext_user_admin(ch);
}

u1_t ant_switch_selected() {
    std::lock_guard<std::mutex> g(lock);
    return selected;
}

void ant_switch_reset() {
    std::lock_guard<std::mutex> g(lock);
    selected = announced = 0;
    apply(0);
}

namespace {

int ready_cmd(ext_cmd_t &a) {
    ext_send_ready(a.ch);
    ext_send_msg(a.ch, false, "EXT backend_ver=%d.%d", VER_MAJ, VER_MIN);
    ext_send_msg(a.ch, false, "EXT channels=%d", antennas);
    return 1;
}

int antenna_set_cmd(ext_cmd_t &c) {
    int a = 0, ch = c.ch;
    if (sscanf(c.cmd, "SET Antenna=%d", &a) != 1) return 0;
    int d = ant_switch_deny(ext_user_privilege(ch), stats_users);
    ext_send_msg(ch, false, "EXT AntennaDenySwitching=%d", d);
    if (d) return 1;
    if (a < 0 || a > antennas) {
        log_printf("ant_switch: Command not valid SET Antenna=%d\n", a);
        return 1;
    }
    std::lock_guard<std::mutex> g(lock);
    if (a == 0)
        selected = 0;
    else if (deny_mixing())
        selected = (u1_t) (1u << (a - 1));
    else
        selected ^= (u1_t) (1u << (a - 1));
    apply(selected);
    return 1;
}

int antenna_get_cmd(ext_cmd_t &c) {
    int ch = c.ch;
    int d = ant_switch_deny(ext_user_privilege(ch), stats_users);
    u1_t sel;
    bool changed;
    int seq = 0;
    {
        std::lock_guard<std::mutex> g(lock);
        sel = selected;
        changed = sel != announced;
        if (changed) {
            announced = sel;
            seq = notify_seq++;
        }
    }
    std::string l = list(sel);
    ext_send_msg(ch, false, "EXT Antenna=%s", l.c_str());
    if (changed) {
        std::string text = sel ? "Selected antennas are now: " + l : "All antennas now grounded.";
        ext_notify_msg_set(ch, seq, text.c_str());
    }
    ext_send_msg(ch, false, "EXT AntennaDenySwitching=%d", d);
    ext_send_msg(ch, false, "EXT AntennaDenyMixing=%d", deny_mixing() ? 1 : 0);
    if (thunderstorm()) {
        ext_send_msg(ch, false, "EXT Thunderstorm=1");
        std::lock_guard<std::mutex> g(lock);
        if (selected == 0) {
            apply(0);
            ext_send_msg(ch, false, "EXT Antenna=g");
        }
    } else {
        ext_send_msg(ch, false, "EXT Thunderstorm=0");
    }
    return 1;
}

// Both change the receiver for every listener: only one who may switch antennas and set
// receiver settings may. The refusal's number: why not (0: allowed).
int receiver_deny(int ch) {
    int d = ant_switch_deny(ext_user_privilege(ch), stats_users);
    return !d && !may_set_receiver(ch) ? 1 : d;
}

int freq_offset_cmd(ext_cmd_t &c) {
    int a = 0, ch = c.ch;
    if (sscanf(c.cmd, "SET freq_offset=%d", &a) != 1) return 0;
    if (int d = receiver_deny(ch)) {
        ext_send_msg(ch, false, "EXT AntennaDenySwitching=%d", d);
        log_printf("ant_switch: RX%d freq_offset=%d refused (deny %d)\n", ch, a, d);
        return 1;
    }
    // kHz a converter adds: never below the receiver's own range, at most 100 GHz.
    if (a < 0 || a > 100000000) {
        log_printf("ant_switch: RX%d freq_offset=%d out of range, refused\n", ch, a);
        return 1;
    }
    _cfg_set_int(cfg, "freq_offset", a, CFG_SET);
    cfg_save_json(cfg, cfg->json);
    freq_offset_update();
    dx_offset_changed();
    return 1;
}

int high_side_cmd(ext_cmd_t &c) {
    int a = 0, ch = c.ch;
    if (sscanf(c.cmd, "SET high_side=%d", &a) != 1) return 0;
    if (int d = receiver_deny(ch)) {
        ext_send_msg(ch, false, "EXT AntennaDenySwitching=%d", d);
        log_printf("ant_switch: RX%d high_side=%d refused (deny %d)\n", ch, a, d);
        return 1;
    }
    rx_high_side = a != 0;
    rx_high_side_configured = true;
    return 1;
}

const ext_cmd_row_t rows[] = {
    {"SET ext_server_init", CMD_EXACT, CMD_ANY, ready_cmd},
    {"SET Antenna=", CMD_PREFIX, CMD_ANY, antenna_set_cmd},
    {"GET Antenna", CMD_EXACT, CMD_ANY, antenna_get_cmd},
    {"SET freq_offset=", CMD_PREFIX, CMD_ANY, freq_offset_cmd},
    {"SET high_side=", CMD_PREFIX, CMD_ANY, high_side_cmd},
};

}  // namespace

bool ant_switch_msgs(char *msg, int ch) { return ext_cmds_run(rows, msg, ch); }

void ant_switch_close(int) {}

void ant_switch_main() {
    ext_register(&ant_ext);
    log_printf("ant_switch backend info: version %d.%d channels=%d\n", VER_MAJ, VER_MIN, antennas);
}
