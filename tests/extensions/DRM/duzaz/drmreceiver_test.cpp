// Receiver settings applied by the controller: quantised rates, the take-over of rate
// requests, front-end and GPS values with their defaults, the child's fixed command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include "extensions/DRM/duzaz/DRMReceiver.h"
#include "tests/test_util.h"

namespace {

TEST(ExtensionsDrmReceiver, SettingsRatesAndDefaults) {
    const struct {
        int aud, sig, up;
        int want_aud, want_sig, want_up;
    } rates[] = {{44110, 50000, 1, 44100, 48000, 1}, {44113, 30000, 1, 44125, 24000, 1},
                 {5000, 72000, 1, 8000, 96000, 1},   {500000, 200000, 2, 192000, 384000, 2},
                 {12000, 24000, 3, 12000, 48000, 2}};
    for (const auto &c : rates) {
        CSettings S;
        S.WriteInt("Receiver", "samplerateaud", c.aud);
        S.WriteInt("Receiver", "sampleratesig", c.sig);
        S.WriteInt("Receiver", "sigupratio", c.up);
        CDRMReceiver rx(&S);
        rx.ApplySettings();
        const CParameter &P = *rx.GetParameters();
        EXPECT_EQ(P.iAudSampleRate, c.want_aud) << c.aud;
        EXPECT_EQ(P.iSigSampleRate, c.want_sig) << c.sig;
        EXPECT_EQ(P.iSigUpscaleRatio, c.want_up) << c.up;
        EXPECT_EQ(P.iNewAudSampleRate + P.iNewSigSampleRate + P.iNewSigUpscaleRatio, 0);
        EXPECT_EQ(P.CellMappingTable.iSymbolBlockSize, 1280 * c.want_sig / 48000);
    }
    CSettings S;
    S.WriteString("Receiver", "serialnumber", "ab");
    S.WriteString("Receiver", "datafilesdirectory", "rec");
    S.WriteFloat("GPS", "latitude", 51.5f);
    S.WriteFloat("Logfile", "longitude", -0.25f);
    CDRMReceiver rx(&S);
    rx.ApplySettings();
    const CParameter &P = *rx.GetParameters();
    EXPECT_EQ(P.sReceiverID, "vovoCL0202ab____");
    EXPECT_EQ(S.ReadString("Receiver", "datafilesdirectory"), "rec/");
    EXPECT_EQ(P.rSMeterBandwidth, 0.0f);  // the settings' default, not the record's
    EXPECT_EQ(P.rDefMeasurementBandwidth, 0.0f);
    EXPECT_EQ(P.rIFCentreFreq, 12000.0f);
    EXPECT_TRUE(P.bAutoMeasurementBandwidth);
    EXPECT_EQ(P.gps_data.iMask, (uint32_t) CGPSRecord::MASK_LATLON);
    EXPECT_NEAR(P.gps_data.dLongitude, -0.25, 1e-6);
    EXPECT_EQ(P.gps_host, "localhost");
    EXPECT_EQ(rx.ReceiveData.eInChanSelection, CReceiveData::CS_MIX_CHAN);
    CSettings far;
    far.WriteFloat("GPS", "latitude", 91.0f);
    far.WriteFloat("GPS", "longitude", 0.0f);
    CDRMReceiver rx2(&far);
    rx2.ApplySettings();
    EXPECT_EQ(rx2.GetParameters()->gps_data.iMask, 0u);
    CDRMReceiver none;  // no store: nothing applied
    none.ApplySettings();
    EXPECT_EQ(none.GetParameters()->rSMeterBandwidth, 10000.0f);
}

TEST(ExtensionsDrmReceiver, ChildCommandLine) {
    const std::string dir = testutil::make_temp_dir("drm_rx_settings");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);  // no Duzaz.ini here
    CSettings S;
    S.LoadAll(drm_child_argc, drm_child_argv);
    S.WriteInt("Receiver", "samplerateaud", 12000);
    ASSERT_EQ(chdir(old), 0);
    CDRMReceiver rx(&S);
    rx.ApplySettings();
    const CParameter &P = *rx.GetParameters();
    EXPECT_EQ(P.iSigSampleRate, 24000);
    EXPECT_EQ(P.iAudSampleRate, 12000);
    EXPECT_EQ(rx.ReceiveData.eInChanSelection, CReceiveData::CS_IQ_POS_SPLIT);
    EXPECT_EQ(P.CellMappingTable.iSymbolBlockSize, 640);
}

}  // namespace
