#pragma once
// Bit metrics of one level of the multilevel code: the weighted distance along the axis to
// the nearest constellation point still possible for each hypothesis, given the bits of the
// other levels that are already known.
#include "extensions/DRM/duzaz/mlc/ChannelCode.h"
#include "extensions/DRM/duzaz/util/Vector.h"

// A not-yet-received cell's weight (bit pattern 0x7F7FC99E): its metrics are zeroed.
constexpr float MC_ERASURE_WEIGHT = 3.4e38f;

// Axis alphabets indexed by the level bits, level 0 most significant.
extern const float McTab4QAM[2];
extern const float McTab16QAM[4];
extern const float McTab64SM[8];
extern const float McTab64HMsym[8];

class CMLCMetric {
  public:
    virtual ~CMLCMetric() = default;
    void Init(int iNewInputBlockSize, int eNewCodingScheme);
    // Writes 2 x cells metrics (HMmix: cells); vecSubsetDef are the six re-encoded levels.
    void ComputeMetrics(const CVector<CEquSig> &vecInput, CVector<CDistance> &vecOutputMetrics,
                        const CVector<unsigned char> *vecSubsetDef, int iLevel, bool bIteration) const;

    // The 4-lane path (GCC vector extensions: SSE on x86, NEON on ARM) or the plain loop; both
    // give the same numbers bit for bit.
    bool bUseSimd = true;

  private:
    int iInputBlockSize = 0;
    int eMapType = CS_4QAM;
};
