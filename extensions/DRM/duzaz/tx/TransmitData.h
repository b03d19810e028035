#pragma once
// The transmit chain's output: OFDM samples band-pass filtered, scaled and written as 16-bit
// stereo in one of four forms, one frame at a time, to a file or a sound output.
#include <complex>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/sound/SoundInterface.h"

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
    // The I/Q forms' quadrature rebuilt from the real part by the correction filter.
    void SetHighQualityIQ(bool b) { bHighQualityIQ = b; }
    // Back to the sound output (the default), which is made on first use.
    void SetWriteToSoundcard() { bUseSoundcard = true; }
    // A new sound output object for the named device.
    void SetSoundInterface(const std::string &strDevice);
    void ListDevices(std::vector<std::string> &names, std::vector<std::string> &descs);
    CSoundOutInterface *SoundOut();
    // The bridge's sound output (the channel's audio ring); unset: no sound output.
    static CSoundOutInterface *(*pMakeSoundOut)();
    // The last frame as written (stereo 16-bit, interleaved).
    const CVector<short> &LastFrame() const { return vecsDataOut; }

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;

  private:
    void Flush();
    void CorrectIQ(CVector<std::complex<float>> &v);
    std::unique_ptr<CSoundOutInterface> pSound;
    std::string strSoundDevice;
    CVector<float> vecrHist;  // the correction filter's last real samples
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
