/*
 * Runs the multilevel code in both directions between a channel's bits and its constellation
 * cells. The encoder scrambles the bits, deals them out to the levels, encodes and interleaves
 * each level and maps all levels together onto cells. The decoder works level by level, feeds its
 * decisions back as re-encoded bits to help the other levels, then collects the bits and
 * unscrambles them. Both sides take their sizes from ComputeLevelParameters and share
 * ForEachBitRange, so the bit order cannot differ between them. Configure has to run before any
 * block and again whenever the parameters change.
 */
#include "extensions/DRM/duzaz/mlc/MLC.h"

#include "extensions/DRM/duzaz/Parameter.h"

namespace {
// Bits of level l in the channel's output order: hierarchical bits first, then part A of every
// level, then part B of every level (the hierarchical level's part B is its hierarchical bits).
template <class F>
void ForEachBitRange(const CMLC &m, F f) {
    // The callback gets the level, the offset within that level's bits, the offset in the
    // channel's block and the length. For a 16-QAM SDC of 100 cells the part A ranges are empty,
    // level 0 fills positions 0 to 61 and level 1 positions 62 to 185. Lengths may be zero, so
    // callbacks must accept empty ranges.
    int pos = 0;
    const bool hier = m.iNumBitsHierarch > 0;
    if (hier) {
        f(0, 0, pos, m.iNumBitsHierarch);
        pos += m.iNumBitsHierarch;
    }
    for (int l = hier ? 1 : 0; l < m.iLevels; l++) {
        f(l, 0, pos, m.iM[l][0]);
        pos += m.iM[l][0];
    }
    for (int l = hier ? 1 : 0; l < m.iLevels; l++) {
        f(l, m.iM[l][0], pos, m.iM[l][1]);
        pos += m.iM[l][1];
    }
}
int Pos(int v) { return v > 0 ? v : 0; }
}  // namespace

void CMLCDecoder::Configure(CParameter &P) {
    ComputeLevelParameters(P, eChannelType);
    // 4-QAM has a single level, so there is no other level whose decisions could improve a second
    // pass.
    iNumIterations = eCodingScheme == CS_4QAM ? 0 : iInitNumIterations;
    // Marks the first level whose bits no later level needs in the final pass. In mixed mapping
    // levels 4 and 5 lie on different axes, so neither helps the other and re-encoding can stop
    // one level sooner.
    iIndexLastBranch = eCodingScheme == CS_64QAM_HMMIX ? iLevels - 2 : iLevels - 1;
    const int total = NumOutputBits();
    EnergyDisp.Init(total, iNumBitsHierarch);
    for (int l = 0; l < iLevels; l++)
        ViterbiDecoder[l].Init(eCodingScheme, eChannelType, iN[0], iN[1], iM[l][0], iM[l][1], iCodeRate[l][0],
                               iCodeRate[l][1], l);
    for (int l = 0; l < iLevels; l++)
        ConvEncoder[l].Init(eCodingScheme, eChannelType, iN[0], iN[1], iM[l][0], iM[l][1], iCodeRate[l][0],
                            iCodeRate[l][1], l);
    const bool mix = eCodingScheme == CS_64QAM_HMMIX;
    // Coded bits per level for each part: one per cell in mixed mapping, two otherwise. These must
    // match the lengths the encoders produce, or the permutation would cross the boundary between
    // the parts.
    const int a = mix ? iN[0] : 2 * iN[0], b = mix ? iN[1] : 2 * iN[1];
    BitDeinterleaver[0].Init(a, b, 13);
    BitDeinterleaver[1].Init(a, b, 21);
    BitInterleaver[0].Init(a, b, 13);
    BitInterleaver[1].Init(a, b, 21);
    MLCMetric.Init(iNumCells, eCodingScheme);
    vecMetric.Init(iNumEncBits);
    for (int l = 0; l < MC_MAX_NUM_LEVELS; l++) {
        vecDecOutBits[l].Init(l < iLevels ? Pos(iM[l][0]) + Pos(iM[l][1]) : 0);
        // Sized for every level: the metric reads the re-encoded bits of all of them.
        vecSubsetDef[l].Init(iNumEncBits);
    }
    vecLastPoints.Init(iNumCells);
    iInBlockSize = iNumCells;
    iOutBlockSize = total;
}

float CMLCDecoder::Decode(const CVector<CEquSig> &vecIn, CVector<unsigned char> &vecOut) {
    for (int i = 0; i < iNumCells; i++) vecLastPoints[i] = vecIn[i].cValue;
    // Levels are decoded from 0 upwards. In the first pass a level can use only the decisions of
    // those below it; from the second on, the flag tells the metric that the higher ones have bits
    // too. One extra iteration with three levels takes six Viterbi runs and five re-encodings,
    // three in the first pass and two in the last.
    for (int p = 0; p <= iNumIterations; p++)
        for (int l = 0; l < iLevels; l++) {
            MLCMetric.ComputeMetrics(vecIn, vecMetric, vecSubsetDef, l, p > 0);
            const int il = piInterlSequ[l];
            // The metrics arrive in cell order and the Viterbi decoder needs trellis order.
            if (il != -1) BitDeinterleaver[il].Deinterleave(vecMetric);
            // Overwritten at each level, so the value returned is that of the highest level in the
            // final pass.
            rAccMetric = ViterbiDecoder[l].Decode(vecMetric, vecDecOutBits[l]);
            if (p < iNumIterations || l < iIndexLastBranch) {
                ConvEncoder[l].Encode(vecDecOutBits[l], vecSubsetDef[l]);
                // The re-encoded bits go back to cell order, since the metric for the next level
                // matches them with received cells.
                if (il != -1) BitInterleaver[il].Interleave(vecSubsetDef[l]);
            }
        }
    ForEachBitRange(*this, [&](int l, int from, int pos, int n) {
        for (int i = 0; i < n; i++) vecOut[pos + i] = vecDecOutBits[l][from + i];
    });
    // Unscrambling waits until the bits are in channel order, because the encoder scrambled them
    // in that order before dealing them out.
    EnergyDisp.ProcessData(vecOut);
    return rAccMetric;
}

void CMLCDecoder::InitInternal(CParameter &P) { Configure(P); }
void CMLCDecoder::ProcessBlock(CParameter &) { Decode(*pInputVector, *pOutputVector); }

void CFACMLCDecoder::InitInternal(CParameter &P) {
    // The kind is set before the base call because Configure selects the level layout by it. The
    // SDC and MSC variants, and the encoders below, follow the same order.
    eChannelType = CT_FAC;
    CMLCDecoder::InitInternal(P);
}
void CSDCMLCDecoder::InitInternal(CParameter &P) {
    eChannelType = CT_SDC;
    CMLCDecoder::InitInternal(P);
}
void CMSCMLCDecoder::InitInternal(CParameter &P) {
    eChannelType = CT_MSC;
    CMLCDecoder::InitInternal(P);
}

void CQAMMapper::Init(int iNewOutputBlockSize, int eNewCodingScheme) {
    iOutputBlockSize = iNewOutputBlockSize;
    eMapType = eNewCodingScheme;
}

void CQAMMapper::Map(const CVector<unsigned char> *v, CVector<std::complex<float>> &out) const {
    // Builds a table index with the first listed level as the most significant bit: bits 1, 0, 1
    // give 5. Outside mixed mapping, cell k takes bit 2k of each level for the real part and bit
    // 2k + 1 for the imaginary part.
    auto idx = [&](int e, std::initializer_list<int> levels) {
        int i = 0;
        for (int l : levels) i = (i << 1) | (v[l][e] & 1);
        return i;
    };
    for (int k = 0; k < iOutputBlockSize; k++) {
        switch (eMapType) {
        case CS_4QAM: out[k] = {McTab4QAM[v[0][2 * k] & 1], McTab4QAM[v[0][2 * k + 1] & 1]}; break;
        case CS_16QAM: out[k] = {McTab16QAM[idx(2 * k, {0, 1})], McTab16QAM[idx(2 * k + 1, {0, 1})]}; break;
        case CS_64QAM_SM: out[k] = {McTab64SM[idx(2 * k, {0, 1, 2})], McTab64SM[idx(2 * k + 1, {0, 1, 2})]}; break;
        case CS_64QAM_HMSYM:
            out[k] = {McTab64HMsym[idx(2 * k, {0, 1, 2})], McTab64HMsym[idx(2 * k + 1, {0, 1, 2})]};
            break;
        // Mixed mapping uses one bit per level and cell: the even levels select the real part from
        // the hierarchical table, the odd ones the imaginary part from the standard table. Any
        // value not listed above lands here as well.
        default: out[k] = {McTab64HMsym[idx(k, {0, 2, 4})], McTab64SM[idx(k, {1, 3, 5})]}; break;
        }
    }
}

void CMLCEncoder::Configure(CParameter &P) {
    ComputeLevelParameters(P, eChannelType);
    const int total = NumInputBits();
    EnergyDisp.Init(total, iNumBitsHierarch);
    for (int l = 0; l < iLevels; l++)
        ConvEncoder[l].Init(eCodingScheme, eChannelType, iN[0], iN[1], iM[l][0], iM[l][1], iCodeRate[l][0],
                            iCodeRate[l][1], l);
    const bool mix = eCodingScheme == CS_64QAM_HMMIX;
    const int a = mix ? iN[0] : 2 * iN[0], b = mix ? iN[1] : 2 * iN[1];
    BitInterleaver[0].Init(a, b, 13);
    BitInterleaver[1].Init(a, b, 21);
    QAMMapping.Init(iNumCells, eCodingScheme);
    // Scrambling works in place, so it needs a copy to leave the caller's input unchanged.
    vecScrambled.Init(total);
    for (int l = 0; l < MC_MAX_NUM_LEVELS; l++) {
        vecLevelBits[l].Init(l < iLevels ? Pos(iM[l][0]) + Pos(iM[l][1]) : 0);
        vecEncBits[l].Init(iNumEncBits);
    }
    // Bits in and cells out, the reverse of the decoder's block sizes.
    iInBlockSize = total;
    iOutBlockSize = iNumCells;
}

void CMLCEncoder::Encode(const CVector<unsigned char> &vecIn, CVector<std::complex<float>> &vecOut) {
    const int total = NumInputBits();
    for (int i = 0; i < total; i++) vecScrambled[i] = vecIn[i] & 1;
    EnergyDisp.ProcessData(vecScrambled);
    // The decoder's copy with source and target exchanged, which is why both go through the same
    // range function.
    ForEachBitRange(*this, [&](int l, int from, int pos, int n) {
        for (int i = 0; i < n; i++) vecLevelBits[l][from + i] = vecScrambled[pos + i];
    });
    for (int l = 0; l < iLevels; l++) {
        ConvEncoder[l].Encode(vecLevelBits[l], vecEncBits[l]);
        const int il = piInterlSequ[l];
        if (il != -1) BitInterleaver[il].Interleave(vecEncBits[l]);
    }
    // Mapping has to wait for all levels, as each cell takes bits from every one of them.
    QAMMapping.Map(vecEncBits, vecOut);
}

void CMLCEncoder::InitInternal(CParameter &P) { Configure(P); }
void CMLCEncoder::ProcessBlock(CParameter &) { Encode(*pInputVector, *pOutputVector); }

void CFACMLCEncoder::InitInternal(CParameter &P) {
    eChannelType = CT_FAC;
    CMLCEncoder::InitInternal(P);
}
void CSDCMLCEncoder::InitInternal(CParameter &P) {
    eChannelType = CT_SDC;
    CMLCEncoder::InitInternal(P);
}
void CMSCMLCEncoder::InitInternal(CParameter &P) {
    eChannelType = CT_MSC;
    CMLCEncoder::InitInternal(P);
}
