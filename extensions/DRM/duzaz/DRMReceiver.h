#pragma once
// The receiver controller of a DRM child: owns the modules, the buffers between them, the
// parameter record and the plot histories; steps the DRM, AM or FM chain one input block at a
// time, supervises acquisition and takes the parameter record's re-initialisation requests.
#include <chrono>

#include "extensions/DRM/duzaz/AudioSourceEncoderRx.h"
#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/PlotManager.h"
#include "extensions/DRM/duzaz/ReceiveData.h"
#include "extensions/DRM/duzaz/amdemod/AMDemodulation.h"
#include "extensions/DRM/duzaz/amss/AMSSDemodulation.h"
#include "extensions/DRM/duzaz/audio/MSCDemultiplexer.h"
#include "extensions/DRM/duzaz/demodulation/ChannelEstimation.h"
#include "extensions/DRM/duzaz/demodulation/ReceiveRoad.h"
#include "extensions/DRM/duzaz/datadecoding/DataDecoder.h"
#include "extensions/DRM/duzaz/mdi/DownstreamDI.h"
#include "extensions/DRM/duzaz/mdi/UpstreamDI.h"
#include "extensions/DRM/duzaz/mlc/MLC.h"
#include "extensions/DRM/duzaz/ofdm/SymbolInterleaver.h"
#include "extensions/DRM/duzaz/resample/InputResample.h"
#include "extensions/DRM/duzaz/standin/StandinModules.h"
#include "extensions/DRM/duzaz/util/Buffer.h"
#include "extensions/DRM/duzaz/util/SplitModules.h"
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

    // The caller keeps an input device given here; SelectInput then only resets the flags.
    void SetSoundInput(CSoundInInterface *p) {
        ReceiveData.SetSoundDevice(p, false);
        bExternalInput = p != nullptr;
    }
    void SetSoundOutput(CSoundOutInterface *p) { WriteData.SetSoundDevice(p); }
    void SelectInput(const std::string &name);
    void SelectOutput(const std::string &name);
    void ListInputs(std::vector<std::string> &names, std::vector<std::string> &descs);
    void ListOutputs(std::vector<std::string> &names, std::vector<std::string> &descs);
    void SelectAMDemodulation(int eType);
    void ApplySettings();
    void StoreSettings();
    // Pending ratio, audio and signal rates become the record's.
    void TakeRateRequests();
    void SetFrequency(int iNewFreqkHz);
    // Stored unless it is the current mode and nothing else is pending.
    void SetReceiverMode(int eNewMode);
    void SetIQRecording(bool bOn);
    void SetRSIRecording(char cProfile, const std::string &type);
    // An RSCI command's start or stop of the RSI recording (bounded in size and time).
    void SetRSIRecording(bool bStart, char cProfile);
    void InitReceiverMode();
    void RestartAcquisition();
    // One receiver step: reads one input block and carries all it completes to the output.
    void Run();
    // After each FAC block: moves the synchronisation from acquisition to tracking, or
    // restarts it after 31 failed blocks in a row.
    void SuperviseAcquisition();
    // The multiplex frame in MSCMLCDecBuf cut into its streams, the audio service's one
    // decoded into AudioSoDecBuf; DecodeMSCFrame first puts a frame there.
    void DecodeAudio();
    void DecodeMSCFrame(const CVector<unsigned char> &frame);
    // The four streams in MSCDecBuf out to the distribution output and into the decoders.
    void DecodeStreams();
    // A step from the distribution input (mdi/ReceiverInput.cpp): one AF packet's FAC, SDC and
    // streams through the road's FAC and SDC receivers into the audio and data decoders.
    void RunFromDistribution();
    bool bDistInput = false;
    CDecodeRSIMDI DecodeRSIMDI;
    long long iDistFrames = 0;
    // How long a step waits for a packet from a socket (ms).
    int iDistWaitMs = 50;
    std::chrono::steady_clock::time_point tLastDistPacket;
    // The frame just demultiplexed, with its FAC and SDC blocks, to the distribution output.
    void SendDistributionFrame();
    CVector<unsigned char> vecMDIFAC, vecMDISDC;
    CSingleBuffer<unsigned char> MDIFACBuf, MDISDCBuf;
    long long iMDIStatusSamples = 0;
    void Stop();

    CDataDecoder *GetDataDecoder() { return &DataDecoder; }
    // The road's decoders: they hold the last block's constellation.
    CMLCDecoder *GetFACMLC() { return Road.FACMLC(); }
    CMLCDecoder *GetSDCMLC() { return Road.SDCMLC(); }
    CMLCDecoder *GetMSCMLC() { return Road.MSCMLC(); }

    // The DRM chain from the real input signal to FAC, SDC and MSC multiplex frames.
    CReceiveRoad Road;
    int iRoadFACSeen = 0;
    long long iAcquSamples = 0;

    // Modules, in the order of the chain.
    CReceiveData ReceiveData;
    CWriteData WriteData;
    CInputResample InputResample;
    CFreqSyncAcq FreqSyncAcq;
    CTimeSync TimeSync;
    COFDMDemodulation OFDMDemodulation;
    CSyncUsingPil SyncUsingPil;
    CChannelEstimation ChannelEstimation;
    CUtilizeFACData UtilizeFACData;
    CUtilizeSDCData UtilizeSDCData;
    CAudioSourceDecoder AudioSourceDecoder;
    CSplit AMSplit;
    CSplitAudio AudioSplit;
    CConvertAudio ConvertAudio;
    CAMDemodulation AMDemodulation;
    CAMSSPhaseDemod AMSSPhaseDemod;
    CAMSSExtractBits AMSSExtractBits;
    CAMSSDecode AMSSDecode;
    CAudioSourceEncoderRx AudioSourceEncoderRx;
    CWriteIQFile WriteIQFile;
    CUpstreamDI UpstreamDI;
    CDownstreamDI DownstreamDI;
    CPlotManager PlotManager;
    CDataDecoder DataDecoder;
    CFACMLCDecoder FACMLCDecoder;
    CSDCMLCDecoder SDCMLCDecoder;
    CSymbDeinterleaver SymbDeinterleaver;
    CMSCMLCDecoder MSCMLCDecoder;
    CMSCDemultiplexer MSCDemultiplexer;

    // Buffers, named by what they carry.
    CCyclicBuffer<float> RecDataBuf, ResampledBuf;
    CSingleBuffer<float> AMDataBuf, AMSSDataBuf, AMSSPhaseBuf;
    CCyclicBuffer<float> AMSSResPhaseBuf;
    CCyclicBuffer<unsigned char> AMSSBitsBuf;
    // AMSS data-group sets the SDC utilisation took (AM mode).
    long long iAMSSGroupSets = 0;
    CCyclicBuffer<CCplx> FreqSyncAcqBuf, TimeSyncBuf;
    CSingleBuffer<CCplx> OFDMDemodBuf;
    CCyclicBuffer<CEquSig> MSCCarDataBuf, FACCarDataBuf, SDCCarDataBuf;  // from the cell demapping
    CSingleBuffer<CEquSig> DeintlBuf;
    CSingleBuffer<unsigned char> FACDecBuf, SDCDecBuf, MSCMLCDecBuf;
    CCyclicBuffer<short> AMAudioBuf, AudioSoDecBuf, AMReEncodeBuf;
    CSingleBuffer<unsigned char> ReEncodedBuf;
    CMSCDemultiplexer::OutVec MSCDecBuf = CMSCDemultiplexer::OutVec(4);  // streams 0..3  // output stream 0 in AM and FM

    // Set while a distribution output takes the re-encoded AM and FM audio (that output
    // replaces the count of super frames made for it).
    bool bDistOutputActive = false;
    int iAMSuperFrames = 0;

    int eReceiverMode = RM_DRM;
    int eNewReceiverMode = RM_DRM;  // the first InitReceiverMode applies DRM
    int iAudioStreamID = 5, iDataStreamID = 5;
    // Acquisition: symbols since the restart while not synchronised, good FAC blocks, failed
    // FAC blocks in a row, the count-down to delayed tracking, the first-tracking switch.
    int iAcquRestartCounter = 0, iGoodSignCnt = 0, iAcquDetecCnt = 0, iDelayedTrackCnt = 2;
    bool bDoInitRun = true;
    int iAcquRestartCount = 0;  // restarts since construction
    int iAMFilterBW[5] = {10000, 5000, 5000, 150, 6000};
    int eAMDemodType = 0;
    CSettings *pSettings;
    long long iBlocksRead = 0;
    int iGoodAudioFrames = 0;
    // Multiplex frames cut into streams; the last stays in MSCMLCDecBuf's block.
    long long iMSCFrames = 0;
    bool bExternalInput = false;

  private:
    void UtilizeAMSSData();
    void MarkAudioDecoding();
    void MarkDataDecoding();
    void MarkMSCBits();
    void MarkAudioModules();
    CParameter *pParameters;
};
