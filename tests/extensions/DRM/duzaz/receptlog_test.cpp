// Reception logs: header lines, minute lines, long-log lines before synchronisation.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/ReceptLog.h"
#include "tests/test_util.h"

namespace {

// Drives the short and long reception logs through real files, with a CParameter filled by hand as
// the only input. A log is built on P, opened, given AppendLine calls and closed; slurp then reads
// the raw bytes back for comparison. Because the log keeps looking at P, what a test sets between
// two AppendLine calls shows in the second line. The last two tests cover a failed open, the
// static text helpers and the change check.
std::string slurp(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(ExtensionsDrmReceptLog, ShortLogHeaderAndMinutes) {
    const std::string dir = testutil::make_temp_dir("drm_receptlog");
    const struct {
        uint32_t id;
        bool labels;
    } cases[] = {{SERV_ID_NONE, false}, {0x1234, true}};
    // Without a service ID the label, bandwidth and bitrate stay out of the header; the ID also
    // names the file, so the cases don't share one.
    for (const auto &c : cases) {
        CParameter P;
        P.iFrequency = 6000;
        P.Service[0].iServiceID = c.id;
        P.Service[0].strLabel = "Test \"one\"";
        P.Service[0].AudioParam.iStreamID = 0;
        // Part A 0 and part B 500 bytes: 500 x 8 = 4000 bits per 400 ms frame give the 10.00 kbps
        // checked below.
        P.Stream[0] = {0, 500};
        P.gps_data.iMask = CGPSRecord::MASK_LATLON;
        P.gps_data.dLatitude = 51.5;
        P.gps_data.dLongitude = -0.25;
        CShortLog log(P);
        const std::string path = dir + "/short" + std::to_string(c.id) + ".txt";
        log.Open(path);
        ASSERT_TRUE(log.Active());
        log.AppendLine();  // no SNR samples: 0
        for (int i = 0; i < 16; i++) P.FACStatus.SetStatus(RX_OK);
        P.AudioStatus.SetStatus(RX_OK);
        P.iReceptionType = 3;
        // The minute line shows the mean, (12.4 + 13.0) / 2 = 12.7, rounded to 13; the closing
        // summary keeps the minimum and maximum with one decimal.
        P.SetSNR(12.4f);
        P.SetSNR(13.0f);
        log.AppendLine();
        log.Close();
        const std::string t = slurp(path);
        EXPECT_NE(t.find("Frequency        6000 kHz\n"), std::string::npos) << t;
        // The literal is split after \xB0 because a hex escape would otherwise take the digits 30
        // as part of itself.
        EXPECT_NE(t.find("Latitude         51\xB0" "30'N\n"), std::string::npos) << t;
        EXPECT_NE(t.find("Longitude        0\xB0" "15'W\n"), std::string::npos) << t;
        EXPECT_EQ(t.find("Label") != std::string::npos, c.labels) << t;
        EXPECT_EQ(t.find("Bandwidth        10 kHz") != std::string::npos, c.labels) << t;
        if (c.labels) {
            EXPECT_NE(t.find("Bitrate          10.00 kbps\n"), std::string::npos) << t;
        }
        EXPECT_NE(t.find("\n  0000    0        0     0/00      0\n"), std::string::npos) << t;
        EXPECT_NE(t.find("\n  0001   13       16     1/03      0\n"), std::string::npos) << t;
        EXPECT_NE(t.find("SNR min: 12.4, max: 13.0\nCRC: \n<<<<\n\n"), std::string::npos) << t;
    }
}

TEST(ExtensionsDrmReceptLog, LongLogBeforeSync) {
    const std::string path = testutil::make_temp_dir("drm_receptlog") + "/long.csv";
    CParameter P;
    P.iFrequency = 15785;
    P.rSigmaEstimate = 3.0f;
    P.rMinDelay = 2.0f;
    P.eMSCCodingScheme = CS_3_HMSYM;
    P.FACStatus.SetStatus(CRC_ERROR);
    P.SetSNR(7.5f);
    CLongLog log(P);
    log.SetLogPosition(true);
    log.Open(path);
    log.AppendLine();
    // Acquisition state 1 is what lets the mode digits, Doppler and delay through: the same P gave
    // zeros in the first line. B2010 is then mode B, QAM digit 2 and protection levels 0, 1, 0,
    // the 1 coming from MSCPrLe[1].
    P.eAcquiState = 1;
    P.FACStatus.SetStatus(RX_OK);
    P.MSCPrLe[1] = 1;
    log.AppendLine();
    log.Close();
    std::istringstream in(slurp(path));
    std::string head, l1, l2;
    std::getline(in, head);
    std::getline(in, l1);
    std::getline(in, l2);
    EXPECT_EQ(head, "FREQ/MODE/QAM PL:ABH,       DATE,       TIME,    SNR, SYNC, FAC, MSC, AUDIO, AUDIOOK, DOPPLER,"
                    " DELAY,  LATITUDE, LONGITUDE");
    EXPECT_EQ(l1.substr(0, 20), "15785/B0000         ");
    const std::string tail1 = ",   7.50,    0,   0,   0,     0,       0,    0.00,  0.00,    0.0000,    0.0000";
    // Only the head and tail are compared, since the date and time between them come from the
    // clock.
    EXPECT_EQ(l1.substr(l1.size() - tail1.size()), tail1);
    EXPECT_EQ(l2.substr(0, 11), "15785/B2010");
    const std::string tail2 = ",   7.50,    0,   1,   0,     0,       0,    3.00,  2.00,    0.0000,    0.0000";
    EXPECT_EQ(l2.substr(l2.size() - tail2.size()), tail2);
    EXPECT_EQ(l1.find(".0,"), 42u);  // the time ends in ".0"
}

TEST(ExtensionsDrmReceptLog, UnopenableFileLogsNothing) {
    CParameter P;
    CShortLog log(P);
    P.FACStatus.SetStatus(RX_OK);
    log.Open("/nonexistent-dir/x/log.txt");
    EXPECT_FALSE(log.Active());
    EXPECT_TRUE(log.Failed());
    EXPECT_EQ(P.FACStatus.iNumOK, 0);  // counts reset all the same
    log.AppendIfOpen();
    log.Close();
}

TEST(ExtensionsDrmReceptLog, TextsAndChanges) {
    EXPECT_EQ(CReceptLog::DateText(1798329600 + 3 * 3600 + 4 * 60 + 5), "2026-12-27");
    EXPECT_EQ(CReceptLog::TimeText(1798329600 + 3 * 3600 + 4 * 60 + 5), "03:04:05");
    // Minutes are cut, not rounded: 0.999 x 60 = 59.94 gives 59, where rounding would give 60.
    EXPECT_EQ(CReceptLog::CoordinateText(-33.999, 'N', 'S'), "33\xB0" "59'S");
    CParameter P;
    P.iFrequency = 100;
    CLongLog log(P);
    EXPECT_FALSE(log.PositionOrFrequencyChanged());
    P.gps_data.dLatitude = 0.5;  // position not logged: no change
    EXPECT_FALSE(log.PositionOrFrequencyChanged());
    log.SetLogPosition(true);
    P.gps_data.dLatitude = 1.5;
    // A call that reports a change also remembers the new position, so the same question asked
    // again is answered with false.
    EXPECT_TRUE(log.PositionOrFrequencyChanged());
    EXPECT_FALSE(log.PositionOrFrequencyChanged());
    P.eRobustnessMode = 7;
    EXPECT_EQ(log.ModeLetter(), 'X');
}

}  // namespace
