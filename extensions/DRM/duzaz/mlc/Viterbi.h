#pragma once
// Viterbi decoder of one level: the rate-1/4, 64-state mother code punctured per trellis
// step and terminated by 6 tail bits.
#include "extensions/DRM/duzaz/mlc/ChannelCode.h"
#include "extensions/DRM/duzaz/util/Vector.h"

class CViterbiDecoder : public CChannelCode {
  public:
    void Init(int eCodingScheme, int eChannelKind, int iN1, int iN2, int iNumInBitsPartA, int iNumInBitsPartB,
              int iCodeRatePartA, int iCodeRatePartB, int iLevel);
    // Reads the metrics from the start, writes the information bits; returns the final metric
    // of state 0 per metric element consumed.
    float Decode(const CVector<CDistance> &vecNewDistance, CVector<unsigned char> &vecbiOutputBits);

  private:
    float rMetricA[MC_NUM_STATES] = {};
    float rMetricB[MC_NUM_STATES] = {};
    float rBranch[8] = {};
    CVector<int> veciTablePuncPat;
    int iNumOutBitsWithMemory = 0;
    int iNumOutBits = 0;
    int iNumCodedBits = 0;
    CMatrix<unsigned char> matbiDecisions;
    // Output combination (B0 B1 B2) of each 7-bit register value.
    unsigned char byOutComb[128] = {};
};
