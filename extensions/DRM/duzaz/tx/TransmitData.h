#pragma once
// The transmit chain's output: OFDM samples band-pass filtered, scaled and written as 16-bit
// stereo in one of four forms, one frame at a time, to a file.
#include <complex>
#include <cstdio>
#include <string>

#include "extensions/DRM/duzaz/util/Modul.h"
#include "extensions/DRM/duzaz/util/Utilities.h"

class CTransmitData : public CTransmitterModul<std::complex<float>, std::complex<float>> {
  public:
    // 0 real part on both channels, 1 I left / Q right, 2 Q left / I right, 3 envelope / phase.
    enum EOutFormat { OF_REAL_VAL = 0, OF_IQ_POS = 1, OF_IQ_NEG = 2, OF_EP = 3 };
    CTransmitData() = default;
    CTransmitData(const CTransmitData &) = delete;
    CTransmitData &operator=(const CTransmitData &) = delete;
    ~CTransmitData() override;

    void SetWriteToFile(const std::string &strNFN) {
        strOutFileName = strNFN;
        bUseSoundcard = false;
    }
    void SetIQOutput(int eFormat) { eOutputFormat = eFormat; }
    void SetAmplifiedOutput(bool b) { bAmplified = b; }
    void SetCarrierFrequency(float rHz) { rDefCarOffset = rHz; }
    // The last frame as written (stereo 16-bit, interleaved).
    const CVector<short> &LastFrame() const { return vecsDataOut; }

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;

  private:
    void Flush();
    std::string strOutFileName = "test/TransmittedData.txt";
    bool bUseSoundcard = true;
    float rDefCarOffset = 6000.0f;
    int eOutputFormat = OF_REAL_VAL;
    bool bAmplified = false;
    bool bHighQualityIQ = false;
    FILE *pFileTransmitter = nullptr;
    CDrmBandpassFilter BPFilter;
    CVector<std::complex<float>> vecFilt;
    CVector<short> vecsDataOut;
    int iBlockCnt = 0, iNumBlocks = 0, iSymbolLen = 0;
    float rNormFactor = 1;
};
