/*
 * Finds the cheapest path through a 64-state trellis and reads the information bits off it. Init
 * fixes the trellis length, the puncturing code of each step, the number of metrics needed and the
 * output table, and must run before Decode. Decode then makes a forward pass that stores one
 * decision per state and step, and a backward pass from state 0 that follows those decisions. Two
 * metric buffers swap roles after each step.
 */
#include "extensions/DRM/duzaz/mlc/Viterbi.h"

void CViterbiDecoder::Init(int eCodingScheme, int eChannelKind, int iN1, int iN2, int iNumInBitsPartA,
                           int iNumInBitsPartB, int iCodeRatePartA, int iCodeRatePartB, int iLevel) {
    iNumOutBits = (iNumInBitsPartA > 0 ? iNumInBitsPartA : 0) + (iNumInBitsPartB > 0 ? iNumInBitsPartB : 0);
    iNumOutBitsWithMemory = iNumOutBits + MC_NUM_TAIL_BITS;
    veciTablePuncPat = BuildPuncturingPattern(eCodingScheme, eChannelKind, iN1, iN2, iNumInBitsPartA,
                                              iNumInBitsPartB, iCodeRatePartA, iCodeRatePartB, iLevel);
    matbiDecisions.Init(iNumOutBitsWithMemory, MC_NUM_STATES);
    iNumCodedBits = 0;
    for (int t = 0; t < iNumOutBitsWithMemory; t++) {
        const int c = veciTablePuncPat[t];
        // The fallback to code 1 matches the one in Decode, so this sum equals the number of
        // metrics read there and the length check holds.
        iNumCodedBits += McBitsOfCode(c >= 1 && c <= 5 ? c : 1);
    }
    // The 7-bit index is the old 6-bit state followed by the new input bit, the form in which the
    // butterflies look it up.
    for (int r = 0; r < 128; r++)
        byOutComb[r] = static_cast<unsigned char>((byParity[r & MC_GEN_B0] << 2) | (byParity[r & MC_GEN_B1] << 1) |
                                                  byParity[r & MC_GEN_B2]);
}

float CViterbiDecoder::Decode(const CVector<CDistance> &vecNewDistance, CVector<unsigned char> &vecbiOutputBits) {
    // Metrics shorter than the code (never from the multilevel decoder): no bits rather than
    // a read past their end.
    if (vecNewDistance.Size() < iNumCodedBits || vecbiOutputBits.Size() < iNumOutBits) return 0;
    float *pOld = rMetricA, *pNew = rMetricB;
    pOld[0] = 0;
    // The encoder starts in state 0; the large start cost keeps paths from other states from
    // winning as long as real costs stay far below it.
    for (int s = 1; s < MC_NUM_STATES; s++) pOld[s] = 1e10f;
    int e = 0;
    for (int t = 0; t < iNumOutBitsWithMemory; t++) {
        // Branch metric of each (B0, B1, B2); B3 repeats B0.
        const CDistance *d = &vecNewDistance[0] + e;
        int code = veciTablePuncPat[t];
        if (code < 1 || code > 5) code = 1;
        // Only eight output combinations exist, so their costs are summed once per step and shared
        // by all 128 branches.
        for (int c = 0; c < 8; c++) {
            const int b0 = c >> 2, b1 = (c >> 1) & 1, b2 = c & 1;
            auto m = [](const CDistance &x, int b) { return b ? x.rDist1 : x.rDist0; };
            float r;
            switch (code) {
            case 1: r = m(d[0], b0) + m(d[1], b1) + m(d[2], b2) + m(d[3], b0); break;
            case 2: r = m(d[0], b0) + m(d[1], b1) + m(d[2], b2); break;
            case 3: r = m(d[0], b0) + m(d[1], b1); break;
            case 4: r = m(d[0], b0); break;
            default: r = m(d[0], b0) + m(d[1], b2); break;
            }
            rBranch[c] = r;
        }
        e += McBitsOfCode(code);

        unsigned char *dec = &matbiDecisions[t][0];
        // 32 butterflies: new states 2j and 2j + 1 from old j and j + 32.
        for (int j = 0; j < 32; j++) {
            const float o0 = pOld[j], o1 = pOld[j + 32];
            for (int u = 0; u < 2; u++) {
                const int s = 2 * j + u;
                const float c0 = o0 + rBranch[byOutComb[(j << 1) | u]];
                const float c1 = o1 + rBranch[byOutComb[((j + 32) << 1) | u]];
                // On equal costs the predecessor j + 32 wins.
                const bool pick1 = !(c0 < c1);
                pNew[s] = pick1 ? c1 : c0;
                // The decision is the top bit of the chosen predecessor: 0 for j, 1 for j + 32.
                dec[s] = pick1;
            }
        }
        float *tmp = pOld;
        pOld = pNew;
        pNew = tmp;
    }

    // The tail bits bring the encoder back to state 0, so the trace starts there without comparing
    // final costs.
    int state = 0;
    for (int l = 0; l < iNumOutBits; l++) {
        // The top bit of the old state entered six steps earlier, so the last step already yields
        // the last information bit and the tail never reaches the output.
        const int d = matbiDecisions[iNumOutBitsWithMemory - 1 - l][state];
        vecbiOutputBits[iNumOutBits - 1 - l] = static_cast<unsigned char>(d);
        // Rebuilds the predecessor: state 5 with decision 1 gives 32 + 2 = 34, and from 34 an
        // input of 1 leads back to 5.
        state = (d << 5) | (state >> 1);
    }
    return e > 0 ? pOld[0] / float(e) : pOld[0];
}
