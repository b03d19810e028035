#pragma once
// A private board root with fresh global configuration objects for each case.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "init/cfg.h"
#include "init/cfg_int.h"
#include "tests/test_util.h"

// Death tests match what the dying process wrote to standard error; the log writes to
// standard output, so the statement first sends one to the other.
#define LOG_TO_STDERR() dup2(2, 1)

class CfgTest : public ::testing::Test {
  protected:
    testutil::TempRoot root;

    static void reset_all() {
        for (cfg_t *c : {cfg, adm, dx, dxcfg, dxcomm, dxcomm_cfg}) cfg_reset_for_test(c);
    }
    void SetUp() override { reset_all(); }
    void TearDown() override { reset_all(); }

    // The main and admin documents on disk, then loaded as at start.
    void load(const std::string &main_json, const std::string &admin_json = "{}") {
        root.write("/root/config/sondrel.json", main_json);
        root.write("/root/config/admin.json", admin_json);
        root.write("/media/mmcblk0p1/config/.keep", "");
        ASSERT_EQ(cfg_init(cfg, 0), 1);
        ASSERT_EQ(cfg_init(adm, 0), 1);
    }
    void load_admin(const std::string &admin_json) {
        cfg_reset_for_test(adm);
        root.write("/root/config/admin.json", admin_json);
        root.write("/media/mmcblk0p1/config/.keep", "");
        ASSERT_EQ(cfg_init(adm, 0), 1);
    }
    std::string text(cfg_t *c) { return std::string(c->json); }
    std::string file(const char *abs) { return root.read(abs); }

    // Canonical form of a JSON text by jq (sorted keys), or "" when it does not parse.
    static std::string jq(const std::string &json) {
        char tmpl[] = "/tmp/sondrel-jq-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) return "";
        if (write(fd, json.data(), json.size()) != (ssize_t) json.size()) {}
        close(fd);
        int rc;
        std::string out = testutil::run(std::string("jq -S -c . ") + tmpl + " 2>/dev/null", &rc);
        unlink(tmpl);
        return rc == 0 ? out : "";
    }
    // Canonical form of each document (one jq run for all); a document that does not
    // parse ends the list with "ERROR".
    static std::vector<std::string> jq_each(const std::vector<std::string> &docs) {
        std::string all;
        for (const std::string &d : docs) all += d + "\n";
        char tmpl[] = "/tmp/sondrel-jq-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) return {"ERROR"};
        if (write(fd, all.data(), all.size()) != (ssize_t) all.size()) {}
        close(fd);
        int rc;
        std::string out = testutil::run(std::string("jq -S -c . ") + tmpl + " 2>/dev/null", &rc);
        unlink(tmpl);
        std::vector<std::string> lines;
        size_t p = 0, q;
        while ((q = out.find('\n', p)) != std::string::npos) {
            lines.push_back(out.substr(p, q - p));
            p = q + 1;
        }
        if (rc != 0) lines.push_back("ERROR");
        return lines;
    }
};
