// Every numeric argument of every extension's commands at the extremes a listener can send
// (INT_MIN, INT_MAX, NaN, infinities, negative, empty, huge), each followed by a second of
// the channel's hooks: the hooks return, no message carries a NaN or an infinity, and the
// frames a second stay bounded. (The I/Q display, the time code and the antenna switch have
// theirs beside their other tests.)
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "extensions/ext_init.h"
#include "init/cfg.h"
#include "rx/ext/ext.h"
#include "tests/extensions/ext6_fixture.h"
#include "tests/init/cfg_fixture.h"
#include "tests/test_util.h"

namespace {

// Drives each listed extension through the same cycle on one bound channel: reset the channel,
// open the extension, send its preparatory commands, send one command with an extreme value, then
// run the hooks it registered. The table supplies the command texts, and the fixture provides the
// configuration, a synthetic signal and the loopback browser connection. Replies and hook output
// are read back together, so a bad value is caught whether it shows at once or only when audio
// arrives. Order matters, because hooks exist on the channel only after the extension's own
// commands have set them.
struct ext_case_t {
    const char *name;
    std::vector<const char *> before;  // sent first, each time
    std::vector<const char *> forms;   // %s: the extreme
};

// Each form is used as an snprintf format with one string argument, so it must hold exactly one
// %s. Commands with several values get one form per value, the rest staying ordinary, so a failure
// points to a single argument.
const std::vector<ext_case_t> kCases = {
    {"ALE_2G", {"SET start"}, {"SET use_new_resampler=%s", "SET display=%s", "SET tune=%s", "SET test=%s"}},
    {"CW_decoder",
     {"SET cw_start=0"},
     {"SET cw_start=%s", "SET cw_train=%s", "SET cw_test=%s", "SET cw_pboff=%s", "SET cw_wpm=%s,0", "SET cw_wpm=20,%s",
      "SET cw_wsc=%s", "SET cw_auto_thresh=%s", "SET cw_threshold=%s"}},
    {"CW_skimmer", {"SET cws_start"}, {"SET cws_params=%s,1", "SET cws_params=1,%s", "SET cws_test=%s"}},
    {"FAX",
     {},
     {"SET fax_start lpm=%s phasing=1 autostop=1 debug=0", "SET fax_start lpm=120 phasing=%s autostop=1 debug=0",
      "SET fax_start lpm=120 phasing=1 autostop=%s debug=0", "SET fax_start lpm=120 phasing=1 autostop=1 debug=%s",
      "SET fax_shift=%s"}},
    {"FFT", {"SET run=1"}, {"SET run=%s", "SET itime=%s"}},
    {"FT8", {}, {"SET ft8_start=%s", "SET ft8_protocol=%s", "SET dialfreq=%s"}},
    {"HFDL", {}, {"SET display_freq=%s", "SET tune=%s", "SET test=%s"}},
    {"SSTV",
     {"SET start"},
     {"SET shift x0=%s y0=0 x1=10 y1=10", "SET shift x0=0 y0=%s x1=10 y1=10", "SET shift x0=0 y0=0 x1=%s y1=10",
      "SET shift x0=0 y0=0 x1=10 y1=%s", "SET test=%s", "SET noadj=%s"}},
    {"wspr",
     {},
     {"SET BFO=%s", "SET stack_decoder=%s", "SET debug=%s", "SET dialfreq=%s centerfreq=14097100 cf_offset=750",
      "SET dialfreq=14095600 centerfreq=%s cf_offset=750", "SET dialfreq=14095600 centerfreq=14097100 cf_offset=%s",
      "SET capture=%s", "SET test=%s"}},
    {"Loran_C",
     {"SET start"},
     {"SET gri0=%s", "SET gri1=%s", "SET offset0=%s", "SET gain0=%s", "SET avg_algo0=%s", "SET avg_param0=%s"}},
    {"S_meter", {}, {"SET run=%s"}},
    {"colormap", {}, {"SET run=%s"}},
};

// Kept as text because they are pasted into the command: the empty one turns "SET run=%s" into
// "SET run=". 1e30 fits a float but no 64-bit integer. The floor on taken commands counts on "-5"
// and "0" being here.
const char *const kExtremes[] = {"-2147483648", "2147483647", "nan", "inf", "-inf", "-5", "", "1e30", "0"};

// A text frame saying NaN or an infinity the way printf writes them.
bool says_non_finite(const std::string &f) {
    // Other frames may be binary, where these letters can occur by chance.
    if (f.rfind("EXT ", 0) != 0 && f.rfind("MSG ", 0) != 0) return false;
    std::string l;
    for (char c : f) l += (char) tolower((unsigned char) c);
    // Stops at each n or i and accepts only whole words: "-inf" and "x=nan," match, while "info"
    // fails on the letter after it and the n in "tune" on the letter before it.
    for (size_t p = 0; (p = l.find_first_of("ni", p)) != std::string::npos; p++) {
        bool word_start = p == 0 || !isalpha((unsigned char) l[p - 1]);
        if (word_start && (l.compare(p, 3, "nan") == 0 || l.compare(p, 3, "inf") == 0) &&
            (p + 3 >= l.size() || !isalpha((unsigned char) l[p + 3]) || l.compare(p, 8, "infinity") == 0))
            return true;
    }
    return false;
}

class ExtensionsExtremesTest : public exttest::BoundChannel {
  protected:
    void SetUp() override {
        BoundChannel::SetUp();
        for (cfg_t *c : {cfg, adm}) cfg_reset_for_test(c);
        root.write("/root/config/sondrel.json", "{}");
        root.write("/root/config/admin.json", "{}");
        root.write("/media/mmcblk0p1/config/.keep", "");
        ASSERT_EQ(cfg_init(cfg, 0), 1);
        // The static initializer loads the extensions once per process, even when the test is
        // repeated; the comma supplies the bool.
        static bool loaded = (extint_load_extensions(false), true);
        (void) loaded;
    }
    void TearDown() override {
        for (cfg_t *c : {cfg, adm}) cfg_reset_for_test(c);
        BoundChannel::TearDown();
    }
    bool say(ext_t *e, const std::string &t) {
        // receive_msgs gets a writable buffer, so the caller's text is copied first.
        std::string m = t;
        return e->receive_msgs(m.data(), ch);
    }
    // About a second of what the audio task calls on the channel: audio, I/Q, spectrum.
    void hooks() {
        std::vector<TYPECPX> iq(1024);
        for (int i = 0; i < 1024; i++) iq[i] = TYPECPX{(float) (3000 * cos(i * 0.3)), (float) (3000 * sin(i * 0.3))};
        s2_t audio[512];
        // 24 blocks of 512 are 12288 samples, just over a second at 12 kHz. The hooks are loaded
        // anew for each block, so one that is set or cleared midway takes effect at the next.
        for (int k = 0; k < 24; k++) {
            for (int i = 0; i < 512; i++) audio[i] = (s2_t) (8000 * sin((k * 512 + i) * 0.5));
            if (ext_audio_func_t f = ext_chans[ch].audio_func.load()) f(ch, 0, 512, audio, 7030000);
            std::vector<TYPECPX> b = iq;
            if (ext_iq_func_t f = ext_chans[ch].iq_func[0].load()) f(ch, 0, 512, b.data(), 0);
            if (ext_fft_func_t f = ext_chans[ch].fft_func.load()) f(ch, 0, 2, 2, 1024, b.data());
        }
    }
    testutil::TempRoot root;
};

TEST_F(ExtensionsExtremesTest, EveryNumericArgumentAtItsExtremes) {
    for (const ext_case_t &x : kCases) {
        ext_t *e = ext_find(x.name);
        ASSERT_NE(e, nullptr) << x.name;
        int taken = 0, sent = 0;
        for (const char *form : x.forms)
            for (const char *v : kExtremes) {
                char cmd[160];
                snprintf(cmd, sizeof cmd, form, v);
                SCOPED_TRACE(std::string(x.name) + ": " + cmd);
                // Ends what the previous command started before the channel is cleared; the
                // connection and valid flag are then set again.
                if (e->close_conn) e->close_conn(ch);
                ext_channel_clear(ch);
                ext_chans[ch].conn = ec.conn();
                ext_chans[ch].valid = 1;
                say(e, "SET ext_server_init");
                for (const char *b : x.before) say(e, b);
                taken += say(e, cmd) ? 1 : 0;
                hooks();
                // Reads up to a marker, so the count includes the replies to the opening commands
                // and leaves nothing for the next round.
                std::vector<std::string> f = frames();
                sent += (int) f.size();
                EXPECT_LE(f.size(), 100u) << "frames in a second";
                for (const std::string &s : f) EXPECT_FALSE(says_non_finite(s)) << s;
            }
        // "0" and "-5" are taken by every form.
        EXPECT_GE(taken, 2 * (int) x.forms.size()) << x.name;
        printf("%s: %d of %zu commands taken, %d frames\n", x.name, taken, x.forms.size() * std::size(kExtremes), sent);
        // The loop closes only ahead of a command, so the last one is closed here before another
        // extension uses the channel.
        if (e->close_conn) e->close_conn(ch);
        ext_channel_clear(ch);
    }
}

}  // namespace
