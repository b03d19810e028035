// The distribution layers: tag items and packets, AF packets, PFT fragments, packet files and
// the packet socket; what they write checked byte by byte and by tshark's DCP dissectors.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "extensions/DRM/duzaz/mdi/AFPacket.h"
#include "extensions/DRM/duzaz/mdi/PacketIO.h"
#include "extensions/DRM/duzaz/mdi/PacketSocket.h"
#include "tests/extensions/ft8_util.h"
#include "tests/extensions/DRM/duzaz/mdi_util.h"
#include "tests/test_util.h"

namespace {

using mditest::SendFrom;

using bytes = std::vector<uint8_t>;

// An item of fixed bytes, named and with profile letters of its own.
class TestGen : public CTagItemGeneratorWithProfiles {
  public:
    // The name and the profile letters are chosen by the test, so one class can play an item of
    // several profiles or, with no letters, one that no profile selects.
    TestGen(std::string n, std::string letters) : name(std::move(n)), prof(std::move(letters)) {}
    std::string TagName() const override { return name; }
    std::string ProfileLetters() const override { return prof; }
    // BeginTag gets the payload length in bits before the payload bytes are written behind the
    // header. An empty payload still leaves an item, unlike Clear, after which nothing is written.
    void Fill(const bytes &payload) {
        BeginTag(int(payload.size()) * 8);
        for (uint8_t b : payload) vecbiTag.WriteBits(b, 8);
    }
    std::string name, prof;
};

// Records what it was handed.
class TestDec : public CTagItemDecoder {
  public:
    explicit TestDec(std::string n) : name(std::move(n)) {}
    std::string TagName() const override { return name; }
    // Notes the declared bit count and reads only whole bytes. For 12 bits it takes 8 and leaves 4
    // unread, so the packet decoder has to find the next item by itself and cannot rely on where a
    // decoder stopped.
    void Decode(CBitVector &v, int bits) override {
        lengths.push_back(bits);
        bytes b;
        for (int i = 0; i < bits / 8; i++) b.push_back(uint8_t(v.ReadBits(8)));
        payloads.push_back(b);
        bReady = true;
    }
    std::string name;
    std::vector<int> lengths;
    std::vector<bytes> payloads;
};

// Turns bytes into a bit vector ready for reading. The position is reset twice: once so writing
// starts at bit 0, and again because writing leaves it at the end.
CBitVector Bits(const bytes &b) {
    CBitVector v;
    v.Init(int(b.size()) * 8);
    v.ResetBitPosition();
    for (uint8_t x : b) v.WriteBits(x, 8);
    v.ResetBitPosition();
    return v;
}

// The declared length is separate from the payload on purpose: the tests can state a length that
// does not match the bytes that follow. It is written big-endian, so 800 bits becomes 00 00 03 20.
bytes Item(const std::string &name, uint32_t bits, const bytes &payload) {
    bytes b(name.begin(), name.end());
    for (int i = 3; i >= 0; i--) b.push_back(uint8_t(bits >> (8 * i)));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// An AF packet around a payload, as the framing layer lays it out.
bytes AF(const bytes &payload, uint16_t seq, bool crc = true, char pt = 'T') {
    bytes b = {'A', 'F'};
    // LEN counts the payload alone. The packet is 12 bytes longer, 10 of header and 2 of CRC.
    for (int i = 3; i >= 0; i--) b.push_back(uint8_t(payload.size() >> (8 * i)));
    b.push_back(uint8_t(seq >> 8)), b.push_back(uint8_t(seq));
    // The top bit says that a CRC is present, which turns 0x10 into 0x90.
    b.push_back(crc ? 0x90 : 0x10), b.push_back(uint8_t(pt));
    b.insert(b.end(), payload.begin(), payload.end());
    // The CRC covers header and payload, so it has to be computed after both are in place. Without
    // one the two bytes are still written, as zeros, and the packet keeps its size.
    uint16_t c = crc ? DcpCRC16(b.data(), b.size()) : 0;
    b.push_back(uint8_t(c >> 8)), b.push_back(uint8_t(c));
    return b;
}

// An item that was marked empty gives its 8 header bytes, a cleared one gives no bytes at all.
bytes Packed(CTagItemGenerator &g) {
    CBitVector v;
    v.Init(g.SizeBits());
    v.ResetBitPosition();
    g.AppendTo(v);
    return CAFPacketGenerator::PackBytes(v);
}

TEST(ExtensionsDrmMdiTags, ItemsPacketsAndProfiles) {
    TestGen dlfc("dlfc", "ABCDQM"), rpir("rpir", "ADG"), cfre("cfre", "");
    CTagPacketGeneratorWithProfiles pkt;
    EXPECT_EQ(pkt.LengthBytes(), 0);  // no generators
    pkt.AddTagItem(&dlfc);
    pkt.AddTagItem(&rpir);
    EXPECT_EQ(pkt.LengthBytes(), 0);  // constructed generators hold nothing

    // MarkEmpty and "nothing there" are different states: after it the item goes out with length
    // 0, while a newly built one is left out of the packet.
    dlfc.MarkEmpty();
    EXPECT_EQ(Packed(dlfc), (bytes{'d', 'l', 'f', 'c', 0, 0, 0, 0}));
    dlfc.Fill({0, 0, 0, 7});
    rpir.Fill({1, 2});
    struct {
        char letter;
        int length;
    } cases[] = {{'A', 12 + 10}, {'a', 12 + 10}, {'D', 22}, {'G', 10}, {'M', 12}, {'Z', 0}, {0, 0}};
    for (auto &c : cases) {
        pkt.SelectProfile(c.letter);
        EXPECT_EQ(pkt.LengthBytes(), c.length) << "profile " << c.letter;
    }
    pkt.SelectProfile('A');
    // A cleared item drops out even though its letters fit the profile: 22 - 12 = 10.
    dlfc.Clear();
    EXPECT_EQ(pkt.LengthBytes(), 10);
    // The control items, in a plain generator list, belong to every packet.
    CTagPacketGenerator plain;
    cfre.Fill({0, 0, 0x27, 0x10});
    // A plain generator list does not ask for profile letters, so an item without letters is still
    // written: 8 + 4 = 12 bytes.
    plain.AddTagItem(&cfre);
    EXPECT_TRUE(cfre.IncludedInProfile('Q') == false);  // no letters: never by profile
    EXPECT_EQ(plain.LengthBytes(), 12);
}

TEST(ExtensionsDrmMdiTags, FieldEncodings) {
    // The MER field is a byte of whole part and a byte of 256ths: 12.75 is 0x0C and 192 = 0xC0.
    // Negative values and NAN become 0. Of 300.5 only the low byte of the whole part remains: 300
    // is 0x12C, which leaves 0x2C, and the half is 0x80.
    struct {
        double v;
        bytes mer;
    } mers[] = {{12.75, {0x0C, 0xC0}}, {-3.0, {0, 0}}, {300.5, {0x2C, 0x80}}, {0.0, {0, 0}}, {NAN, {0, 0}}};
    for (auto &c : mers) {
        CBitVector v;
        v.Init(16);
        tagfmt::PutMER(v, c.v);
        v.ResetBitPosition();
        EXPECT_EQ(CAFPacketGenerator::PackBytes(v), c.mer) << c.v;
    }
    CBitVector v;
    v.Init(16);
    // This field is signed, in 256ths: -0.5 * 256 = -128 = 0xFF80. The position is set back
    // between writing and reading because both move the same one.
    tagfmt::PutS16x256(v, -0.5);
    EXPECT_EQ(CAFPacketGenerator::PackBytes(v), (bytes{0xFF, 0x80}));
    v.ResetBitPosition();
    EXPECT_DOUBLE_EQ(tagfmt::GetS16x256(v), -0.5);
    v.ResetBitPosition();
    tagfmt::PutMER(v, 12.75);
    v.ResetBitPosition();
    EXPECT_DOUBLE_EQ(tagfmt::GetMER(v), 12.75);
}

TEST(ExtensionsDrmMdiTags, DecodingWalksEveryItemAndRefusesOverruns) {
    // Two decoders share the name robm, so the test can see that the walk does not stop at the
    // first match.
    TestDec fac("fac_"), robm("robm"), robm2("robm"), empty("rbp0");
    CTagPacketDecoder d;
    for (TestDec *x : {&fac, &robm, &robm2, &empty}) d.AddDecoder(x);

    // A 64-bit fac_ is handed on, the next item is still found, every equal name is called,
    // and a final empty item is decoded too.
    bytes p = Item("fac_", 64, bytes(8, 0xAA));
    bytes r = Item("robm", 8, {2});
    bytes e = Item("rbp0", 0, {});
    bytes all = p;
    all.insert(all.end(), r.begin(), r.end());
    all.insert(all.end(), e.begin(), e.end());
    CBitVector v = Bits(all);
    d.DecodeTags(v, int(all.size()));
    EXPECT_EQ(fac.lengths, (std::vector<int>{64}));
    EXPECT_EQ(robm.payloads, (std::vector<bytes>{{2}}));
    EXPECT_EQ(robm2.lengths, (std::vector<int>{8}));  // read from where the first left off
    EXPECT_EQ(empty.lengths, (std::vector<int>{0}));

    // A packet of one empty item decodes it.
    CBitVector one = Bits(e);
    // Eight bytes is the smallest packet that can hold an item; a loop that wanted at least one
    // byte of payload would miss it.
    d.DecodeTags(one, 8);
    EXPECT_EQ(empty.lengths.size(), 2u);

    // A length of 12 bits takes two whole bytes on the wire.
    bytes odd = Item("fac_", 12, {0x12, 0x30});
    odd.insert(odd.end(), r.begin(), r.end());
    CBitVector vo = Bits(odd);
    d.DecodeTags(vo, int(odd.size()));
    EXPECT_EQ(fac.lengths.back(), 12);
    EXPECT_EQ(robm.payloads.size(), 2u);

    // An item longer than what is left is refused with the rest of the packet.
    bytes over = Item("robm", 8 * 100, {1, 2, 3});
    CBitVector vv = Bits(over);
    const size_t before = robm.lengths.size();
    d.DecodeTags(vv, int(over.size()));
    EXPECT_EQ(robm.lengths.size(), before);
    EXPECT_EQ(d.ulTruncatedItems, 1u);
    // A huge declared length near 2^32 bits is refused, not wrapped.
    bytes huge = Item("robm", 0xFFFFFFF8u, {1});
    CBitVector vh = Bits(huge);
    d.DecodeTags(vh, int(huge.size()));
    EXPECT_EQ(robm.lengths.size(), before);
}

TEST(ExtensionsDrmMdiAf, BuildingFramesTheTagPacket) {
    CTagPacketGeneratorWithProfiles pkt('A');
    CAFPacketGenerator gen;
    // With no items the packet is header and CRC only, 10 + 2 = 12 bytes, and it carries sequence
    // number 0, the generator's first.
    bytes empty = gen.GenAFPacket(true, pkt);
    EXPECT_EQ(empty, AF({}, 0));
    EXPECT_EQ(empty.size(), 12u);
    bytes nocrc = gen.GenAFPacket(false, pkt);
    EXPECT_EQ(nocrc[8], 0x10);
    EXPECT_EQ(nocrc[10], 0);
    EXPECT_EQ(nocrc[11], 0);
    EXPECT_EQ(nocrc[7], 1);  // SEQ 1
    // The sequence number has 16 bits: 65535 is followed by 0. Byte 7 is its low half, so 0xFF and
    // then 0 show the wrap.
    gen.iSeqNumber = 65535;
    EXPECT_EQ(gen.GenAFPacket(true, pkt)[7], 0xFF);
    EXPECT_EQ(gen.GenAFPacket(true, pkt)[7], 0);  // wrapped

    TestGen dlfc("dlfc", "ABCDQM");
    dlfc.Fill({0, 0, 1, 2});
    pkt.AddTagItem(&dlfc);
    // Set by hand so that the result can be compared whole with a packet that AF builds for number
    // 5.
    gen.iSeqNumber = 5;
    EXPECT_EQ(gen.GenAFPacket(true, pkt), AF(Item("dlfc", 32, {0, 0, 1, 2}), 5));
}

TEST(ExtensionsDrmMdiAf, OpeningChecksTheFrame) {
    TestDec robm("robm");
    CTagPacketDecoder d;
    d.AddDecoder(&robm);
    const bytes payload = Item("robm", 8, {1});
    struct {
        const char *what;
        bytes pkt;
        int result;
        size_t decoded;
    } cases[] = {
        {"good", AF(payload, 0), CTagPacketDecoder::AF_OK, 1},
        {"no CRC asked", AF(payload, 1, false), CTagPacketDecoder::AF_OK, 1},
        {"not tags", AF(payload, 2, true, 'X'), CTagPacketDecoder::AF_NOT_TAGS, 0},
        {"no sync", bytes{'X', 'F', 0, 0, 0, 0, 0, 0, 0x90, 'T', 0, 0}, CTagPacketDecoder::AF_NOT_AF, 0},
        {"too short", bytes{'A', 'F', 0}, CTagPacketDecoder::AF_TRUNCATED, 0},
    };
    for (auto &c : cases) {
        // Counting decoder calls before and after shows that a refused packet does not reach the
        // tag decoders, which the result code alone would not tell.
        const size_t before = robm.lengths.size();
        CBitVector v = Bits(c.pkt);
        EXPECT_EQ(d.DecodeAFPacket(v), c.result) << c.what;
        EXPECT_EQ(robm.lengths.size() - before, c.decoded) << c.what;
    }
    // A wrong CRC under a set CRC flag drops the packet; LEN past the bytes present too.
    bytes bad = AF(payload, 3);
    // One flipped bit in the CRC itself, with the content intact, is enough to drop the packet.
    bad.back() ^= 1;
    CBitVector vb = Bits(bad);
    EXPECT_EQ(d.DecodeAFPacket(vb), CTagPacketDecoder::AF_BAD_CRC);
    bytes longlen = AF(payload, 4);
    // LEN grows by one without a byte to match. The answer is AF_TRUNCATED and not AF_BAD_CRC
    // although the CRC no longer fits either: the length has to be checked first, as it says where
    // the CRC lies.
    longlen[5] += 1;
    CBitVector vl = Bits(longlen);
    EXPECT_EQ(d.DecodeAFPacket(vl), CTagPacketDecoder::AF_TRUNCATED);
    bytes hugelen = AF(payload, 4);
    // LEN becomes 0xFF000009, which is negative as a signed 32-bit number and overflows when
    // multiplied by 8. It must be refused like a length that is one too long.
    hugelen[2] = 0xFF;
    CBitVector vh = Bits(hugelen);
    EXPECT_EQ(d.DecodeAFPacket(vh), CTagPacketDecoder::AF_TRUNCATED);
}

// The seed fixes the bytes, so a failing test fails the same way again.
bytes Random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto &x : b) x = uint8_t(rng());
    return b;
}

TEST(ExtensionsDrmMdiPft, FragmentSizes) {
    // A limit of 800 leaves 800 - 14 = 786 bytes of payload per fragment. 786 bytes fit in one and
    // 787 need two, split evenly as 394 and 393; 2000 need three of 667, 667 and 666. A limit of 0
    // means no splitting, and an empty packet still gives one fragment.
    struct {
        size_t len;
        int size;
        std::vector<size_t> payloads;
    } cases[] = {{2000, 800, {667, 667, 666}}, {786, 800, {786}}, {787, 800, {394, 393}}, {5000, 0, {5000}}, {0, 800, {0}}};
    for (auto &c : cases) {
        std::vector<bytes> frags;
        CPft::MakePFTPackets(Random(c.len, 1), frags, 0x1234, c.size);
        ASSERT_EQ(frags.size(), c.payloads.size()) << c.len;
        for (size_t i = 0; i < frags.size(); i++) {
            const bytes &f = frags[i];
            EXPECT_EQ(f.size(), c.payloads[i] + 14);
            EXPECT_EQ(f[0], 'P');
            EXPECT_EQ((f[2] << 8) | f[3], 0x1234);
            EXPECT_EQ((f[4] << 16) | (f[5] << 8) | f[6], int(i));
            EXPECT_EQ(size_t((f[7] << 16) | (f[8] << 8) | f[9]), frags.size());
            // Only the low 14 bits are the payload length. The top two are flags and are masked
            // off.
            EXPECT_EQ(size_t(((f[10] << 8) | f[11]) & 0x3FFF), c.payloads[i]);
            // The header CRC covers the 12 bytes in front of it, not the payload; that is
            // protected by the AF packet's own CRC.
            EXPECT_EQ(DcpCRC16(f.data(), 12), (f[12] << 8) | f[13]);
        }
    }
}

// Rewrites a fragment's header field and its CRC.
bytes Patch(bytes f, size_t at, std::vector<uint8_t> value) {
    for (size_t i = 0; i < value.size(); i++) f[at + i] = value[i];
    // The CRC is made right again after the change. Otherwise the fragment would be refused for
    // its checksum and the check of the changed field would never run.
    uint16_t c = DcpCRC16(f.data(), 12);
    f[12] = uint8_t(c >> 8), f[13] = uint8_t(c);
    return f;
}

TEST(ExtensionsDrmMdiPft, ReassemblyInAnyOrderAndHostileFragments) {
    const bytes af = Random(2000, 2);
    std::vector<bytes> frags;
    CPft::MakePFTPackets(af, frags, 7, 800);
    ASSERT_EQ(frags.size(), 3u);
    CPft pft;
    bytes out;
    EXPECT_FALSE(pft.DecodePFTPacket(frags[2], out));
    EXPECT_FALSE(pft.DecodePFTPacket(frags[0], out));
    // The repeat must not count as a third fragment, or the packet would be called complete with
    // index 1 missing.
    EXPECT_FALSE(pft.DecodePFTPacket(frags[0], out));  // a repeat
    EXPECT_TRUE(pft.DecodePFTPacket(frags[1], out));
    EXPECT_EQ(out, af);

    // One fragment alone passes through.
    std::vector<bytes> single;
    // Without splitting there is one fragment with count 1, which completes its packet at once.
    CPft::MakePFTPackets(af, single, 8, 0);
    EXPECT_TRUE(pft.DecodePFTPacket(single[0], out));
    EXPECT_EQ(out, af);

    const unsigned long refused = pft.ulRefused;
    bytes badcrc = frags[0];
    badcrc[13] ^= 1;
    // Sets the top flag bit, which announces FEC, and keeps the header CRC valid, so the refusal
    // below comes from the flag.
    bytes fec = Patch(frags[0], 10, {uint8_t(frags[0][10] | 0x80)});
    struct {
        const char *what;
        bytes f;
    } hostile[] = {
        {"no sync", bytes{'X', 'F', 1, 2, 3}},
        {"short header", bytes{'P', 'F', 0, 0, 0}},
        {"header CRC", badcrc},
        {"index = count", Patch(frags[0], 4, {0, 0, 3})},
        {"count 0", Patch(frags[0], 7, {0, 0, 0})},
        {"huge count", Patch(frags[0], 7, {0xFF, 0xFF, 0xFF})},
        {"Plen past payload", Patch(frags[0], 10, {0x02, 0xA0})},
        {"far index", Patch(Patch(frags[0], 7, {0, 0, 255}), 4, {0, 0, 254})},
    };
    for (auto &h : hostile) EXPECT_FALSE(pft.DecodePFTPacket(h.f, out)) << h.what;
    // One entry need not be counted as refused: the far index lies within its own count, so that
    // fragment may simply wait for the rest. The other seven have to be refused.
    EXPECT_GE(pft.ulRefused - refused, std::size(hostile) - 1);
    EXPECT_FALSE(pft.DecodePFTPacket(fec, out));  // FEC is not decoded, CRC right or not

    // A lost fragment drops only its packet; unfinished ones are bounded in number.
    for (uint16_t seq = 100; seq < 120; seq++) {
        std::vector<bytes> f;
        CPft::MakePFTPackets(af, f, seq, 800);
        EXPECT_FALSE(pft.DecodePFTPacket(f[0], out));
        EXPECT_FALSE(pft.DecodePFTPacket(f[2], out));
    }
    std::vector<bytes> next;
    CPft::MakePFTPackets(af, next, 200, 800);
    for (auto &f : next) pft.DecodePFTPacket(f, out);
    EXPECT_EQ(out, af);
    EXPECT_GE(pft.ulExpired, 20u - CPft::MAX_OPEN_PACKETS);
}

// Keeps each packet in the order received, but only the address and port of the latest sender.
struct Collect : CPacketSink {
    void SendPacket(const bytes &v, uint32_t a, uint16_t p) override {
        got.push_back(v);
        addr = a, port = p;
    }
    bool SetDestination(const std::string &) override { return true; }
    bool GetDestination(std::string &) override { return false; }
    std::vector<bytes> got;
    uint32_t addr = 0;
    uint16_t port = 0;
};

// Reads the file as bytes. A file that does not exist gives an empty string, the same as an empty
// file.
std::string Slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(ExtensionsDrmMdiFiles, SinksRecordAsAsked) {
    testutil::TempRoot root;
    const bytes af = AF(Random(88, 3), 0);
    ASSERT_EQ(af.size(), 100u);
    CPacketSinkFileFraming ff;
    // Setting a destination creates no file; that takes StartRecording and a packet after it.
    ff.SetDestination(root.path("/a.ff"));
    ff.SendPacket(af);  // not recording yet
    EXPECT_FALSE(root.exists("/a.ff"));
    ff.StartRecording();
    ff.SendPacket(af);
    std::string rec = Slurp(root.path("/a.ff"));
    // Each record is a fio_ item around an afpf item: 8 + 8 + 100 = 116 bytes. The lengths are in
    // bits, so afpf says 800 and fio_ says 108 * 8 = 864. The strings are built with an explicit
    // size because they contain zero bytes.
    ASSERT_EQ(rec.size(), 116u);
    EXPECT_EQ(rec.substr(0, 4), "fio_");
    EXPECT_EQ(rec.substr(4, 4), std::string("\0\0\x03\x60", 4));  // 864
    EXPECT_EQ(rec.substr(8, 4), "afpf");
    EXPECT_EQ(rec.substr(12, 4), std::string("\0\0\x03\x20", 4));  // 800
    // A new destination while recording: the next packet starts the new file.
    ff.SetDestination(root.path("/b.ff"));
    ff.SendPacket(af);
    ff.SendPacket(af);
    EXPECT_EQ(Slurp(root.path("/a.ff")).size(), 116u);
    EXPECT_EQ(Slurp(root.path("/b.ff")).size(), 232u);
    ff.StopRecording();
    ff.SendPacket(af);
    ff.SendPacket(af);
    EXPECT_EQ(Slurp(root.path("/b.ff")).size(), 232u);

    CPacketSinkRawFile raw;
    raw.SetDestination(root.path("/c.af"));
    // Two packets of 100 bytes fit under 250, and the third would reach 300. It is left out whole,
    // not cut at the limit, and recording ends, so the file stops at a packet boundary.
    raw.SetLimit(250);
    raw.StartRecording();
    for (int i = 0; i < 5; i++) raw.SendPacket(af);
    EXPECT_EQ(Slurp(root.path("/c.af")).size(), 200u);  // capped
    EXPECT_FALSE(raw.Recording());

    // Never through a link planted at its name.
    ASSERT_EQ(symlink(root.path("/victim").c_str(), root.path("/d.af").c_str()), 0);
    CPacketSinkRawFile linked;
    linked.SetDestination(root.path("/d.af"));
    linked.StartRecording();
    linked.SendPacket(af);
    // The link's target does not exist, so a sink that followed the link would create it.
    EXPECT_FALSE(root.exists("/victim"));

    CPacketSinkPcapFile pcap;
    pcap.SetDestination(root.path("/e.pcap"));
    pcap.StartRecording();
    pcap.SendPacket(af);
    // This sink accepts the calls but leaves no file behind.
    EXPECT_FALSE(root.exists("/e.pcap"));
}

void WriteFile(const std::string &path, const bytes &b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), long(b.size()));
}

// Reads a recording to its end. A call that returns no packet does not stop the loop, only AtEnd
// does, and the limit of 100 calls keeps a source that never reports its end from hanging the
// test. opened receives the result of SetOrigin.
std::vector<bytes> ReadAll(const std::string &origin, bool *opened = nullptr) {
    CPacketSourceFile src;
    bool ok = src.SetOrigin(origin);
    if (opened) *opened = ok;
    std::vector<bytes> got;
    bytes p;
    for (int i = 0; i < 100 && !src.AtEnd(); i++)
        if (src.ReadPacket(p)) got.push_back(p);
    return got;
}

TEST(ExtensionsDrmMdiFiles, RecordingsReplayPacketByPacket) {
    testutil::TempRoot root;
    const bytes a = AF(Item("dlfc", 32, {0, 0, 0, 1}), 0), b = AF(Random(300, 4), 1);
    // Raw AF, with a packet cut short at the end.
    bytes raw = a;
    raw.insert(raw.end(), b.begin(), b.end());
    // Only 20 bytes of b follow, enough for a header but not for the LEN in it. The piece must be
    // dropped without harming the two packets before it.
    raw.insert(raw.end(), b.begin(), b.begin() + 20);
    WriteFile(root.path("/r.af"), raw);
    EXPECT_EQ(ReadAll(root.path("/r.af#3")), (std::vector<bytes>{a, b}));  // "#" and what follows dropped

    // Raw PFT whose payload holds "PF": cut by the headers' lengths.
    bytes withpf = Random(1500, 5);
    // Plants the fragment sync inside the payload. A reader that searched for the next "PF" would
    // cut here; one that uses the header lengths does not. The fragments are handed on one by one,
    // not joined.
    withpf[100] = 'P', withpf[101] = 'F';
    std::vector<bytes> frags;
    CPft::MakePFTPackets(AF(withpf, 2), frags, 9, 800);
    bytes pf;
    for (auto &f : frags) pf.insert(pf.end(), f.begin(), f.end());
    WriteFile(root.path("/r.pf"), pf);
    EXPECT_EQ(ReadAll(root.path("/r.pf")), frags);

    // File framing, with a time item and an unknown one; then a "time" of length 4 ends it.
    CPacketSinkFileFraming ff;
    ff.SetDestination(root.path("/r.ff"));
    ff.StartRecording();
    ff.SendPacket(a);
    ff.SendPacket(b);
    ff.StopRecording();
    // Sent after the stop, so it must not be in the file: the replay below expects a and b, and
    // its last a comes from the record built by hand.
    ff.SendPacket(a);
    const std::string recorded = Slurp(root.path("/r.ff"));
    bytes rec(recorded.begin(), recorded.end());
    // The length covers three inner items with their headers: time with 8 + 8 bytes, xtra with 8 +
    // 4 and afpf with 8 + a.size().
    bytes timed = Item("fio_", (8 + 8 + 8 + 4 + a.size() + 8) * 8, {});
    bytes t = Item("time", 64, bytes(8, 1)), x = Item("xtra", 32, {1, 2, 3, 4}), af = Item("afpf", a.size() * 8, a);
    for (auto *p : {&t, &x, &af}) timed.insert(timed.end(), p->begin(), p->end());
    rec.insert(rec.end(), timed.begin(), timed.end());
    // A time item normally has 64 bits, as in the record before it. This one has 32, and reading
    // ends there although the record behind it is valid.
    bytes weird = Item("fio_", (8 + 4) * 8, Item("time", 32, {0, 0, 0, 0}));
    rec.insert(rec.end(), weird.begin(), weird.end());
    rec.insert(rec.end(), timed.begin(), timed.end());  // never reached
    WriteFile(root.path("/r2.ff"), rec);
    EXPECT_EQ(ReadAll(root.path("/r2.ff")), (std::vector<bytes>{a, b, a}));

    // A record whose inner item claims more than the record, and a truncated record.
    bytes broken = Item("fio_", 16 * 8, Item("afpf", 4000 * 8, a));
    WriteFile(root.path("/r3.ff"), broken);
    EXPECT_TRUE(ReadAll(root.path("/r3.ff")).empty());
    // The first record is 16 + 24 = 40 bytes, so 50 leaves the second one cut 10 bytes in. The
    // whole packet in front is still delivered.
    WriteFile(root.path("/r4.ff"), bytes(rec.begin(), rec.begin() + 50));  // the second record cut short
    EXPECT_EQ(ReadAll(root.path("/r4.ff")), (std::vector<bytes>{a}));

    bool opened = true;
    root.write("/x.pcap", "AF");
    // The .pcap ending is refused when opening, even though the content starts with the AF sync.
    EXPECT_TRUE(ReadAll(root.path("/x.pcap"), &opened).empty());
    EXPECT_FALSE(opened);
    ReadAll(root.path("/missing.af"), &opened);
    EXPECT_FALSE(opened);
}

// Counts the entries of the directory. That includes "." and ".." and the descriptor opened for
// the listing itself, so the number means something only when compared with another call.
int OpenFds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

// Bound before the sender starts, so that datagrams sent at once wait in the socket's queue.
int UdpListener(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return fd;
}

// Returns an empty vector on timeout or error, which callers use as the end of the data. An empty
// datagram looks the same.
bytes Receive(int fd, int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    bytes b(70000);
    ssize_t n = recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
}


TEST(ExtensionsDrmMdiSocket, DestinationsAndOrigins) {
    // The sockets below live in a block of their own. Their destructors run before the count is
    // taken again, so a descriptor left open by a refused destination would show.
    const int fds = OpenFds();
    {
        const int port = testutil::free_port();
        int rx = UdpListener(port);
        CPacketSocketNative s;
        EXPECT_TRUE(s.SetDestination(std::to_string(port)));
        std::string d;
        s.GetDestination(d);
        EXPECT_EQ(d, "127.0.0.1:" + std::to_string(port));
        s.SendPacket({1, 2, 3});
        EXPECT_EQ(Receive(rx), (bytes{1, 2, 3}));
        close(rx);
        CPacketSocketNative four, dotted, bad;
        EXPECT_FALSE(four.SetDestination("1:2:3:4"));
        EXPECT_TRUE(dotted.SetDestination("127.0.0.1:9998"));
        EXPECT_FALSE(bad.SetDestination("300.1.1.1:9998"));
        CPacketSocketNative refused;
        // The leading "t" asks for a TCP connection. Nobody listens on the port, so the connection
        // fails, and the socket still reports that it is not a datagram one.
        EXPECT_FALSE(refused.SetDestination("t127.0.0.1:" + std::to_string(testutil::free_port())));
        EXPECT_FALSE(refused.Datagram());
        CPacketSocketNative stream;
        EXPECT_TRUE(stream.SetOrigin("-"));
        EXPECT_FALSE(stream.GetOrigin(d));
    }
    EXPECT_EQ(OpenFds(), fds);  // every socket closed

    // A port alone listens on loopback only; four parts filter the sender.
    const int port = testutil::free_port();
    CPacketSocketNative in;
    Collect got;
    in.SetPacketSink(&got);
    in.SetOrigin(std::to_string(port));
    // Asks the system what the socket is really bound to, since the object's own text would not
    // prove it.
    sockaddr_in bound{};
    socklen_t l = sizeof bound;
    getsockname(in.Handle(), reinterpret_cast<sockaddr *>(&bound), &l);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
    SendFrom("127.0.0.1", port, bytes(12000, 7));
    // poll takes what has arrived and returns, so it is repeated until the datagram is there.
    ASSERT_TRUE(testutil::wait_for([&] { in.poll(); return !got.got.empty(); }));
    EXPECT_EQ(got.got[0].size(), 10000u);  // cut to the datagram buffer
    EXPECT_EQ(got.addr, INADDR_LOOPBACK);

    const int port2 = testutil::free_port();
    CPacketSocketNative filtered;
    Collect got2;
    filtered.SetPacketSink(&got2);
    filtered.SetOrigin("127.0.0.2:0.0.0.0:127.0.0.1:" + std::to_string(port2));
    // The foreign sender goes first. Once the second datagram has come through, the first has had
    // its turn and must have been dropped; the extra poll catches a late one.
    SendFrom("127.0.0.3", port2, {1});
    SendFrom("127.0.0.2", port2, {2});
    ASSERT_TRUE(testutil::wait_for([&] { filtered.poll(); return !got2.got.empty(); }));
    filtered.poll();
    EXPECT_EQ(got2.got, (std::vector<bytes>{{2}}));
}

TEST(ExtensionsDrmMdiSocket, StreamIsCutByPacketLengths) {
    // The port is left at 0, so the system picks a free one and getsockname reads it back. One
    // thread is enough for both ends: connecting succeeds while the connection waits in the listen
    // queue, and accept takes it afterwards.
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    listen(ls, 1);
    socklen_t l = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr *>(&a), &l);
    CPacketSocketNative s;
    Collect got;
    s.SetPacketSink(&got);
    ASSERT_TRUE(s.SetDestination("t127.0.0.1:" + std::to_string(ntohs(a.sin_port))));
    int peer = accept(ls, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    const bytes p1 = AF(Random(50, 6), 0), p2 = AF(Random(3000, 7), 1);
    std::vector<bytes> frags;
    CPft::MakePFTPackets(p2, frags, 3, 800);
    bytes stream = p1;
    // These two bytes begin no packet. The reader has to step over them to the next sync, and the
    // counter checked at the end shows it skipped exactly these.
    stream.insert(stream.end(), {0x00, 0x11});  // noise between packets is skipped
    stream.insert(stream.end(), p2.begin(), p2.end());
    for (auto &f : frags) stream.insert(stream.end(), f.begin(), f.end());
    // In pieces that cut packets anywhere.
    for (size_t at = 0; at < stream.size(); at += 777) {
        const size_t n = std::min<size_t>(777, stream.size() - at);
        ASSERT_EQ(send(peer, stream.data() + at, n, 0), ssize_t(n));
        usleep(2000);
        s.poll();
    }
    testutil::wait_for([&] { s.poll(); return got.got.size() >= 2 + frags.size(); });
    std::vector<bytes> want = {p1, p2};
    want.insert(want.end(), frags.begin(), frags.end());
    EXPECT_EQ(got.got, want);
    EXPECT_EQ(s.ulStreamSkipped, 2u);
    s.poll();  // nothing pending: returns at once
    close(peer);
    close(ls);
}

TEST(ExtensionsDrmMdiSocket, TsharkReadsTheFramesWeSend) {
    if (!ft8test::have("tshark")) GTEST_SKIP() << "tshark not installed";
    testutil::TempRoot root;
    const int port = testutil::free_port();
    int rx = UdpListener(port);
    CPacketSocketNative out;
    ASSERT_TRUE(out.SetDestination(std::to_string(port)));

    TestGen ptr("*ptr", "ADM"), dlfc("dlfc", "ABCDQM"), fac("fac_", "ACDQM"), robm("robm", "ABCDQM"),
        rpsd("rpsd", "AD");
    ptr.Fill({'D', 'M', 'D', 'I', 0, 0, 0, 0});
    dlfc.Fill({0, 0, 0, 9});
    fac.Fill(Random(9, 8));
    robm.Fill({1});
    // The items add up to 1562 bytes and the AF packet to 1574, just over the 2 * 786 = 1572 that
    // two fragments hold. An item shorter by two bytes would give two fragments and break the
    // counts below.
    rpsd.Fill(Random(1500, 9));  // a packet that needs three fragments
    CTagPacketGeneratorWithProfiles pkt;
    for (TestGen *g : {&ptr, &dlfc, &fac, &robm, &rpsd}) pkt.AddTagItem(g);
    CAFPacketGenerator gen;
    std::vector<bytes> sent;
    for (char profile : {'A', 'D'}) {
        pkt.SelectProfile(profile);
        bytes af = gen.GenAFPacket(true, pkt);
        out.SendPacket(af);
        std::vector<bytes> frags;
        // The profile letter serves as the PFT sequence number, which keeps the fragments of the
        // two packets apart when tshark joins them. The AF numbers come from gen and are 0 and 1.
        CPft::MakePFTPackets(af, frags, uint16_t(profile), 800);
        for (auto &f : frags) out.SendPacket(f);
    }
    std::vector<bytes> got;
    // Stops at the eighth datagram, or after two seconds of silence if some are missing, so the
    // assertion below can report the number.
    for (bytes b; !(b = Receive(rx, 2000)).empty();) {
        got.push_back(b);
        if (got.size() == 8) break;
    }
    close(rx);
    ASSERT_EQ(got.size(), 8u);  // each profile: one AF packet and three fragments
    const std::string pcap = root.path("/mdi.pcap");
    testutil::write_udp_pcap(pcap, port, got);

    int rc = 0;
    std::string fields = testutil::run(
        "tshark -n -r " + pcap + " -d udp.port==" + std::to_string(port) +
            ",dcp-etsi -T fields -E separator=';' -e dcp-af.len -e dcp-af.seq -e dcp-af.pt -e dcp-af.crc_ok "
            "-e dcp-pft.findex -e dcp-pft.fcount -e dcp-pft.crc_ok -e dcp-pft.reassembled.length 2>/dev/null",
        &rc);
    ASSERT_EQ(rc, 0) << fields;
    std::vector<std::string> rows;
    std::stringstream ss(fields);
    for (std::string line; std::getline(ss, line);) rows.push_back(line);
    ASSERT_EQ(rows.size(), 8u) << fields;
    // The AF length field counts the tag items without the 12 bytes of header and CRC, one header
    // of 8 and one payload for each item, 1562 in all.
    const std::string len = std::to_string(8 + 8 + 8 + 4 + 8 + 9 + 8 + 1 + 8 + 1500);
    EXPECT_EQ(rows[0], len + ";0;T;1;;;;");
    EXPECT_EQ(rows[1], ";;;;0;3;1;");
    EXPECT_EQ(rows[2], ";;;;1;3;1;");
    // The last fragment lets tshark rebuild the packet, so its row holds both the AF fields and
    // the fragment fields. The reassembled length is the whole AF packet: 1562 + 12 = 1574.
    EXPECT_EQ(rows[3], len + ";0;T;1;2;3;1;" + std::to_string(std::stoi(len) + 12));  // reassembled
    EXPECT_EQ(rows[4], len + ";1;T;1;;;;");

    // The tag items named, with their lengths, in the order written.
    std::string tree = testutil::run("tshark -n -r " + pcap + " -d udp.port==" + std::to_string(port) +
                                         ",dcp-etsi -Y frame.number==1 -V 2>/dev/null",
                                     &rc);
    const size_t tpl = tree.find("DCP Tag Packet Layer");
    ASSERT_NE(tpl, std::string::npos) << tree;
    std::vector<std::string> items;
    std::stringstream ts(tree.substr(tpl));
    std::string line;
    // Drops the layer's heading line. The loop then takes lines as long as they end in a bit
    // count, so the first line of another kind ends the list.
    std::getline(ts, line);
    while (std::getline(ts, line) && line.find(" bits)") != std::string::npos) items.push_back(line.substr(line.find_first_not_of(' ')));
    EXPECT_EQ(items, (std::vector<std::string>{"*ptr (64 bits)", "dlfc (32 bits)", "fac_ (72 bits)", "robm (8 bits)",
                                               "rpsd (12000 bits)"}))
        << tree;
}

}  // namespace
