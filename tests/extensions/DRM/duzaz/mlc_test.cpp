// Bit metrics, the Viterbi decoder, the multilevel decoder and encoder, and the FAC.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/fac/FAC.h"
#include "extensions/DRM/duzaz/mlc/MLC.h"
#include "tests/extensions/DRM/duzaz/chancod_ref.h"

namespace {
// Returns the float's bit pattern, so the comparison below is stricter than ==: +0 and -0 count as
// different, and a NaN equals another NaN with the same bits. The memcpy reads the pattern without
// breaking the aliasing rules.
uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// An MSC of the given scheme and protection (part A of 120 bytes so both parts are used).
void SetMsc(CParameter &P, int scheme, int pl, int lenA) {
    P.SetModeAndOccupancy(1, 3);
    P.eMSCCodingScheme = scheme;
    P.MSCPrLe[0] = pl;
    P.MSCPrLe[1] = pl;
    P.MSCPrLe[2] = pl;
    // Clearing every stream first leaves stream 0's part A length as the only stream setting that
    // varies, so a lenA of 0 gives a multiplex with no part A.
    for (auto &s : P.Stream) s = {};
    P.Stream[0].iLenPartA = lenA;
}
}  // namespace

// Two metric objects get the same cells, decided bits, level and sweep, and differ only in
// bUseSimd. Each scheme runs at each of its levels, for both the first and the later sweep.
TEST(ExtensionsDrmMlc, SimdMetricsEqualScalarBitForBit) {
    std::mt19937 rng(11);
    std::normal_distribution<float> g(0.0f, 0.7f);
    for (int scheme = 0; scheme <= 4; scheme++) {
        const int levels = scheme == 0 ? 1 : scheme == 1 ? 2 : scheme == 4 ? 6 : 3;
        // The small and odd counts leave cells over after any whole vectors, so the handling of
        // the remainder is compared too.
        for (int cells : {1, 3, 7, 64, 1001}) {
            // Scheme 4 has one metric per cell at each level; the others have two, one for the
            // real and one for the imaginary axis.
            const int nel = scheme == 4 ? cells : 2 * cells;
            CVector<CEquSig> in(cells);
            for (int k = 0; k < cells; k++) {
                in[k] = {{g(rng), g(rng)}, std::fabs(g(rng))};
                if (k % 13 == 5) in[k].rChanWeight = 0;
                // Erasures fall on cells 3, 20, 37 and so on. This comes after the zero weight, so
                // it wins where both apply, as at cell 122.
                if (k % 17 == 3) in[k].rChanWeight = MC_ERASURE_WEIGHT;
            }
            CVector<unsigned char> sub[6];
            for (auto &s : sub) {
                s.Init(nel);
                for (int i = 0; i < nel; i++) s[i] = rng() & 1;
            }
            for (int l = 0; l < levels; l++)
                for (bool later : {false, true}) {
                    CMLCMetric a, b;
                    a.Init(cells, scheme);
                    b.Init(cells, scheme);
                    b.bUseSimd = false;
                    CVector<CDistance> da(nel), db(nel);
                    a.ComputeMetrics(in, da, sub, l, later);
                    b.ComputeMetrics(in, db, sub, l, later);
                    for (int i = 0; i < nel; i++) {
                        ASSERT_EQ(Bits(da[i].rDist0), Bits(db[i].rDist0)) << scheme << " " << l << " " << i;
                        ASSERT_EQ(Bits(da[i].rDist1), Bits(db[i].rDist1)) << scheme << " " << l << " " << i;
                    }
                    const int k = 3;
                    if (cells > k) {
                        // The first metric of cell 3, the first erased cell: index 3 in scheme 4,
                        // index 6 where each cell has two. Runs of 1 or 3 cells don't reach it.
                        const int e = scheme == 4 ? k : 2 * k;
                        EXPECT_EQ(da[e].rDist0, 0.0f);  // erased
                        EXPECT_EQ(da[e].rDist1, 0.0f);
                    }
                }
        }
    }
}

TEST(ExtensionsDrmMlc, MetricWorkedForms) {
    CVector<unsigned char> sub[6];
    for (auto &s : sub) s.Init(2);
    CVector<CEquSig> in(1);
    CVector<CDistance> d(2);
    CMLCMetric m;
    m.Init(1, CS_16QAM);
    // The real part 0 is equally far, 0.316, from the nearest point of either bit value, and the
    // weight 2 doubles that to 0.632 for both distances.
    in[0] = {{0.0f, 0.5f}, 2.0f};
    m.ComputeMetrics(in, d, sub, 0, false);
    EXPECT_FLOAT_EQ(d[0].rDist0, 2.0f * 0.31622776f);
    EXPECT_FLOAT_EQ(d[0].rDist1, 2.0f * 0.31622776f);
    // Later sweep: level-1 bit 0 leaves +3a (bit 0) and +a (bit 1).
    m.ComputeMetrics(in, d, sub, 0, true);
    // With the level-1 bit known, one point is left for each bit value: 2 * |0.5 - 0.949| = 0.897
    // for bit 0 and 2 * |0.5 - 0.316| = 0.368 for bit 1.
    EXPECT_FLOAT_EQ(d[1].rDist0, 2.0f * std::fabs(0.5f - 0.9486833f));
    EXPECT_FLOAT_EQ(d[1].rDist1, 2.0f * std::fabs(0.5f - 0.31622776f));
    // 4-QAM
    m.Init(1, CS_4QAM);
    // Bit 0 is the positive point and bit 1 the negative one, so the expected distances are |0.2 -
    // 0.707| = 0.507 on the real axis and |-0.9 + 0.707| = 0.193 on the imaginary.
    in[0] = {{0.2f, -0.9f}, 1.0f};
    m.ComputeMetrics(in, d, sub, 0, false);
    EXPECT_FLOAT_EQ(d[0].rDist0, std::fabs(0.2f - 0.70710677f));
    EXPECT_FLOAT_EQ(d[1].rDist1, std::fabs(-0.9f + 0.70710677f));
    // HMmix level 2 (real axis, level 1) uses level 0's bit, never level 1's.
    m.Init(1, CS_64QAM_HMMIX);
    CVector<CDistance> d1(1);
    in[0] = {{0.5f, 0.0f}, 1.0f};
    sub[0][0] = 1;
    sub[1][0] = 0;
    m.ComputeMetrics(in, d1, sub, 2, false);
    const float a0 = d1[0].rDist0, a1 = d1[0].rDist1;
    sub[1][0] = 1;
    m.ComputeMetrics(in, d1, sub, 2, false);
    EXPECT_EQ(a0, d1[0].rDist0);
    EXPECT_EQ(a1, d1[0].rDist1);
    // Level-0 bit 1: the negative half {-1, -5, -3, -7}; level-1 bit 0 {-1, -5}, bit 1 {-3, -7}.
    EXPECT_FLOAT_EQ(a0, std::fabs(0.5f + 0.15430336f));
    // From 0.5 the nearest point of each pair is the inner one, -1 or -3 in units of 0.154, which
    // gives 0.654 for bit 0 and 0.963 for bit 1.
    EXPECT_FLOAT_EQ(a1, std::fabs(0.5f + 0.46291006f));
}

// Words encoded by numpy at every code rate, a few bits flipped, decoded again.
TEST(ExtensionsDrmMlc, ViterbiRecoversIndependentlyEncodedWordsWithSparseErrors) {
    std::mt19937 rng(5);
    // Requests and ready decoders are collected first, so the external encoder runs once for all
    // the rates. Entry k of req, dec and coded must stay the same rate.
    std::vector<std::vector<int>> req;
    std::vector<CViterbiDecoder> dec;
    for (int r = 0; r < MC_NUM_CODE_RATES; r++) {
        const int mb = 400 + int(rng() % 50);
        int n2 = 300;
        CViterbiDecoder v;
        v.Init(CS_16QAM, CT_MSC, 0, n2, 0, mb, 0, r, 1);
        // With n2 at 300 this is 588 modulo the rate's iRY.
        const int rp = int((unsigned(2 * n2) - 12u) % unsigned(McCodeRates[r].iRY));
        // Five header values come before the information bits, which is why the checks below read
        // the length at index 3 and the bits from index 5.
        std::vector<int> q = {0, r, 0, mb, rp};
        for (int i = 0; i < mb; i++) q.push_back(rng() & 1);
        req.push_back(q);
        dec.push_back(v);
    }
    const auto coded = chancodref::run("encode", req);
    for (size_t k = 0; k < req.size(); k++) {
        const int n = int(coded[k].size());
        CVector<CDistance> m(n);
        // One error every 60 coded bits, spread out: within what every rate corrects.
        int flips = 0;
        for (int i = 0; i < n; i++) {
            int b = coded[k][i];
            if (i % 60 == 31) b ^= 1, flips++;
            // The received value costs 0 and the other costs 1, so a flipped bit looks just as
            // certain as a correct one. The decoder gets no hint of where the errors are.
            m[i] = b ? CDistance{1.0f, 0.0f} : CDistance{0.0f, 1.0f};
        }
        const int mb = req[k][3];
        CVector<unsigned char> out(mb);
        dec[k].Decode(m, out);
        int errs = 0;
        for (int i = 0; i < mb; i++) errs += out[i] != req[k][5 + i];
        EXPECT_EQ(errs, 0) << "rate " << k << " with " << flips << " flipped bits";
    }
    // Perfect all-zero word: zeros out and a final metric of 0.
    CViterbiDecoder v;
    v.Init(CS_4QAM, CT_FAC, 0, 65, 0, 72, 0, 6, 0);
    CVector<CDistance> m(130, CDistance{0.0f, 1.0f});
    // Filled with ones, so the zeros expected below must have been written by Decode. The 130
    // metrics are two for each of the 65 cells.
    CVector<unsigned char> out(72, 1);
    EXPECT_EQ(v.Decode(m, out), 0.0f);
    for (int i = 0; i < 72; i++) EXPECT_EQ(out[i], 0);
}

TEST(ExtensionsDrmMlc, EncodeMapDecodeIsBitExactForEverySchemeAndLevel) {
    std::mt19937 rng(9);
    struct Case {
        int kind, scheme, pl, lenA, iters;
    };
    std::vector<Case> cases = {{CT_FAC, 0, 0, 0, 1}, {CT_SDC, 0, 0, 0, 1}, {CT_SDC, 1, 0, 0, 1}, {CT_SDC, 1, 0, 0, 0}};
    // Adds 28 MSC cases to the four above: two protection levels for scheme 1 and four for the
    // others, each with and without part A. Odd protection levels decode with one iteration, even
    // ones with none.
    for (int scheme = 1; scheme <= 4; scheme++)
        for (int pl = 0; pl < (scheme == 1 ? 2 : 4); pl++)
            for (int lenA : {0, 120}) cases.push_back({CT_MSC, scheme, pl, lenA, pl % 2});
    for (const Case &c : cases) {
        CParameter P;
        SetMsc(P, c.kind == CT_MSC ? c.scheme : 1, c.pl, c.lenA);
        P.eSDCCodingScheme = c.kind == CT_SDC ? c.scheme : 0;
        CMLCEncoder enc;
        CMLCDecoder dec;
        // The channel type is set before Configure on both sides, and both are configured from the
        // same P, so their bit counts must agree.
        enc.eChannelType = c.kind;
        dec.eChannelType = c.kind;
        dec.SetNumIterations(c.iters);
        enc.Configure(P);
        dec.Configure(P);
        const int nb = enc.NumInputBits();
        // Without this, a configuration that yields no bits would pass with zero errors.
        ASSERT_GT(nb, 0);
        ASSERT_EQ(dec.NumOutputBits(), nb);
        CVector<unsigned char> bits(nb), got(nb);
        for (int i = 0; i < nb; i++) bits[i] = rng() & 1;
        CVector<std::complex<float>> cells(enc.iNumCells);
        enc.Encode(bits, cells);
        CVector<CEquSig> in(enc.iNumCells);
        for (int k = 0; k < enc.iNumCells; k++) in[k] = {cells[k], 1.0f};
        dec.Decode(in, got);
        int errs = 0;
        for (int i = 0; i < nb; i++) errs += got[i] != bits[i];
        EXPECT_EQ(errs, 0) << "kind " << c.kind << " scheme " << c.scheme << " pl " << c.pl << " lenA " << c.lenA;
        // Mean cell power 1 (the constellations are normalised).
        double pw = 0;
        for (int k = 0; k < enc.iNumCells; k++) pw += std::norm(cells[k]);
        EXPECT_NEAR(pw / enc.iNumCells, 1.0, 0.08) << c.scheme;
    }
}

TEST(ExtensionsDrmMlc, FacRoundTripsAndABadCrcStoresNothing) {
    CParameter tx;
    tx.SetModeAndOccupancy(1, 3);
    tx.eMSCCodingScheme = 1;
    tx.eSDCCodingScheme = 0;
    tx.eSymbolInterlMode = 1;
    tx.iNumAudioService = 1;
    tx.iNumDataService = 0;
    tx.Service[0].iServiceID = 0xE1C238;
    tx.Service[0].eAudDataFlag = 0;
    tx.Service[0].iLanguage = 5;
    tx.Service[0].iServiceDescr = 17;
    tx.Service[0].eCAIndication = 0;
    tx.iFrameIDTransm = 2;
    CFACTransmit ft;
    ft.Init(tx);
    CVector<unsigned char> fac(72);
    ft.EncodeFAC(fac, tx);

    // Through the 4-QAM multilevel code and back.
    CMLCEncoder enc;
    CMLCDecoder dec;
    enc.eChannelType = dec.eChannelType = CT_FAC;
    enc.Configure(tx);
    dec.Configure(tx);
    CVector<std::complex<float>> cells(65);
    enc.Encode(fac, cells);
    CVector<CEquSig> in(65);
    // The gain and offset move the 4-QAM values without changing a sign: on the real axis ±0.707
    // becomes 0.666 or -0.466, on the imaginary 0.516 or -0.616. The FAC must still decode
    // exactly.
    for (int k = 0; k < 65; k++) in[k] = {cells[k] * 0.8f + std::complex<float>(0.1f, -0.05f), 1.0f};
    CVector<unsigned char> got(72);
    dec.Decode(in, got);

    CParameter rx;
    CFACReceive fr;
    ASSERT_EQ(fr.DecodeFAC(got, rx), 1);
    EXPECT_EQ(rx.eSpectOccup, 3);
    EXPECT_EQ(rx.eMSCCodingScheme, 1);
    EXPECT_EQ(rx.eSDCCodingScheme, 0);
    EXPECT_EQ(rx.eSymbolInterlMode, 1);
    EXPECT_EQ(rx.iNumAudioService, 1);
    EXPECT_EQ(rx.iNumDataService, 0);
    EXPECT_EQ(rx.iFrameIDReceiv, 2);
    EXPECT_EQ(rx.Service[0].iServiceID, 0xE1C238u);
    EXPECT_EQ(rx.Service[0].iLanguage, 5);
    EXPECT_EQ(rx.Service[0].iServiceDescr, 17);
    EXPECT_EQ(rx.Service[0].eCAIndication, 0);

    // Frame 0 is sent as identity 3 and read back as 0.
    tx.iFrameIDTransm = 0;
    ft.EncodeFAC(fac, tx);
    // The identity is two bits, the more significant first, at positions 1 and 2.
    EXPECT_EQ(fac[1] * 2 + fac[2], 3);

    // A corrupt CRC: nothing stored, unless permissive.
    CVector<unsigned char> bad = got;
    bad[70] ^= 1;
    // This bit is worth 2 in the occupancy field, hence 3 turning into 1.
    bad[5] ^= 1;  // occupancy would change to 1
    CParameter rx2;
    // An occupancy that is neither the 3 that was sent nor the 1 in the damaged block, so storing
    // either would show.
    rx2.SetSpectrumOccupancy(5);
    const int before = rx2.eSpectOccup;
    EXPECT_EQ(fr.DecodeFAC(bad, rx2), 0);
    EXPECT_EQ(rx2.eSpectOccup, before);
    EXPECT_EQ(rx2.Service[0].iServiceID, SERV_ID_NONE);
    // The same damaged block is now accepted. Its service ID still reads correctly because neither
    // flipped bit lies in that field.
    rx2.lenient_RSCI = true;
    EXPECT_EQ(fr.DecodeFAC(bad, rx2), 1);
    EXPECT_EQ(rx2.Service[0].iServiceID, 0xE1C238u);
}
