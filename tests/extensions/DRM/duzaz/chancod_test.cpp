// Channel-code tables, level parameters, bit interleavers, energy dispersal and the
// convolutional encoder, against the standard's figures and a numpy encoder.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <set>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/mlc/ChannelCode.h"
#include "extensions/DRM/duzaz/mlc/Interleaver.h"
#include "tests/extensions/DRM/duzaz/chancod_ref.h"

namespace {

// Checks the channel-coding classes against figures typed in from the standard, arithmetic
// repeated here in exact fractions, and the answers of the numpy encoder. The level-parameter
// tests fill a CParameter, let CMLC::ComputeLevelParameters derive cell and bit counts from it,
// and read the results from both objects. The large encoder test gathers requests, encoder objects
// and input bits in parallel vectors first, so that one call to the reference answers them
// together. Random bits come from fixed seeds, so a failing request number names the same case in
// the next run.
struct CFr {
    long n, d;
};
long Gcd(long a, long b) { return b ? Gcd(b, a % b) : a; }
CFr Norm(CFr f) {
    const long g = Gcd(f.n, f.d);
    return {f.n / g, f.d / g};
}
// The rate tables hold indices into McCodeRates, not rates. This turns such an index into its
// reduced fraction iRX/iRY, input bits over sent bits per puncturing period.
CFr R(int idx) { return Norm({McCodeRates[idx].iRX, McCodeRates[idx].iRY}); }
// Cross-multiplying makes the comparison exact and independent of reduction: {2, 4} and {1, 2}
// give 4 == 4.
bool Eq(CFr a, CFr b) { return a.n * b.d == b.n * a.d; }

// A parameter record for an MSC of the given scheme and protection levels.
void SetMsc(CParameter &P, int mode, int occ, int scheme, int pa, int pb, int ph, int lenA) {
    P.SetModeAndOccupancy(mode, occ);
    P.eMSCCodingScheme = scheme;
    P.MSCPrLe[0] = pa;
    P.MSCPrLe[1] = pb;
    P.MSCPrLe[2] = ph;
    // Clearing the streams first leaves stream 0's part-A length as the one length in the record,
    // so N1 follows from lenA alone.
    for (auto &s : P.Stream) s = {};
    P.Stream[0].iLenPartA = lenA;
}

}  // namespace

TEST(ExtensionsDrmChancod, CodeRateTablesFollowTheirPuncturingPeriods) {
    for (int i = 0; i < MC_NUM_CODE_RATES; i++) {
        const CCodeRate &r = McCodeRates[i];
        int sent = 0;
        for (int c = 0; c < 8; c++) {
            // A period has iRX input columns. Each must send at least one bit, or that input bit
            // would have no coded bit of its own; the columns past iRX must stay 0.
            if (c < r.iRX) EXPECT_GE(r.iCode[c], 1) << i;
            else EXPECT_EQ(r.iCode[c], 0) << i;
            sent += McBitsOfCode(r.iCode[c]);
        }
        EXPECT_EQ(sent, r.iRY) << "rate " << i;
    }
    // Tail row rp sends the 12 bits that every tail has plus the rp bits left over when whole
    // periods don't fill part B. With 50 cells (100 bits) and iRY 9, 88 bits remain after the 12:
    // 9 periods take 81, so rp is 7 and the tail sends 19.
    for (int rp = 0; rp < MC_NUM_TAIL_PATTERNS; rp++) {
        int sent = 0;
        for (int c : McTailPatterns[rp]) sent += McBitsOfCode(c);
        EXPECT_EQ(sent, 12 + rp) << rp;
    }
}

// ES 201 980 Tables 34 and 35 (hierarchical rates per protection level) as read from the standard.
TEST(ExtensionsDrmChancod, HierarchicalRatesEqualTheStandardsTables34And35) {
    const CFr t34[4] = {{1, 2}, {4, 7}, {3, 5}, {2, 3}};
    const CFr t35[4][5] = {{{1, 4}, {3, 10}, {1, 2}, {3, 5}, {3, 4}},
                           {{1, 3}, {4, 11}, {2, 3}, {8, 11}, {4, 5}},
                           {{1, 2}, {4, 7}, {3, 4}, {7, 8}, {7, 8}},
                           {{2, 3}, {2, 3}, {4, 5}, {8, 9}, {8, 9}}};
    for (int pl = 0; pl < 4; pl++) {
        // Column 0 of both hierarchical tables is the rate of the hierarchical level, which is why
        // one list serves both. In the mixed table columns 1 to 5 hold the other levels' rates.
        EXPECT_TRUE(Eq(R(McRates64HMsym[pl][0]), t34[pl])) << pl;
        EXPECT_TRUE(Eq(R(McRates64HMmix[pl][0]), t34[pl])) << pl;
        for (int i = 0; i < 5; i++) EXPECT_TRUE(Eq(R(McRates64HMmix[pl][1 + i]), t35[pl][i])) << pl << " " << i;
    }
}

// ES 201 980 Annex J: MSC input bits per multiplex frame, EEP (all in part B), SM.
TEST(ExtensionsDrmChancod, EepBitsPerMultiplexFrameEqualAnnexJ) {
    struct Row {
        int mode, scheme, pl;
        std::vector<int> occ, bits;
    };
    const std::vector<Row> rows = {
        {0, 2, 0, {0, 1, 2, 3, 4, 5}, {3757, 4248, 7878, 8857, 16374, 18336}},
        {0, 2, 1, {0, 1, 2, 3, 4, 5}, {4509, 5096, 9450, 10628, 19646, 21998}},
        {0, 2, 2, {0, 1, 2, 3, 4, 5}, {5322, 6018, 11157, 12547, 23193, 25976}},
        {0, 2, 3, {0, 1, 2, 3, 4, 5}, {5898, 6664, 12364, 13908, 25704, 28788}},
        {0, 1, 0, {0, 1, 2, 3, 4, 5}, {2505, 2832, 5250, 5904, 10914, 12222}},
        {0, 1, 1, {0, 1, 2, 3, 4, 5}, {3131, 3540, 6565, 7381, 13645, 15280}},
        {1, 2, 0, {0, 1, 2, 3, 4, 5}, {2880, 3312, 6133, 6991, 12727, 14304}},
        {1, 2, 1, {0, 1, 2, 3, 4, 5}, {3456, 3972, 7361, 8390, 15272, 17162}},
        {1, 2, 2, {0, 1, 2, 3, 4, 5}, {4080, 4692, 8688, 9900, 18026, 20264}},
        {1, 2, 3, {0, 1, 2, 3, 4, 5}, {4520, 5196, 9630, 10980, 19980, 22456}},
        {1, 1, 0, {0, 1, 2, 3, 4, 5}, {1920, 2208, 4089, 4662, 8484, 9534}},
        {1, 1, 1, {0, 1, 2, 3, 4, 5}, {2400, 2760, 5111, 5826, 10606, 11920}},
        {2, 2, 0, {3, 5}, {5514, 11581}},
        {2, 2, 1, {3, 5}, {6615, 13898}},
    };
    for (const Row &r : rows)
        for (size_t i = 0; i < r.occ.size(); i++) {
            CParameter P;
            // Equal levels for both parts and a part-A length of 0 make this equal protection: N1
            // must come out 0 and the whole frame is part B.
            SetMsc(P, r.mode, r.occ[i], r.scheme, r.pl, r.pl, 0, 0);
            CMLC m;
            m.ComputeLevelParameters(P, CT_MSC);
            EXPECT_EQ(m.iN[0], 0);
            EXPECT_EQ(P.iNumDecodedBitsMSC, r.bits[i]) << "mode " << r.mode << " scheme " << r.scheme << " pl " << r.pl
                                                       << " occ " << r.occ[i];
        }
}

// UEP: N1 = RYlcm ceil(4X / (S RYlcm)) with S the sum of the part-A rates, in exact fractions.
TEST(ExtensionsDrmChancod, UepPartSizesEqualExactRationalArithmetic) {
    for (int scheme = 1; scheme <= 4; scheme++)
        for (int pa = 0; pa < (scheme == 1 ? 2 : 4); pa++)
            for (int lenA : {1, 17, 100, 333, 600}) {
                CParameter P;
                // Part B gets the mirrored level (0 with 3, 1 with 2), so the two parts never
                // share a rate and a mix-up of their table rows would change the result.
                SetMsc(P, 1, 3, scheme, pa, scheme == 1 ? 1 - pa : 3 - pa, 1, lenA);
                CMLC m;
                m.ComputeLevelParameters(P, CT_MSC);
                std::vector<int> idx;
                // X bytes are 8X bits. In schemes 1 to 3 a level sends two coded bits per cell, so
                // the cells needed are 8X / (2S) = 4X / S.
                long lcm = 0, num = 4L * lenA;
                if (scheme == 1) idx = {McRates16QAM[pa][0], McRates16QAM[pa][1]}, lcm = McRates16QAM[pa][2];
                if (scheme == 2) idx = {McRates64SM[pa][0], McRates64SM[pa][1], McRates64SM[pa][2]}, lcm = McRates64SM[pa][3];
                // The hierarchical rate in column 0 stays out of the sum, because its bits are
                // counted in iNumBitsHierarch and not in part A.
                if (scheme == 3) idx = {McRates64HMsym[pa][1], McRates64HMsym[pa][2]}, lcm = McRates64HMsym[pa][3];
                if (scheme == 4) {
                    for (int i = 1; i < 6; i++) idx.push_back(McRates64HMmix[pa][i]);
                    lcm = McRates64HMmix[pa][6];
                    // In the mixed scheme each of the five levels sends one coded bit per cell, so
                    // the factor 2 in the divisor goes and 8X is left.
                    num = 8L * lenA;
                }
                CFr S{0, 1};
                // Adds the rates as fractions, reducing at each step to keep the terms small. The
                // mixed rates 1/4, 3/10, 1/2, 3/5 and 3/4 sum to 12/5; with X = 100 and an lcm of
                // 20 the quotient below is ceil(4000 / 240) = 17 and N1 is 340.
                for (int i : idx) S = Norm({S.n * R(i).d + R(i).n * S.d, S.d * R(i).d});
                // ceil(num / (S lcm)) = ceil(num S.d / (S.n lcm))
                const long q = (num * S.d + S.n * lcm - 1) / (S.n * lcm);
                long n1 = lcm * q;
                const int nmux = P.CellMappingTable.mscCellsPerMuxFrame;
                // A part A larger than the frame is given up as a whole, not cut down to the
                // frame's size.
                if (n1 > nmux) n1 = 0;
                EXPECT_EQ(m.iN[0], n1) << scheme << " " << pa << " " << lenA;
                EXPECT_EQ(m.iN[0] + m.iN[1], nmux);
                // N1 has to be a multiple of the lcm so that part A ends on a whole puncturing
                // period in every level at once. The fallback value 0 meets this too.
                EXPECT_EQ(m.iN[0] % lcm, 0);
                // The part-A bits of all levels carry at least the X bytes asked for.
                if (n1 > 0) {
                    EXPECT_GE(m.iBitsPartA, 8 * lenA) << scheme << " " << pa << " " << lenA;
                }
                EXPECT_EQ(P.iNumDecodedBitsMSC, m.iBitsPartA + m.iBitsPartB + m.iNumBitsHierarch);
            }
}

TEST(ExtensionsDrmChancod, FacAndSdcLevelParameters) {
    CParameter P;
    CMLC fac;
    fac.ComputeLevelParameters(P, CT_FAC);
    // The 72 FAC bits and 6 tail bits make the 78 columns. They must send 130 bits, two for each
    // of the 65 cells, which is 5 sent bits for every 3 columns with no separate tail row.
    const CVector<int> pat = CChannelCode::BuildPuncturingPattern(0, CT_FAC, 0, 65, 0, 72, 0, 6, 0);
    ASSERT_EQ(pat.Size(), 78);
    int sent = 0;
    for (int i = 0; i < pat.Size(); i++) sent += McBitsOfCode(pat[i]);
    EXPECT_EQ(sent, 130);
    EXPECT_EQ(fac.iNumEncBits, 130);

    P.SetModeAndOccupancy(1, 3);  // 322 SDC cells
    P.eSDCCodingScheme = SDC_16QAM;
    CMLC sdc;
    sdc.ComputeLevelParameters(P, CT_SDC);
    // Y is 632 / 3 = 210, so the two levels carry 210 and 420 bits, 630 in all.
    const int Y = (2 * 322 - 12) / 3;  // 632 is not divisible by 3: the remainder is dropped
    EXPECT_EQ(sdc.iM[0][1], Y);
    EXPECT_EQ(sdc.iM[1][1], 2 * Y);
    EXPECT_EQ(P.iNumSDCBitsPerSFrame, 3 * Y);
    P.eSDCCodingScheme = SDC_4QAM;
    // The same CMLC is used again, so the 16-QAM figures have to be replaced. One level at rate
    // 1/2 leaves (644 - 12) / 2 = 316 bits, which is 322 - 6.
    sdc.ComputeLevelParameters(P, CT_SDC);
    EXPECT_EQ(P.iNumSDCBitsPerSFrame, 322 - 6);
}

TEST(ExtensionsDrmChancod, OversizedPartAGoesWhollyToPartB) {
    CParameter P;
    // With two levels of rates below 1, S is below 2, so 100000 bytes would need more than 200000
    // cells and can't fit the frame.
    SetMsc(P, 1, 0, 1, 0, 1, 0, 100000);
    CMLC m;
    m.ComputeLevelParameters(P, CT_MSC);
    EXPECT_EQ(m.iN[0], 0);
    EXPECT_EQ(m.iN[1], P.CellMappingTable.mscCellsPerMuxFrame);
    EXPECT_EQ(m.iBitsPartA, 0);
}

TEST(ExtensionsDrmChancod, EnergyDispersalEqualsTheStandardsSequence) {
    CEngergyDispersal e;
    e.Init(16, 0);
    CVector<unsigned char> v(16);
    e.Apply(v);
    // Applied to zeros, the dispersal yields its own sequence. These bits satisfy b[i] = b[i-5]
    // xor b[i-9] with ones before the start: b[0] = 1 xor 1 = 0, b[5] = 0 xor 1 = 1, b[9] = 0 xor
    // 0 = 0.
    const int want[16] = {0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0};
    for (int i = 0; i < 16; i++) EXPECT_EQ(v[i], want[i]) << i;
    const auto ref = chancodref::run("disperse", {{1000, 0}, {1000, 37}});
    for (int h : {0, 37}) {
        e.Init(1000, h);
        CVector<unsigned char> z(1000);
        e.Apply(z);
        const auto &r = ref[h ? 1 : 0];
        ASSERT_EQ(r.size(), 1000u);
        for (int i = 0; i < 1000; i++) ASSERT_EQ(z[i], r[i]) << "hier " << h << " bit " << i;
        // The second pass must undo the first. That holds only if Apply starts the sequence afresh
        // on each call instead of carrying on from where it stopped.
        e.Apply(z);
        for (int i = 0; i < 1000; i++) ASSERT_EQ(z[i], 0);
    }
}

TEST(ExtensionsDrmChancod, PermutationsAreBijectionsAndInvert) {
    for (int t0 : {5, 13, 21})
        for (int n : {1, 2, 3, 4, 5, 7, 8, 64, 130, 1000, 1024, 2337, 4096, 12236}) {
            CVector<int> p(n);
            CBlockInterleaver::MakeTable(p, n, t0);
            // The set drops duplicates, so n distinct values with minimum 0 and maximum n - 1 can
            // only be a permutation of 0 to n - 1.
            std::set<int> seen(p.begin(), p.end());
            ASSERT_EQ(int(seen.size()), n) << t0 << " " << n;
            EXPECT_EQ(*seen.begin(), 0);
            EXPECT_EQ(*seen.rbegin(), n - 1);
        }
    // The standard's modulus 2^ceil(log2 n): for a power of two n the sequence runs mod n itself.
    CVector<int> p(1024);
    CBlockInterleaver::MakeTable(p, 1024, 13);
    EXPECT_EQ(p[1], 1024 / 4 - 1);
    // Each entry is t0 times the one before plus s/4 - 1, modulo s: 13 * 255 + 255 = 3570, which
    // leaves 498.
    EXPECT_EQ(p[2], (13 * 255 + 255) % 1024);

    std::mt19937 rng(7);
    for (auto [a, b] : std::vector<std::pair<int, int>>{{0, 130}, {1, 1}, {0, 0}, {344, 3000}, {1, 9}})
        for (int t0 : {13, 21}) {
            CBitInterleaver in;
            CBitDeinterleaver de;
            in.Init(a, b, t0);
            de.Init(a, b, t0);
            CVector<unsigned char> bits(a + b);
            for (int i = 0; i < a + b; i++) bits[i] = rng() & 1;
            // Interleave works in place, so the sent order has to be kept for the comparison.
            CVector<unsigned char> orig = bits;
            in.Interleave(bits);
            CVector<CDistance> d(a + b);
            // The bit travels in the first distance and the position in the second. Floats hold 0
            // and 1 exactly, so the cast back to int below loses nothing.
            for (int i = 0; i < a + b; i++) d[i] = {float(bits[i]), float(i)};
            de.Deinterleave(d);
            for (int i = 0; i < a + b; i++) ASSERT_EQ(int(d[i].rDist0), orig[i]) << a << " " << b << " " << i;
        }
}

// Every rate, lengths through several periods, and each tail pattern, against numpy.
TEST(ExtensionsDrmChancod, MotherCodeAndPuncturingEqualAnIndependentEncoder) {
    std::mt19937 rng(3);
    std::vector<std::vector<int>> req;
    std::vector<CConvEncoder> enc;
    std::vector<CVector<unsigned char>> in;
    for (int ra = 0; ra < MC_NUM_CODE_RATES; ra++)
        for (int rb = 0; rb < MC_NUM_CODE_RATES; rb += 3) {
            // Part A is 8 to 46 bits long and part B 40 to 129, so that both can stop in the
            // middle of a puncturing period.
            const int ma = 8 * (1 + rng() % 5) + int(rng() % 7), mb = 40 + int(rng() % 90);
            // Pick N2 so that the tail index runs over every row of the standard's tail table.
            const int ry = McCodeRates[rb].iRY;
            const int n2 = 50 + int(req.size() % 12) / 2 + 0;
            const int rp = int((unsigned(2 * n2) - 12u) % unsigned(ry));
            CConvEncoder e;
            // The reference is sent bit counts, rates and the tail row, but no cell counts. Here
            // N2 serves to choose the tail row, and rp above must be computed from the same N2 or
            // the two patterns part ways.
            e.Init(CS_16QAM, CT_MSC, 10, n2, ma, mb, ra, rb, 1);
            CVector<unsigned char> bits(ma + mb);
            std::vector<int> r = {ra, rb, ma, mb, rp};
            for (int i = 0; i < ma + mb; i++) r.push_back(bits[i] = rng() & 1);
            req.push_back(r);
            enc.push_back(e);
            in.push_back(bits);
        }
    // Each tail row that can occur once (r_p < RY <= 11), at rate 8/9 (RY 9) and 4/11 (RY 11).
    for (int rp = 0; rp < 11; rp++) {
        const int rb = rp < 9 ? 12 : 3;  // RY 9 and 11: odd, so every remainder occurs
        const int ry = McCodeRates[rb].iRY;
        // Starting at 6 cells makes 2 * n2 - 12 zero, so the unsigned difference can't wrap. Each
        // step adds 2, which with an odd RY reaches every remainder: for rp = 1 and RY = 9 the
        // search stops at n2 = 11, where 10 mod 9 is 1.
        int n2 = 6;
        while (int((unsigned(2 * n2) - 12u) % unsigned(ry)) != rp) n2++;
        CConvEncoder e;
        e.Init(CS_16QAM, CT_MSC, 0, n2, 0, 77, 0, rb, 1);
        CVector<unsigned char> bits(77);
        std::vector<int> r = {0, rb, 0, 77, rp};
        for (int i = 0; i < 77; i++) r.push_back(bits[i] = rng() & 1);
        req.push_back(r);
        enc.push_back(e);
        in.push_back(bits);
    }
    {  // FAC: part B continues over the tail
        CConvEncoder e;
        e.Init(CS_4QAM, CT_FAC, 0, 65, 0, 72, 0, 6, 0);
        CVector<unsigned char> bits(72);
        // A tail row of -1 tells the reference to run the part-B pattern on over the tail bits
        // instead of using a tail row.
        std::vector<int> r = {0, 6, 0, 72, -1};
        for (int i = 0; i < 72; i++) r.push_back(bits[i] = rng() & 1);
        req.push_back(r);
        enc.push_back(e);
        in.push_back(bits);
    }
    const auto ref = chancodref::run("encode", req);
    for (size_t k = 0; k < req.size(); k++) {
        CVector<unsigned char> out(enc[k].NumCodedBits());
        const int n = enc[k].Encode(in[k], out);
        // The lengths must agree before the bits are compared, since the loop indexes both vectors
        // up to n.
        ASSERT_EQ(n, int(ref[k].size())) << "request " << k << " rates " << req[k][0] << "/" << req[k][1];
        for (int i = 0; i < n; i++) ASSERT_EQ(out[i], ref[k][i]) << "request " << k << " bit " << i;
    }
    // All-zero input gives all-zero coded bits, as many as the pattern sends.
    CVector<unsigned char> zeros(enc[0].NumCodedBits() + 8), zin(in[0].Size());
    // The output has 8 spare elements, so the count returned must come from the pattern and not
    // from the vector's size.
    EXPECT_EQ(enc[0].Encode(zin, zeros), enc[0].NumCodedBits());
    for (int i = 0; i < zeros.Size(); i++) EXPECT_EQ(zeros[i], 0);
}

// A part A that would leave part B less than its tail (a stream layout from the air) puts
// everything in part B; every level's code then fits its cells exactly.
TEST(ExtensionsDrmChancod, PartBAlwaysHoldsItsTail) {
    for (int scheme = 1; scheme <= 4; scheme++) {
        CParameter P;
        SetMsc(P, 1, 0, scheme, 0, 0, 0, 0);
        const int nmux = P.CellMappingTable.mscCellsPerMuxFrame;
        // Search the part-A lengths whose N1 comes closest to N_MUX.
        for (int lenA = 100; lenA < 3000; lenA++) {
            P.Stream[0].iLenPartA = lenA;
            CMLC m;
            m.ComputeLevelParameters(P, CT_MSC);
            // The tail needs 12 coded bits per level: 6 cells at two bits per cell, or 12 cells in
            // scheme 4, whose levels send one bit per cell.
            ASSERT_TRUE(m.iN[0] == 0 || m.iN[1] >= (scheme == 4 ? 12 : 6)) << scheme << " " << lenA;
            for (int l = 0; l < m.iLevels; l++) {
                CConvEncoder e;
                e.Init(scheme, CT_MSC, m.iN[0], m.iN[1], m.iM[l][0], m.iM[l][1], m.iCodeRate[l][0], m.iCodeRate[l][1], l);
                ASSERT_EQ(e.NumCodedBits(), m.iNumEncBits) << scheme << " " << lenA << " level " << l;
            }
            // N1 grows with the part-A length, so the first fallback to 0 marks the end of the
            // useful search.
            if (m.iN[0] == 0) break;
        }
        EXPECT_GT(nmux, 0);
    }
}
