#pragma once
// Command targets: one command per line; "SET " is put in front unless the line starts with
// '!' (then the rest goes as it is, e.g. "SERVER DE CLIENT ..."). The first byte chooses
// options of the run (see each target). Each target describes its stream in a CmdTarget;
// cmd_init and cmd_input do the rest.
#include <string>
#include <vector>

#include "init/cfg.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "rx/rx_cmd.h"
#include "tests/fuzz/fuzz_env.h"

namespace fuzz {

inline std::vector<std::string> commands(const uint8_t *data, size_t size) {
    std::vector<std::string> out;
    for (std::string &l : lines(data, size, 2040)) {
        if (!l.empty() && l[0] == '!')
            out.push_back(l.substr(1));
        else
            out.push_back("SET " + l);
    }
    return out;
}

struct CmdTarget {
    int type;  // the record's stream kind
    int ch;    // its channel, -1 for none
    const char *main_json = "{}";
    const char *admin_json = "{}";
    void (*setup)() = nullptr;                          // once, before the record is made
    int (*kind)(uint8_t first) = nullptr;               // per input, in place of `type`
    void (*start)(conn_t *c, uint8_t first) = nullptr;  // on the fresh record
    bool common = false;                                // the common interpreter takes each command first
    bool (*take)(const std::string &cmd) = nullptr;     // false: the command is left out
    // Each command, after the common interpreter (`handled`: it took the command).
    void (*command)(conn_t *c, char *cmd, bool handled) = nullptr;
    void (*finish)(conn_t *c) = nullptr;
    bool same_documents = false;  // changed configuration documents are put back after each input
};

namespace cmd_detail {
inline conn_t *conn;
inline std::string main_text, admin_text;
}  // namespace cmd_detail

inline void cmd_init(const CmdTarget &t) {
    env_init(t.main_json, t.admin_json);
    fpga_quiet_install();
    rx_chans = 8;
    wf_chans = 2;
    rx_conns_init();
    if (t.setup) t.setup();
    cmd_detail::conn = ws_conn(t.type, t.ch);
    cmd_detail::main_text = cfg->json;
    cmd_detail::admin_text = adm->json;
}

inline int cmd_input(const CmdTarget &t, const uint8_t *data, size_t size) {
    InputScope scope;
    if (size == 0) return 0;
    conn_t *c = cmd_detail::conn;
    int kind = t.kind ? t.kind(data[0]) : t.type;
    conn_reset(c, kind, t.ch);
    if (t.start) t.start(c, data[0]);
    if (t.common) rx_common_cmd_init(c);
    for (std::string &cmd : commands(data + 1, size - 1)) {
        if (t.take && !t.take(cmd)) continue;
        bool handled = t.common && rx_common_cmd(kind, c, cmd.data());
        if (t.command) t.command(c, cmd.data(), handled);
    }
    if (t.same_documents) {
        save_config_reset();
        if (cmd_detail::main_text != cfg->json) {
            write_file("/root/config/sondrel.json", cmd_detail::main_text);
            _cfg_load_json(cfg);
        }
        if (cmd_detail::admin_text != adm->json) {
            write_file("/root/config/admin.json", cmd_detail::admin_text);
            _cfg_load_json(adm);
        }
    }
    if (t.finish) t.finish(c);
    return 0;
}

}  // namespace fuzz

// The two entry points of a command target described by `target`.
#define FUZZ_CMD_TARGET(target)                                                               \
    extern "C" int LLVMFuzzerInitialize(int *, char ***) {                                   \
        fuzz::cmd_init(target);                                                               \
        return 0;                                                                             \
    }                                                                                         \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {                \
        return fuzz::cmd_input(target, data, size);                                           \
    }
