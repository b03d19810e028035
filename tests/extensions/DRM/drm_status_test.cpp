// DRM status reporting: the status JSON as the browser decodes it (Python json), service
// selection, Journaline pages, constellation bytes and the report pacing.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <sstream>

#include "extensions/DRM/DRM.h"
#include "extensions/DRM/drm_msg.h"
#include "extensions/DRM/drm_status.h"
#include "rx/ext/ext.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "support/shmem.h"
#include "tests/extensions/ext_conn_fixture.h"
#include "tests/test_util.h"

namespace {

// Every test here works on this one channel; it has to stay below the 8 channels that SetUp puts
// in rx_chans.
constexpr int CH = 2;

// Runs the status code in the test process, without a child: tests fill the receiver's parameters
// through P, set requests in the shared record d, then call io directly. The record lives in
// shared memory, while rx and io are built anew for each test.
class ExtensionsDrmStatus : public ::testing::Test {
  protected:
    void SetUp() override {
        // Shared memory has to exist before drm_shmem_rec can hand out the channel's record.
        shmem_init();
        saved_rx_chans = rx_chans;
        rx_chans = 8;
        drm_info = {};
        drm_info.drm_chan = DRM_MAX_RX;
        d = drm_shmem_rec(CH);
        d->rx_chan = CH;
        // -1 means that the browser has selected no service, so building a status leaves the
        // current selection alone.
        d->svc = -1;
        io.iPostPauseUs = 0;
        // io is tied to the receiver before any test asks it for a text; P then points into that
        // same receiver, so what a test writes there is what io reports.
        io.Enter(&rx);
        P = rx.GetParameters();
    }
    void TearDown() override {
        // The channel and the global channel count outlive the fixture, so both are put back for
        // tests that run later in the same process.
        ext_channel_clear(CH);
        rx_chans = saved_rx_chans;
    }
    void service(int i, uint32_t id, const std::string &label, int audio_stream, int data_stream) {
        CServiceRecord s;
        s.iServiceID = id;
        s.strLabel = label;
        s.AudioParam.iStreamID = audio_stream;
        // The tests use stream number 5 for "no stream". An audio stream of 5 therefore also gets
        // the coding AC_NONE, which the status shows as "ac" 4, where AAC shows 0.
        s.AudioParam.eAudioCoding = audio_stream == 5 ? CAudioParam::AC_NONE : CAudioParam::AC_AAC;
        s.DataParam.iStreamID = data_stream;
        P->SetServiceParameters(i, s);
    }
    // The frames relayed to the browser, decoded by Python as the browser would.
    std::vector<std::string> browser_view(const std::vector<std::string> &texts) {
        exttest::ExtConn ec;
        EXPECT_TRUE(ec.open(CH));
        // The connection needs an extension bound to it. The registered DRM entry is used when
        // there is one, and the fixture's own stand-alone entry otherwise.
        ext_bind(ec.conn(), ext_find("DRM") ? ext_find("DRM") : &fake);
        const std::string path = testutil::make_temp_dir("drm_status") + "/frames.txt";
        {
            std::ofstream f(path, std::ios::binary);
            for (const auto &t : texts) {
                // Each text is posted, relayed by DRM_poll and read back before the next one is
                // posted, so the file holds one frame per line in the order of texts.
                drm_post_msg(d, 0, "drm_status_cb", t.c_str());
                DRM_poll(CH);
                f << ec.next() << "\n";
            }
        }
        int rc = -1;
        const std::string out = testutil::run(
            "/usr/bin/python3 " + testutil::source_dir() + "/tests/extensions/DRM/py/status_json.py " + path, &rc);
        EXPECT_EQ(rc, 0) << out;
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    ext_t fake = {"DRMTEST", nullptr, nullptr, nullptr, EXT_MAGIC, 0, nullptr};
    CDRMReceiver rx;
    CParameter *P = nullptr;
    CStatusIO io;
    drm_shmem_t *d = nullptr;
    int saved_rx_chans = 0;
};

TEST_F(ExtensionsDrmStatus, JsonParsesUnsyncedAndSynced) {
    const std::vector<std::string> want_unsynced = {
        "{\"FAC\": 3, \"MSC\": 3, \"SDC\": 3, \"frame\": 3, \"if\": -12.5, \"io\": 3, \"svc\": [{}, {}, {}, {}], "
        "\"time\": 3}"};
    P->SetSignalStrength(-12.5f);
    // Taken before the acquisition state is set below, so the text has the lights and the signal
    // level but none of the reception figures such as "snr".
    const std::string unsynced = io.StatusText(d);
    EXPECT_EQ(unsynced.find("snr"), std::string::npos);

    const std::string label = "Radio \"Eins\" & Zwei/\\ 100% \xC3\xBC\xC3\xA9";  // quotes, slash, UTF-8
    service(0, 0xABC12, label, 0, 5);
    service(1, 0x1F, "Data", 5, 1);
    P->Service[1].eAudDataFlag = 1;
    // The stream lengths are bytes in a 400 ms frame, split into higher and lower protected parts.
    // Stream 0 has 100 + 300 = 400 bytes, or 3200 bits in 0.4 s, hence "br" 8.0 kbit/s, and 100 /
    // 400 gives "ep" 25.0. Stream 1 with 50 bytes gives 1.0 and 0.0.
    P->SetStreamLength(0, 100, 300);
    P->SetStreamLength(1, 0, 50);
    P->eAcquiState = 1;
    P->SetSNR(17.26f);
    // Three different results are used so that a mix-up of the lights would show: RX_OK becomes 0,
    // CRC_ERROR 1 and DATA_ERROR 2. The "MSC" light follows the audio status.
    P->FACStatus.SetStatus(RX_OK);
    P->SDCStatus.SetStatus(CRC_ERROR);
    P->AudioStatus.SetStatus(DATA_ERROR);
    P->InputStatus.SetStatus(RX_OK);
    P->OutputStatus.SetStatus(CRC_ERROR);  // output shown: input is OK
    P->Service[0].AudioParam.bTextflag = 1;
    P->Service[0].AudioParam.strTextMessage = "Now: \"News\" \xE2\x80\x94 50%";
    P->MSCPrLe[0] = 1;
    P->MSCPrLe[1] = 2;
    P->iNumAudioService = 1;
    P->iNumDataService = 1;
    const std::string synced = io.StatusText(d);
    const auto got = browser_view({unsynced, synced});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], want_unsynced[0]);
    const std::string want_synced =
        "{\"FAC\": 0, \"MSC\": 2, \"SDC\": 1, \"aud\": {\"ac\": 0, \"bad\": 0, \"br\": 8.0, \"good\": 0, "
        "\"mode\": 0, \"rate\": 0, \"sbr\": 0}, \"dly\": 0.0, \"dop\": 0.0, \"epg\": -1, \"foff\": 0.0, \"frame\": 3, "
        "\"if\": -12.5, \"ilv\": 0, \"io\": 1, \"mer\": 0.0, "
        "\"mod\": 1, \"msc\": 0, \"msg\": \"Now: \\\"News\\\" \\u2014 50%\", \"nas\": 1, \"nds\": 1, \"occ\": 3, "
        "\"pla\": 1, \"plb\": 2, \"sdc\": 0, \"snr\": 17.3, \"sro\": 0.0, \"svc\": [{\"ac\": 0, \"ad\": 1, \"br\": 8.0, "
        "\"ctry\": \"\", \"cur\": 1, \"dat\": 3, \"ep\": 25.0, \"fl\": 0, \"id\": \"ABC12\", \"lang\": \"\", "
        "\"lbl\": \"Radio \\\"Eins\\\" & Zwei/\\\\ 100% \\u00fc\\u00e9\"}, "
        "{\"ac\": 4, \"ad\": 0, \"br\": 1.0, \"ctry\": \"\", \"cur\": 0, \"dat\": -1, \"ep\": 0.0, \"fl\": 0, "
        "\"id\": \"1F\", \"lang\": \"\", \"lbl\": \"Data\"}, {}, {}], \"time\": 3, \"wmer\": 0.0}";
    EXPECT_EQ(got[1], want_synced);
}

TEST_F(ExtensionsDrmStatus, ServiceSelectionFromTheBrowser) {
    service(0, 0x10, "A", 0, 5);
    service(1, 0x11, "B", 5, 5);  // no audio stream
    service(2, 0x12, "C", 2, 2);
    // The rows run in order on one receiver, so each starts from the selection the last one left.
    // Service 1 has neither stream and changes nothing, 2 sets both, -1 and the out-of-range 7
    // keep both, and 0 has audio only, so the data selection stays at 2.
    const struct {
        int svc, want_audio, want_data;
    } cases[] = {{1, 0, 0}, {2, 2, 2}, {-1, 2, 2}, {7, 2, 2}, {0, 0, 2}};
    for (const auto &c : cases) {
        d->svc = c.svc;
        // Building the status text is also what applies d->svc to the receiver; the returned text
        // is not needed here.
        io.StatusText(d);
        EXPECT_EQ(P->iCurSelAudioService, c.want_audio) << c.svc;
        EXPECT_EQ(P->iCurSelDataService, c.want_data) << c.svc;
    }
}

// A Journaline object in a data group (no CRC, type 0) as the data decoder's glue takes it.
CVector<unsigned char> JournalineUnit(uint16_t id, int type, int rev, const std::string &body) {
    // Two zero bytes for the data group, the object id with its high byte first, then the type in
    // the upper three bits and the revision in the lower five. Id 5, type 3, revision 0 gives 00
    // 00 00 05 60. The explicit length 2 is needed because a plain literal would end at its first
    // zero byte.
    std::string g = std::string("\x00\x00", 2) + char(id >> 8) + char(id & 0xFF) + char(type << 5 | rev) + body;
    CVector<unsigned char> v(int(g.size()) * 8);
    // The decoder takes one vector element per bit, most significant bit first.
    for (size_t i = 0; i < g.size(); i++)
        for (int k = 0; k < 8; k++) v[int(i) * 8 + k] = (uint8_t(g[i]) >> (7 - k)) & 1;
    return v;
}

TEST_F(ExtensionsDrmStatus, JournalinePages) {
    CDataDecoder &dd = *rx.GetDataDecoder();
    CServiceRecord s;
    s.iServiceID = 0x10;
    s.eAudDataFlag = 1;
    s.DataParam.iStreamID = 1, s.DataParam.ePacketModInd = 1, s.DataParam.iPacketLen = 42;
    s.DataParam.eAppDomain = 1, s.DataParam.iUserAppIdent = 0x44A;
    P->SetServiceParameters(0, s);
    P->iCurSelDataService = 0;
    P->iNumDataDecoderBits = 540 * 8;
    dd.Setup(*P);
    // The length 27 keeps the zero bytes inside the link ids. The two items link to objects 5 and
    // 6; only 5 is added below, so the page shows link 5 for the first and -1 for the second. The
    // 0x10 inside "Line one" comes out as a space.
    const std::string menu = std::string("\x01News <today>\x02\x00\x05Line\x10one\x02\x00\x06", 27) + "Plain & simple";
    dd.Journaline.AddDataUnit(JournalineUnit(0, 1, 0, menu));
    // The literal is split because F is a hex digit and would otherwise be read as part of the
    // \x01 escape.
    dd.Journaline.AddDataUnit(JournalineUnit(5, 3, 0, "\x01" "Five"));
    std::string t;
    d->journaline_req = 1;
    ASSERT_TRUE(io.JournalineText(d, t));
    EXPECT_EQ(t, "{\"l\":0,\"t\":\"News &lt;today&gt;\",\"a\":[{\"i\":0,\"l\":5,\"s\":\"Line one\"},"
                 "{\"i\":1,\"l\":-1,\"s\":\"Plain &amp; simple\"}]}");
    std::string changed = menu;
    changed.replace(changed.find("Line"), 4, "Word");
    dd.Journaline.AddDataUnit(JournalineUnit(0, 1, 1, changed));  // same counts: not sent
    EXPECT_FALSE(io.JournalineText(d, t));
    d->journaline_req = 1;
    d->journaline_id = -3;  // reset: the root page again, forced
    ASSERT_TRUE(io.JournalineText(d, t));
    EXPECT_EQ(dd.Journaline.iResets, 2);  // the service's first selection reset it too
    EXPECT_EQ(d->journaline_id, 0);
    // Sending a page clears the request, so each further page has to be asked for by setting it
    // again.
    EXPECT_EQ(d->journaline_req, 0);
    d->journaline_req = 1;
    d->journaline_id = 99;  // an absent object has 0 items and 0 links, as the reset counts: not sent
    EXPECT_FALSE(io.JournalineText(d, t));
    EXPECT_EQ(d->journaline_id, 99);
    // Backslashes and quotes in broadcast text stay text inside the JSON.
    dd.Journaline.AddDataUnit(JournalineUnit(7, 2, 0, "\x01" "C:\\new \"x\"" "\x03" "a\\b"));
    d->journaline_req = 1;
    d->journaline_id = 7;
    ASSERT_TRUE(io.JournalineText(d, t));
    EXPECT_EQ(t, "{\"l\":7,\"t\":\"C:\\\\new &quot;x&quot;\",\"a\":[{\"i\":0,\"l\":-2,\"s\":\"a\\\\b\"}]}");
}

TEST_F(ExtensionsDrmStatus, ConstellationBytes) {
    auto fill = [](CMLCDecoder *m, int n) {
        // Real parts step through seven values from -1.5 to 1.5 and imaginary parts alternate
        // between -1 and +1, so both ends of the byte scale occur and swapped parts would be
        // noticed.
        m->vecLastPoints.Init(n);
        for (int i = 0; i < n; i++) m->vecLastPoints[i] = {-1.5f + 3.0f * float(i % 7) / 6.0f, 2.0f * float(i % 2) - 1.0f};
    };
    EXPECT_EQ(io.ConstellationBytes(), "");  // all empty
    // Each count is above its limit, so the output is cut to 64, 255 and 2048 points. The four
    // leading bytes carry these counts, the last in two bytes with the low one first.
    fill(rx.GetFACMLC(), 65);
    fill(rx.GetSDCMLC(), 300);
    fill(rx.GetMSCMLC(), 2100);
    const std::string b = io.ConstellationBytes();
    ASSERT_EQ(b.size(), 4u + 2 * (64 + 255 + 2048));
    EXPECT_EQ((uint8_t) b[0], 64);
    EXPECT_EQ((uint8_t) b[1], 255);
    EXPECT_EQ((uint8_t) b[2] | (uint8_t) b[3] << 8, 2048);
    for (int i = 0; i < 7; i++) {
        const float v = -1.5f + 3.0f * float(i) / 6.0f;
        // Maps -1.5..1.5 to 0..255 and cuts off the fraction: v = 0 gives 127.5 and so 127.
        const int want = std::min(255, std::max(0, (int) ((v + 1.5f) * 85.0f)));
        EXPECT_EQ((uint8_t) b[4 + 2 * i], want) << i;
    }
    EXPECT_EQ((uint8_t) b[5], 42);  // -1 -> 0.5 * 85
    EXPECT_EQ((uint8_t) b[7], 212);  // +1 -> 2.5 * 85
}

TEST_F(ExtensionsDrmStatus, ReportPacing) {
    // Static, so that the lambda can reach it without a capture.
    static int64_t now_ms;
    io.clock_ms = [](int64_t *ms) {
        *ms = now_ms;
        return true;
    };
    // Without any points the constellation text is empty, so each decoder gets a few to give the
    // data reports something to carry.
    for (auto *m : {rx.GetFACMLC(), rx.GetSDCMLC(), rx.GetMSCMLC()}) m->vecLastPoints.Init(4);
    d->send_iq = 1;
    const struct {
        int64_t t;
        // Constellation data is due every 500 ms and the status every 1000 ms, both counted from
        // the first call: 1999 sends nothing, 2000 sends both.
        unsigned data, status;
    } steps[] = {{1000, 1, 1}, {1200, 1, 1}, {1500, 2, 1}, {1999, 2, 1}, {2000, 3, 2}, {2400, 3, 2}, {3000, 4, 3}};
    for (const auto &s : steps) {
        now_ms = s.t;
        EXPECT_EQ(io.Update(d), 1);
        // The sequence number advances by two for each message, so half of it is the number sent.
        EXPECT_EQ(d->data_wr_seq / 2, s.data) << s.t;
        EXPECT_EQ(d->msg_wr_seq[0] / 2, s.status) << s.t;
    }
    EXPECT_EQ(d->msg_wr_seq[2] / 2, 0u);  // no Journaline page asked for and none there
    // A clock that fails must not make Update report failure.
    io.clock_ms = [](int64_t *) { return false; };
    EXPECT_EQ(io.Update(d), 1);
}

// A light or a label that changes is reported at once (at most five times a second), not
// at the next second.
TEST_F(ExtensionsDrmStatus, ChangesReportedAtOnce) {
    static int64_t now_ms;
    io.clock_ms = [](int64_t *ms) {
        *ms = now_ms;
        return true;
    };
    const struct {
        int64_t t;
        int change;  // 0 none, 1 the FAC light, 2 a label
        // A change waits until 200 ms after the last report: the light changed at 1100 goes out at
        // 1200, the label changed at 1300 at 1400. Each such report also restarts the one-second
        // period, so the next regular one comes at 2400 and not at 2000.
        unsigned status;
    } steps[] = {{1000, 0, 1}, {1100, 1, 1}, {1200, 0, 2}, {1300, 2, 2}, {1400, 0, 3}, {1500, 0, 3},
                 {2399, 0, 3}, {2400, 0, 4}};
    for (const auto &s : steps) {
        now_ms = s.t;
        if (s.change == 1) P->FACStatus.SetStatus(RX_OK);
        if (s.change == 2) P->Service[0].strLabel = "NEW LABEL";
        io.Update(d);
        EXPECT_EQ(d->msg_wr_seq[0] / 2, s.status) << s.t;
    }
}

}  // namespace
