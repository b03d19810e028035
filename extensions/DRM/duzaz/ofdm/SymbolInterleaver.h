#pragma once
// MSC symbol interleaving over one frame (short) or five frames (long), and its inverse.
#include <complex>

#include "extensions/DRM/duzaz/mlc/Interleaver.h"
#include "extensions/DRM/duzaz/util/Modul.h"

class CParameter;

constexpr int SYMB_INTERL_ROWS = 5;
constexpr int SYMB_INTERL_T0 = 5;

class CSymbDeinterleaver : public CReceiverModul<CEquSig, CEquSig>, public CBlockInterleaver {
  public:
    // Sizes, table and a fresh store from the parameter record (what InitInternal does).
    void Configure(CParameter &P);
    // One frame of N cells in; N cells out, or 0 while the start-up frame is suppressed.
    int Deinterleave(const CVector<CEquSig> &vecIn, CVector<CEquSig> &vecOut);

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;

    int iN = 0;
    int iDepth = 1;
    int iSuppress = 0;
    CVector<int> veciPerm;
    CMatrix<CEquSig> matcRows;
    int iRow[SYMB_INTERL_ROWS] = {0, 1, 2, 3, 4};
};

class CSymbInterleaver : public CTransmitterModul<std::complex<float>, std::complex<float>>,
                         public CBlockInterleaver {
  public:
    void Configure(CParameter &P);
    void Interleave(const CVector<std::complex<float>> &vecIn, CVector<std::complex<float>> &vecOut);

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;

    int iN = 0;
    int iDepth = 1;
    CVector<int> veciPerm;
    CMatrix<std::complex<float>> matcRows;
    int iRow[SYMB_INTERL_ROWS] = {0, 1, 2, 3, 4};
};
