#include "extensions/DRM/duzaz/DRMReceiver.h"

#include "extensions/DRM/duzaz/util/Modul.h"

CDRMReceiver::CDRMReceiver(CSettings *pS) : pSettings(pS), pParameters(new CParameter) {
    PlotManager.SetReceiver(this);
    pParameters->SetReceiver(this);
}

CDRMReceiver::~CDRMReceiver() { delete pParameters; }

void CDRMReceiver::TakeInitRequests(int out[INIT_KINDS]) {
    for (int i = 0; i < INIT_KINDS; i++) {
        out[i] = iInitRequests[i];
        iInitRequests[i] = 0;
    }
}

void CDRMReceiver::RequestInitAll() {
    iInitRequests[INIT_ALL]++;
    ReceiveData.SetInitFlag();
    PlotManager.Reset();
    iAcquRestartCount = 0;
}
void CDRMReceiver::RequestInitRobustnessMode() { iInitRequests[INIT_ROBUSTNESS]++; }
void CDRMReceiver::RequestInitSDCDecoding() { iInitRequests[INIT_SDC_DECODING]++; }
void CDRMReceiver::RequestInitSDCBits() { iInitRequests[INIT_SDC_BITS]++; }
void CDRMReceiver::RequestInitInterleaver() { iInitRequests[INIT_INTERLEAVER]++; }
void CDRMReceiver::RequestInitMSCDemapping() { iInitRequests[INIT_MSC_DEMAPPING]++; }

void CDRMReceiver::MarkAudioDecoding() {
    CParameter &P = *pParameters;
    P.SetNumAudioDecoderBits(8 * P.GetStreamLength(P.Service[P.iCurSelAudioService].AudioParam.iStreamID));
}
void CDRMReceiver::MarkDataDecoding() {
    CParameter &P = *pParameters;
    P.SetNumDataDecoderBits(8 * P.GetStreamLength(P.Service[P.iCurSelDataService].DataParam.iStreamID));
}
void CDRMReceiver::MarkMSCBits() {
    MarkDataDecoding();
    MarkAudioDecoding();
    iGoodAudioFrames = 0;
}

void CDRMReceiver::RequestInitAudioDecoding() {
    iInitRequests[INIT_AUDIO_DECODING]++;
    MarkAudioDecoding();
}
void CDRMReceiver::RequestInitDataDecoding() {
    iInitRequests[INIT_DATA_DECODING]++;
    MarkDataDecoding();
}
void CDRMReceiver::RequestInitMSCBits() {
    iInitRequests[INIT_MSC_BITS]++;
    MarkMSCBits();
}
void CDRMReceiver::RequestInitStreams() {
    iInitRequests[INIT_STREAMS]++;
    MarkMSCBits();
}

// Stand-in place of the receiver chain: until input resampling, synchronisation, OFDM,
// channel estimation and the decoders land, a run step is the signal input alone and its
// output is dropped; the settings loader is reduced to the rates and the input selection.
// Each piece is replaced by its module's own issue.
void CDRMReceiver::ApplySettings() {
    if (!pSettings) return;
    CParameter &P = *pParameters;
    P.iAudSampleRate = pSettings->ReadInt("Receiver", "samplerateaud", P.iAudSampleRate);
    ReceiveData.SetInChanSel(pSettings->ReadInt("Receiver", "inchansel", CReceiveData::CS_MIX_CHAN));
    ReceiveData.SetFlippedSpectrum(pSettings->ReadBool("Receiver", "flipspectrum", false));
    const int sig = pSettings->ReadInt("Receiver", "sampleratesig", P.iSigSampleRate);
    if (sig != P.iSigSampleRate) {
        P.iSigSampleRate = sig;
        P.CellMappingTable.BuildTable(P.eRobustnessMode, P.eSpectOccup, sig);
    }
}

void CDRMReceiver::SetFrequency(int iNewFreqkHz) { pParameters->iFrequency = iNewFreqkHz; }

void CDRMReceiver::InitReceiverMode() {
    if (eNewReceiverMode == RM_NONE) return;
    eReceiverMode = eNewReceiverMode;
    eNewReceiverMode = RM_NONE;
    pParameters->eReceiverMode = eReceiverMode;
    ReceiveData.SetInitFlag();
}

void CDRMReceiver::RestartAcquisition() {
    CParameter &P = *pParameters;
    P.SetModeAndOccupancy(RM_ROBUSTNESS_MODE_B, SO_3);
    P.SetInterleaverDepth(0);
    P.SetMSCCodingScheme(CS_2_SM);
    P.SetSDCCodingScheme(SDC_16QAM);
    P.ResetServices();
    P.iCurSelAudioService = P.iCurSelDataService = 0;
    P.MSCPrLe[0] = 0, P.MSCPrLe[1] = 1, P.MSCPrLe[2] = 0;
    P.iNumAudioService = P.iNumDataService = 0;
    P.iFrameIDReceiv = 0;
    P.rFreqOffsetAcqui = P.rFreqOffsetTrack = 0;
    P.iTimingOffsTrack = 0;
    P.eAcquiState = 0;
    for (CReceiveStatus *r : {&P.FrameSyncStatus, &P.TimeSyncStatus, &P.InputStatus, &P.OutputStatus, &P.FACStatus,
                              &P.SDCStatus, &P.AudioStatus, &P.AudioStatus2})
        r->SetStatus(NOT_PRESENT);
    P.sSpare2.clear();
    P.bMeasurePSD = P.bMeasurePSDAlways;
    RequestInitAll();
}

void CDRMReceiver::Run() {
    CParameter &P = *pParameters;
    ReceiveData.ReadData(P, RecDataBuf);
    if (P.InputStatus.GetStatus() == RX_OK) iBlocksRead++;
    RecDataBuf.Clear();
}

void CDRMReceiver::Stop() {
    ReceiveData.CloseSoundInterface();
    ReceiveData.SetInitFlag();
}
