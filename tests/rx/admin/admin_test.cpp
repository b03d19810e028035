// The admin stream's pure parts: value checks, the console's character carry, the console
// refusals, the admin document without passwords, masking and the file commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rx/admin/admin.h"
#include "rx/send_msg.h"
#include "support/runner.h"
#include "tests/init/cfg_fixture.h"

namespace {

TEST(RxAdmin, DottedIpv4Only) {
    struct {
        const char *s;
        bool ok;
    } cases[] = {
        {"192.168.1.1", true},  {"0.0.0.0", true},          {"255.255.255.255", true}, {"1.2.3", false},
        {"1.2.3.4.5", false},   {"256.1.1.1", false},       {"1.2.3.4 ", false},       {" 1.2.3.4", false},
        {"1.2.3.4;reboot", false}, {"$(reboot)", false},    {"0x7f.0.0.1", false},     {"", false},
        {"1..2.3", false},      {"1.2.3.4\n", false},       {"::1", false},
    };
    for (auto &c : cases) EXPECT_EQ(admin_is_dotted_ipv4(c.s), c.ok) << c.s;
    EXPECT_FALSE(admin_is_dotted_ipv4(nullptr));
}

TEST(RxAdmin, ProxyNamesAreLettersDigitsDashUnderscoreDot) {
    EXPECT_TRUE(admin_is_name_word("my-rx_01.example"));
    for (const char *bad : {"", "a b", "a\"b", "a\nb", "$(x)", "a;b", "ü"}) EXPECT_FALSE(admin_is_name_word(bad)) << bad;
}

// A read that ends inside a multibyte character holds back exactly that character's start.
TEST(RxAdmin, ConsoleCarryHoldsAnIncompleteCharacter) {
    struct {
        const char *bytes;
        int whole;
    } cases[] = {
        {"abc", 3},
        {"ab\xc3", 2},              // first byte of a two-byte character
        {"ab\xc3\xa9", 4},          // complete
        {"a\xe2\x82", 1},           // two of three
        {"a\xe2", 1},               // one of three
        {"a\xe2\x82\xac", 4},       // complete three-byte
        {"\xf0\x9f\x98", 0},        // three of four
        {"\xf0\x9f\x98\x80", 4},    // complete four-byte
        {"\x80\x80", 2},            // stray continuation bytes: nothing to wait for
        {"", 0},
    };
    for (auto &c : cases) EXPECT_EQ(admin_utf8_complete_len(c.bytes, (int) strlen(c.bytes)), c.whole) << c.bytes;

    // Reassembled: 1024-byte pieces of a text of two- and three-byte characters, the held
    // tail put in front of the next piece, give whole characters every time and the text.
    std::string text;
    for (int i = 0; i < 700; i++) text += "\xc3\xa9\xe2\x82\xac";
    std::string out, carry;
    for (size_t off = 0; off < text.size(); off += 1024) {
        std::string piece = carry + text.substr(off, 1024);
        int whole = admin_utf8_complete_len(piece.data(), (int) piece.size());
        EXPECT_EQ(admin_utf8_complete_len(piece.data(), whole), whole);
        out += piece.substr(0, whole);
        carry = piece.substr(whole);
        EXPECT_LE(carry.size(), 3u);
    }
    EXPECT_EQ(out + carry, text);
    EXPECT_TRUE(carry.empty());
}

TEST(RxAdmin, MaskingHidesCredentialsAndConsoleInput) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"SET DUC_start args=-u%20bob%20-p%20pw", "SET DUC_start args=***"},
        {"SET rev_register user=key123 host=myrx", "SET rev_register user=*** host=myrx"},
        {"SET save_adm=3 %7B%22admin_password%22%3A%22x%22%7D", "SET save_adm=***"},
        {"SET save_adm_frag=3 %7B", "SET save_adm_frag=***"},
        {"SET console_w2c=passwd%0A", "SET console_w2c=***"},
        {"SET auth t=admin p=secret", "SET auth t=admin p=***"},
        {"SET dns dns1=x1.1.1.1 dns2=x", "SET dns dns1=x1.1.1.1 dns2=x"},
    };
    for (auto &c : cases) {
        char buf[256];
        msg_mask_secrets(c.in, (int) strlen(c.in), buf, sizeof(buf));
        EXPECT_STREQ(buf, c.out);
    }
}

class RxAdminCfg : public CfgTest {};

TEST_F(RxAdminCfg, ConsoleRefusals) {
    load("{}", "{\"console_local\": true, \"admin_password\": \"pw\"}");
    EXPECT_EQ(admin_console_refusal(true), nullptr);
    EXPECT_STREQ(admin_console_refusal(false), "CONSOLE: only available to local admin connection\n");
    load_admin("{\"console_local\": false, \"admin_password\": \"pw\"}");
    EXPECT_EQ(admin_console_refusal(false), nullptr);
    load_admin("{\"console_local\": false, \"admin_password\": \"\"}");
    EXPECT_STREQ(admin_console_refusal(true), "CONSOLE: only available once an admin password is set\n");
    root.write("/root/config/opt.no_console", "");
    EXPECT_STREQ(admin_console_refusal(true), "CONSOLE: disabled because norva.config/opt.no_console file exists\n");
}

TEST_F(RxAdminCfg, PageDocumentWithoutPasswordsAndSaveKeepsThem) {
    load("{}", "{\"admin_password\":\"A-1\",\"user_password\":\"\",\"duc_pass\":\"D-2\",\"duc_user\":\"u\","
               "\"ip_address\":{\"dns1\":\"1.1.1.1\"}}");
    char *page = admin_json_for_page();
    std::string p = page;
    free(page);
    EXPECT_EQ(p.find("A-1"), std::string::npos) << p;
    EXPECT_EQ(p.find("D-2"), std::string::npos) << p;
    EXPECT_EQ(p.find("password"), std::string::npos) << p;
    EXPECT_EQ(jq(p), jq("{\"duc_user\":\"u\",\"ip_address\":{\"dns1\":\"1.1.1.1\"}}"));
    EXPECT_EQ(admin_secrets_set_json(), "{\"user_password\":0,\"admin_password\":1,\"tlimit_exempt_pwd\":0,"
                                        "\"duc_pass\":1,\"wifi_password\":0,\"api_key\":0}");

    // What the page saves: its document, a new user password, the admin password left out.
    char *kept = admin_secrets_keep("{\"duc_user\":\"v\",\"user_password\":\"U-3\",\"duc_pass\":\"\"}");
    EXPECT_EQ(jq(kept), jq("{\"duc_user\":\"v\",\"user_password\":\"U-3\",\"duc_pass\":\"\",\"admin_password\":\"A-1\"}"));
    free(kept);
    // A document that does not parse is handed on as it is (the save refuses it).
    kept = admin_secrets_keep("{\"a\":");
    EXPECT_STREQ(kept, "{\"a\":");
    free(kept);
}

// File commands: recorded as given, carried out inside the board root; patterns expand and
// ">>" appends without a shell.
TEST_F(RxAdminCfg, FileCommandsRecordedAndCarriedOutInTheRoot) {
    root.write("/etc/resolv.conf", "nameserver 1.1.1.1\n");
    root.write("/root/config/a.json", "{}");
    root.write("/root/config/b.json", "[]");
    root.write("/media/mmcblk0p1/config/.keep", "");
    // Carried out in this process, no program started (none could be found here: before,
    // each was a fork and an exec of cp, rm, touch or echo).
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(run_argv_files({"rm", "/etc/no-such-file"}).status, 1);
    EXPECT_EQ(run_argv_files({"cp", "/etc/no-such-file", "/etc/x"}).status, 1);
    EXPECT_EQ(run_argv_files({"rm", "-f", "/etc/resolv.conf"}).status, 0);
    EXPECT_EQ(run_argv_files({"touch", "/etc/resolv.conf"}).status, 0);
    EXPECT_EQ(run_argv_files({"echo", "nameserver", "9.9.9.9", ">>", "/etc/resolv.conf"}).status, 0);
    EXPECT_EQ(run_argv_files({"echo", "nameserver", "$(id)", ">>", "/etc/resolv.conf"}).status, 0);
    EXPECT_EQ(run_argv_files({"cp", "-u", "/root/config/*", "/media/mmcblk0p1/config/"}).status, 0);
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(root.read("/etc/resolv.conf"), "nameserver 9.9.9.9\nnameserver $(id)\n");
    EXPECT_EQ(root.read("/media/mmcblk0p1/config/b.json"), "[]");
    EXPECT_EQ(root.read("/sim/commands.log"),
              "rm /etc/no-such-file\ncp /etc/no-such-file /etc/x\nrm -f /etc/resolv.conf\ntouch /etc/resolv.conf\necho nameserver 9.9.9.9 >> /etc/resolv.conf\n"
              "echo nameserver '$(id)' >> /etc/resolv.conf\ncp -u /root/config/* /media/mmcblk0p1/config/\n");
}

}  // namespace
