// The data decoder: DRM packets built here from the packet layout (header, padding, CRC),
// their CRC and continuity checks, data units per packet ID, and the dispatch by application
// to Journaline and MOT, whose slide show reaches a file and the browser's messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <sstream>

#include "extensions/DRM/duzaz/datadecoding/DataDecoder.h"
#include "extensions/DRM/duzaz/audio/MSCDemultiplexer.h"
#include "extensions/DRM/duzaz/datadecoding/DataEncoder.h"
#include "extensions/DRM/duzaz/demodulation/ReceiveRoad.h"
#include "extensions/DRM/duzaz/sim/ChannelSim.h"
#include "extensions/DRM/duzaz/tx/DRMTransmitter.h"
#include "tests/extensions/DRM/duzaz/dab_groups.h"
#include "tests/test_util.h"

namespace {

using bytes = std::vector<uint8_t>;

// One packet of `len` bytes: first/last flags, packet ID, padding, continuity, data, CRC.
bytes Packet(int len, bool first, bool last, int id, int ci, const bytes &data, bool pad) {
    // The header byte holds first in bit 7, last in bit 6, the packet ID in bits 5 and 4, the
    // padding flag in bit 3 and the continuity index in the low three bits. A padded
    // first-and-last packet with ID 1 and index 2 starts with 0xDA. The masks let callers pass a
    // counter that keeps growing.
    bytes p = {uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0) | (id & 3) << 4 | (pad ? 0x08 : 0) | (ci & 7))};
    // A padded packet spends one data byte on the count of useful bytes, so its data must be at
    // least one byte shorter than the full field.
    if (pad) p.push_back(uint8_t(data.size()));
    p.insert(p.end(), data.begin(), data.end());
    // Fills the unused part with zeros and leaves two bytes for the CRC. Data too long for the
    // packet would be cut off here without notice.
    p.resize(size_t(len - 2), 0);
    const uint16_t c = dabtest::Crc16(p);
    p.push_back(uint8_t(c >> 8)), p.push_back(uint8_t(c));
    return p;
}

// A data unit cut into packets of `len` bytes.
std::vector<bytes> Packets(int len, int id, int &ci, const bytes &unit) {
    std::vector<bytes> out;
    // One header byte and two CRC bytes are taken off, so a 45-byte packet has room for 42.
    const size_t room = size_t(len - 3);
    // The second condition makes an empty unit give one padded packet with count 0. A unit that is
    // an exact multiple of the room ends with a full packet and gets no empty one after it.
    for (size_t at = 0; at < unit.size() || out.empty(); at += room) {
        const size_t n = std::min(room, unit.size() - at);
        const bool pad = n < room;
        const bytes part(unit.begin() + long(at), unit.begin() + long(at + n));
        // The caller's counter moves on by one per packet and is passed by reference, so
        // continuity runs on from one unit to the next.
        out.push_back(Packet(len, at == 0, at + room >= unit.size(), id, ci++, part, pad));
    }
    return out;
}

// Records the decoder's messages as "kind key=value" strings. The list is static and so shared by
// all tests, which means it has to be cleared before a test reads it.
struct Msg {
    static std::vector<std::string> got;
    static void Hook(int kind, const char *key, const char *value) {
        got.push_back(std::to_string(kind) + " " + key + "=" + value);
    }
};
std::vector<std::string> Msg::got;

// A decoder set up for one data service on stream 1 with packet ID 1, writing its files to a
// temporary directory under channel number 2. With the defaults a 540-byte frame holds exactly 12
// packets of 42 data bytes plus 3 bytes of header and CRC.
struct Rig {
    CParameter P;
    CDataDecoder dd;
    std::string dir = testutil::make_temp_dir("datadec");
    int frameBytes;
    Rig(int userApp, int domain = 1, int packetLen = 42, int bytesPerFrame = 540) : frameBytes(bytesPerFrame) {
        CServiceRecord s;
        s.iServiceID = 0x4321;
        s.eAudDataFlag = 1;
        s.DataParam.iStreamID = 1, s.DataParam.ePacketModInd = 1, s.DataParam.iPacketLen = packetLen;
        s.DataParam.eAppDomain = domain, s.DataParam.iUserAppIdent = userApp, s.DataParam.iPacketID = 1;
        P.SetServiceParameters(0, s);
        P.iCurSelDataService = 0;
        P.iNumDataDecoderBits = bytesPerFrame * 8;
        dd.SetOutput(dir, 2, Msg::Hook);
        // Setup reads the service, the selection and the frame size from P, so these have to be in
        // place before it runs.
        dd.Setup(P);
        // Cleared last, so that a test sees only what its own decoding sends.
        Msg::got.clear();
    }
    // Frames of packets, the rest of each frame filled with packets that fail no CRC but carry
    // nothing (packet ID 3, first and last, padding count 0).
    void Send(std::vector<bytes> packets) {
        // Packet count and size come from the decoder, so the packets handed in must have the
        // length it was set up for; another length would shift the packets behind them in the
        // frame.
        const int per = dd.iNumDataPackets, len = dd.iTotalPacketSize;
        int fill = 0;
        while (!packets.empty()) {
            bytes frame;
            for (int i = 0; i < per; i++) {
                // The filler packets keep a continuity counter of their own, as they belong to
                // another packet ID.
                bytes p = packets.empty() ? Packet(len, true, true, 3, fill++, {}, true) : packets.front();
                if (!packets.empty()) packets.erase(packets.begin());
                frame.insert(frame.end(), p.begin(), p.end());
            }
            // Bytes that don't make up a whole packet stay zero at the end of the frame.
            frame.resize(size_t(frameBytes), 0);
            dd.Decode(P, dabtest::Bits(frame));
        }
    }
};

TEST(ExtensionsDrmDataDecoder, PacketsAndUnits) {
    Rig r(0x44A);
    EXPECT_FALSE(r.dd.bSkip);
    EXPECT_EQ(r.dd.iNumDataPackets, 12);
    EXPECT_EQ(r.dd.iTotalPacketSize, 45);
    // This size is in bits: 42 * 8 = 336. The packet size above is in bytes and includes header
    // and CRC.
    EXPECT_EQ(r.dd.iMaxPacketDataSize, 336);
    EXPECT_EQ(r.dd.eAppType[1], CDataDecoder::AT_JOURNALINE);

    // A Journaline object in one padded packet.
    const std::string body = std::string("\x01Headlines\x02\x00\x07", 13) + "Sport";
    bytes group = {0x00, 0x00, 0x00, 0x01, 0x20};  // no CRC, type 0; object 1, menu
    group.insert(group.end(), body.begin(), body.end());
    int ci = 0;
    // The group is 5 + 13 + 5 = 23 bytes, so it fits one padded packet and Send adds 11 fillers to
    // complete the frame.
    r.Send(Packets(45, 1, ci, group));
    CNews n;
    r.dd.GetJournalineNews(1, n);
    EXPECT_EQ(n.sTitle, "Headlines");
    EXPECT_EQ(r.P.DataComponentStatus[0].GetStatus(), RX_OK);

    // A frame whose last packet fails its CRC ends at CRC error.
    bytes frame;
    for (int i = 0; i < 12; i++) {
        bytes p = Packet(45, true, true, 3, i, {}, true);
        // Byte 5 lies in the zero filling, which the CRC covers like the data. The bad packet must
        // come last, because a good one after it would set the status again.
        if (i == 11) p[5] ^= 1;
        frame.insert(frame.end(), p.begin(), p.end());
    }
    r.dd.Decode(r.P, dabtest::Bits(frame));
    EXPECT_EQ(r.P.DataComponentStatus[0].GetStatus(), CRC_ERROR);

    // Continuity 3 (first), 4, 6 (last): not dispatched.
    bytes object2 = {0x00, 0x00, 0x00, 0x02, 0x60, 0x01, 'G', 'a', 'p'};
    // At 120 bytes the unit takes three packets of 42, 42 and 36 bytes, enough for a gap inside
    // it.
    object2.resize(120, 'x');
    std::vector<bytes> p2 = Packets(45, 1, ci, object2);
    ASSERT_EQ(p2.size(), 3u);
    // The mask 0xF8 keeps flags, packet ID and padding flag and replaces the continuity index
    // alone.
    p2[0][0] = uint8_t((p2[0][0] & 0xF8) | 3), p2[1][0] = uint8_t((p2[1][0] & 0xF8) | 4), p2[2][0] = uint8_t((p2[2][0] & 0xF8) | 6);
    for (auto &p : p2) {
        // Cuts off the old CRC and computes a new one over the changed header. Without this the
        // packets would fail their CRC and the continuity check would never be reached.
        p.resize(43);
        const uint16_t c = dabtest::Crc16(p);
        p.push_back(uint8_t(c >> 8)), p.push_back(uint8_t(c));
    }
    r.Send(p2);
    r.dd.GetJournalineNews(2, n);
    EXPECT_TRUE(n.sTitle.empty());
}

// Hostile packets and units on a Journaline service, each followed by a good object: what
// is broken is dropped or not dispatched, and the decoder takes the next object as usual.
TEST(ExtensionsDrmDataDecoder, HostileUnitsAreDroppedAndDecodingGoesOn) {
    Rig r(0x44A);
    // The broken objects use IDs 1 to 4 and the good ones count up from 10, so the two sorts can't
    // be confused.
    int ci = 0, next = 10;
    // Wraps an object in a data group whose first byte, 0x40, announces the CRC at its end.
    auto group = [](const bytes &object) {
        bytes g = {0x40, 0x00};
        g.insert(g.end(), object.begin(), object.end());
        const uint16_t c = dabtest::Crc16(g);
        g.push_back(uint8_t(c >> 8)), g.push_back(uint8_t(c));
        return g;
    };
    // Builds an object from a two-byte ID, high byte first, a type byte, the title after 0x01 and
    // a short body after 0x03.
    auto object = [](int id, const std::string &title) {
        bytes o = {uint8_t(id >> 8), uint8_t(id), 0x40, 0x01};  // plain text
        o.insert(o.end(), title.begin(), title.end());
        o.insert(o.end(), {0x03, 'o', 'k'});
        return o;
    };
    // The packets are built by a function when their case runs, not in advance, because the
    // continuity counter also moves with the good objects sent between the cases.
    const struct {
        const char *what;
        std::function<std::vector<bytes>()> packets;
        bool refused;  // the news decoder counts a refusal
    } cases[] = {
        {"a padding count past the data field",
         [&] { bytes p = Packet(45, true, true, 1, ci++, group(object(1, "x")), true); p[1] = 200;
               // A count of 200 can't fit a field of 42 bytes. The CRC is made anew so that the
               // packet gets as far as the padding check.
               p.resize(43); const uint16_t c = dabtest::Crc16(p); p.push_back(uint8_t(c >> 8)), p.push_back(uint8_t(c));
               return std::vector<bytes>{p}; }, false},
        {"padding 0 on a first-and-last packet", [&] { return std::vector<bytes>{Packet(45, true, true, 1, ci++, {}, true)}; }, false},
        {"a continuity jump inside a unit",
         [&] { bytes o = object(2, std::string(100, 'j')); auto p = Packets(45, 1, ci, group(o)); ci += 3;
               // Adds 3 times the packet's position to its index, so three packets counting n,
               // n+1, n+2 become n, n+4, n+8. The new CRCs leave continuity as the one thing
               // wrong.
               for (auto &k : p) { k[0] = uint8_t((k[0] & 0xF8) | ((k[0] + 3 * (&k - &p[0])) & 7)); k.resize(43);
                   const uint16_t c = dabtest::Crc16(k); k.push_back(uint8_t(c >> 8)), k.push_back(uint8_t(c)); }
               return p; }, false},
        {"a 1-byte object", [&] { return Packets(45, 1, ci, group({0x00})); }, true},
        {"a 2-byte object", [&] { return Packets(45, 1, ci, group({0x00, 0x03})); }, true},
        {"an object past 4092 bytes", [&] { return Packets(45, 1, ci, group(object(4, std::string(4200, 'x')))); }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The count runs on over all cases, so each case looks at the difference.
        const unsigned long before = r.dd.Journaline.Dropped();
        // The oversized object makes a group of 4211 bytes, hence 101 packets, which Send spreads
        // over 9 frames.
        r.Send(c.packets());
        // Packet faults stop the unit before the news decoder sees it and leave the count alone.
        // The objects of bad length arrive in sound packets and are refused there, once each.
        EXPECT_EQ(r.dd.Journaline.Dropped(), before + (c.refused ? 1 : 0));
        CNews n;
        // All four broken IDs are checked after every case, so an object that turned up later than
        // its own case would be noticed too.
        for (int id = 1; id <= 4; id++) {
            r.dd.GetJournalineNews(id, n);
            EXPECT_TRUE(n.sTitle.empty()) << id;
        }
        // A fresh ID for each round means that a title left from an earlier object can't satisfy
        // the check.
        const int id = next++;
        r.Send(Packets(45, 1, ci, group(object(id, "Good " + std::to_string(id)))));
        r.dd.GetJournalineNews(id, n);
        EXPECT_EQ(n.sTitle, "Good " + std::to_string(id));
    }
    // Markup and escape codes in an object: the codes go, the markup stays text for the page
    // to escape.
    r.Send(Packets(45, 1, ci, group(object(30, std::string("<script>x</script>\x12" "em\x13\x10" "line")))));
    CNews n;
    r.dd.GetJournalineNews(30, n);
    // The codes 0x12 and 0x13 disappear, 0x10 becomes a line feed, and the angle brackets come
    // through unchanged.
    EXPECT_EQ(n.sTitle, "<script>x</script>em\nline");
}

TEST(ExtensionsDrmDataDecoder, ServicesThatAreSkippedOrUnknown) {
    Rig notDab(0x44A, 0);
    EXPECT_EQ(notDab.dd.eAppType[1], CDataDecoder::AT_NOT_SUP);
    // A packet of 600 + 3 bytes is longer than the 540-byte frame, so not even one fits.
    Rig tooLong(0x44A, 1, 600);
    EXPECT_TRUE(tooLong.dd.bSkip);
    // Two services announce EPG: the later one is the EPG service.
    CParameter P;
    for (int i = 0; i < 3; i++) {
        CServiceRecord s;
        s.iServiceID = uint32_t(0x100 + i);
        // Service 0 is a slide show and services 1 and 2 both carry the EPG identifier. The packet
        // ID equals the service index, so both checks below expect 2.
        s.DataParam.eAppDomain = 1, s.DataParam.iUserAppIdent = i ? 7 : 2, s.DataParam.iPacketID = i;
        s.DataParam.iStreamID = 1, s.DataParam.iPacketLen = 42;
        P.SetServiceParameters(i, s);
    }
    P.iNumDataDecoderBits = 540 * 8;
    CDataDecoder dd;
    dd.Setup(P);
    EXPECT_EQ(dd.GetEPGService(), 2);
    EXPECT_EQ(dd.iEPGPacketID, 2);
}

TEST(ExtensionsDrmDataDecoder, SlideShowReachesAFile) {
    Rig r(2);  // MOT slide show
    bytes jpeg = {0xFF, 0xD8, 0xFF};
    // Only the first three bytes look like a JPEG. The decoder isn't asked to read the picture,
    // just to store these 600 bytes unchanged.
    jpeg.resize(600, 0x5A);
    // Header and body data groups as in the MOT test, in packets.
    auto group = [](int type, int tid, int seg, bool last, const bytes &data) {
        // After the flags and type come the last-segment flag with the 15-bit segment number, then
        // 0x12, which announces a two-byte transport ID, the ID itself and the segment's size. For
        // 600 bytes the size field is 0x02 0x58.
        bytes g = {uint8_t(0x40 | 0x30 | type), 0, uint8_t((last ? 0x80 : 0) | seg >> 8), uint8_t(seg), 0x12,
                   uint8_t(tid >> 8), uint8_t(tid), uint8_t(data.size() >> 8), uint8_t(data.size())};
        g.insert(g.end(), data.begin(), data.end());
        const uint16_t c = dabtest::Crc16(g);
        g.push_back(uint8_t(c >> 8)), g.push_back(uint8_t(c));
        return g;
    };
    const std::string name = "slide.jpg";
    // The MOT header core packs a 28-bit body size, a 13-bit header size, a 6-bit content type and
    // a 9-bit subtype. The 600-byte body gives 00 00 25 8 and the header size of 7 + 3 + 9 = 19
    // gives 0 09 and a leading 1 bit, so byte 5 is 0x84 with content type 2. The name parameter
    // follows, its length counting the character-set byte.
    bytes h = {0, 0, uint8_t(jpeg.size() >> 4), uint8_t((jpeg.size() & 15) << 4), uint8_t((7 + 3 + name.size()) >> 1),
               uint8_t(((7 + 3 + name.size()) & 1) << 7 | 2 << 1), 1, 0xCC, uint8_t(name.size() + 1), 0};
    h.insert(h.end(), name.begin(), name.end());
    int ci = 0;
    // Header group and body group share transport ID 9, which ties them to one object. They also
    // share the continuity counter, since both travel under one packet ID.
    std::vector<bytes> packets = Packets(45, 1, ci, group(3, 9, 0, true, h));
    for (auto &p : Packets(45, 1, ci, group(4, 9, 0, true, jpeg))) packets.push_back(p);
    r.Send(packets);
    std::ifstream f(r.dir + "/drm.ch2_slide.jpg", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    EXPECT_EQ(s.str(), std::string(jpeg.begin(), jpeg.end()));
    ASSERT_FALSE(Msg::got.empty());
    EXPECT_EQ(Msg::got.front(), "1 drm_slideshow_status=1");
    EXPECT_EQ(Msg::got.back(), "3 drm_slideshow_cb=drm.ch2_slide.jpg");
}

// Our own transmitter's slide show, packet by packet into the decoder: each picture written
// as it was sent, in turn.
TEST(ExtensionsDrmDataDecoder, TransmittedSlideShowDecodes) {
    Rig r(2);
    const std::string src = testutil::make_temp_dir("slides");
    std::vector<std::string> names = {"one.jpg", "two.png"};
    std::vector<bytes> pics;
    for (size_t i = 0; i < names.size(); i++) {
        bytes b(3000 + 1500 * i);
        // The step differs between the pictures (3 and 4), so writing one picture's bytes under
        // the other's name would show.
        for (size_t k = 0; k < b.size(); k++) b[k] = uint8_t(k * (i + 3));
        pics.push_back(b);
        std::ofstream(src + "/" + names[i], std::ios::binary).write(reinterpret_cast<const char *>(b.data()), long(b.size()));
    }
    CParameter T;
    CDataServiceParam d;
    // Packet length and ID must equal those of the Rig, which learns them from its own parameters
    // and not from the encoder.
    d.iPacketLen = 42, d.iPacketID = 1;
    T.SetDataParam(0, d);
    CDataEncoder enc;
    enc.GetSliShowEnc().AddFileName(src + "/one.jpg", "jpg");
    enc.GetSliShowEnc().AddFileName(src + "/two.png", "png");
    EXPECT_EQ(enc.Init(T), 45 * 8);
    // 40 frames of 12 packets offer up to 20160 data bytes, well over the 7500 bytes of the two
    // pictures, so headers and padding have room as well.
    for (int frame = 0; frame < 40; frame++) {
        bytes f;
        for (int i = 0; i < 12; i++) {
            CVector<unsigned char> p;
            enc.GeneratePacket(p);
            for (int k = 0; k < p.Size(); k += 8) {
                unsigned b = 0;
                // The encoder gives one bit per element, highest first. The bits are packed here
                // into bytes so that the frame can be built like the others, and Bits unpacks them
                // in the same order.
                for (int j = 0; j < 8; j++) b = (b << 1) | p[k + j];
                f.push_back(uint8_t(b));
            }
        }
        f.resize(540, 0);
        r.dd.Decode(r.P, dabtest::Bits(f));
    }
    for (size_t i = 0; i < names.size(); i++) {
        std::ifstream in(r.dir + "/drm.ch2_" + names[i], std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        EXPECT_EQ(s.str(), std::string(pics[i].begin(), pics[i].end())) << names[i];
    }
    for (const std::string &n : names)
        EXPECT_NE(std::find(Msg::got.begin(), Msg::got.end(), "3 drm_slideshow_cb=drm.ch2_" + n), Msg::got.end()) << n;
}

// A file that can't be opened gives an empty string, so a picture that was never written fails the
// comparison.
std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Our transmitter's slide show (three pictures) and news (a menu of two articles), beside the
// audio service, through the channel simulation 3 dB above the SNR at which the receive road's
// bit-error rate is 1e-4 (bench/drm_road_ber.md: mode B, 16-QAM, protection level 1, long
// interleaving; white noise 12 dB, channel 2 14 dB, channel 3 20 dB). The road's own SDC names
// the services; every picture is written byte for byte and the news tree reads back item for
// item.
TEST(ExtensionsDrmDataDecoder, SlideShowAndNewsThroughTheChannel) {
    const std::string src = testutil::make_temp_dir("slides_sim");
    const std::vector<std::string> names = {"a.jpg", "b.png", "c.png"};
    std::vector<std::string> pics;
    for (size_t i = 0; i < names.size(); i++) {
        std::string b = i ? "\x89PNG\r\n\x1a\n" : "\xFF\xD8\xFF\xE0";
        // Fills the pictures up to 1200, 1500 and 1800 bytes behind their format's opening bytes.
        // The offset i * 13 keeps the fillings different.
        for (size_t k = 0; b.size() < 1200 + 300 * i; k++) b += char(k * 7 + i * 13);
        pics.push_back(b);
        std::ofstream(src + "/" + names[i], std::ios::binary) << b;
    }
    const struct {
        int model;
        float snr;
    } channels[] = {{1, 15.0f}, {2, 17.0f}, {3, 23.0f}};
    for (const auto &chan : channels) {
        SCOPED_TRACE("channel " + std::to_string(chan.model) + " at " + std::to_string(chan.snr) + " dB");
        CDRMTxConfig c;
        c.iMode = 1, c.iOccupancy = 3, c.iMSCScheme = 1, c.iProtection = 1, c.iInterleaverDepth = 0;
        c.iSampleRate = 24000;
        // The second argument is the format. Cutting two characters works because each name has a
        // one-letter stem: "a.jpg" gives "jpg".
        for (const std::string &n : names) c.vecSlides.emplace_back(src + "/" + n, n.substr(2));
        c.bNews = true;
        c.News.strTitle = "Sondrel News";
        c.News.vecChildren = {{"Sport", "Three goals in the second half.", {}}, {"Weather", "Sunny,\nlight wind.", {}}};
        CDRMTransmitter T(c);
        ASSERT_TRUE(T.bData);
        std::vector<std::complex<float>> x;
        for (int i = 0; i < 25; i++) T.GenerateSuperFrame(x);  // 30 s
        CChannelSim ch;
        ch.InitChannel(T.P, chan.model, 1.0f, chan.snr, 5);
        const int L = 4096;
        CVector<std::complex<float>> in(L);
        CVector<CChanSimData> out(L);
        std::vector<float> y;
        for (size_t b = 0; b < x.size(); b += size_t(L)) {
            // The channel takes whole blocks, so the last one is filled up with zeros.
            for (int i = 0; i < L; i++) in[i] = b + size_t(i) < x.size() ? x[b + size_t(i)] : 0.0f;
            ch.Process(in, out);
            // Output for the filling is left out, so y ends up as long as x.
            for (int i = 0; i < L && b + size_t(i) < x.size(); i++) y.push_back(out[i].r[1] * 1000.0f);
        }
        CParameter P;
        P.iSigSampleRate = c.iSampleRate;
        P.SetModeAndOccupancy(RM_ROBUSTNESS_MODE_B, SO_3);
        CReceiveRoad road;
        // Sample rate and mode have to be in P before the road starts; the services aren't, as the
        // road must fill them in from the signal.
        ASSERT_TRUE(road.Restart(P));
        std::vector<CVector<unsigned char>> frames;
        // Each call gets 2400 samples, 0.1 s at 24 kHz, and the finished frames are taken off the
        // queue after it.
        for (size_t i = 0; i < y.size(); i += 2400) {
            road.Process(P, y.data() + i, int(std::min<size_t>(2400, y.size() - i)));
            while (!road.MSCFrames.empty()) frames.push_back(road.MSCFrames.front()), road.MSCFrames.pop_front();
        }
        // 25 super frames of three multiplex frames are 75 sent. Some are lost while the receiver
        // locks on and the long interleaver fills, and 50 still leave enough for both services.
        ASSERT_GT(frames.size(), 50u);
        EXPECT_EQ(P.Service[0].DataParam.iUserAppIdent, 2);
        EXPECT_EQ(P.Service[0].DataParam.iPacketLen, c.iPacketLen);
        EXPECT_EQ(P.Service[1].DataParam.iUserAppIdent, 0x44A);
        EXPECT_EQ(P.Service[1].strLabel, "SONDREL NEWS");
        ASSERT_EQ(P.Service[0].DataParam.iStreamID, 1);
        // Tells where stream 1 lies in a multiplex frame, counted in elements of one bit each,
        // which is how the frames are indexed below.
        const CMSCDemultiplexer::StreamSlice sl = CMSCDemultiplexer::Slice(P, 1);
        ASSERT_GT(sl.lowerLength, 0);
        // The slide show with the audio service's data component, then the news service chosen.
        const std::string dir = testutil::make_temp_dir("slides_rx");
        CDataDecoder dd;
        dd.SetOutput(dir, 0, Msg::Hook);
        // Messages from earlier channels would otherwise satisfy the search for the file names.
        Msg::got.clear();
        P.iCurSelDataService = 0;
        P.iNumDataDecoderBits = sl.lowerLength + sl.higherLength;
        dd.Setup(P);
        auto run = [&](size_t from, size_t to) {
            for (size_t f = from; f < to; f++) {
                CVector<unsigned char> s(sl.lowerLength);
                for (int i = 0; i < sl.lowerLength; i++) s[i] = frames[f][sl.lowerOffset + i];
                dd.Decode(P, s);
            }
        };
        // The decoder follows one selected service at a time, so the frames are shared out: of 60
        // the first 40 serve the pictures and the last 20 the news. Setup has to run again after
        // the selection changes.
        run(0, frames.size() * 2 / 3);
        P.iCurSelDataService = 1;
        dd.Setup(P);
        run(frames.size() * 2 / 3, frames.size());
        // Comparing inside EXPECT_TRUE keeps the binary contents out of the failure message.
        for (size_t i = 0; i < names.size(); i++) EXPECT_TRUE(Slurp(dir + "/drm.ch0_" + names[i]) == pics[i]) << names[i];
        for (const std::string &n : names)
            EXPECT_NE(std::find(Msg::got.begin(), Msg::got.end(), "3 drm_slideshow_cb=drm.ch0_" + n), Msg::got.end()) << n;
        CNews menu, article;
        // The menu is object 0 and its articles follow in order, so the second item must link to
        // object 2, the one fetched below.
        dd.GetJournalineNews(0, menu);
        EXPECT_EQ(menu.sTitle, "Sondrel News");
        ASSERT_EQ(menu.vecItem.size(), 2u);
        EXPECT_EQ(menu.vecItem[0].sText, "Sport");
        EXPECT_EQ(menu.vecItem[1].sText, "Weather");
        ASSERT_EQ(menu.vecItem[1].iLink, 2);
        dd.GetJournalineNews(2, article);
        EXPECT_EQ(article.sTitle, "Weather");
        ASSERT_EQ(article.vecItem.size(), 1u);
        EXPECT_EQ(article.vecItem[0].sText, "Sunny,\nlight wind.");
        // The article's item is text and leads to no further object, which shows as a negative
        // link.
        EXPECT_EQ(article.vecItem[0].iLink, -2);
    }
}

}  // namespace

