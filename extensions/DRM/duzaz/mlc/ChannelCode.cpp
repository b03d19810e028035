/*
 * Works out how a channel's multilevel code fills its cells: the information bits of each level in
 * parts A and B, and the coded bits sent at each trellis step. ComputeLevelParameters runs first,
 * picks rate rows from the constellation and protection levels and fills the record.
 * BuildPuncturingPattern then takes the same cell counts, bit counts and rate indices and lays out
 * one level. The two share one piece of arithmetic, floor((coded - 12) / RY) periods plus a 12 +
 * r_p bit tail, so a change to one needs the matching change in the other. For MSC and SDC the bit
 * counts also go back to CParameter.
 */
#include "extensions/DRM/duzaz/mlc/ChannelCode.h"

#include <cstdint>

#include "extensions/DRM/duzaz/Parameter.h"

// Column codes: 1 = B0 B1 B2 B3, 2 = B0 B1 B2, 3 = B0 B1, 4 = B0, 5 = B0 B2. Rows in the order
// 1/4, 3/10, 1/3, 4/11, 1/2, 4/7, 3/5, 2/3, 8/11, 3/4, 4/5, 7/8, 8/9.
const CCodeRate McCodeRates[MC_NUM_CODE_RATES] = {
    {1, 4, {1, 0, 0, 0, 0, 0, 0, 0}},  {3, 10, {1, 2, 2, 0, 0, 0, 0, 0}}, {1, 3, {2, 0, 0, 0, 0, 0, 0, 0}},
    {4, 11, {2, 2, 2, 3, 0, 0, 0, 0}}, {1, 2, {3, 0, 0, 0, 0, 0, 0, 0}},  {4, 7, {3, 5, 3, 4, 0, 0, 0, 0}},
    {3, 5, {3, 4, 3, 0, 0, 0, 0, 0}},  {2, 3, {3, 4, 0, 0, 0, 0, 0, 0}},  {8, 11, {3, 4, 4, 3, 4, 4, 3, 4}},
    {3, 4, {3, 4, 4, 0, 0, 0, 0, 0}},  {4, 5, {3, 4, 4, 4, 0, 0, 0, 0}},  {7, 8, {3, 4, 4, 4, 4, 4, 4, 0}},
    {8, 9, {3, 4, 4, 4, 4, 4, 4, 4}}};

// Tail pattern r_p sends 12 + r_p bits over the six tail steps.
const int32_t McTailPatterns[MC_NUM_TAIL_PATTERNS][MC_NUM_TAIL_BITS] = {
    {3, 3, 3, 3, 3, 3}, {2, 3, 3, 3, 3, 3}, {2, 3, 3, 2, 3, 3}, {2, 2, 3, 2, 3, 3},
    {2, 2, 3, 2, 2, 3}, {2, 2, 2, 2, 3, 2}, {2, 2, 2, 2, 2, 2}, {1, 2, 2, 2, 2, 2},
    {1, 2, 2, 1, 2, 2}, {1, 1, 2, 1, 2, 2}, {1, 1, 2, 1, 1, 2}, {1, 1, 1, 1, 2, 1}};

// The last column is the least common multiple of the RY values of the part A rates in its row,
// and must be recomputed when a rate index changes. Row 1 of the 64-QAM SM table has rates 1/3,
// 2/3 and 4/5, so lcm(3, 3, 5) = 15.
const int32_t McRates16QAM[2][3] = {{2, 7, 3}, {4, 9, 4}};
const int32_t McRates64SM[4][4] = {{0, 4, 9, 4}, {2, 7, 10, 15}, {4, 9, 11, 8}, {7, 10, 12, 45}};
// In both hierarchical tables column 0 is the rate of level 0, looked up with the hierarchical
// protection level, while the other columns use the level of part A or B. Column 0 therefore stays
// out of the multiple: row 2 here has 4/7 and 7/8 on levels 1 and 2, giving 56.
const int32_t McRates64HMsym[4][4] = {{4, 1, 6, 10}, {5, 3, 8, 11}, {6, 5, 11, 56}, {7, 7, 12, 9}};
const int32_t McRates64HMmix[4][7] = {
    {4, 0, 1, 4, 6, 9, 20}, {5, 2, 3, 7, 8, 10, 165}, {6, 4, 5, 9, 11, 11, 56}, {7, 7, 7, 10, 12, 12, 45}};

// Rows follow EMLCCodingScheme. The last row goes in pairs because mixed mapping spends two
// levels, one per axis, where the other 64-QAM schemes spend one. Users must test for -1 before
// taking an entry as an interleaver index.
const int32_t McInterlTable[5][MC_MAX_NUM_LEVELS] = {{1, -1, -1, -1, -1, -1},
                                                     {0, 1, -1, -1, -1, -1},
                                                     {-1, 0, 1, -1, -1, -1},
                                                     {-1, 0, 1, -1, -1, -1},
                                                     {-1, -1, 0, 0, 1, 1}};

int McBitsOfCode(int iCode) {
    static const int n[6] = {0, 4, 3, 2, 1, 2};
    return (iCode >= 1 && iCode <= 5) ? n[iCode] : 0;
}

CChannelCode::CChannelCode() {
    for (int i = 0; i < 256; i++) {
        int p = 0;
        // Only seven bits count, one per position of the constraint length, so bit 7 of the index
        // has no effect on the result.
        for (int b = 0; b < 7; b++) p ^= (i >> b) & 1;
        byParity[i] = uint8_t(p);
    }
}

// Parts A and B each start their rate's pattern afresh, and the six tail entries follow directly.
// The result has one entry per trellis step, so the encoder can walk it in step with its input.
// Negative bit counts are taken as zero, which still leaves a valid tail.
CVector<int> CChannelCode::BuildPuncturingPattern(int eCodingScheme, int eChannelKind, int iN1, int iN2,
                                                  int iNumInBitsPartA, int iNumInBitsPartB, int iCodeRatePartA,
                                                  int iCodeRatePartB, int iLevel) {
    const int mA = iNumInBitsPartA > 0 ? iNumInBitsPartA : 0;
    const int mB = iNumInBitsPartB > 0 ? iNumInBitsPartB : 0;
    CVector<int> v(mA + mB + MC_NUM_TAIL_BITS);
    const CCodeRate &rA = McCodeRates[iCodeRatePartA];
    const CCodeRate &rB = McCodeRates[iCodeRatePartB];

    // T is the number of coded bits the level has for part B. Two bits per cell is the normal
    // case; mixed mapping gives a level one bit per cell, and a hierarchical level 0 ignores the
    // split and spans both parts.
    int T = 2 * iN2;
    if (eCodingScheme == CS_64QAM_HMSYM && iLevel == 0) T = 2 * (iN1 + iN2);
    if (eCodingScheme == CS_64QAM_HMMIX) T = iLevel == 0 ? iN1 + iN2 : iN2;
    // Unsigned as in the standard's formula; a part B below 6 cells still gives a valid row.
    const int rp = int((uint32_t(T) - 12u) % uint32_t(rB.iRY));

    for (int i = 0; i < mA; i++) v[i] = rA.iCode[i % rA.iRX];
    // Traced for rate 1/3 and 100 part B cells: T = 200, 188 / 3 gives 62 periods (186 bits) and
    // r_p = 2, whose tail row sends 3+2+2+3+2+2 = 14 bits, so 186 + 14 = 200. RY is at most 11,
    // which keeps r_p inside the tail table.
    for (int i = 0; i < mB; i++) v[mA + i] = rB.iCode[i % rB.iRX];
    for (int i = 0; i < MC_NUM_TAIL_BITS; i++) {
        // The FAC has no tail pattern of its own and carries on with the part B pattern. At rate
        // 3/5 its 72 bits take 24 periods or 120 coded bits, and the tail codes 3 4 3 3 4 3 add
        // 10, which fills the 130 bits of 65 cells.
        if (eChannelKind == CT_FAC) v[mA + mB + i] = rB.iCode[(mB + i) % rB.iRX];
        else v[mA + mB + i] = McTailPatterns[rp][i];
    }
    return v;
}

namespace {
// Rates are summed as exact fractions because a rounding error could push the ceiling for N1 up by
// a whole step. Add does not reduce; at most five rates with denominators up to 11 stay far inside
// 64 bits.
struct CFrac {
    int64_t n, d;
};
CFrac Rate(int idx) { return {McCodeRates[idx].iRX, McCodeRates[idx].iRY}; }
CFrac Add(CFrac a, CFrac b) { return {a.n * b.d + b.n * a.d, a.d * b.d}; }
// Bits of a part of 'coded' coded bits less the tail: RX * floor((coded - 12) / RY), never negative.
int PartBits(int idx, int coded) {
    // With fewer than 12 coded bits the division gives zero or a negative number, and both end as
    // 0 bits.
    const int q = (coded - 12) / McCodeRates[idx].iRY;
    return q > 0 ? McCodeRates[idx].iRX * q : 0;
}
}  // namespace

// Each channel kind takes its own branch. Only the MSC can have a part A or hierarchical bits; FAC
// and SDC put all cells in part B. Coders size their buffers from this record, so it has to be
// filled before they are set up.
void CMLC::ComputeLevelParameters(CParameter &P, int eChannelKind) {
    eChannelType = eChannelKind;
    if (eChannelKind == CT_FAC) {
        iLevels = 1;
        eCodingScheme = CS_4QAM;
        iNumCells = 65;
        iN[0] = 0;
        iN[1] = 65;
        iCodeRate[0][0] = 0;
        iCodeRate[0][1] = 6;
        iM[0][0] = 0;
        iM[0][1] = 72;
        iBitsPartA = 0;
        iBitsPartB = 72;
        iNumBitsHierarch = 0;
        iNumEncBits = 130;
        piInterlSequ = McInterlTable[CS_4QAM];
        return;
    }
    if (eChannelKind == CT_SDC) {
        const int cells = P.CellMappingTable.sdcCellsPerSuperFrame;
        const int scheme = P.eSDCCodingScheme;
        // Another scheme value skips the block, so the record keeps its previous layout and the
        // bit count reported below is the previous one.
        if (scheme == SDC_4QAM || scheme == SDC_16QAM) {
            for (auto &l : iM) l[0] = l[1] = 0;
            eCodingScheme = scheme == SDC_4QAM ? CS_4QAM : CS_16QAM;
            iNumCells = cells;
            iN[0] = 0;
            iN[1] = cells;
            iNumEncBits = 2 * cells;
            iNumBitsHierarch = 0;
            iBitsPartA = 0;
            piInterlSequ = McInterlTable[eCodingScheme];
            if (scheme == SDC_4QAM) {
                iLevels = 1;
                iCodeRate[0][0] = 0;
                iCodeRate[0][1] = 4;
                iM[0][1] = PartBits(4, 2 * cells);
                iBitsPartB = iM[0][1];
            } else {
                iLevels = 2;
                iCodeRate[0][0] = 0;
                iCodeRate[0][1] = 2;
                iCodeRate[1][0] = 0;
                iCodeRate[1][1] = 7;
                // With 100 cells each level gets 200 coded bits: level 0 at rate 1/3 carries 62
                // bits and level 1 at rate 2/3 carries 124, 186 in all.
                iM[0][1] = PartBits(2, 2 * cells);
                iM[1][1] = PartBits(7, 2 * cells);
                iBitsPartB = iM[0][1] + iM[1][1];
            }
        }
        P.SetNumDecodedBitsSDC(iBitsPartB);
        return;
    }

    // MSC
    const int scheme = P.eMSCCodingScheme;
    // As for the SDC, an unknown scheme leaves the last layout in force and reports its counts
    // again.
    if (scheme < CS_16QAM || scheme > CS_64QAM_HMMIX) {
        P.SetNumDecodedBitsMSC(iBitsPartA + iBitsPartB + iNumBitsHierarch);
        P.SetNumBitsHierarchical(iNumBitsHierarch);
        return;
    }
    const int nmux = P.CellMappingTable.mscCellsPerMuxFrame;
    auto lvl = [](int v) { return (v >= 0 && v <= 3) ? v : 0; };
    const int PA = lvl(P.MSCPrLe[0]), PB = lvl(P.MSCPrLe[1]), PH = lvl(P.MSCPrLe[2]);
    // Part A is sized for the sum over the first four streams, since they share one part A region
    // in the multiplex frame.
    int64_t X = 0;
    for (int i = 0; i < 4 && i < int(P.Stream.size()); i++) X += P.Stream[i].iLenPartA;

    eCodingScheme = scheme;
    const bool mix = scheme == CS_64QAM_HMMIX;
    iNumCells = nmux;
    piInterlSequ = McInterlTable[scheme];
    for (auto &l : iM) l[0] = l[1] = 0;
    for (auto &l : iCodeRate) l[0] = l[1] = 0;
    iNumBitsHierarch = 0;

    // Per level: rate index for part A and part B; whether the level is the hierarchical one.
    int rate[MC_MAX_NUM_LEVELS][2] = {};
    bool hier0 = false;
    int rylcm = 1;
    CFrac S{0, 1};
    // X counts bytes. A level carries two coded bits per cell, so N1 cells hold 2 * N1 * S
    // information bits, and 8 * X bits need 4 * X / S cells. Mixed mapping has one coded bit per
    // cell and level, hence 8 * X there.
    int64_t num = 4 * X;
    switch (scheme) {
    case CS_16QAM:
        iLevels = 2;
        for (int l = 0; l < 2; l++) rate[l][0] = McRates16QAM[PA][l], rate[l][1] = McRates16QAM[PB][l];
        rylcm = McRates16QAM[PA][2];
        for (int l = 0; l < 2; l++) S = Add(S, Rate(rate[l][0]));
        break;
    case CS_64QAM_SM:
        iLevels = 3;
        for (int l = 0; l < 3; l++) rate[l][0] = McRates64SM[PA][l], rate[l][1] = McRates64SM[PB][l];
        rylcm = McRates64SM[PA][3];
        for (int l = 0; l < 3; l++) S = Add(S, Rate(rate[l][0]));
        break;
    case CS_64QAM_HMSYM:
        iLevels = 3;
        hier0 = true;
        rate[0][0] = rate[0][1] = McRates64HMsym[PH][0];
        for (int l = 1; l < 3; l++) rate[l][0] = McRates64HMsym[PA][l], rate[l][1] = McRates64HMsym[PB][l];
        rylcm = McRates64HMsym[PA][3];
        // Level 0 is left out of S because it carries hierarchical bits and none of part A.
        for (int l = 1; l < 3; l++) S = Add(S, Rate(rate[l][0]));
        break;
    default:  // HMmix
        iLevels = 6;
        hier0 = true;
        rate[0][0] = rate[0][1] = McRates64HMmix[PH][0];
        for (int l = 1; l < 6; l++) rate[l][0] = McRates64HMmix[PA][l], rate[l][1] = McRates64HMmix[PB][l];
        rylcm = McRates64HMmix[PA][6];
        for (int l = 1; l < 6; l++) S = Add(S, Rate(rate[l][0]));
        num = 8 * X;
        break;
    }
    iNumEncBits = mix ? nmux : 2 * nmux;

    // N1 = RYlcm * ceil(num / (S * RYlcm)), exactly: S = S.n / S.d.
    const int64_t den = S.n * rylcm;
    int64_t q = den > 0 ? (num * S.d + den - 1) / den : 0;
    int64_t n1 = int64_t(rylcm) * q;
    // Part B must hold at least its tail (6 steps, 12 coded bits); a stream layout from the
    // air that leaves less would make the code longer than the cells: all goes to part B.
    if (n1 > nmux || nmux - n1 < (mix ? 12 : 6)) n1 = 0;
    iN[0] = int(n1);
    iN[1] = nmux - iN[0];

    iBitsPartA = iBitsPartB = 0;
    for (int l = 0; l < iLevels; l++) {
        iCodeRate[l][0] = rate[l][0];
        iCodeRate[l][1] = rate[l][1];
        if (hier0 && l == 0) {
            // The hierarchical level is coded as one block over all cells, so its size uses the
            // whole frame and not N2. Its bits are stored as part B of level 0 but kept out of
            // iBitsPartB, or the total below would count them twice.
            iNumBitsHierarch = PartBits(rate[0][1], mix ? nmux : 2 * nmux);
            iM[0][1] = iNumBitsHierarch;
            continue;
        }
        const CCodeRate &ra = McCodeRates[rate[l][0]];
        const int codedA = mix ? iN[0] : 2 * iN[0];
        // The division is exact because N1 is a multiple of this rate's RY. Part A has no tail, as
        // the trellis runs straight on into part B, which alone gives up the 12 bits.
        iM[l][0] = int(int64_t(ra.iRX) * codedA / ra.iRY);
        iM[l][1] = PartBits(rate[l][1], mix ? iN[1] : 2 * iN[1]);
        iBitsPartA += iM[l][0];
        iBitsPartB += iM[l][1];
    }
    P.SetNumDecodedBitsMSC(iBitsPartA + iBitsPartB + iNumBitsHierarch);
    P.SetNumBitsHierarchical(iNumBitsHierarch);
}
