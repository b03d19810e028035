#pragma once
// The DRM block permutation, the bit-wise interleavers of one level (parts A and B permuted
// apart), the energy dispersal and the convolutional encoder.
#include <cstdint>

#include "extensions/DRM/duzaz/mlc/ChannelCode.h"
#include "extensions/DRM/duzaz/util/Vector.h"

class CBlockInterleaver {
  public:
    virtual ~CBlockInterleaver() = default;
    // First n entries of the table (sized by the caller): s = 2^ceil(log2 n), q = s/4 - 1,
    // P(0) = 0, P(i) = (t0 P(i-1) + q) mod s, stepped again while not below n. One function for
    // the bit interleavers (t0 13, 21) and the symbol interleaver (t0 5).
    static void MakeTable(CVector<int> &veciTable, int iFrameSize, int it0);
    static void BuildPermutation(CVector<int> &veciTable, int iFrameSize, int it0) {
        MakeTable(veciTable, iFrameSize, it0);
    }
};

class CBitInterleaver : public CBlockInterleaver {
  public:
    void Init(int iNewx_in1, int iNewx_in2, int it_0);
    void Interleave(CVector<unsigned char> &InOut);

  protected:
    int ix_in1 = 0;
    int ix_in2 = 0;
    CVector<int> veciIntTable1;
    CVector<int> veciIntTable2;
    CVector<unsigned char> vecInterlMemory1;
    CVector<unsigned char> vecInterlMemory2;
};

class CBitDeinterleaver : public CBlockInterleaver {
  public:
    void Init(int iNewx_in1, int iNewx_in2, int it_0);
    void Deinterleave(CVector<CDistance> &vecInput);

  protected:
    int ix_in1 = 0;
    int ix_in2 = 0;
    CVector<int> veciIntTable1;
    CVector<int> veciIntTable2;
    CVector<CDistance> vecDeinterlMemory1;
    CVector<CDistance> vecDeinterlMemory2;
};

// Scrambling with x^9 + x^5 + 1 from all ones, restarted per block and run separately over the
// hierarchical bits and the rest. Applying it twice restores the input.
class CEngergyDispersal {
  public:
    virtual ~CEngergyDispersal() = default;
    void Init(int iNewNumInBits, int iNewLengthHigherProtBits);
    void ProcessData(CVector<unsigned char> &InOut) const;
    void Apply(CVector<unsigned char> &InOut) const { ProcessData(InOut); }

  protected:
    int iNumInBits = 0;
    int iNumHierarchBits = 0;
};

class CConvEncoder : public CChannelCode {
  public:
    void Init(int eCodingScheme, int eChannelKind, int iN1, int iN2, int iNumInBitsPartA, int iNumInBitsPartB,
              int iCodeRatePartA, int iCodeRatePartB, int iLevel);
    // Coded bits written, one per element, tail included.
    int Encode(const CVector<unsigned char> &vecInputData, CVector<unsigned char> &vecOutputData) const;
    int NumCodedBits() const;
    const CVector<int> &Pattern() const { return veciTablePuncPat; }

  protected:
    int iNumInBits = 0;
    int iNumInBitsWithMemory = 0;
    CVector<int> veciTablePuncPat;
};
