// FFT display through its glue: readiness, the hook it installs, the frames and the
// refused periods.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "extensions/FFT/fft.h"
#include "rx/ext/ext.h"
#include "rx/dsp/filter/fastfir.h"
#include "tests/extensions/ext6_fixture.h"

namespace {

// Commands reach the FFT extension as text through fft_msgs, and the tests then call its spectrum
// hook by hand, in place of the passband filter, and read the frames it sends. A run command has
// to come before the hook calls, and run=-1 takes the hook out again at the end.
class ExtensionsFftTest : public exttest::BoundChannel {
  protected:
    bool say(std::string m) { return fft_msgs(m.data(), ch); }
};

TEST_F(ExtensionsFftTest, RunHooksAfterTheFilterAndSendsRows) {
    ASSERT_TRUE(say("SET ext_server_init"));
    EXPECT_EQ(frames(), std::vector<std::string>{"EXT ready"});
    ASSERT_TRUE(say("SET run=0"));
    EXPECT_EQ(ext_chans[ch].fft_func.load(), &fft_spectrum_hook);
    EXPECT_EQ(ext_chans[ch].fft_flags.load(), (u32) FASTFIR_HOOK_AFTER);
    ASSERT_TRUE(say("SET itime=0.5"));
    std::vector<TYPECPX> X(1024, TYPECPX{0, 0});
    fft_spectrum_hook(ch, 0, 2, 2, 1024, X.data());
    fft_spectrum_hook(ch, 1, 2, 2, 1024, X.data());  // the other kind: nothing
    auto f = frames();
    ASSERT_EQ(f.size(), 2u);
    // 0.5 s divided by 42.67 ms is 11.7, cut to 11 rows.
    EXPECT_EQ(f[0], "EXT bins=11");  // 0.5 s of 1024 / 24000 s spectra
    ASSERT_EQ(f[1].size(), 5u + 1025);
    // The length is given because the string holds a zero byte, where a plain literal would end.
    // Next come the row number and 1024 bins, 55 being the byte for silence.
    EXPECT_EQ(f[1].substr(0, 5), std::string("DAT \0", 5));
    EXPECT_EQ((u1_t) f[1][5], 0);
    EXPECT_EQ((u1_t) f[1][6], 55);
    ASSERT_TRUE(say("SET run=-1"));
    EXPECT_EQ(ext_chans[ch].fft_func.load(), nullptr);
    EXPECT_FALSE(say("SET other"));
}

TEST_F(ExtensionsFftTest, RefusedPeriodKeepsTheRows) {
    ASSERT_TRUE(say("SET ext_server_init"));
    ASSERT_TRUE(say("SET run=2"));
    ASSERT_TRUE(say("SET itime=1"));
    std::vector<TYPECPX> X(1024, TYPECPX{0, 0});
    fft_spectrum_hook(ch, 0, 2, 2, 1024, X.data());
    for (const char *bad : {"SET itime=nan", "SET itime=-2", "SET itime=inf", "SET itime=-inf"}) {
        ASSERT_TRUE(say(bad));
        // Fed after each refused period, since a rebuild would show up as another "EXT bins="
        // frame.
        fft_spectrum_hook(ch, 0, 2, 2, 1024, X.data());
    }
    auto bins = with_prefix(frames(), "EXT bins=");
    // 1 s of 1024 / 24000 s spectra at the channel's rate; no further re-initialisation.
    ASSERT_EQ(bins.size(), 1u);
    EXPECT_NEAR(atoi(bins[0].c_str() + 9), 23, 1);
    say("SET run=-1");
}

}  // namespace
