/*
 * Spreads the MSC cells of a frame over iDepth frames and gathers them again. Both classes keep a
 * ring of rows in matcRows, reached through iRow, and permute with the same kind of table, so
 * depth and N must match at both ends. Configure must run before the first block; each call then
 * turns the ring by one frame.
 */
#include "extensions/DRM/duzaz/ofdm/SymbolInterleaver.h"

#include "extensions/DRM/duzaz/Parameter.h"

namespace {
int Depth(int eMode, int iOld) {
    if (eMode == 0) return 5;
    if (eMode == 1) return 1;
    return iOld;
}
// Renames rows instead of moving cells: {0, 1, 2, 3, 4} becomes {4, 0, 1, 2, 3}.
void StepRows(int *row, int D) {
    for (int i = 0; i < D; i++)
        if (--row[i] < 0) row[i] = D - 1;
}
}  // namespace

void CSymbDeinterleaver::Configure(CParameter &P) {
    iN = P.CellMappingTable.mscCellsPerMuxFrame;
    iDepth = Depth(P.eSymbolInterlMode, iDepth);
    veciPerm.Init(iN);
    MakeTable(veciPerm, iN, SYMB_INTERL_T0);
    matcRows.Init(SYMB_INTERL_ROWS, iN);
    // Cells not yet received carry the erasure weight: the bit metrics ignore them.
    const CEquSig erased{{3.4e38f, 0.0f}, 3.4e38f};
    for (int r = 0; r < SYMB_INTERL_ROWS; r++)
        for (int i = 0; i < iN; i++) matcRows[r][i] = erased;
    for (int i = 0; i < SYMB_INTERL_ROWS; i++) iRow[i] = i;
    iSuppress = 1;
    iInBlockSize = iN;
    iMaxOutBlockSize = iN;
}

int CSymbDeinterleaver::Deinterleave(const CVector<CEquSig> &vecIn, CVector<CEquSig> &vecOut) {
    const int D = iDepth;
    // A cell with i % D = j waits D - 1 - j frames here after j frames in the interleaver, so at D
    // = 5 each cell is 4 frames late in total.
    for (int i = 0; i < iN; i++) matcRows[iRow[i % D]][veciPerm[i]] = vecIn[i];
    const CVector<CEquSig> &out = matcRows[iRow[D - 1]];
    for (int i = 0; i < iN; i++) vecOut[i] = out[i];
    StepRows(iRow, D);
    // The suppressed call has already stored its cells and turned the rows, so its input is kept.
    if (iSuppress > 0) {
        iSuppress--;
        return 0;
    }
    return iN;
}

void CSymbDeinterleaver::InitInternal(CParameter &P) { Configure(P); }

void CSymbDeinterleaver::ProcessBlock(CParameter &) { iOutBlockSize = Deinterleave(*pInputVector, *pOutputVector); }

void CSymbInterleaver::Configure(CParameter &P) {
    iN = P.CellMappingTable.mscCellsPerMuxFrame;
    iDepth = Depth(P.eSymbolInterlMode, iDepth);
    veciPerm.Init(iN);
    MakeTable(veciPerm, iN, SYMB_INTERL_T0);
    matcRows.Init(SYMB_INTERL_ROWS, iN);
    for (int i = 0; i < SYMB_INTERL_ROWS; i++) iRow[i] = i;
    iInBlockSize = iN;
    iOutBlockSize = iN;
    iMaxOutBlockSize = 2 * iN;
}

void CSymbInterleaver::Interleave(const CVector<std::complex<float>> &vecIn, CVector<std::complex<float>> &vecOut) {
    const int D = iDepth;
    for (int i = 0; i < iN; i++) matcRows[iRow[0]][i] = vecIn[i];
    // iRow[j] holds the frame written j calls ago.
    for (int k = 0; k < iN; k++) vecOut[k] = matcRows[iRow[k % D]][veciPerm[k]];
    StepRows(iRow, D);
}

void CSymbInterleaver::InitInternal(CParameter &P) { Configure(P); }

void CSymbInterleaver::ProcessBlock(CParameter &) { Interleave(*pInputVector, *pOutputVector); }
