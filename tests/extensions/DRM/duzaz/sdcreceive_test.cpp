// SDC reception: blocks built here entity by entity against what the record holds after
// them; broadcast text made safe; the audio information entity's rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/demodulation/SDCReceive.h"

namespace {
// An SDC block of N bits: AFS index, the entities, zero padding, the CRC over them.
struct CBlock {
    // One element per bit, in the order the bits are sent. Make packs them into a block, so the
    // Put calls must follow the field order of the entity.
    std::vector<int> bits;
    // Writes the lowest n bits of v, highest first: Put(5, 4) appends 0, 1, 0, 1.
    void Put(unsigned v, int n) {
        for (int i = n - 1; i >= 0; i--) bits.push_back(int((v >> i) & 1));
    }
    // The header is 12 bits: length, version flag, type. The length counts the body's bytes beyond
    // its first 4 bits, so the Puts after it must add up to 4 + 8 x len bits, or the next entity
    // is read from the wrong place.
    void Entity(int len, int type, int ver = 0) { Put(unsigned(len), 7), Put(unsigned(ver), 1), Put(unsigned(type), 4); }
    void Text(const std::string &s) {
        for (unsigned char c : s) Put(c, 8);
    }
    // For N = 1020, m is 125: 4 + 1000 bits of index and data, then the CRC at 1004 to 1019. For N
    // = 2000 the division cuts 247.5 to 247 and four bits stay unused after the CRC. Bits that
    // don't fit before the CRC are dropped.
    CVector<unsigned char> Make(int N, bool bBadCrc = false) const {
        const int m = (N - 20) / 8;
        CVector<unsigned char> v(N);
        for (size_t i = 0; i < bits.size() && int(i) < 4 + 8 * m; i++) v[int(i)] = static_cast<unsigned char>(bits[i]);
        CCRC crc;
        crc.Reset(16);
        v.ResetBitPosition();
        // The 4-bit index enters the CRC as a byte of its own; the data bytes are read from bit 4
        // onwards.
        crc.AddByte(static_cast<uint8_t>(v.ReadBits(4)));
        for (int i = 0; i < m; i++) crc.AddByte(static_cast<uint8_t>(v.ReadBits(8)));
        // Flipping one bit is enough to make the check fail while the data stays readable, which
        // the lenient case relies on.
        unsigned c = crc.GetCRC() ^ (bBadCrc ? 1u : 0u);
        for (int i = 0; i < 16; i++) v[4 + 8 * m + i] = static_cast<unsigned char>((c >> (15 - i)) & 1);
        return v;
    }
};
struct CRecord {
    CParameter P;
    // The service ID matters: labels seen are also collected in ServiceInformation under this key.
    CRecord() {
        P.iNumSDCBitsPerSFrame = 1020;
        P.Service[0].iServiceID = 0x1234;
    }
    // Returns 0 for a good block, 1 for a wrong CRC and 2 for an invalid entity. The receiver is a
    // new object in each call, so whatever has to last from block to block, such as the version
    // flag of the region lists, must be held in P.
    int Decode(const CBlock &b, bool bBad = false) {
        CVector<unsigned char> v = b.Make(P.iNumSDCBitsPerSFrame, bBad);
        return CSDCReceive().DecodeSDC(v, P);
    }
};
CBlock Start() {
    CBlock b;
    b.Put(0, 4);  // AFS index
    return b;
}
// The short ID and two filler bits make up the 4 bits that the length does not count; the length
// is then the number of bytes in the text, not of characters.
CBlock Label(const std::string &s, int shortId = 0) {
    CBlock b = Start();
    b.Entity(int(s.size()), 1);
    b.Put(unsigned(shortId), 2), b.Put(0, 2);
    b.Text(s);
    return b;
}
}  // namespace

TEST(ExtensionsDrmSdcReceive, BlocksAndTheirEntities) {
    {
        CRecord r;  // padding only
        EXPECT_EQ(r.Decode(Start()), 0);
        EXPECT_EQ(r.P.Service[0].strLabel, "");
    }
    {
        CRecord r;  // a wrong CRC stores nothing, unless CRCs are ignored
        EXPECT_EQ(r.Decode(Label("ABC"), true), 1);
        EXPECT_EQ(r.P.Service[0].strLabel, "");
        r.P.lenient_RSCI = true;
        EXPECT_EQ(r.Decode(Label("ABC"), true), 0);
        EXPECT_EQ(r.P.Service[0].strLabel, "ABC");
        EXPECT_EQ(r.P.ServiceInformation[0x1234].label.count("ABC"), 1u);
    }
    // Both layouts fill 4 + 48 = 52 bits. With hierarchical modulation the first stream's 12-bit
    // part A field is split into a 2-bit protection level and 10 unused bits, so its part A length
    // must come out as 0.
    for (bool hier : {false, true}) {
        CRecord r;
        r.P.eMSCCodingScheme = hier ? CS_3_HMSYM : CS_2_SM;
        CBlock b = Start();
        b.Entity(6, 0);
        b.Put(1, 2), b.Put(2, 2);
        if (hier) b.Put(3, 2), b.Put(0, 10), b.Put(77, 12);
        else b.Put(10, 12), b.Put(20, 12);
        b.Put(30, 12), b.Put(40, 12);
        EXPECT_EQ(r.Decode(b), 0);
        EXPECT_EQ(r.P.MSCPrLe[0], 1);
        EXPECT_EQ(r.P.MSCPrLe[1], 2);
        EXPECT_EQ(r.P.Stream[0].iLenPartA, hier ? 0 : 10);
        EXPECT_EQ(r.P.Stream[0].iLenPartB, hier ? 77 : 20);
        EXPECT_EQ(r.P.Stream[1].iLenPartA, 30);
        EXPECT_EQ(r.P.Stream[1].iLenPartB, 40);
        if (hier) {
            EXPECT_EQ(r.P.MSCPrLe[2], 3);
        }
    }
    {
        CRecord r;  // labels: 64 bytes stored, 65 invalid
        r.P.iNumSDCBitsPerSFrame = 2000;
        EXPECT_EQ(r.Decode(Label(std::string(64, 'x'))), 0);
        EXPECT_EQ(r.P.Service[0].strLabel.size(), 64u);
        EXPECT_EQ(r.Decode(Label(std::string(65, 'y'))), 2);
        // The rejected label must not touch the one stored before it.
        EXPECT_EQ(r.P.Service[0].strLabel, std::string(64, 'x'));
    }
    // The start is a minute of the day: 1439 is 23:59, the last one allowed. The first 4 bits,
    // here 3, choose the list the schedule goes to.
    for (int start : {1439, 1440}) {
        CRecord r;
        CBlock b = Start();
        b.Entity(4, 4);
        b.Put(3, 4), b.Put(0x40, 7), b.Put(unsigned(start), 11), b.Put(60, 14);
        EXPECT_EQ(r.Decode(b), start == 1439 ? 0 : 2);
        EXPECT_EQ(r.P.AltFreq.vecSchedules[3].size(), start == 1439 ? 1u : 0u);
    }
    {
        CRecord r;  // the same region twice: one entry; the other version flag empties the lists
        auto region = [](int ver, int zone) {
            CBlock b = Start();
            b.Entity(5, 7, ver);
            b.Put(2, 4), b.Put(unsigned(50), 8), b.Put(unsigned(10), 9), b.Put(5, 7), b.Put(6, 8), b.Put(unsigned(zone), 8);
            return b;
        };
        EXPECT_EQ(r.Decode(region(0, 27)), 0);
        EXPECT_EQ(r.Decode(region(0, 27)), 0);
        EXPECT_EQ(r.P.AltFreq.vecRegions[2].size(), 1u);
        // An entry placed by hand under another region ID shows that a new version flag empties
        // all the lists, not just the one the block names.
        r.P.AltFreq.vecRegions[5].resize(1);
        EXPECT_EQ(r.Decode(region(1, 28)), 0);
        EXPECT_EQ(r.P.AltFreq.vecRegions[2].size(), 1u);
        EXPECT_EQ(r.P.AltFreq.vecRegions[2][0].veciCIRAFZones, std::vector<int>{28});
        EXPECT_TRUE(r.P.AltFreq.vecRegions[5].empty());
        EXPECT_EQ(r.Decode(region(1, 86)), 2);  // a zone outside 1..85
    }
    {
        CRecord r;  // time and date with the reserved bits set: the time stays, the date goes
        CBlock b = Start();
        b.Entity(4, 8);
        // The fields add up to 17 + 5 + 6 + 2 + 1 + 5 = 36 bits, the body of a length of 4.
        b.Put(60000, 17), b.Put(13, 5), b.Put(45, 6), b.Put(1, 2), b.Put(0, 1), b.Put(2, 5);
        EXPECT_EQ(r.Decode(b), 0);
        EXPECT_EQ(r.P.iUTCHour, 13);
        EXPECT_EQ(r.P.iUTCMin, 45);
        EXPECT_EQ(r.P.iYear, 0);
        EXPECT_FALSE(r.P.bValidUTCOffsetAndSense);
    }
    {
        CRecord r;  // language and country
        CBlock b = Start();
        b.Entity(5, 12);
        b.Put(0, 2), b.Put(0, 2);
        b.Text("deude");
        EXPECT_EQ(r.Decode(b), 0);
        EXPECT_EQ(r.P.Service[0].strLanguageCode, "deu");
        EXPECT_EQ(r.P.Service[0].strCountryCode, "de");
    }
}

// Labels are broadcast input: invalid UTF-8 is repaired, controls dropped; the sets of labels
// seen and the alternative-frequency lists stay bounded.
TEST(ExtensionsDrmSdcReceive, BroadcastTextIsMadeSafe) {
    EXPECT_EQ(RepairUtf8("ok \xC3\xBC"), "ok \xC3\xBC");
    // Each byte that can't be decoded becomes its own U+FFFD (EF BF BD), so the three bytes of the
    // surrogate below give three of them.
    EXPECT_EQ(RepairUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(RepairUtf8("\xC3"), "\xEF\xBF\xBD");           // cut sequence
    EXPECT_EQ(RepairUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
    EXPECT_EQ(RepairUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    // Only the control bytes go; the printable rest of the escape sequence, [31m, stays as text.
    EXPECT_EQ(RepairUtf8("x\x01\x1B[31my\x7F"), "x[31my");
    EXPECT_EQ(RepairUtf8("<b>&"), "<b>&");  // markup stays text: the page shows it as text
    CRecord r;
    // The labels are all different, so the set would hold 100 without the limit.
    for (int i = 0; i < 100; i++) r.Decode(Label("L" + std::to_string(i)));
    EXPECT_EQ(r.P.ServiceInformation[0x1234].label.size(), CSDCReceive::MAX_LIST);
    for (int i = 0; i < 100; i++) {
        CBlock b = Start();
        b.Entity(2, 3);
        b.Put(0, 4);
        // Each group carries a different frequency, so none is dropped as a duplicate and only the
        // limit can stop the list.
        b.Put(unsigned(1000 + i), 16);
        r.Decode(b);
    }
    EXPECT_EQ(r.P.AltFreq.vecFrequencyGroups.size(), CSDCReceive::MAX_LIST);
}

TEST(ExtensionsDrmSdcReceive, AudioInformation) {
    CAudioParam a;
    a.eAudioCoding = CAudioParam::AC_AAC, a.eSBRFlag = 1, a.eAudioMode = 1, a.eAudioSamplRate = 4, a.bTextflag = 1;
    // 0x2B is 00 1 01 011: coding, SBR, mode and rate code. Sample rate 4 is sent as code 3 for
    // AAC; the text flag is the top bit of 0x80.
    EXPECT_EQ(a.GetDecoderConfigBytes(), (std::vector<uint8_t>{0x2B, 0x80}));
    CAudioParam x;
    x.eAudioCoding = CAudioParam::AC_xHE_AAC, x.eAudioMode = 2, x.eAudioSamplRate = 7, x.xHE_AAC_config = {1, 2, 3};
    // 0xD7 is 11 0 10 111; here rate 7 is sent as 7, and the xHE-AAC configuration follows the two
    // fixed bytes unchanged.
    EXPECT_EQ(x.GetDecoderConfigBytes(), (std::vector<uint8_t>{0xD7, 0x00, 1, 2, 3}));
    for (const CAudioParam &p : {a, x}) {
        CAudioParam b;
        b.SetFromConfigBytes(p.GetDecoderConfigBytes());
        EXPECT_EQ(b.eAudioCoding, p.eAudioCoding);
        EXPECT_EQ(b.eSBRFlag, p.eSBRFlag);
        EXPECT_EQ(b.eAudioMode, p.eAudioMode);
        EXPECT_EQ(b.eAudioSamplRate, p.eAudioSamplRate);
        EXPECT_EQ(b.bTextflag, p.bTextflag);
        EXPECT_EQ(b.xHE_AAC_config, p.xHE_AAC_config);
    }
    // The SDC entity: AAC with rate code 7 is Opus (SBR set: rejected); AAC rate code 2 is
    // rejected; xHE-AAC rate code 0 is 9600 Hz.
    const struct {
        unsigned coding, sbr, rate;
        // The -1 in the rejected rows is never compared; those rows check for AC_NONE instead.
        int ret, want_coding, want_rate;
    } cases[] = {{0, 0, 7, 0, CAudioParam::AC_OPUS, 7}, {0, 1, 7, 2, -1, -1}, {0, 0, 2, 2, -1, -1},
                 {3, 0, 0, 0, CAudioParam::AC_xHE_AAC, 0}, {0, 0, 1, 0, CAudioParam::AC_AAC, 1}};
    for (const auto &c : cases) {
        CRecord r;
        CBlock b = Start();
        b.Entity(2, 9);
        b.Put(0, 2), b.Put(0, 2);
        b.Put(c.coding, 2), b.Put(c.sbr, 1), b.Put(0, 2), b.Put(c.rate, 3), b.Put(0, 8);
        EXPECT_EQ(r.Decode(b), c.ret) << c.coding << " " << c.rate;
        const CAudioParam &p = r.P.Service[0].AudioParam;
        if (c.ret == 0) {
            EXPECT_EQ(p.eAudioCoding, c.want_coding);
            EXPECT_EQ(p.eAudioSamplRate, c.want_rate);
            EXPECT_EQ(p.iStreamID, 0);
        } else {
            // A rejected entity must leave the service without a codec rather than with half of
            // its fields set.
            EXPECT_EQ(p.eAudioCoding, CAudioParam::AC_NONE);
        }
    }
}
