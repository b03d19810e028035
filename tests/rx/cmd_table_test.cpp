// Command rows: the form of a row decides which texts it takes, a scan that fails leaves
// the text to the next rule, and the rights are refused once, after the scan.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "rx/cmd_table.h"
#include "rx/conn.h"
#include "tests/mg/mg_fixture.h"

namespace {

struct probe_t {
    const char *cmd;
    int value = -1;
    int runs = 0;
};

int ran(probe_t &p) {
    p.runs++;
    return 1;
}
bool scan_c(probe_t &p) { return sscanf(p.cmd, "SET c=%d", &p.value) == 1; }
int run_e(probe_t &p) {
    if (sscanf(p.cmd, "SET e=%d", &p.value) != 1) return 0;
    p.runs++;
    return 1;
}

const cmd_row_t<probe_t> rows[] = {
    {"SET a", CMD_EXACT, CMD_ANY, ran},
    {"SET b=", CMD_PREFIX, CMD_ANY, ran},
    {"SET c=", CMD_ARGS, CMD_ADMIN, ran, scan_c, "c_switch"},
    {"SET d", CMD_EXACT, CMD_ANY, nullptr},
    {"SET e=", CMD_ARGS, CMD_ANY, run_e},
    {"SET f", CMD_EXACT, CMD_ADMIN, ran, nullptr, "f_action"},
};

conn_t *test_conn(bool admin) {
    static conn_t c;
    memset((void *) &c, 0, sizeof c);
    c.auth = 1;
    c.auth_admin = admin ? 1 : 0;
    snprintf(c.remote_ip, sizeof c.remote_ip, "%s", "192.0.2.7");
    return &c;
}

TEST(RxCmdTable, RowsTakeTheirFormAndRefuseAfterTheScan) {
    struct case_t {
        const char *cmd;
        bool admin;
        int handled, runs;
        const char *refusal;  // logged once, or null: nothing refused
    } cases[] = {
        {"SET a", false, 1, 1, nullptr},
        {"SET ab", false, 0, 0, nullptr},  // an exact name takes nothing more
        {"SET b=any text", false, 1, 1, nullptr},
        {"SET b", false, 0, 0, nullptr},
        {"SET c=5", true, 1, 1, nullptr},
        {"SET c=5", false, 1, 0, "c_switch NO ADMIN AUTH 192.0.2.7"},
        {"SET c=x", false, 0, 0, nullptr},  // not the command, so not refused as one
        {"SET d", true, 0, 0, nullptr},     // known, not served
        {"SET e=3", false, 1, 1, nullptr},
        {"SET e=?", false, 0, 0, nullptr},  // the handler's own scan refuses it
        {"SET f", false, 1, 0, "f_action NO ADMIN AUTH 192.0.2.7"},
        {"SET f", true, 1, 1, nullptr},
        {"SET g", true, 0, 0, nullptr},
    };
    for (const case_t &k : cases) {
        mgtest::log_mark();
        conn_t *c = test_conn(k.admin);
        probe_t p{k.cmd};
        EXPECT_EQ(cmd_rows_run<probe_t>(rows, p, c, k.cmd), k.handled) << k.cmd << " admin=" << k.admin;
        EXPECT_EQ(p.runs, k.runs) << k.cmd << " admin=" << k.admin;
        EXPECT_EQ(mgtest::log_count("NO ADMIN AUTH"), k.refusal ? 1 : 0) << k.cmd;
        if (k.refusal) {
            EXPECT_EQ(mgtest::log_count(k.refusal), 1) << k.cmd;
        }
    }
}

TEST(RxCmdTable, HashKeysAreTheNamesFirstCharacters) {
    static const char *const names[] = {"SET alpha=", "SET bravo", "SET charlie", "XYZ delta"};
    static cmd_hash_t h("cmd_table_test", 7, {names[0], names[1], names[2], names[3]});
    EXPECT_STREQ(h.keys()[0].name, "~~~~~~~");
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(std::string(h.keys()[i + 1].name), std::string(names[i], 7));
        EXPECT_EQ(h.keys()[i + 1].key, i + 1);
        EXPECT_EQ(h.lookup((std::string(names[i]) + " and more").c_str()), i + 1) << names[i];
    }
    EXPECT_EQ(h.keys()[5].name, nullptr);
    // Texts whose sum equals a keyword's but whose text differs find no row.
    EXPECT_EQ(h.lookup("SET alhpa=1"), 0);
    EXPECT_EQ(h.lookup("SET a"), 0);
    EXPECT_EQ(h.lookup(""), 0);
}

}  // namespace
