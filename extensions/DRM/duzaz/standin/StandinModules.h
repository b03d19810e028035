#pragma once
// Least forms of the receiver modules whose own issues have not landed: the controller wires
// and steers them as it will the real ones. Each names what replaces it; keep them all here.
#include <complex>
#include <cstdio>
#include <string>

#include "extensions/DRM/duzaz/Parameter.h"
#include "support/dsp/resample.h"
#include "extensions/DRM/duzaz/sound/SoundInterface.h"
#include "extensions/DRM/duzaz/util/Modul.h"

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

// Replaced by channel estimation (channel-estimation issue): the flags and settings the
// controller writes.
class CChannelEstimation {
  public:
    void SetInitFlag() { bInit = true; }
    bool bTracking = false, bDelayedTracking = false, bStart = false, bInit = false;
    int iFreqInt = 2, iTimeInt = 1, iTimeSyncType = 0;
    bool bModMetric = false;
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

// Replaced by the audio source decoder (source-decoding issue).
class CAudioSourceDecoder {
  public:
    int TakeGoodFrameCount() {
        const int n = iGoodFrames;
        iGoodFrames = 0;
        return n;
    }
    bool bReverb = true;
    int iGoodFrames = 0;
};

// Replaced by the audio output of the source-decoding issue: one 0.4 s frame of stereo to
// the sound output per block, with the output channel selection and the mute flag.
class CWriteData : public CReceiverModul<short, short> {
  public:
    enum EOutChanSel { CS_BOTH_BOTH = 0, CS_LEFT_LEFT, CS_RIGHT_RIGHT, CS_LEFT_MIX, CS_RIGHT_MIX };
    // The caller keeps the device (it lives outside the receiver library).
    ~CWriteData() override { WaveFile.Close(); }
    void SetSoundDevice(CSoundOutInterface *p) { pSound = p; }
    // Closes the sound output and finishes a running WAV recording.
    void CloseOutput() {
        if (pSound) pSound->Close();
        WaveFile.Close();
    }
    // Records the decoded audio into a WAV file unless a recording runs; false when the
    // file cannot be made.
    bool StartWaveRecording(const std::string &name, int iRate) {
        return WaveFile.pFile != nullptr || WaveFile.Open(name, iRate);
    }
    // 16-bit stereo PCM with its 44-byte header, whose sizes are set when it is closed.
    struct CWaveFile {
        bool Open(const std::string &name, int iRate);
        void Write(const CVector<short> &v);
        void Close();
        FILE *pFile = nullptr;
        long iBytesWritten = 0;
    } WaveFile;
    CSoundOutInterface *pSound = nullptr;
    int eOutChanSel = CS_BOTH_BOTH;
    bool bMuteAudio = false;
    std::string strOutName;
    CVector<short> vecsOut;

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;
};

// Replaced by the audio source encoder of the source-coding issue (with its super-frame
// layout): the 0.4 s block mixed to mono at 12 kHz, AAC-LC frames of 1024 samples from
// libfdk-aac (its Debian build has no DRM object type nor 960-sample frames) laid end to
// end, one bit per element, cut or zero-padded to the super frame of MSC stream 0.
class CAudioSourceEncoderImplementation {
  public:
    CAudioSourceEncoderImplementation() = default;
    ~CAudioSourceEncoderImplementation();
    CAudioSourceEncoderImplementation(const CAudioSourceEncoderImplementation &) = delete;
    CAudioSourceEncoderImplementation &operator=(const CAudioSourceEncoderImplementation &) = delete;

    void InitForReceiver(CParameter &P, int *piInputBlockSize, int *piOutputBlockSize);
    void ProcessBlock(CParameter &P, CVectorEx<short> *pIn, CVectorEx<unsigned char> *pOut, int *piInputBlockSize,
                      int *piOutputBlockSize);

    static constexpr int ENC_RATE = 12000, FRAME = 1024;
    // The encoder's configuration (AudioSpecificConfig) and the byte length of each frame
    // of the last block, for a decoder to find them.
    std::vector<unsigned char> vecConfig;
    std::vector<int> vecFrameBytes;

  private:
    void Close();
    void *hEncoder = nullptr;
    CAudioResample Resample;
    int iAudRate = 0;
    std::vector<float> vecMono, vecAt12k;
    std::vector<short> vecPending;  // 12 kHz samples not yet a whole frame
};

// Replaced by the I/Q recorder of the source-decoding issue: the record flags only.
class CWriteIQFile {
  public:
    void StartRecording(CParameter &) { bRecord = bChanged = true; }
    void StopRecording() {
        bRecord = false;
        bChanged = true;
    }
    bool bRecord = false, bChanged = false;
};
