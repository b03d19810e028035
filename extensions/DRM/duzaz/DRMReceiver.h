#pragma once
// The receiver controller of a DRM child: owns the parameter record and the plot histories
// and takes the parameter record's re-initialisation requests.
#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/PlotManager.h"
#include "extensions/DRM/duzaz/ReceiveData.h"
#include "extensions/DRM/duzaz/util/Buffer.h"
#include "extensions/DRM/duzaz/sound/SoundInterface.h"
#include "extensions/DRM/duzaz/util/Settings.h"

class CDRMReceiver {
  public:
    // Kinds of re-initialisation request, in the order of the request operations.
    enum EInitRequest { INIT_ALL, INIT_ROBUSTNESS, INIT_SDC_DECODING, INIT_SDC_BITS, INIT_INTERLEAVER,
                        INIT_MSC_DEMAPPING, INIT_AUDIO_DECODING, INIT_DATA_DECODING, INIT_MSC_BITS, INIT_STREAMS,
                        INIT_KINDS };

    explicit CDRMReceiver(CSettings *pSettings = nullptr);
    ~CDRMReceiver();
    CDRMReceiver(const CDRMReceiver &) = delete;
    CDRMReceiver &operator=(const CDRMReceiver &) = delete;

    CParameter *GetParameters() { return pParameters; }
    int GetReceiverMode() const { return eReceiverMode; }

    void RequestInitAll();
    void RequestInitRobustnessMode();
    void RequestInitSDCDecoding();
    void RequestInitSDCBits();
    void RequestInitInterleaver();
    void RequestInitMSCDemapping();
    void RequestInitAudioDecoding();
    void RequestInitDataDecoding();
    void RequestInitMSCBits();
    void RequestInitStreams();

    // Requests taken since the last TakeInitRequests, one count per kind; the run step
    // marks the modules of each kind before their next block.
    int iInitRequests[INIT_KINDS] = {};
    void TakeInitRequests(int out[INIT_KINDS]);

    // The child's cycle (Part of the run step that stands in until the receiver chain lands).
    // The caller keeps the device.
    void SetSoundInput(CSoundInInterface *p) { ReceiveData.SetSoundDevice(p, false); }
    void ApplySettings();
    // Pending ratio, audio and signal rates become the record's.
    void TakeRateRequests();
    void SetFrequency(int iNewFreqkHz);
    void SetReceiverMode(int eNewMode) { eNewReceiverMode = eNewMode; }
    void InitReceiverMode();
    void RestartAcquisition();
    void Run();
    void Stop();

    CDataDecoder *GetDataDecoder() { return &DataDecoder; }
    CMLCDecoder *GetFACMLC() { return &FACMLCDecoder; }
    CMLCDecoder *GetSDCMLC() { return &SDCMLCDecoder; }
    CMLCDecoder *GetMSCMLC() { return &MSCMLCDecoder; }

    CPlotManager PlotManager;
    CDataDecoder DataDecoder;
    CMLCDecoder FACMLCDecoder, SDCMLCDecoder, MSCMLCDecoder;
    int eReceiverMode = RM_DRM;
    int eNewReceiverMode = RM_NONE;
    CSettings *pSettings;
    CReceiveData ReceiveData;
    CSingleBuffer<float> RecDataBuf;
    long long iBlocksRead = 0;
    int iGoodAudioFrames = 0;
    int iAcquRestartCount = 0;

  private:
    void MarkAudioDecoding();
    void MarkDataDecoding();
    void MarkMSCBits();
    CParameter *pParameters;
};
