/*
 * Holds the bit-level steps around the multilevel code: energy dispersal, convolutional encoding
 * with puncturing, and the interleaving of one level's coded bits with its inverse for soft
 * metrics. Each class is sized by Init and then works on one block at a time, the interleavers and
 * the dispersal in place. On the sending side the order is dispersal, encoding, interleaving; a
 * receiver undoes them in reverse. Both interleaver classes build their tables with MakeTable from
 * the same sizes and t0, which is what makes one the inverse of the other.
 */
#include "extensions/DRM/duzaz/mlc/Interleaver.h"

void CBlockInterleaver::MakeTable(CVector<int> &veciTable, int iFrameSize, int it0) {
    if (iFrameSize <= 0) return;
    veciTable[0] = 0;
    if (iFrameSize < 2) return;
    int64_t s = 1;
    while (s < iFrameSize) s <<= 1;
    // Below 8 the sequence has no full period (s = 4 gives q = 0 and stays at 0): the
    // smallest modulus with an odd q keeps such short parts a permutation.
    if (s < 8) s = 8;
    const int64_t q = s / 4 - 1;
    int64_t v = 0;
    for (int i = 1; i < iFrameSize; i++) {
        // Values not below the frame size are skipped, and the walk goes on from the skipped
        // value. For n = 10 and t0 = 13, s = 16 and q = 3: 3 is kept, 10 is skipped, then 5, 4 and
        // 7 follow. The loop ends and no index repeats because an odd q and a t0 of the form 4k +
        // 1 make the sequence visit every value below s once per period; a new t0 must keep that
        // form.
        do v = (it0 * v + q) % s;
        while (v >= iFrameSize);
        veciTable[i] = int(v);
    }
}

// Sizes are in coded bits, not cells. Either part may be empty: a zero or negative size gives an
// empty table and the loops skip it.
void CBitInterleaver::Init(int iNewx_in1, int iNewx_in2, int it_0) {
    ix_in1 = iNewx_in1 > 0 ? iNewx_in1 : 0;
    ix_in2 = iNewx_in2 > 0 ? iNewx_in2 : 0;
    veciIntTable1.Init(ix_in1);
    vecInterlMemory1.Init(ix_in1);
    if (ix_in1 > 0) MakeTable(veciIntTable1, ix_in1, it_0);
    veciIntTable2.Init(ix_in2);
    vecInterlMemory2.Init(ix_in2);
    MakeTable(veciIntTable2, ix_in2, it_0);
}

void CBitInterleaver::Interleave(CVector<unsigned char> &InOut) {
    // Reads through the table, so with the n = 10 example output 1 comes from input 3. The result
    // is built in separate memory since writing in place would destroy bits still to be read. Part
    // B indices count from the start of part B, hence the added offset.
    for (int i = 0; i < ix_in1; i++) vecInterlMemory1[i] = InOut[veciIntTable1[i]];
    for (int i = 0; i < ix_in2; i++) vecInterlMemory2[i] = InOut[ix_in1 + veciIntTable2[i]];
    for (int i = 0; i < ix_in1; i++) InOut[i] = vecInterlMemory1[i];
    for (int i = 0; i < ix_in2; i++) InOut[ix_in1 + i] = vecInterlMemory2[i];
}

void CBitDeinterleaver::Init(int iNewx_in1, int iNewx_in2, int it_0) {
    ix_in1 = iNewx_in1 > 0 ? iNewx_in1 : 0;
    ix_in2 = iNewx_in2 > 0 ? iNewx_in2 : 0;
    veciIntTable1.Init(ix_in1);
    vecDeinterlMemory1.Init(ix_in1);
    if (ix_in1 > 0) MakeTable(veciIntTable1, ix_in1, it_0);
    veciIntTable2.Init(ix_in2);
    vecDeinterlMemory2.Init(ix_in2);
    MakeTable(veciIntTable2, ix_in2, it_0);
}

void CBitDeinterleaver::Deinterleave(CVector<CDistance> &vecInput) {
    // Writes through the table where the interleaver reads through it: the metric at position 1
    // returns to position 3. No inverse table is needed.
    for (int i = 0; i < ix_in1; i++) vecDeinterlMemory1[veciIntTable1[i]] = vecInput[i];
    for (int i = 0; i < ix_in2; i++) vecDeinterlMemory2[veciIntTable2[i]] = vecInput[ix_in1 + i];
    for (int i = 0; i < ix_in1; i++) vecInput[i] = vecDeinterlMemory1[i];
    for (int i = 0; i < ix_in2; i++) vecInput[ix_in1 + i] = vecDeinterlMemory2[i];
}

void CEngergyDispersal::Init(int iNewNumInBits, int iNewLengthHigherProtBits) {
    iNumInBits = iNewNumInBits > 0 ? iNewNumInBits : 0;
    iNumHierarchBits = iNewLengthHigherProtBits > 0 ? iNewLengthHigherProtBits : 0;
}

void CEngergyDispersal::ProcessData(CVector<unsigned char> &InOut) const {
    uint32_t regHier = 0x1FF, reg = 0x1FF;
    const int n = iNumInBits < InOut.Size() ? iNumInBits : InOut.Size();
    // Each register moves only on its own bits, so the sequence for the remaining bits starts from
    // all ones whatever the hierarchical length. The feedback takes the generated bit and not the
    // data, so a wrong input bit spoils just one output bit. From all ones the first five
    // generated bits are 0 and the sixth is 1.
    for (int i = 0; i < n; i++) {
        uint32_t &r = i < iNumHierarchBits ? regHier : reg;
        const uint32_t p = ((r >> 8) ^ (r >> 4)) & 1u;
        InOut[i] = static_cast<unsigned char>((InOut[i] & 1u) ^ p);
        r = ((r << 1) | p) & 0x1FF;
    }
}

void CConvEncoder::Init(int eCodingScheme, int eChannelKind, int iN1, int iN2, int iNumInBitsPartA,
                        int iNumInBitsPartB, int iCodeRatePartA, int iCodeRatePartB, int iLevel) {
    iNumInBits = (iNumInBitsPartA > 0 ? iNumInBitsPartA : 0) + (iNumInBitsPartB > 0 ? iNumInBitsPartB : 0);
    iNumInBitsWithMemory = iNumInBits + MC_NUM_TAIL_BITS;
    veciTablePuncPat = BuildPuncturingPattern(eCodingScheme, eChannelKind, iN1, iN2, iNumInBitsPartA,
                                              iNumInBitsPartB, iCodeRatePartA, iCodeRatePartB, iLevel);
}

// Sums the pattern, tail included, and so gives the exact output space that Encode demands.
int CConvEncoder::NumCodedBits() const {
    int n = 0;
    for (int j = 0; j < iNumInBitsWithMemory; j++) n += McBitsOfCode(veciTablePuncPat[j]);
    return n;
}

int CConvEncoder::Encode(const CVector<unsigned char> &vecInputData, CVector<unsigned char> &vecOutputData) const {
    uint32_t reg = 0;
    int o = 0;
    // A block shorter than the code writes nothing rather than past its end.
    if (vecOutputData.Size() < NumCodedBits() || vecInputData.Size() < iNumInBits) return 0;
    for (int j = 0; j < iNumInBitsWithMemory; j++) {
        // The newest bit enters at bit 0. In the last six steps only zeros enter, which brings the
        // encoder back to state 0 and gives the decoder a known end state.
        reg = (reg << 1) & 0xFF;
        if (j < iNumInBits && vecInputData[j] != 0) reg |= 1u;
        const unsigned char b0 = byParity[reg & MC_GEN_B0], b1 = byParity[reg & MC_GEN_B1],
                            b2 = byParity[reg & MC_GEN_B2];
        switch (veciTablePuncPat[j]) {
        case 1:
            // The fourth output repeats b0 because the fourth generator equals the first.
            vecOutputData[o++] = b0, vecOutputData[o++] = b1, vecOutputData[o++] = b2, vecOutputData[o++] = b0;
            break;
        case 2: vecOutputData[o++] = b0, vecOutputData[o++] = b1, vecOutputData[o++] = b2; break;
        case 3: vecOutputData[o++] = b0, vecOutputData[o++] = b1; break;
        case 4: vecOutputData[o++] = b0; break;
        case 5: vecOutputData[o++] = b0, vecOutputData[o++] = b2; break;
        default: break;
        }
    }
    return o;
}
