#pragma once
// The multilevel code's constant tables (code rates, puncturing and tail patterns, rate
// combinations per protection level, bit interleaver per level), the mother code's parity
// table and the level parameters (cells and bits of each level and part).
#include <cstdint>

#include "extensions/DRM/duzaz/util/Vector.h"

class CParameter;

// Constellation of a multilevel coder; the parameter record stores the same numbers.
enum EMLCCodingScheme { CS_4QAM = 0, CS_16QAM = 1, CS_64QAM_SM = 2, CS_64QAM_HMSYM = 3, CS_64QAM_HMMIX = 4 };
enum EMLCChannelKind { CT_MSC = 0, CT_SDC = 1, CT_FAC = 2 };

constexpr int MC_MAX_NUM_LEVELS = 6;
constexpr int MC_NUM_OUTPUT_BITS = 4;  // rate-1/4 mother code
constexpr int MC_CONSTRAINT_LENGTH = 7;
constexpr int MC_NUM_STATES = 64;
constexpr int MC_NUM_TAIL_BITS = 6;
constexpr int MC_NUM_CODE_RATES = 13;
constexpr int MC_NUM_TAIL_PATTERNS = 12;

// Generator polynomials 133, 171, 145, 133 (octal), newest bit in bit 0.
constexpr uint8_t MC_GEN_B0 = 0x6D, MC_GEN_B1 = 0x4F, MC_GEN_B2 = 0x53;

struct CCodeRate {
    int32_t iRX;         // information bits per puncturing period
    int32_t iRY;         // coded bits sent per period
    int32_t iCode[8];    // column code per information bit (1..5), 0 beyond the period
};
extern const CCodeRate McCodeRates[MC_NUM_CODE_RATES];
extern const int32_t McTailPatterns[MC_NUM_TAIL_PATTERNS][MC_NUM_TAIL_BITS];
// Coded bits a column code sends (index = code; 0 and unknown codes: 0).
int McBitsOfCode(int iCode);

// MSC rate combinations per protection level, indices into McCodeRates; last entry RYlcm.
extern const int32_t McRates16QAM[2][3];
extern const int32_t McRates64SM[4][4];
extern const int32_t McRates64HMsym[4][4];
extern const int32_t McRates64HMmix[4][7];
// Bit interleaver per level and constellation (-1: none; 0: t0 13; 1: t0 21).
extern const int32_t McInterlTable[5][MC_MAX_NUM_LEVELS];

class CChannelCode {
  public:
    CChannelCode();
    virtual ~CChannelCode() = default;

    // Column code per trellis step of one level: part-A bits + part-B bits + 6 entries.
    static CVector<int> BuildPuncturingPattern(int eCodingScheme, int eChannelKind, int iN1, int iN2,
                                               int iNumInBitsPartA, int iNumInBitsPartB, int iCodeRatePartA,
                                               int iCodeRatePartB, int iLevel);

  protected:
    // Parity of bits 0-6 of the index.
    uint8_t byParity[256];
};

// Level parameters of one channel; the decoder and the encoder share them.
class CMLC {
  public:
    virtual ~CMLC() = default;
    // Fills the record and, for MSC and SDC, stores the bit counts in the parameter record.
    void ComputeLevelParameters(CParameter &P, int eChannelKind);

    int iLevels = 0;
    int iM[MC_MAX_NUM_LEVELS][2] = {};  // information bits of level l in part A, part B
    int iN[2] = {};                     // cells of part A, part B
    int iBitsPartA = 0;
    int iBitsPartB = 0;
    int iNumBitsHierarch = 0;
    int iNumCells = 0;
    int iCodeRate[MC_MAX_NUM_LEVELS][2] = {};
    const int32_t *piInterlSequ = nullptr;
    int iNumEncBits = 0;
    int eChannelType = CT_MSC;
    int eCodingScheme = CS_4QAM;
};
