// Parameter record: defaults, setters and the re-initialisations they request, reset rules,
// derived values and the small records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "extensions/DRM/duzaz/DRMReceiver.h"
#include "tests/extensions/DRM/duzaz/drm_ref.h"

namespace {

using R = CDRMReceiver;

// Copies the bit pattern so that extreme floats can be compared exactly, without the undefined
// behaviour of a pointer cast.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Pins the state that later tests start from. Stream 5 lies outside the four streams and stands
// for "no stream", which is why a service holding it cannot be selected.
TEST(ExtensionsDrmParameter, FreshRecord) {
    CDRMReceiver rx;
    const CParameter &P = *rx.GetParameters();
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(P.Service[i].iServiceID, 0x2000000u);
        EXPECT_EQ(P.Service[i].AudioParam.iStreamID, 5);
        EXPECT_EQ(P.Service[i].DataParam.iStreamID, 5);
        EXPECT_EQ(P.GetStreamLength(i), 0);
    }
    EXPECT_EQ(P.eRobustnessMode, RM_ROBUSTNESS_MODE_B);
    EXPECT_EQ(P.eSpectOccup, SO_3);
    EXPECT_EQ(P.GetAudSampleRate(), 48000);
    EXPECT_EQ(P.GetSigSampleRate(), 48000);
    EXPECT_EQ(P.iSigUpscaleRatio, 1);
    EXPECT_EQ(P.GetDataDirectory(), "data/");
    EXPECT_EQ(P.sReceiverID, std::string(16, ' '));
    ASSERT_EQ(P.sSerialNumber.size(), 6u);
    for (char c : P.sSerialNumber) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << c;
    EXPECT_EQ(P.eReceiverMode, RM_DRM);  // copied from the receiver
    EXPECT_EQ(P.CellMappingTable.symbolLength, 1280);  // mode B at 48 kHz: 1024 + 256
    // The extremes start at the largest finite float and the smallest positive normal one. Any
    // ordinary sample lowers the minimum, while zero or a negative sample cannot raise the
    // maximum.
    EXPECT_EQ(bits(P.SNRstat.rMin), 0x7F7FFFFFu);
    EXPECT_EQ(bits(P.SNRstat.rMax), 0x00800000u);
    // Construction itself must leave no requests behind.
    for (int i = 0; i < R::INIT_KINDS; i++) EXPECT_EQ(rx.iInitRequests[i], 0) << i;
}

// One row of the setter table: setup prepares the record and its requests are thrown away, then
// change is the call under test.
struct SetterCase {
    const char *name;
    std::function<void(CParameter &)> setup, change;
    // Kinds not listed must stay at 0, so an extra request fails the row just as a missing one
    // does.
    std::vector<int> requests;  // kinds requested once each
};

// Each change is made twice. The first call must raise exactly the listed kinds, once each; the
// repeat must raise none, since setters compare with the stored value before they act.
TEST(ExtensionsDrmParameter, SettersRequestExactlyTheirReinitialisations) {
    // Builds a setup step that puts a service into slot s with audio and data both on stream s, so
    // either selection can succeed. The slot number is captured by value because the returned
    // function outlives this call.
    auto audio_on = [](int s) {
        return [s](CParameter &P) {
            CServiceRecord r;
            r.iServiceID = 0x100 + s;
            r.AudioParam.iStreamID = s;
            r.DataParam.iStreamID = s;
            P.SetServiceParameters(s, r);
        };
    };
    auto none = [](CParameter &) {};
    CAudioParam aac;
    aac.iStreamID = 0;
    aac.eAudioCoding = CAudioParam::AC_AAC;
    CDataServiceParam dp;
    dp.iStreamID = 1;
    dp.iPacketID = 2;
    // The two rows of levels differ from the fresh record in different places: lv in its second
    // entry, hier in its third. The third counts only when the hierarchical flag is given, so hier
    // without it requests nothing.
    const int lv[3] = {0, 1, 0}, hier[3] = {0, 0, 2};
    const SetterCase cases[] = {
        {"robustness mode", none, [](CParameter &P) { P.SetRobustnessMode(RM_ROBUSTNESS_MODE_A); }, {R::INIT_ALL}},
        {"occupancy", none, [](CParameter &P) { P.SetSpectrumOccupancy(SO_5); }, {R::INIT_ROBUSTNESS}},
        {"interleaver", none, [](CParameter &P) { P.SetInterleaverDepth(1); }, {R::INIT_INTERLEAVER}},
        {"MSC scheme", none, [](CParameter &P) { P.SetMSCCodingScheme(CS_1_SM); }, {R::INIT_MSC_DEMAPPING}},
        {"SDC scheme", none, [](CParameter &P) { P.SetSDCCodingScheme(SDC_16QAM); }, {R::INIT_SDC_DECODING}},
        {"stream length", none, [](CParameter &P) { P.SetStreamLength(2, 10, 20); }, {R::INIT_STREAMS}},
        {"protection", none, [&](CParameter &P) { P.SetMSCProtectionLevels(lv, false); }, {R::INIT_STREAMS}},
        {"hierarchical level with flag", none, [&](CParameter &P) { P.SetMSCProtectionLevels(hier, true); },
         {R::INIT_STREAMS}},
        {"hierarchical level without flag", none, [&](CParameter &P) { P.SetMSCProtectionLevels(hier, false); },
         {}},
        {"audio/data flag", none, [](CParameter &P) { P.SetAudioDataFlag(1, 1); }, {R::INIT_STREAMS}},
        {"MSC bits", none, [](CParameter &P) { P.SetNumDecodedBitsMSC(4000); }, {R::INIT_MSC_BITS}},
        {"hierarchical bits", none, [](CParameter &P) { P.SetNumBitsHierarchical(10); }, {R::INIT_MSC_BITS}},
        {"SDC bits", none, [](CParameter &P) { P.SetNumDecodedBitsSDC(200); }, {R::INIT_SDC_BITS}},
        {"service counts", none, [](CParameter &P) { P.SetNumServices(1, 0); }, {R::INIT_MSC_BITS}},
        {"fewer services than announced", audio_on(1), [](CParameter &P) { P.SetNumServices(0, 0); },
         {R::INIT_MSC_BITS}},
        {"service ID 1", none, [](CParameter &P) { P.SetServiceID(1, 0x1234); }, {R::INIT_STREAMS}},
        {"service ID 0", none, [](CParameter &P) { P.SetServiceID(0, 0x1234); }, {R::INIT_STREAMS}},
        {"audio parameters", none, [&](CParameter &P) { P.SetAudioParam(0, aac); }, {R::INIT_AUDIO_DECODING}},
        {"data parameters", none, [&](CParameter &P) { P.SetDataParam(0, dp); }, {R::INIT_DATA_DECODING}},
        {"current audio service", audio_on(2), [](CParameter &P) { P.SetCurrentAudioService(2); },
         {R::INIT_AUDIO_DECODING}},
        {"current data service", audio_on(3), [](CParameter &P) { P.SetCurrentDataService(3); },
         {R::INIT_DATA_DECODING}},
        {"audio service without stream", none, [](CParameter &P) { P.SetCurrentAudioService(1); }, {}},
        {"mode and occupancy", none, [](CParameter &P) { P.SetModeAndOccupancy(0, 1); }, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CDRMReceiver rx;
        CParameter &P = *rx.GetParameters();
        c.setup(P);
        int got[R::INIT_KINDS];
        // Taking the requests also sets them back to zero. This call discards those made by setup,
        // so the next one sees the change alone.
        rx.TakeInitRequests(got);
        c.change(P);
        rx.TakeInitRequests(got);
        int want[R::INIT_KINDS] = {};
        for (int k : c.requests) want[k]++;
        for (int k = 0; k < R::INIT_KINDS; k++) EXPECT_EQ(got[k], want[k]) << "kind " << k;
        c.change(P);  // the same value again
        rx.TakeInitRequests(got);
        for (int k = 0; k < R::INIT_KINDS; k++) EXPECT_EQ(got[k], 0) << "repeat, kind " << k;
    }
}

// Starts from copies of the stored parameters, so each Set call differs in just the fields altered
// here.
TEST(ExtensionsDrmParameter, ComparedAudioFieldsOnly) {
    CDRMReceiver rx;
    CParameter &P = *rx.GetParameters();
    CAudioParam a = P.GetAudioParam(0);
    a.strTextMessage = "not compared";
    a.eAudioCoderField = 3;
    // Neither altered field is compared, so the record is treated as unchanged: there is no
    // request, and the new text is not stored either.
    P.SetAudioParam(0, a);
    CDataServiceParam d = P.GetDataParam(0);
    d.ePacketModInd = 0;
    P.SetDataParam(0, d);  // stream mode: changed indicator counts
    CDataServiceParam d2 = d;
    d2.iPacketID = 9;  // ignored outside packet mode
    // Differs from the stored record by the packet ID alone, so the data request count stays at
    // the 1 raised by the previous call.
    P.SetDataParam(0, d2);
    EXPECT_EQ(rx.iInitRequests[R::INIT_AUDIO_DECODING], 0);
    EXPECT_EQ(rx.iInitRequests[R::INIT_DATA_DECODING], 1);
    EXPECT_EQ(P.Service[0].AudioParam.strTextMessage, "");
}

// Modes C and D do not keep SO_4 here: the occupancy falls back to SO_3 whether the mode or the
// occupancy is set last. SetRobustnessMode returns 1 for a change and 0 when the mode was already
// set.
TEST(ExtensionsDrmParameter, ModeAndOccupancyRules) {
    CDRMReceiver rx;
    CParameter &P = *rx.GetParameters();
    // Stores both values without requesting anything, which gives the test a valid starting pair
    // in mode B.
    P.SetModeAndOccupancy(RM_ROBUSTNESS_MODE_B, SO_4);
    EXPECT_EQ(P.SetRobustnessMode(RM_ROBUSTNESS_MODE_C), 1);
    EXPECT_EQ(P.eSpectOccup, SO_3);
    EXPECT_EQ(P.CellMappingTable.kMin, -69);  // table built with the corrected occupancy
    EXPECT_EQ(P.SetRobustnessMode(RM_ROBUSTNESS_MODE_D), 1);
    P.SetSpectrumOccupancy(SO_4);
    EXPECT_EQ(P.eSpectOccup, SO_3);
    EXPECT_EQ(P.SetRobustnessMode(RM_ROBUSTNESS_MODE_D), 0);
}

// A reset wipes the services but remembers the ID of the selected one. When that ID turns up again
// in a slot, the selection returns there and the memory is cleared.
TEST(ExtensionsDrmParameter, ResetRemembersTheListenersChoice) {
    CDRMReceiver rx;
    CParameter &P = *rx.GetParameters();
    CServiceRecord s;
    s.iServiceID = 0x1234;
    s.AudioParam.iStreamID = 1;
    s.strLabel = "Two";
    P.SetServiceParameters(2, s);
    P.SetCurrentAudioService(2);
    P.AltFreq.vecOtherServices.resize(3);
    P.iYear = 2026;
    P.ResetServices();
    EXPECT_EQ(P.Service[2].iServiceID, SERV_ID_NONE);
    EXPECT_EQ(P.Service[2].strLabel, "");
    EXPECT_EQ(P.AudioComponentStatus[2].iNumUpdates, 1);
    EXPECT_TRUE(P.AltFreq.vecOtherServices.empty());
    // The schedule list keeps its 16 entries, unlike the list of other services, which ends up
    // empty.
    EXPECT_EQ(P.AltFreq.vecSchedules.size(), 16u);
    EXPECT_EQ(P.iYear, 0);
    P.SetCurrentAudioService(0);  // stream 5 now: stays 2
    EXPECT_EQ(P.iCurSelAudioService, 2);
    // Moves the selection away by hand, so that a 2 afterwards can come only from SetServiceID
    // recognising the remembered ID.
    P.iCurSelAudioService = 0;
    P.SetServiceID(2, 0x1234);
    EXPECT_EQ(P.iCurSelAudioService, 2);
    EXPECT_EQ(P.LastAudioService.iServiceID, SERV_ID_NONE);

    CDRMReceiver rx0;  // current service 0 is never remembered
    CParameter &Q = *rx0.GetParameters();
    Q.SetServiceParameters(0, s);
    Q.ResetServices();
    EXPECT_EQ(Q.LastAudioService.iServiceID, SERV_ID_NONE);
}

// In AM mode the reset does not empty the record: it gives service 0 an AAC stream of fixed length
// on stream 0 and leaves service 1 and its stream, 3 + 4 = 7, as they were.
TEST(ExtensionsDrmParameter, ResetInAnalogueModes) {
    CDRMReceiver rx;
    rx.eReceiverMode = RM_AM;
    CParameter &P = *rx.GetParameters();
    // The record copies the receiver's mode, so it has to be attached again after the mode
    // changed.
    P.SetReceiver(&rx);
    CServiceRecord s;
    s.iServiceID = 0x77;
    P.SetServiceParameters(1, s);
    P.SetStreamLength(1, 3, 4);
    P.ResetServices();
    EXPECT_EQ(P.Service[0].AudioParam.iStreamID, 0);
    EXPECT_EQ(P.Service[0].AudioParam.eAudioCoding, CAudioParam::AC_AAC);
    EXPECT_EQ(P.Stream[0].iLenPartA, 0);
    EXPECT_EQ(P.Stream[0].iLenPartB, 1044);
    EXPECT_EQ(P.Service[1].iServiceID, 0x77u);
    EXPECT_EQ(P.GetStreamLength(1), 7);
}

// The ID is a ten-character prefix plus six from the serial number, 16 in total. Short serials are
// padded with underscores and long ones cut: "abcdefgh" gives "abcdef".
TEST(ExtensionsDrmParameter, IdentificationAndDirectories) {
    const struct {
        const char *serial, *id;
    } ids[] = {{"", "vovoCL0202______"}, {"abc", "vovoCL0202abc___"}, {"abcdefgh", "vovoCL0202abcdef"}};
    for (const auto &c : ids) {
        CParameter P;
        P.sSerialNumber = c.serial;
        P.GenerateReceiverID();
        EXPECT_EQ(P.sReceiverID, c.id);
    }
    // The result ends in one slash whether or not the parts brought their own. An empty directory
    // falls back to the default, and a null subdirectory adds nothing.
    const struct {
        const char *set, *sub, *want;
    } dirs[] = {{"", nullptr, "data/"}, {"rec", nullptr, "rec/"}, {"rec/", nullptr, "rec/"},
                {"rec", "iq", "rec/iq/"}, {"rec", "iq/", "rec/iq/"}};
    for (const auto &c : dirs) {
        CParameter P;
        P.SetDataDirectory(c.set);
        EXPECT_EQ(P.GetDataDirectory(c.sub), c.want) << c.set;
    }
    CParameter P;
    // Written past the setter, so the slash has to be added when the path is read.
    P.sDataFilesDirectory = "rec";  // stored without the slash
    EXPECT_EQ(P.GetDataDirectory(), "rec/");
    EXPECT_EQ(P.EmptyText(), "");
}

TEST(ExtensionsDrmParameter, BitRatesAndBandwidth) {
    CParameter P;
    CServiceRecord s;
    s.iServiceID = 1;
    s.AudioParam.iStreamID = 0;
    s.DataParam.iStreamID = 1;
    P.SetServiceParameters(0, s);
    P.SetStreamLength(0, 100, 300);
    P.SetStreamLength(1, 0, 50);
    // Stream 0 carries 100 + 300 = 400 bytes per 0.4 s frame: 400 * 8 / 0.4 = 8000 bit/s. The data
    // stream's 50 bytes give 1 kbit/s, and the protected share is 100 / 400.
    EXPECT_FLOAT_EQ(P.GetBitRateKbps(0, false), 8.0f);
    EXPECT_FLOAT_EQ(P.GetBitRateKbps(0, true), 1.0f);
    EXPECT_FLOAT_EQ(P.GetProtectedPartRatio(0), 0.25f);
    // Service 1 has no stream, so its rate is 0.
    EXPECT_FLOAT_EQ(P.GetBitRateKbps(1, false), 0.0f);
    std::set<int> svc, str;
    P.GetActiveServices(svc);
    P.GetActiveStreams(str);
    EXPECT_EQ(svc, std::set<int>{0});
    EXPECT_EQ(str, (std::set<int>{0, 1}));
    const int bw[] = {4500, 5000, 9000, 10000, 18000, 20000, 10000};
    for (int o = 0; o < 7; o++) {
        // Sets the field directly, which leaves the cell table alone; it is put back to SO_3
        // before the carrier ratio is checked.
        P.eSpectOccup = o;
        EXPECT_FLOAT_EQ(P.GetNominalBandwidth(), float(bw[o]));
    }
    P.eSpectOccup = SO_3;  // mode B, 10 kHz: 207 carriers of 1024 at 48 kHz
    const double ratio = 207.0 / 1024.0 * 48000.0 / 10000.0;
    EXPECT_NEAR(P.GetCarrierToNominalBandwidthRatio(), ratio, 1e-5);
    // The ratio is about 0.970, or -0.13 dB, so 20 dB nominal is stored as about 20.13 dB. The
    // getter applies the same ratio backwards and must return 20.
    EXPECT_NEAR(P.SetNominalSNRdB(20.0f), 20.0 - 10 * std::log10(ratio), 1e-3);
    EXPECT_NEAR(P.GetNominalSNRdB(), 20.0, 1e-3);
}

// Mean and extremes are taken separately: each Take restarts its own part and leaves the other
// running.
TEST(ExtensionsDrmParameter, RunningStatsAndStatus) {
    CRunningStats s;
    EXPECT_EQ(s.TakeMean(), 0.0f);
    s.AddSample(-3.0f);  // below the reset maximum: the maximum stays
    float mn, mx;
    s.TakeMinMax(mn, mx);
    EXPECT_EQ(mn, -3.0f);
    EXPECT_EQ(bits(mx), 0x00800000u);
    s.TakeMinMax(mn, mx);  // nothing since: minimum above maximum
    EXPECT_EQ(mn, 0.0f);
    EXPECT_EQ(mx, 0.0f);
    for (float x : {2.0f, 4.0f, 9.0f}) s.AddSample(x);
    // The -3 still counts, because TakeMinMax did not touch the sum: (-3 + 2 + 4 + 9) / 4 = 3. The
    // minimum below is 2, since -3 was already taken from the extremes.
    EXPECT_FLOAT_EQ(s.TakeMean(), (-3.0f + 15.0f) / 4.0f);
    EXPECT_EQ(s.TakeMean(), 0.0f);
    EXPECT_EQ(s.GetLast(), 9.0f);
    s.TakeMinMax(mn, mx);
    EXPECT_EQ(mn, 2.0f);
    EXPECT_EQ(mx, 9.0f);
    CReceiveStatus r;
    for (int c : {RX_OK, CRC_ERROR, RX_OK, NOT_PRESENT}) r.SetStatus(c);
    EXPECT_EQ(r.iNumUpdates, 4);
    EXPECT_EQ(r.iNumOK, 2);
    EXPECT_EQ(r.GetStatus(), NOT_PRESENT);
    CSimulationBitStore b;
    // The store holds 50 values and refuses more, so 51 to 60 are lost and the oldest come out
    // first.
    for (unsigned v = 1; v <= 60; v++) b.Add(v);
    EXPECT_EQ(b.iFill, 50);
    EXPECT_EQ(b.Take(), 1u);
    EXPECT_EQ(b.Take(), 2u);
    EXPECT_EQ(b.iFill, 48);
}

// Compares each slot with the reference calculation at many instants, then repeats three by hand
// around midnight.
TEST(ExtensionsDrmParameter, WeeklyScheduleAgainstDatetime) {
    // Day mask with bit 0 for Sunday, start in minutes after midnight, duration in minutes. 1380 +
    // 120 = 1500 exceeds the 1440 minutes of a day, so that slot runs on into the next one.
    const struct {
        int mask, start, dur;
    } slots[] = {{0x01, 1380, 120}, {0x40, 0, 30}, {0x22, 600, 90}, {0x7F, 1430, 20}, {0x10, 0, 0}};
    // Every 13 minutes for eight days from Sunday 2026-12-27 00:00 UTC.
    std::vector<double> times;
    // A step of 13 minutes does not divide a day, so the sampled times of day shift from one day
    // to the next. Eight days also cover the turn of the week.
    for (int64_t t = 1798329600; t < 1798329600 + 8 * 86400; t += 13 * 60) times.push_back(double(t));
    std::vector<std::vector<drmref::Row>> req;
    // One request per slot: a row with its three numbers, then the row of times shared by the
    // slots.
    for (const auto &s : slots) req.push_back({{double(s.mask), double(s.start), double(s.dur)}, times});
    const auto want = drmref::flats("sched_active", req);
    ASSERT_EQ(want.size(), std::size(slots));
    for (size_t i = 0; i < std::size(slots); i++) {
        const CScheduleEntry e{slots[i].mask, slots[i].start, slots[i].dur};
        ASSERT_EQ(want[i].size(), times.size());
        for (size_t k = 0; k < times.size(); k++)
            ASSERT_EQ(e.IsActive(int64_t(times[k])), want[i][k] != 0) << "slot " << i << " t " << int64_t(times[k]);
    }
    const CScheduleEntry sun{0x01, 1380, 120};
    EXPECT_TRUE(sun.IsActive(1798329600 + 86400 - 30 * 60));  // Sunday 23:30
    EXPECT_FALSE(sun.IsActive(1798329600 - 30 * 60));  // Saturday 23:30
    // Counted from Sunday 00:00 this is minute 1470, before the slot's end at 1500, although
    // Monday is not in the mask.
    EXPECT_TRUE(sun.IsActive(1798329600 + 86400 + 30 * 60));  // Monday 00:30, past the end of the week
}

TEST(ExtensionsDrmParameter, OtherServiceTexts) {
    const struct {
        // The number's meaning depends on the system: it is the frequency itself for 0 and 1,
        // while system 3 turns 10 into 88.5 and system 9 maps it to a channel name.
        int sys, f;
        const char *name, *unit, *text;
    } cases[] = {
        {0, 6000, "DRM", "kHz", "6000"},
        {1, 999, "AM", "kHz", "999"},
        {3, 10, "FM", "MHz", "88.5"},
        {6, 20, "FM", "MHz", "78"},
        {9, 5, "DAB", "", "Band I channel 3B"},
        {10, 65, "DAB", "", "Band III channel 5B"},
        {11, 97, "DAB", "", "Band III+ channel 13B"},
        {9, 130, "DAB", "", "European L-Band channel LC, 1456.38 MHz"},
        {9, 161, "DAB", "", "Canadian L-Band channel 2, 1454.56 MHz"},
        {9, 50, "DAB", "", "unknown channel 50"},
        {12, 1, "", "", ""},
    };
    for (const auto &c : cases) {
        COtherServiceEntry e;
        e.iSystemID = c.sys;
        e.veciFrequencies = {c.f};
        EXPECT_EQ(e.SystemName(), c.name) << c.sys;
        EXPECT_EQ(e.FrequencyUnit(), c.unit) << c.sys;
        EXPECT_EQ(e.FrequencyText(0), c.text) << c.sys << " " << c.f;
        // The list has one entry, so index 1 is past its end and must give an empty text.
        EXPECT_EQ(e.FrequencyText(1), "");
    }
}

}  // namespace
