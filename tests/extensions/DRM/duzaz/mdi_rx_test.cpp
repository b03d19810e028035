// The MDI/RSI tags the receiver writes and reads, RSCI control, the subscribers and the two
// front ends: what goes out after a frame, and a stream of packets back into FAC, SDC and
// stream blocks, over UDP and through a recording.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <fstream>
#include <random>
#include <sstream>

#include "extensions/DRM/duzaz/DRMReceiver.h"
#include "extensions/DRM/duzaz/mdi/DownstreamDI.h"
#include "extensions/DRM/duzaz/mdi/UpstreamDI.h"
#include "tests/extensions/DRM/duzaz/mdi_util.h"
#include "tests/test_util.h"

namespace {

using namespace mditest;

// Renders an item as it goes on the wire: four bytes of name, four of length in bits, then the
// payload. SizeBits sizes the vector first and the position goes back to the start, so AppendTo
// fills it from bit 0. An item without content comes out as the 8 header bytes alone, which is
// what several tests below look for.
bytes Packed(const CTagItemGenerator &g) {
    CBitVector v;
    v.Init(g.SizeBits());
    v.ResetBitPosition();
    g.AppendTo(v);
    return CAFPacketGenerator::PackBytes(v);
}
// Cuts off the 8 header bytes. An item with an empty payload and one that writes nothing both give
// an empty vector here, so the tests for missing data check the size of Packed instead.
bytes Payload(const CTagItemGenerator &g) {
    bytes b = Packed(g);
    return b.size() >= 8 ? bytes(b.begin() + 8, b.end()) : bytes();
}
// Reads the big-endian bit count that follows the name. Without a whole header the result is ~0u,
// which cannot be mistaken for a declared length of 0.
uint32_t LengthField(const CTagItemGenerator &g) {
    bytes b = Packed(g);
    return b.size() >= 8 ? (uint32_t(b[4]) << 24) | (b[5] << 16) | (b[6] << 8) | b[7] : ~0u;
}

// Puts n repeatable pseudo-random bits into the buffer, one bit per element. The Init size never
// falls below the present one, so a refill with fewer bits does not shrink a buffer. The bits are
// written straight into the storage; Clear followed by Put(n) then makes the fill level describe
// just them.
void FillBits(CSingleBuffer<unsigned char> &b, int n, unsigned seed) {
    b.Init(std::max(n, b.GetBufferSize()));
    std::mt19937 rng(seed);
    CVectorEx<unsigned char> *w = b.GetWriteBuffer();
    for (int i = 0; i < n; i++) (*w)[i] = rng() & 1;
    b.Clear();
    b.Put(n);
}

TEST(ExtensionsDrmMdiGen, PayloadsFromTheReceiverState) {
    CParameter P;
    // SDC of 1000 bits: 4 zero bits, the AFS index and 124 whole bytes; the last 4 bits stay.
    CSingleBuffer<unsigned char> sdc;
    FillBits(sdc, 1000, 1);
    P.SDCStatus.SetStatus(RX_OK);
    P.iNumSDCBitsPerSFrame = 1000;
    CTagItemGeneratorSDC gs;
    gs.Fill(P, sdc);
    // The item is as long as the SDC only because two effects cancel: 4 leading zero bits are
    // added and the 4 bits that fill no whole byte are dropped, so 4 + 4 + 124 * 8 = 1000.
    EXPECT_EQ(LengthField(gs), 1000u);
    P.SDCStatus.SetStatus(NOT_PRESENT);
    gs.Fill(P, sdc);
    // With the SDC marked absent the item keeps its header and loses its payload, although the
    // buffer still holds the 1000 bits: the status decides, not the buffer.
    EXPECT_EQ(Packed(gs).size(), 8u);

    // sdci: streams 0 and 3 in order; hierarchical stream 0.
    P.SetNumServices(2, 0);
    // The services name streams 3 and 0 in that order, so the expected bytes also prove that the
    // item sorts by stream number and not by service.
    P.Service[0].iServiceID = 1, P.Service[0].AudioParam.iStreamID = 3;
    P.Service[1].iServiceID = 2, P.Service[1].AudioParam.iStreamID = 0;
    P.Stream[0] = {100, 20}, P.Stream[3] = {0x123, 0x456};
    P.MSCPrLe[0] = 1, P.MSCPrLe[1] = 2, P.MSCPrLe[2] = 3;
    P.eMSCCodingScheme = CS_2_SM;
    CTagItemGeneratorSDCChanInf gi;
    gi.Fill(P);
    EXPECT_EQ(LengthField(gi), 56u);
    // The first byte is four zero bits, then levels 1 and 2 in two bits each: 0000 01 10 = 0x06.
    // Each stream follows as two 12-bit lengths, so 100 and 20 become 0x064 and 0x014, packed as
    // 06 40 14.
    EXPECT_EQ(Payload(gi), (bytes{0x06, 0x06, 0x40, 0x14, 0x12, 0x34, 0x56}));
    P.eMSCCodingScheme = CS_3_HMSYM;
    gi.Fill(P);
    // With hierarchical mapping the 12 bits of stream 0's part A carry the third protection level
    // in their top two bits: 3 gives 1100 0000 0000 = 0xC00. The part B length of 20 stays where
    // it was.
    EXPECT_EQ(Payload(gi), (bytes{0x06, 0xC0, 0x00, 0x14, 0x12, 0x34, 0x56}));

    CTagItemGeneratorRobMod gr;
    gr.Fill(RM_ROBUSTNESS_MODE_E);
    EXPECT_EQ(Payload(gr), bytes{0});
    gr.Fill(RM_ROBUSTNESS_MODE_C);
    EXPECT_EQ(Payload(gr), bytes{2});

    // rafs: 10 statuses, then more than the 40 it holds.
    CTagItemGeneratorRAFS ga;
    // The payload has a fixed size: a count byte and 40 bits, one for each status from the top bit
    // down. Ten statuses of 1 give 10, 0xFF, 0xC0 and three zero bytes. With 300 the count is cut
    // to 40 as well, so it never promises more bits than follow, and with none the item is only a
    // header.
    P.vecbiAudioFrameStatus.Init(10, 1);
    ga.Fill(P);
    EXPECT_EQ(Payload(ga), (bytes{10, 0xFF, 0xC0, 0, 0, 0}));
    P.vecbiAudioFrameStatus.Init(300, 1);
    ga.Fill(P);
    EXPECT_EQ(Payload(ga), (bytes{40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    P.vecbiAudioFrameStatus.Init(0);
    ga.Fill(P);
    EXPECT_EQ(Packed(ga).size(), 8u);

    CTagItemGeneratorRxActivated gact;
    gact.Fill(true);
    EXPECT_EQ(Payload(gact), bytes{0x30});

    CTagItemGeneratorPowerSpectralDensity gp;
    P.vecrPSD.Init(4);
    // Each value becomes one byte counting steps of -0.5. -30.25 gives 60.5, cut to 60; 1.0 would
    // be negative and NAN has no number, so both become 0; -130 gives 260, of which the low eight
    // bits are 4.
    P.vecrPSD[0] = -30.25f, P.vecrPSD[1] = 1.0f, P.vecrPSD[2] = -130.0f, P.vecrPSD[3] = NAN;
    gp.Fill(P);
    EXPECT_EQ(Payload(gp), (bytes{60, 0, 4, 0}));

    CTagItemGeneratorRxFrequency gf;
    gf.Fill(true, 6095);
    EXPECT_EQ(Payload(gf), (bytes{0x00, 0x5D, 0x00, 0x98}));  // 6 095 000 Hz
}

TEST(ExtensionsDrmMdiGen, GpsItem) {
    CTagItemGeneratorGPS g;
    CGPSRecord r;
    r.iMask = CGPSRecord::MASK_LATLON | CGPSRecord::MASK_FIX;
    r.iFix = 0;
    r.dLatitude = -33.25, r.dLongitude = 10.5;
    g.Fill(true, r);
    bytes p = Payload(g);
    ASSERT_EQ(p.size(), 26u);
    // Degrees are rounded down and the minutes always count upwards from them, so -33.25 is -34
    // degrees (0xFFDE) plus 45 minutes. Longitude 10.5 is 10 degrees and 30 minutes. The 0xFF in
    // the second byte stands for a value the mask does not offer.
    EXPECT_EQ(bytes(p.begin(), p.begin() + 12), (bytes{3, 0xFF, 0xFF, 0xDE, 45, 0, 0, 0, 10, 30, 0, 0}));
    // These seven bytes belong to fields outside the mask and are filled with 0xFF, so that a
    // reader can tell "unknown" from a real zero.
    EXPECT_EQ(bytes(p.begin() + 15, p.begin() + 22), (bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    r.dLatitude = -33.0;
    g.Fill(true, r);
    p = Payload(g);
    // A whole negative degree must not be rounded down once more: -33.0 is 0xFFDF with 0 minutes,
    // not -34 degrees and 60 minutes.
    EXPECT_EQ(bytes(p.begin() + 2, p.begin() + 5), (bytes{0xFF, 0xDF, 0}));

    // The same record back through the decoder.
    r.iMask = 0x1017A;
    r.iSatellites = 7, r.dAltitude = 408.5, r.dTime = 1797499800, r.dSpeed = 12.3, r.dHeading = 270;
    r.iFix = 2;
    g.Fill(true, r);
    // The decoder is handed the payload alone, without name and length, so the 26 bytes are
    // written into a fresh vector and the position is set back to the first bit for reading. The
    // 208 passed to Decode below is 26 * 8.
    CBitVector v = [&] {
        bytes b = Payload(g);
        CBitVector x;
        x.Init(int(b.size()) * 8);
        for (uint8_t c : b) x.WriteBits(c, 8);
        x.ResetBitPosition();
        return x;
    }();
    CParameter P;
    CTagItemDecoderRgps d;
    d.SetParameter(&P);
    d.Decode(v, 208);
    const CGPSRecord &o = P.gps_data;
    EXPECT_EQ(o.iMask, r.iMask);
    // Position and speed are compared with a tolerance because the wire format holds them in
    // limited steps. The altitude of 408.5 and the whole second of the time fit their fields
    // exactly.
    EXPECT_NEAR(o.dLatitude, -33.0, 1e-4);
    EXPECT_NEAR(o.dLongitude, 10.5, 1e-4);
    EXPECT_DOUBLE_EQ(o.dAltitude, 408.5);
    EXPECT_DOUBLE_EQ(o.dTime, 1797499800.0);  // 2026-12-17 09:30:00 UTC
    EXPECT_NEAR(o.dSpeed, 12.3, 0.1);
    EXPECT_EQ(o.iSatellites, 7);
    EXPECT_EQ(o.iFix, 2);
}

TEST(ExtensionsDrmMdiGen, PilotEstimates) {
    CParameter P;
    // The mapping table gives the layout the pilot matrix has to match. Fill is called once before
    // the matrix has that size and must then produce a header only, instead of reading rows and
    // columns that do not exist.
    P.CellMappingTable.BuildTable(RM_ROBUSTNESS_MODE_B, SO_3, 48000);
    const CCellMappingTable &T = P.CellMappingTable;
    CTagItemGeneratorPilots g;
    g.Fill(P);  // no estimates of this layout yet
    EXPECT_EQ(Packed(g).size(), 8u);
    // Pilots sit on both ends of the carrier range, hence the + 1: seven carriers at a spacing of
    // 3 would have pilots at 0, 3 and 6, which is 6 / 3 + 1 = 3 columns.
    const int rows = T.symbolsPerFrame / T.gainPilotTimeSpacing, cols = (T.numCarriers - 1) / T.gainPilotFreqSpacing + 1;
    P.matcReceivedPilotValues.Init(rows, cols);
    for (int i = 0; i < rows; i++)
        for (int k = 0; k < cols; k++) P.matcReceivedPilotValues[i][k] = CComplex(0.3f, -0.1f);
    g.Fill(P);
    bytes p = Payload(g);
    EXPECT_EQ(LengthField(g), p.size() * 8);
    EXPECT_EQ(p[0], T.symbolsPerFrame);
    EXPECT_EQ(p[1], T.gainPilotTimeSpacing);
    // The first symbol: count, first carrier, exponent -1, then 0.3 as 19660.
    EXPECT_EQ((p[6] << 8) | p[7], 0xFFFF);
    // Mantissas are 16-bit fractions of 32768 under the exponent shared by the symbol. With
    // exponent -1, 0.3 is stored as 0.6 * 32768 = 19660.8, cut to 19660, and -0.1 as -6553.6, cut
    // towards zero to -6553.
    EXPECT_EQ((p[8] << 8) | p[9], 19660);
    EXPECT_EQ(int16_t((p[10] << 8) | p[11]), -6553);
}

// Feeds bare tag items, without AF header or CRC, so a test can choose the item bytes freely.
// DecodeTags takes the length in bytes, not in bits.
void Decode(CTagPacketDecoder &d, const bytes &payload) {
    CBitVector v = BitsOf(payload);
    d.DecodeTags(v, int(payload.size()));
}

TEST(ExtensionsDrmMdiDec, MultiplexAndStatusItems) {
    CParameter P;
    CTagPacketDecoderMDI d;
    d.SetParameter(&P);
    // One packet covers the normal forms. The fixed-point pairs are whole part and 256ths: 0x0CC0
    // is 12 + 192 / 256 = 12.75 and 0xFF80 is -0.5. rdel repeats three bytes, a threshold and such
    // a pair, so 90, 0x01, 0x80 means 1.5 at 90. In sdci the third stream's 0x032 is 50.
    Decode(d, Cat({Item("fac_", bytes(9, 0x55)), Item("robm", {2}), Item("rdmo", {'a', 'm', '_', '_'}),
                   Item("str1", {}), Item("rmer", {0x0C, 0xC0}), Item("rwmm", {0xFF, 0x80}),
                   Item("rpsd", bytes(85, 0x3C)), Item("rpir", {0x01, 0x00, 0x02, 0x00}),
                   Item("rdel", {90, 0x01, 0x80, 95, 0x02, 0x40}),
                   Item("sdci", {0, 0x06, 0x40, 0x14, 0, 0, 0, 0x03, 0x20, 0})}));
    EXPECT_TRUE(d.TagItemDecoderFAC.Ready());
    EXPECT_EQ(d.TagItemDecoderFAC.vecbidata.Size(), 72);
    EXPECT_EQ(d.TagItemDecoderRobMod.eRobMode, 2);
    EXPECT_EQ(d.TagItemDecoderRxDemodMode.eMode, RM_AM);
    // An item without payload still counts as received: Ready is true while the data is empty.
    EXPECT_TRUE(d.TagItemDecoderStr[1].Ready());
    EXPECT_EQ(d.TagItemDecoderStr[1].vecbidata.Size(), 0);
    EXPECT_FLOAT_EQ(P.rMER, 12.75f);
    EXPECT_FLOAT_EQ(P.rWMERMSC, -0.5f);
    ASSERT_EQ(P.vecrPSD.Size(), 85);
    EXPECT_FLOAT_EQ(P.vecrPSD[0], -30.0f);
    EXPECT_FLOAT_EQ(P.rPIRStart, 1.0f);
    EXPECT_FLOAT_EQ(P.rPIREnd, 2.0f);
    // Four bytes hold just the start and end of the range, so no response values are left for the
    // vector.
    EXPECT_EQ(P.vecrPIR.Size(), 0);
    ASSERT_EQ(P.vecrRdel.Size(), 2);
    EXPECT_FLOAT_EQ(P.vecrRdelThresholds[1], 95.0f);
    EXPECT_FLOAT_EQ(P.vecrRdel[0], 1.5f);
    EXPECT_FLOAT_EQ(P.vecrRdel[1], 2.25f);
    EXPECT_EQ(P.Stream[0].iLenPartA, 100);
    EXPECT_EQ(P.Stream[0].iLenPartB, 20);
    EXPECT_EQ(P.Stream[2].iLenPartA, 50);

    // The next packet: no fac_, a robm of 5, an rdmo of other letters, an rpsd of 84 values.
    Decode(d, Cat({Item("robm", {5}), Item("rdmo", {'x', 'y', 'z', 'w'}), Item("rpsd", bytes(84, 0)),
                   Item("rama", {0xC0 | 0x20 | 0x08 | 0x05, 0})}));
    // Ready describes the latest packet only. The FAC of the packet before must be gone, or a
    // frame without fac_ would be decoded with old data.
    EXPECT_FALSE(d.TagItemDecoderFAC.Ready());
    EXPECT_EQ(d.TagItemDecoderFAC.vecbidata.Size(), 0);
    EXPECT_TRUE(d.TagItemDecoderRobMod.Ready());
    // The item arrived, so Ready is true, but 5 is no mode the decoder takes and the last good
    // value stays. The unknown rdmo letters leave the demodulation mode alone in the same way.
    EXPECT_EQ(d.TagItemDecoderRobMod.eRobMode, 2);
    EXPECT_EQ(d.TagItemDecoderRxDemodMode.eMode, RM_AM);
    EXPECT_EQ(P.vecrPSD.Size(), 85);  // ignored
    EXPECT_TRUE(d.TagItemDecoderAMAudio.Ready());
    EXPECT_EQ(d.TagItemDecoderAMAudio.vecbidata.Size(), 0);
    // The first rama byte is read from the top: two bits of coding (3, xHE-AAC), one SBR bit, and
    // the sample rate in the lowest three bits (5). With only the two header bytes present the
    // audio data is empty.
    EXPECT_EQ(d.TagItemDecoderAMAudio.AudioParams.eAudioCoding, CAudioParam::AC_xHE_AAC);
    EXPECT_EQ(d.TagItemDecoderAMAudio.AudioParams.eSBRFlag, 1);
    EXPECT_EQ(d.TagItemDecoderAMAudio.AudioParams.eAudioSamplRate, 5);

    // A huge sdc_ is not an SDC.
    Decode(d, Item("sdc_", bytes(4000, 1)));
    EXPECT_FALSE(d.TagItemDecoderSDC.Ready());
}

// A receiver whose RSCI commands a subscriber passes on.
struct ControlRig {
    // S has to stay declared before rx: the receiver is built with its address, and members are
    // destroyed in reverse order, so the settings outlive it.
    CSettings S;
    CDRMReceiver rx{&S};
    std::string dir = testutil::make_temp_dir("drm_rsci");
    ControlRig() {
        // The folder is written into the settings before ApplySettings, which is what carries it
        // to the receiver. Recordings made by the test then land in the temporary directory.
        S.WriteString("Receiver", "datafilesdirectory", dir);
        rx.ApplySettings();
        rx.InitReceiverMode();
    }
    int Files() {
        int n = 0;
        if (DIR *d = opendir(dir.c_str())) {
            for (dirent *e; (e = readdir(d));) n += e->d_name[0] != '.';
            closedir(d);
        }
        return n;
    }
};


TEST(ExtensionsDrmMdiControl, CommandsActOnTheReceiver) {
    ControlRig r;
    CRSISubscriberSocket sub;
    sub.SetReceiver(&r.rx);
    sub.SetProfile('A');
    uint16_t seq = 0;
    // Hands the subscriber a packet as if it had come in from the given sender, with a new
    // sequence number each time. This subscriber has no destination, so the default sender 0 is
    // accepted.
    auto control = [&](const bytes &items, uint32_t from = 0) { sub.SendPacket(AFPacket(items, seq++), from); };
    control(Item("cfre", {0x00, 0x15, 0xF9, 0x00}));  // 1 440 000 Hz
    EXPECT_EQ(r.rx.GetParameters()->iFrequency, 1440);
    control(Item("cfre", {0x00, 0x15, 0xFC, 0xE7}));  // 1 440 999 Hz
    // The tag is in Hz and the receiver counts in kHz; the rest is cut off, so 1 440 999 Hz is
    // still 1440 and not 1441.
    EXPECT_EQ(r.rx.GetParameters()->iFrequency, 1440);
    // Both items share one packet to show that a refused item does not take its neighbours with
    // it: cdmo is ignored and cfre still tunes.
    control(Cat({Item("cdmo", {'F', 'M', '_', '_'}), Item("cfre", {0x00, 0x5D, 0x00, 0x98})}));
    EXPECT_EQ(r.rx.eNewReceiverMode, RM_NONE);  // upper case does nothing
    EXPECT_EQ(r.rx.GetParameters()->iFrequency, 6095);
    control(Item("cdmo", {'f', 'm', '_', '_'}));
    // The command leaves a request in eNewReceiverMode.
    EXPECT_EQ(r.rx.eNewReceiverMode, RM_FM);
    control(Item("cpro", {'D'}));
    EXPECT_EQ(sub.GetProfile(), 'D');
    control(Item("cpro", {'/'}));  // not a letter: kept out of every file name
    EXPECT_EQ(sub.GetProfile(), 'D');

    // The four letters are the kind of recording, "st", then the profile and 1 or 0 for start or
    // stop. The profile becomes part of the file extension, .rsB here, which is why a character
    // such as '.' must not start a recording.
    control(Item("crec", {'s', 't', 'B', '1'}));
    EXPECT_TRUE(r.rx.DownstreamDI.Recording());
    std::string rec;
    r.rx.DownstreamDI.Subscriber(0)->GetDestination(rec);
    EXPECT_NE(rec.find(".rsB"), std::string::npos) << rec;
    EXPECT_EQ(rec.rfind(r.dir, 0), 0u) << rec;  // inside the data folder
    control(Item("crec", {'s', 't', 'B', '0'}));
    EXPECT_FALSE(r.rx.DownstreamDI.Recording());
    control(Item("crec", {'s', 't', '.', '1'}));
    EXPECT_FALSE(r.rx.DownstreamDI.Recording());
    control(Item("crec", {'i', 'q', 'x', '1'}));
    // "iq" switches the IQ file writer, separate from the RSI recording that was refused just
    // above.
    EXPECT_TRUE(r.rx.WriteIQFile.bRecord);

    // A file subscriber's profile cannot be changed from outside.
    CRSISubscriberFile file;
    file.SetProfile('A');
    file.SendPacket(AFPacket(Item("cpro", {'D'}), 0));
    EXPECT_EQ(file.GetProfile(), 'A');
}

TEST(ExtensionsDrmMdiControl, OnlyThePeerControls) {
    ControlRig r;
    const int port = testutil::free_port();
    CRSISubscriberSocket sub;
    ASSERT_TRUE(sub.SetDestination("127.0.0.2:" + std::to_string(port)));
    sub.SetReceiver(&r.rx);
    // Once a destination is set, control is taken only from that address, in host byte order.
    // INADDR_LOOPBACK is a different host and is counted as refused; INADDR_LOOPBACK + 1 is the
    // peer named above.
    sub.SendPacket(AFPacket(Item("cfre", {0x00, 0x15, 0xF9, 0x00}), 0), INADDR_LOOPBACK);
    EXPECT_EQ(sub.ulControlRefused, 1u);
    EXPECT_NE(r.rx.GetParameters()->iFrequency, 1440);
    sub.SendPacket(AFPacket(Item("cfre", {0x00, 0x15, 0xF9, 0x00}), 1), INADDR_LOOPBACK + 1);
    EXPECT_EQ(r.rx.GetParameters()->iFrequency, 1440);
}

struct Collect : CPacketSink {
    void SendPacket(const bytes &v, uint32_t, uint16_t) override { got.push_back(v); }
    bool SetDestination(const std::string &) override { return true; }
    bool GetDestination(std::string &) override { return false; }
    std::vector<bytes> got;
};

// Collects datagrams until none arrives for ms milliseconds, so each call lasts at least that
// long. The buffer is larger than the biggest UDP datagram, so nothing is cut. A receive error or
// an empty datagram also ends the collection.
std::vector<bytes> Drain(int fd, int ms = 300) {
    std::vector<bytes> got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) break;
        bytes b(70000);
        const ssize_t n = recv(fd, b.data(), b.size(), 0);
        if (n <= 0) break;
        b.resize(size_t(n));
        got.push_back(b);
    }
    return got;
}

// Tag names of an AF packet's items, in order.
std::vector<std::string> Names(const bytes &af) {
    std::vector<std::string> n;
    // Items start behind the 10-byte AF header and end before the 2-byte CRC. The packet must be
    // complete, at least 12 bytes, because the subtraction in the loop is unsigned.
    size_t at = 10;
    while (at + 8 <= af.size() - 2) {
        n.emplace_back(af.begin() + long(at), af.begin() + long(at) + 4);
        const uint32_t bits = (uint32_t(af[at + 4]) << 24) | (af[at + 5] << 16) | (af[at + 6] << 8) | af[at + 7];
        // Lengths are in bits and payloads fill whole bytes, so the step rounds up: a fac_ of 72
        // bits moves on by 8 + 9 = 17 bytes.
        at += 8 + (bits + 7) / 8;
    }
    return n;
}

// A decoded DRM frame's state: FAC, SDC and two streams.
struct Frame {
    CParameter P;
    CSingleBuffer<unsigned char> fac, sdc;
    std::vector<CSingleBuffer<unsigned char>> msc = std::vector<CSingleBuffer<unsigned char>>(4);
    explicit Frame(unsigned seed) {
        P.FACStatus.SetStatus(RX_OK);
        P.SDCStatus.SetStatus(RX_OK);
        // 404 is 4 bits of AFS index plus 50 whole bytes. No bits are left over, so the SDC can
        // come back complete in the round trip; 405 would lose one.
        P.iNumSDCBitsPerSFrame = 404;
        P.SetNumServices(1, 1);
        P.Service[0].iServiceID = 0x1234, P.Service[0].AudioParam.iStreamID = 0;
        P.Service[1].iServiceID = 0x5678, P.Service[1].DataParam.iStreamID = 1;
        P.Stream[0] = {0, 700}, P.Stream[1] = {0, 40};
        P.iFrequency = 6095;
        P.sReceiverID = "Sondrel test RX ";
        Refill(seed);
    }
    // Each buffer gets a seed of its own, so swapped streams show up as differences. Frames whose
    // seeds are at least 4 apart share none; RoundTrip steps by 10.
    void Refill(unsigned seed) {
        FillBits(fac, 72, seed);
        FillBits(sdc, 404, seed + 1);
        FillBits(msc[0], 8 * 700, seed + 2);
        FillBits(msc[1], 8 * 40, seed + 3);
    }
};

// Copies the first n bits through the write buffer and packs them. Nothing is taken out of the
// buffer, so RoundTrip can note the expected bytes first and then send the same frame.
bytes BitsToBytes(CSingleBuffer<unsigned char> &b, int n) {
    CBitVector v;
    v.Init(n);
    CVectorEx<unsigned char> *r = b.GetWriteBuffer();
    for (int i = 0; i < n; i++) v[i] = (*r)[i];
    return CAFPacketGenerator::PackBytes(v);
}

TEST(ExtensionsDrmMdiOut, SubscribersGetTheirProfiles) {
    CDownstreamDI di;
    EXPECT_FALSE(di.GetOutEnabled());
    int pa = 0, pd = 0, pb = 0;
    int ra = UdpRx(pa), rd = UdpRx(pd), rb = UdpRx(pb);
    EXPECT_EQ(di.AddSubscriber("127.0.0.1:" + std::to_string(pa), 'A', ""), 1);
    // The leading "p" asks for PFT, so this subscriber gets fragments while the others get whole
    // AF packets. The lower-case 'b' below acts as profile B.
    EXPECT_EQ(di.AddSubscriber("p127.0.0.1:" + std::to_string(pd), 'D', ""), 1);
    EXPECT_EQ(di.AddSubscriber("127.0.0.1:" + std::to_string(pb), 'b', ""), 1);
    // One bad subscriber does not switch the others off.
    EXPECT_EQ(di.AddSubscriber("1:2:3:4", 'A', ""), 0);
    EXPECT_TRUE(di.GetOutEnabled());
    Frame f(5);
    di.SendDRMFrame(f.P, f.fac, f.sdc, f.msc);
    const std::vector<bytes> a = Drain(ra), d = Drain(rd), b = Drain(rb);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    ASSERT_GT(d.size(), 1u);  // fragments of one AF packet
    for (const bytes &x : d) EXPECT_EQ((x[2] << 8) | x[3], 0);  // one PFT sequence number
    CPft pft;
    bytes daf;
    // The fragments go through a reassembler; daf is filled when the last one arrives and can then
    // be compared like the packets sent whole.
    for (const bytes &x : d) pft.DecodePFTPacket(x, daf);
    const std::vector<std::string> want_a = {"dlfc", "*ptr", "*ptr", "rinf", "rgps", "rpro", "rdmo", "ract", "rfre",
                                             "fac_", "sdc_", "sdci", "robm", "str0", "str1", "rdbv", "rafs", "rmer",
                                             "rwmm", "rwmf", "rdel", "rdop", "Bint", "rnip", "rsta", "rpsd",
                                             "rpil", "rbp0", "rbp1", "rbp2", "rbp3"};
    EXPECT_EQ(Names(a[0]), want_a);
    const std::vector<std::string> want_d = {"dlfc", "*ptr", "*ptr", "rinf", "rgps", "rpro", "rdmo", "ract", "rfre",
                                             "fac_", "sdc_", "sdci", "robm", "str0", "str1", "rdbv", "rafs", "rmer",
                                             "rwmm", "rwmf", "rdel", "rdop", "Bint", "rnip", "rsta", "rpsd",
                                             "rpil", "rbp0", "rbp1", "rbp2", "rbp3"};
    EXPECT_EQ(Names(daf), want_d);
    // Profile B leaves out the multiplex, the spectrum and the position.
    const std::vector<std::string> want_b = {"dlfc", "*ptr", "rinf", "rpro", "rdmo", "ract", "rfre", "robm",
                                             "rdbv", "rafs", "rmer", "rwmm", "rwmf", "rdel", "rdop", "Bint",
                                             "rnip", "rsta", "rbp0", "rbp1", "rbp2", "rbp3"};
    EXPECT_EQ(Names(b[0]), want_b);
    // Same frame count, each its own profile letter.
    EXPECT_EQ(bytes(a[0].begin() + 18, a[0].begin() + 22), bytes(daf.begin() + 18, daf.begin() + 22));
    auto profile = [](const bytes &af) {
        const std::string s(af.begin(), af.end());
        return s[s.find("rpro") + 8];
    };
    EXPECT_EQ(profile(a[0]), 'A');
    EXPECT_EQ(profile(daf), 'D');
    EXPECT_EQ(profile(b[0]), 'B');

    // A status frame: an empty fac_, no sdc_, no streams.
    di.SendStatusFrame(f.P);
    const std::vector<bytes> s = Drain(ra);
    ASSERT_EQ(s.size(), 1u);
    const std::vector<std::string> n = Names(s[0]);
    EXPECT_EQ(std::count(n.begin(), n.end(), "sdc_"), 0);
    EXPECT_EQ(std::count(n.begin(), n.end(), "str0"), 0);
    const std::string t(s[0].begin(), s[0].end());
    // The four bytes behind the name are the length, and zero there means the item is present but
    // empty.
    EXPECT_EQ(t.substr(t.find("fac_") + 4, 4), std::string(4, '\0'));
    close(ra), close(rd), close(rb);
}

TEST(ExtensionsDrmMdiOut, RecordingFollowsTheFrequency) {
    CDownstreamDI di;
    Frame f(6);
    f.P.SetDataDirectory(testutil::make_temp_dir("drm_rsi_rec"));
    di.SetRSIRecording(f.P, true, 'a', "ff");
    std::string first;
    di.Subscriber(0)->GetDestination(first);
    EXPECT_NE(first.find("_06095000.rsA"), std::string::npos) << first;
    EXPECT_EQ(first.find(".ff"), std::string::npos);  // file framing under the name without it
    di.SendDRMFrame(f.P, f.fac, f.sdc, f.msc);
    f.P.iFrequency = 7200;
    // Changing iFrequency alone does not touch the recording; this call makes it move to a file
    // named after the new frequency. The name holds Hz in eight digits, so 7200 kHz is _07200000.
    di.UpdateRecordingFrequency(f.P);
    f.Refill(7);
    di.SendDRMFrame(f.P, f.fac, f.sdc, f.msc);
    std::string second;
    di.Subscriber(0)->GetDestination(second);
    EXPECT_NE(second.find("_07200000.rsA"), std::string::npos) << second;
    // The second file is read while its recording still runs, so a packet has to be in the file as
    // soon as it has been sent.
    std::ifstream a(first, std::ios::binary), b(second, std::ios::binary);
    std::string ra((std::istreambuf_iterator<char>(a)), {}), rb((std::istreambuf_iterator<char>(b)), {});
    EXPECT_EQ(ra.substr(0, 4), "fio_");
    EXPECT_EQ(rb.substr(0, 4), "fio_");
    di.SetRSIRecording(f.P, true, '.', "");
    EXPECT_TRUE(di.Recording());  // a bad profile letter starts nothing new
}

// Output to input: the frames sent come back as the same FAC, SDC and stream bits.
void RoundTrip(CDownstreamDI &out, CUpstreamDI &in, int lose_every = 0) {
    CDecodeRSIMDI dec;
    CParameter Q;
    CSingleBuffer<unsigned char> fac, sdc;
    // The decoder writes into buffers of the caller's size, so they are made large enough for the
    // frames first: 8000 bits for a stream of 5600.
    fac.Init(72), sdc.Init(1024);
    std::vector<CSingleBuffer<unsigned char>> msc(4);
    for (auto &m : msc) m.Init(8 * 1000);
    Q.Stream[0] = {0, 700}, Q.Stream[1] = {0, 40};
    int decoded = 0;
    for (unsigned k = 0; k < 6; k++) {
        Frame f(100 + 10 * k);
        const bytes wfac = BitsToBytes(f.fac, 72), wsdc = BitsToBytes(f.sdc, 404), w0 = BitsToBytes(f.msc[0], 5600);
        out.SendDRMFrame(f.P, f.fac, f.sdc, f.msc);
        std::vector<uint8_t> pkt;
        const bool got = testutil::wait_for([&] { return in.TakePacket(pkt); }, 1000);
        if (lose_every && k % lose_every == 1) {
            EXPECT_FALSE(got) << "frame " << k;
            continue;
        }
        ASSERT_TRUE(got) << "frame " << k;
        CBitVector v = BitsOf(pkt);
        dec.Decode(Q, v, fac, sdc, msc);
        EXPECT_EQ(Q.InputStatus.GetStatus(), RX_OK);
        EXPECT_EQ(BitsToBytes(fac, 72), wfac);
        // The item carries 4 + 4 + 400 = 408 bits; the 4 leading zero bits are dropped again on
        // the way in.
        ASSERT_EQ(sdc.GetFillLevel(), 404);  // the AFS index and the whole bytes behind it
        EXPECT_EQ(BitsToBytes(sdc, 404), wsdc);
        EXPECT_EQ(msc[0].GetFillLevel(), 5600);
        EXPECT_EQ(BitsToBytes(msc[0], 5600), w0);
        decoded++;
    }
    EXPECT_GT(decoded, 0);
}

TEST(ExtensionsDrmMdiIn, UdpPftAndRecordingRoundTrip) {
    const int port = testutil::free_port();
    CUpstreamDI in;
    ASSERT_TRUE(in.OpenSource(std::to_string(port)));
    CDownstreamDI out;
    ASSERT_EQ(out.AddSubscriber("p127.0.0.1:" + std::to_string(port), 'A', ""), 1);
    const std::string dir = testutil::make_temp_dir("drm_mdi_rt");
    // The .ff ending asks for file framing and is not part of the name, so the recording is opened
    // below as rec.rsA.
    ASSERT_EQ(out.AddSubscriber(dir + "/rec.rsA.ff", 'A', ""), 1);
    RoundTrip(out, in);

    // The recording made of the same frames replays to the same bits.
    CUpstreamDI file;
    ASSERT_TRUE(file.OpenSource(dir + "/rec.rsA"));
    CDownstreamDI none;
    CDecodeRSIMDI dec;
    CParameter Q;
    CSingleBuffer<unsigned char> fac, sdc;
    fac.Init(72), sdc.Init(1024);
    std::vector<CSingleBuffer<unsigned char>> msc(4);
    for (auto &m : msc) m.Init(8000);
    std::vector<uint8_t> pkt;
    // Seed 100 is that of RoundTrip's frame 0, so this rebuilds the bits the first recorded packet
    // must hold.
    Frame first(100);
    int n = 0;
    for (int i = 0; i < 10 && file.TakePacket(pkt); i++) {
        CBitVector v = BitsOf(pkt);
        dec.Decode(Q, v, fac, sdc, msc);
        EXPECT_EQ(Q.InputStatus.GetStatus(), RX_OK);
        if (n == 0) {
            EXPECT_EQ(BitsToBytes(fac, 72), BitsToBytes(first.fac, 72));
        }
        n++;
    }
    EXPECT_EQ(n, 6);
}

// Drops every second fragment it is given of every other packet.
class LossySink : public CPacketSink {
  public:
    explicit LossySink(CPacketSink &to) : to_(to) {}
    void SendPacket(const bytes &v, uint32_t a, uint16_t p) override {
        const int seq = (v[2] << 8) | v[3], index = (v[4] << 16) | (v[5] << 8) | v[6];
        if (seq % 2 == 1 && index == 1) return;
        to_.SendPacket(v, a, p);
    }
    bool SetDestination(const std::string &) override { return true; }
    bool GetDestination(std::string &) override { return false; }

  private:
    CPacketSink &to_;
};

TEST(ExtensionsDrmMdiIn, DuplicatesLostFragmentsAndMissingSdc) {
    // The same AF packet twice is decoded once; dlfc 0 always is.
    CDecodeRSIMDI dec;
    CParameter Q;
    CSingleBuffer<unsigned char> fac, sdc;
    fac.Init(72), sdc.Init(1024);
    std::vector<CSingleBuffer<unsigned char>> msc(4);
    Q.SDCStatus.SetStatus(RX_OK);
    auto packet = [&](uint32_t count, bool withSdc, uint16_t seq) {
        bytes p = Item("dlfc", {uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)});
        p = Cat({p, Item("fac_", bytes(9, uint8_t(count)))});
        if (withSdc) p = Cat({p, Item("sdc_", bytes(20, 1))});
        CBitVector v = BitsOf(AFPacket(p, seq));
        // The update counter tells whether the packet was decoded or dropped as a repeat; the
        // status value itself could look the same in both cases.
        const int before = Q.InputStatus.iNumUpdates;
        dec.Decode(Q, v, fac, sdc, msc);
        return Q.InputStatus.iNumUpdates > before;
    };
    EXPECT_TRUE(packet(5, true, 0));
    // The AF sequence number differs, yet the packet is dropped: repeats are recognised by dlfc.
    EXPECT_FALSE(packet(5, true, 1));
    EXPECT_TRUE(packet(0, true, 2));
    EXPECT_TRUE(packet(6, false, 3));
    EXPECT_TRUE(packet(7, false, 4));
    EXPECT_TRUE(packet(8, false, 5));
    // Counts 6, 7 and 8 came without SDC and the old status is kept, so a short gap does not lose
    // the SDC. The packet with count 0 had one, so the run starts after it.
    EXPECT_NE(Q.SDCStatus.GetStatus(), NOT_PRESENT);
    EXPECT_TRUE(packet(9, false, 6));  // the fourth in a row without SDC
    EXPECT_EQ(Q.SDCStatus.GetStatus(), NOT_PRESENT);
    // LEN says 99 bytes and none follow the header. The receiver reports this as CRC_ERROR too.
    CBitVector bad = BitsOf(bytes{'A', 'F', 0, 0, 0, 99, 0, 0, 0x90, 'T'});
    dec.Decode(Q, bad, fac, sdc, msc);
    EXPECT_EQ(Q.InputStatus.GetStatus(), CRC_ERROR);

    // One lost fragment loses only its own packet.
    CUpstreamDI in;
    CDownstreamDI out;
    const int port = testutil::free_port();
    ASSERT_TRUE(in.OpenSource(std::to_string(port)));
    CPacketSocketNative sock;
    ASSERT_TRUE(sock.SetDestination(std::to_string(port)));
    LossySink lossy(sock);
    // Fragments go out by hand, through a sink that loses some.
    CTagPacketGeneratorWithProfiles pkt('A');
    CTagItemGeneratorStr str;
    CParameter P;
    P.Stream[0] = {0, 2000};
    std::vector<uint16_t> delivered;
    CAFPacketGenerator gen;
    for (uint16_t seq = 0; seq < 4; seq++) {
        CSingleBuffer<unsigned char> b;
        FillBits(b, 16000, seq);
        str.Fill(P, b);
        pkt.Reset();
        pkt.AddTagItem(&str);
        std::vector<CByteVector> frags;
        // The stream of 2000 bytes becomes an AF packet of 2000 + 8 + 12 = 2020 bytes and three
        // fragments, so the fragment with index 1 that LossySink drops exists and is needed.
        CPft::MakePFTPackets(gen.GenAFPacket(true, pkt), frags, seq, 800);
        for (auto &f : frags) lossy.SendPacket(f, 0, 0);
        std::vector<uint8_t> af;
        // Bytes 6 and 7 are the AF sequence number, which gen counts up from 0 in step with seq.
        // For the packets with a lost fragment the wait runs out and nothing is noted.
        if (testutil::wait_for([&] { return in.TakePacket(af); }, 500)) delivered.push_back((af[6] << 8) | af[7]);
    }
    EXPECT_EQ(delivered, (std::vector<uint16_t>{0, 2}));
}

TEST(ExtensionsDrmMdiIn, AmStreamAndUpstreamControl) {
    // An AM-mode stream makes service 0 one audio service fed from rama.
    CDecodeRSIMDI dec;
    CParameter Q;
    CSingleBuffer<unsigned char> fac, sdc;
    fac.Init(72), sdc.Init(1024);
    std::vector<CSingleBuffer<unsigned char>> msc(4);
    msc[0].Init(8000);
    // The two bytes in front describe the audio coding and are not audio: the 100 bytes behind
    // them give the stream length and 800 bits in the buffer.
    bytes p = Cat({Item("rdmo", {'a', 'm', '_', '_'}), Item("rama", Cat({bytes{0x0B, 0}, bytes(100, 0xAB)}))});
    CBitVector v = BitsOf(AFPacket(p, 0));
    dec.Decode(Q, v, fac, sdc, msc);
    EXPECT_EQ(Q.iNumAudioService, 1);
    EXPECT_EQ(Q.Stream[0].iLenPartB, 100);
    EXPECT_EQ(msc[0].GetFillLevel(), 800);
    EXPECT_EQ(Q.Service[0].iServiceID, 0u);

    // Tuning with a control destination sends *ptr and cfre upstream.
    int port = 0;
    int rx = UdpRx(port);
    CSettings S;
    S.WriteString("command", "rciout", "127.0.0.1:" + std::to_string(port));
    CDRMReceiver r(&S);
    r.ApplySettings();
    // Throws away what setting up the connection may have sent, so that the packet counted below
    // comes from SetFrequency alone.
    Drain(rx, 100);
    r.SetFrequency(1440);
    const std::vector<bytes> got = Drain(rx);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Names(got[0]), (std::vector<std::string>{"*ptr", "cfre"}));
    // cfre is the last item, so its four bytes lie just before the two CRC bytes.
    EXPECT_EQ(bytes(got[0].end() - 6, got[0].end() - 2), (bytes{0x00, 0x15, 0xF9, 0x00}));
    close(rx);
}

}  // namespace
