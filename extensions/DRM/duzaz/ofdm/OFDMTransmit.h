#pragma once
// The transmitter's OFDM end: each symbol's carriers assembled from the MSC, FAC and SDC cells
// and the pilots, and turned into time samples with a guard interval.
#include <complex>

#include <fftw3.h>

#include "extensions/DRM/duzaz/util/Modul.h"

class CParameter;

class COFDMCellMapping : public CTransmitterModul<std::complex<float>, std::complex<float>> {
  public:
    void Configure(CParameter &P);
    // One symbol: takes its MSC, FAC and SDC cells (the counts of the current row) in order.
    void MapSymbol(CParameter &P, const std::complex<float> *pMSC, const std::complex<float> *pFAC,
                   const std::complex<float> *pSDC, CVector<std::complex<float>> &vecOut);
    // Cells each input gives to the next symbol.
    int NextMSC(const CParameter &P) const;
    int NextFAC(const CParameter &P) const;
    int NextSDC(const CParameter &P) const;

  protected:
    void InitInternal(CParameter &P) override;
    // Inputs: MSC, FAC, SDC cells of the symbol.
    void ProcessBlock(CParameter &P) override;

    int iNumSymPerFrame = 0;
    int iNumCarrier = 0;
    int iSymbolCounterAbs = 0;  // symbol within the frame
    std::complex<float> cDummyCells[2];
};

class COFDMModulation : public CTransmitterModul<std::complex<float>, std::complex<float>> {
  public:
    COFDMModulation() = default;
    COFDMModulation(const COFDMModulation &) = delete;
    COFDMModulation &operator=(const COFDMModulation &) = delete;
    ~COFDMModulation() override;
    // Carrier 0 goes from 6000 Hz to this frequency (Hz of the sampled spectrum).
    void SetOutputFrequency(float rHz) { rOutputFrequency = rHz; }
    void Configure(CParameter &P);
    // numCarriers cells in, symbolLength samples out.
    void Modulate(const CVector<std::complex<float>> &vecIn, CVector<std::complex<float>> &vecOut);

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &) override { Modulate(*pInputVector, *pOutputVector); }

    int iShiftedKmin = 0;
    int iEndIndex = 0;
    int iDFTSize = 0;
    int iGuardSize = 0;
    fftwf_complex *pBuf = nullptr;
    fftwf_plan plan = nullptr;
    float rOutputFrequency = 6000.0f;
    std::complex<float> cCurExp{1.0f, 0.0f};
    std::complex<float> cExpStep{1.0f, 0.0f};
};
