// The "/DX" label upload in-process: the one-time key, JSON written as it is, CSV tables
// converted line by line, the error codes, and the stored list following the new file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "init/cfg.h"
#include "pkgs/mg/mg.h"
#include "rx/ajax.h"
#include "rx/dx/dx.h"
#include "support/log.h"
#include "tests/init/cfg_fixture.h"
#include "tests/mg/mg_fixture.h"
#include "tests/rx/dx/dx_fixture.h"
#include "web/web.h"

namespace {

bool key_used;

std::string upload_body(std::string body, const char *key = "goodkey");

std::string upload(const std::string &field, const std::string &payload, const char *key = "goodkey") {
    return upload_body("--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"labels." + field +
                           "\"\r\n\r\n" + payload + "\r\n--XyZ--\r\n",
                       key);
}

std::string upload_body(std::string body, const char *key) {
    std::string uri = "/DX", q = key;
    web_conn mc{};
    mc.uri = uri.data();
    mc.query_string = q.c_str();
    mc.request_method = "POST";
    snprintf(mc.remote_ip, sizeof(mc.remote_ip), "::ffff:192.168.1.20");
    mc.content = body.data();
    mc.content_len = body.size();
    char fwd[] = "192.168.1.20";
    char *b = rx_server_ajax(&mc, fwd);
    std::string s = b && b != AJAX_REFUSED ? b : "(none)";
    if (b && b != AJAX_REFUSED) free(b);
    return s;
}

class RxDxUploadTest : public CfgTest {
  protected:
    void SetUp() override {
        CfgTest::SetUp();
        load("{}", "{}");
        saved_key = ajax_key_take;
        key_used = false;
        // One upload per key, as the real key store does.
        ajax_key_take = [](const char *k) {
            bool ok = k && strcmp(k, "goodkey") == 0 && !key_used;
            key_used = true;
            return ok;
        };
        root.write("/root/config/dx.json", "{\"dx\":[\n[100.00, \"AM\", \"old\", \"\"]\n]}\n");
        dx_db_init();
        log_save_init();  // an empty ring: the counts below see every line
        mgtest::log_mark();
    }
    void TearDown() override {
        ajax_key_take = saved_key;
        for (dx_db_t &d : dx_dbs) {
            dx_free_texts(&d);
            free(d.json_buf);
            d = dx_db_t{};
        }
        CfgTest::TearDown();
    }
    void fresh_key() { key_used = false; }
    bool (*saved_key)(const char *) = nullptr;
};

TEST_F(RxDxUploadTest, JsonIsWrittenAsItIsAndTheKeyServesOnce) {
    std::string list = dxfix::dx_fixture_json(50, 9);
    EXPECT_EQ(upload("json", list), "{\"rc\":0, \"line\":0, \"nfields\":0}");
    EXPECT_EQ(file("/root/config/dx.json"), list);
    EXPECT_FALSE(root.exists("/root/config/upload.dx.json"));
    EXPECT_EQ(dx_dbs[DB_STORED].count, 50);  // the list in memory follows the file
    EXPECT_EQ(mgtest::log_count("DX UPLOAD: \"json\" \"labels.json\" data_len="), 1);
    // The same key again is refused and changes nothing.
    EXPECT_EQ(upload("json", "{\"dx\":[\n]}\n"), "{\"rc\":1}");
    EXPECT_EQ(file("/root/config/dx.json"), list);
    fresh_key();
    EXPECT_EQ(upload("json", list, "wrongkey"), "{\"rc\":1}");
}

TEST_F(RxDxUploadTest, CsvTablesAreConverted) {
    std::string csv = "freq;mode;ident;notes;params;type;lo;hi;offset;days;begin;end\n"
                      "7074;USB;FT8 net;\"digital, fast\";;WL;100;3000;0;\"MTWTFSS\";0;1200\n"
                      "9500;AM;Radio;;;;0;0;0;\"_______\";0;2400\n"
                      "'10000;am;\"Say \"\"hi\"\"\";;ext=1;XX;0;0;500;\"M_W____\";2200;200;300\n";
    EXPECT_EQ(upload("csv", csv), "{\"rc\":0, \"line\":4, \"nfields\":13}");
    EXPECT_EQ(file("/root/config/dx.json"),
              "{\"dx\":[\n"
              "[7074.00, \"USB\", \"FT8 net\", \"digital, fast\", {\"WL\":1, \"lo\":100, \"hi\":3000, \"d0\":127, "
              "\"b0\":0, \"e0\":1200}],\n"
              "[9500.00, \"AM\", \"Radio\", \"\"],\n"
              "[10000.00, \"am\", \"Say %22hi%22\", \"\", {\"XX\":1, \"o\":500, \"d0\":80, \"b0\":2200, \"e0\":200, "
              "\"s\":300, \"p\":\"ext=1\"}]\n"
              "]}\n");
    ASSERT_EQ(dx_dbs[DB_STORED].count, 3);
    EXPECT_STREQ(dx_dbs[DB_STORED].list[2].ident, "Say \"hi\"");

    // A header with "," fixes "," for every line.
    fresh_key();
    EXPECT_EQ(upload("csv", "Freq,Mode,Ident,Notes,Params,Type,Lo,Hi,Offset,Days,Begin,End\n"
                            "7000,CW,Beacon,,,,0,0,0,,0,2400\n"),
              "{\"rc\":0, \"line\":2, \"nfields\":12}");
    EXPECT_EQ(file("/root/config/dx.json"), "{\"dx\":[\n[7000.00, \"CW\", \"Beacon\", \"\"]\n]}\n");
}

TEST_F(RxDxUploadTest, CsvErrorsLeaveTheFileAlone) {
    std::string before = file("/root/config/dx.json");
    struct {
        std::string csv, body;
    } cases[] = {
        {"x;AM;a;;;;0;0;0;;0;2400\n", "{\"rc\":11, \"line\":1, \"nfields\":12}"},
        {"7000;AM;a;;;;0;0;0;;0;2400\n7100;AM;b;;;;0;0;0;;0\n", "{\"rc\":10, \"line\":2, \"nfields\":11}"},
        {"7000;AM;a;;;;0;0;0;\"MTW\";0;2400\n", "{\"rc\":21, \"line\":1, \"nfields\":12}"},
        {"7000;AM;a;;;;z;0;0;;0;2400\n", "{\"rc\":17, \"line\":1, \"nfields\":12}"},
        {"7000;AM;;;;;0;0;0;;0;2400\n", "{\"rc\":13, \"line\":1, \"nfields\":12}"},
    };
    for (auto &c : cases) {
        fresh_key();
        EXPECT_EQ(upload("csv", c.csv), c.body) << c.csv;
        EXPECT_EQ(file("/root/config/dx.json"), before);
    }
    fresh_key();
    EXPECT_EQ(upload("photo", "x"), "{\"rc\":4, \"line\":1, \"nfields\":0}");
    fresh_key();
    EXPECT_EQ(upload("json", std::string(0x200000, ' ')), "{\"rc\":2, \"line\":1, \"nfields\":0}");
    EXPECT_EQ(file("/root/config/dx.json"), before);
    EXPECT_EQ(dx_dbs[DB_STORED].count, 1);
}

// Uploads that would store what no browser can parse, or an empty list for a cut body, are
// refused and the stored list stays: numbers that are not finite, JSON that does not parse,
// a form whose closing boundary never came.
TEST_F(RxDxUploadTest, BrokenUploadsLeaveTheFileAlone) {
    std::string before = file("/root/config/dx.json");
    const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"csv\"; filename=\"l.csv\"\r\n\r\n";
    struct {
        const char *what;
        std::string body, reply;
    } cases[] = {
        {"nan frequency", head + "nan;AM;a;;;;0;0;0;;0;2400\r\n--XyZ--\r\n", "{\"rc\":11, \"line\":1, \"nfields\":12}"},
        {"inf low edge", head + "7000;AM;a;;;;inf;0;0;;0;2400\r\n--XyZ--\r\n", "{\"rc\":17, \"line\":1, \"nfields\":12}"},
        {"high edge past a float", head + "7000;AM;a;;;;0;1e99;0;;0;2400\r\n--XyZ--\r\n",
         "{\"rc\":18, \"line\":1, \"nfields\":12}"},
        {"no closing boundary", head + "7000;AM;a;;;;0;0;0;;0;2400\n", "{\"rc\":4, \"line\":1, \"nfields\":0}"},
        {"unclosed JSON", "--XyZ\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n{\"dx\":[\n[7000, \"AM\"\r\n--XyZ--\r\n",
         "{\"rc\":5, \"line\":1, \"nfields\":0}"},
    };
    for (auto &c : cases) {
        fresh_key();
        EXPECT_EQ(upload_body(c.body), c.reply) << c.what;
        EXPECT_EQ(file("/root/config/dx.json"), before) << c.what;
    }
    EXPECT_EQ(dx_dbs[DB_STORED].count, 1);
}

// A CSV mode or type with a quote, a trailing backslash or a control character is stored
// escaped, so that dx.json reads back whole (before, the file broke and every listener saw
// an empty list); a JSON upload with a number that is no number is refused (before, its
// label reached every listener as "f":nan).
TEST_F(RxDxUploadTest, FieldsThatWouldBreakTheFileAreEscapedOrRefused) {
    const char *fields[] = {"\"A\"M\"\"", "AM\\", "A\x01M", "\"AM\\\"", "\"x\"y\"z\"", "\"\\\\\""};
    for (const char *f : fields) {
        for (int col : {1, 5}) {  // mode, type
            std::string row[12] = {"7000", "AM", "ident", "", "", "", "0", "0", "0", "", "0", "2400"};
            row[col] = f;
            std::string csv;
            for (int i = 0; i < 12; i++) csv += row[i] + (i < 11 ? ";" : "\n");
            fresh_key();
            std::string reply = upload("csv", csv);
            SCOPED_TRACE(csv);
            EXPECT_EQ(reply, "{\"rc\":0, \"line\":1, \"nfields\":12}");
            std::string stored = file("/root/config/dx.json");
            EXPECT_TRUE(dx_text_is_label_list(stored.data(), stored.size())) << stored;
            EXPECT_EQ(dx_dbs[DB_STORED].count, 1) << stored;
        }
    }
    std::string before = file("/root/config/dx.json");
    for (const char *label : {"[nan, \"AM\", \"a\", \"\"]", "[7000, \"AM\", \"a\", \"\", {\"lo\":nan}]",
                              "[7000, \"AM\", \"a\", \"\", {\"hi\":1e999}]", "[inf, \"AM\", \"a\", \"\"]"}) {
        fresh_key();
        EXPECT_EQ(upload("json", std::string("{\"dx\":[\n") + label + "\n]}\n"), "{\"rc\":5, \"line\":1, \"nfields\":0}")
            << label;
        EXPECT_EQ(file("/root/config/dx.json"), before);
    }
}

}  // namespace
