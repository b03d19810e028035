#include "extensions/DRM/duzaz/DRMReceiver.h"

CDRMReceiver::CDRMReceiver() : pParameters(new CParameter) {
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
