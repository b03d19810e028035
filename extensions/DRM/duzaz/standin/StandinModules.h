#pragma once
// Least forms of the receiver modules whose own issues have not landed: the controller wires
// and steers them as it will the real ones. Each names what replaces it; keep them all here.
#include <complex>
#include <cstdio>
#include <string>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/audio/AudioSourceDecoder.h"
#include "extensions/DRM/duzaz/audio/AudioSourceEncoder.h"
#include "extensions/DRM/duzaz/output/WriteData.h"
#include "extensions/DRM/duzaz/output/WriteIQFile.h"
#include "extensions/DRM/duzaz/sound/SoundInterface.h"
#include "extensions/DRM/duzaz/util/Modul.h"
#include "support/dsp/resample.h"

using CCplx = std::complex<float>;

// Replaced by frequency acquisition (synchronisation issue): hands each symbol on as complex
// samples without a frequency search; counts symbols in the frame.
class CFreqSyncAcq : public CReceiverModul<float, CCplx> {
  public:
    void StartAcquisition() {
        bAcquisition = true;
        iSymbolCounter = 0;
    }
    void SetSearchWindow(float rCentre, float rWidth) {
        rSearchCentre = rCentre, rSearchWidth = rWidth;
        SetInitFlag();
    }
    bool bAcquisition = false;
    bool bBandPass = false;
    float rSearchCentre = -1, rSearchWidth = -1;
    int iSymbolCounter = 0;

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;
    int iSymPerFrame = 1;
};

// Replaced by time synchronisation (synchronisation issue): one block a symbol, no guard
// search, no mode detection.
class CTimeSync : public CReceiverModul<CCplx, CCplx> {
  public:
    void StartAcquisition() {
        SetInitFlag();
        bAcquisition = bAcquisition2 = true;
    }
    bool bAcquisition = false;   // the first acquisition flag
    bool bAcquisition2 = false;  // the second, cleared at the first good FAC
    bool bDistInput = false;

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;
};

// Replaced by OFDM demodulation (OFDM issue): takes the symbols and yields no carriers, so
// nothing downstream runs and acquisition restarts on its watchdog, as with no DRM signal.
class COFDMDemodulation : public CReceiverModul<CCplx, CCplx> {
  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &) override {}
};

// Replaced by pilot synchronisation (synchronisation issue): the flags the controller sets.
class CSyncUsingPil {
  public:
    void StartAcquisition() { bAcquisition = true; }
    void SetInitFlag() { bInit = true; }
    bool bAcquisition = false, bTracking = false, bDistInput = false, bInit = false;
};

// Replaced by FAC utilisation (source-decoding issue): the CRC result the supervision reads.
class CUtilizeFACData {
  public:
    bool bCRCOk = false;
};

// Replaced by SDC utilisation (source-decoding issue): the AM-mode flag.
class CUtilizeSDCData {
  public:
    bool bAMMode = false;
};
