/*
 * Builds transmit symbols in two stages that both read the grid in P.CellMappingTable.
 * COFDMCellMapping merges MSC, FAC and SDC cells with pilots into one row of carriers, and
 * COFDMModulation transforms that row into time samples, adds the guard interval and shifts the
 * signal to the output frequency. Configure must run before either stage and again when the grid
 * changes. The mapper's place in the super frame is its own symbol counter plus P.iFrameIDTransm,
 * and after each symbol it sets the input sizes for the next one.
 */
#include "extensions/DRM/duzaz/ofdm/OFDMTransmit.h"

#include <cmath>
#include <cstring>

#include "extensions/DRM/duzaz/Parameter.h"

void COFDMCellMapping::Configure(CParameter &P) {
    const CCellMappingTable &t = P.CellMappingTable;
    iNumSymPerFrame = t.symbolsPerFrame;
    iNumCarrier = t.numCarriers;
    // Both counters must be cleared before the Next calls below, which use them to find the table
    // row.
    iSymbolCounterAbs = 0;
    P.iFrameIDTransm = 0;
    // The amplitudes equal the innermost axis values of the 16QAM and 64QAM alphabets.
    const float a = P.eMSCCodingScheme == 1 ? 0.3162278f : 0.1543034f;
    cDummyCells[0] = {a, a};
    cDummyCells[1] = {a, -a};
    iInBlockSize = NextMSC(P);
    iInBlockSize2 = NextFAC(P);
    iInBlockSize3 = NextSDC(P);
    iOutBlockSize = iNumCarrier;
}

void COFDMCellMapping::InitInternal(CParameter &P) { Configure(P); }

namespace {
// The tables cover a whole super frame: with 15 symbols per frame, symbol 3 of frame 2 is row 33.
int Row(const CParameter &P, int sym, int spf) { return P.iFrameIDTransm * spf + sym; }
}  // namespace

int COFDMCellMapping::NextMSC(const CParameter &P) const {
    return P.CellMappingTable.mscCellsPerSymbol[Row(P, iSymbolCounterAbs, iNumSymPerFrame)];
}
int COFDMCellMapping::NextFAC(const CParameter &P) const {
    return P.CellMappingTable.facCellsPerSymbol[Row(P, iSymbolCounterAbs, iNumSymPerFrame)];
}
int COFDMCellMapping::NextSDC(const CParameter &P) const {
    return P.CellMappingTable.sdcCellsPerSymbol[Row(P, iSymbolCounterAbs, iNumSymPerFrame)];
}

void COFDMCellMapping::MapSymbol(CParameter &P, const std::complex<float> *pMSC, const std::complex<float> *pFAC,
                                 const std::complex<float> *pSDC, CVector<std::complex<float>> &vecOut) {
    const CCellMappingTable &t = P.CellMappingTable;
    const int S = Row(P, iSymbolCounterAbs, iNumSymPerFrame);
    const int nMSC = t.mscCellsPerSymbol[S];
    int iMSC = 0, iFAC = 0, iSDC = 0, iDummy = 0;
    for (int c = 0; c < iNumCarrier; c++) {
        const int f = t.cellFlags[S][c];
        // A symbol can have more MSC flags than input cells, because the table takes the super
        // frame's remainder off its last symbol. The surplus alternates between the two dummies
        // instead of reading past pMSC.
        if (f & CELL_MSC) vecOut[c] = iMSC < nMSC ? pMSC[iMSC++] : cDummyCells[(iDummy++) & 1];
        else if (f & CELL_FAC) vecOut[c] = pFAC[iFAC++];
        else if (f & CELL_SDC) vecOut[c] = pSDC[iSDC++];
        else if (f & CELL_PILOT) vecOut[c] = t.pilotValues[S][c];
        else vecOut[c] = 0;
    }
    // Advancing comes before the size updates, so the block sizes describe the symbol to be mapped
    // next. The frame number wraps at 3, the number of frames in the tables.
    if (++iSymbolCounterAbs == iNumSymPerFrame) {
        iSymbolCounterAbs = 0;
        P.iFrameIDTransm = (P.iFrameIDTransm + 1) % 3;
    }
    iInBlockSize = NextMSC(P);
    iInBlockSize2 = NextFAC(P);
    iInBlockSize3 = NextSDC(P);
}

void COFDMCellMapping::ProcessBlock(CParameter &P) {
    MapSymbol(P, pInputVector->data(), pInputVector2->data(), pInputVector3->data(), *pOutputVector);
}

COFDMModulation::~COFDMModulation() {
    if (plan) fftwf_destroy_plan(plan);
    if (pBuf) fftwf_free(pBuf);
}

void COFDMModulation::Configure(CParameter &P) {
    const CCellMappingTable &t = P.CellMappingTable;
    iShiftedKmin = t.kMinBin;
    iEndIndex = t.kMaxBin + 1;
    iGuardSize = t.guardLength;
    // The plan is bound to pBuf and its length, so both are replaced together, and only when the
    // size changes.
    if (iDFTSize != t.fftSize || !plan) {
        if (plan) fftwf_destroy_plan(plan);
        if (pBuf) fftwf_free(pBuf);
        iDFTSize = t.fftSize;
        pBuf = fftwf_alloc_complex(size_t(iDFTSize));
        plan = fftwf_plan_dft_1d(iDFTSize, pBuf, pBuf, FFTW_BACKWARD, FFTW_ESTIMATE);
    }
    // The grid already centres carrier 0 on 6 kHz, so only the difference is rotated. For 12 kHz
    // at 48000 Hz the step is -pi/4 per sample; Modulate applies its conjugate, which shifts
    // upwards.
    const double w = -2.0 * M_PI * (double(rOutputFrequency) - 6000.0) / double(P.iSigSampleRate);
    cExpStep = {float(std::cos(w)), float(std::sin(w))};
    cCurExp = 1.0f;
    iInBlockSize = t.numCarriers;
    iOutBlockSize = t.symbolLength;
}

void COFDMModulation::InitInternal(CParameter &P) { Configure(P); }

void COFDMModulation::Modulate(const CVector<std::complex<float>> &vecIn, CVector<std::complex<float>> &vecOut) {
    // The transform works in place, so the buffer still holds the previous symbol's samples, and
    // bins outside the carrier range must be zero.
    std::memset(pBuf, 0, sizeof(fftwf_complex) * size_t(iDFTSize));
    for (int b = iShiftedKmin; b < iEndIndex; b++) {
        pBuf[b][0] = vecIn[b - iShiftedKmin].real();
        pBuf[b][1] = vecIn[b - iShiftedKmin].imag();
    }
    // The unscaled inverse equals the scaled one times the size.
    fftwf_execute(plan);
    for (int i = 0; i < iDFTSize; i++) vecOut[iGuardSize + i] = {pBuf[i][0], pBuf[i][1]};
    // Copies the end of the symbol body to the front: with 1152 points and a guard of 128, samples
    // 1152 to 1279 become 0 to 127.
    for (int i = 0; i < iGuardSize; i++) vecOut[i] = vecOut[iDFTSize + i];
    if (cExpStep != std::complex<float>(1.0f, 0.0f)) {
        const int n = iDFTSize + iGuardSize;
        for (int i = 0; i < n; i++) {
            vecOut[i] *= std::conj(cCurExp);
            cCurExp *= cExpStep;
        }
        // Restores unit magnitude against rounding drift. The phase itself carries over, so the
        // rotation continues smoothly into the next symbol.
        cCurExp /= std::abs(cCurExp);
    }
}
