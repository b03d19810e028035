#include "extensions/DRM/duzaz/DRMReceiver.h"

#include "extensions/DRM/duzaz/util/Modul.h"

#include <algorithm>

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
// output is dropped. The settings of those modules (interpolation types, timing tracker,
// output selection, AM demodulation, distribution, recordings, multilevel iterations) are
// applied by their own issues; each piece is replaced there.
void CDRMReceiver::ApplySettings() {
    if (!pSettings) return;
    CSettings &S = *pSettings;
    CParameter &P = *pParameters;
    std::string serial = S.ReadString("Receiver", "serialnumber", "");
    if (!serial.empty()) {
        while (serial.size() < 6) serial += "_";
        P.sSerialNumber = serial;
    }
    P.GenerateReceiverID();
    P.SetDataDirectory(S.ReadString("Receiver", "datafilesdirectory", P.GetDataDirectory()));
    S.WriteString("Receiver", "datafilesdirectory", P.GetDataDirectory());
    int aud = std::clamp(S.ReadInt("Receiver", "samplerateaud", 48000), 8000, 192000);
    P.iNewAudSampleRate = 25 * ((aud + 12) / 25);
    const int sig = S.ReadInt("Receiver", "sampleratesig", 48000);
    P.iNewSigSampleRate = sig <= 35999 ? 24000 : sig <= 71999 ? 48000 : sig <= 143999 ? 96000 : 192000;
    P.iNewSigUpscaleRatio = S.ReadInt("Receiver", "sigupratio", 1) > 1 ? 2 : 1;
    TakeRateRequests();
    P.bMeasurePSDAlways = S.ReadInt("Receiver", "measurepsdalways", 0) != 0;
    ReceiveData.SetFlippedSpectrum(S.ReadInt("Receiver", "flipspectrum", 0) != 0);
    ReceiveData.SetInChanSel(S.ReadInt("Receiver", "inchansel", CReceiveData::CS_MIX_CHAN));
    const int mode = S.ReadInt("Receiver", "mode", RM_DRM);
    if (mode != eReceiverMode || (eNewReceiverMode != RM_NONE && mode == eReceiverMode)) eNewReceiverMode = mode;
    P.iFrequency = S.ReadInt("Receiver", "frequency", 0);
    P.FrontEndCorrectionType = S.ReadInt("FrontEnd", "smetercorrectiontype", 0);
    P.rSMeterBandwidth = S.ReadFloat("FrontEnd", "smeterbandwidth", 0.0f);
    P.rDefMeasurementBandwidth = float(S.ReadInt("FrontEnd", "defaultmeasurementbandwidth", 0));
    P.bAutoMeasurementBandwidth = S.ReadInt("FrontEnd", "automeasurementbandwidth", 1) != 0;
    P.rCalFactorDRM = S.ReadFloat("FrontEnd", "calfactordrm", 0.0f);
    P.rCalFactorAM = S.ReadFloat("FrontEnd", "calfactoram", 0.0f);
    P.rIFCentreFreq = S.ReadFloat("FrontEnd", "ifcentrefrequency", 12000.0f);
    const float lat = S.ReadFloat("GPS", "latitude", S.ReadFloat("Logfile", "latitude", 1000.0f));
    const float lon = S.ReadFloat("GPS", "longitude", S.ReadFloat("Logfile", "longitude", 1000.0f));
    if (lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180) {
        P.gps_data.iMask = CGPSRecord::MASK_LATLON;
        P.gps_data.dLatitude = lat;
        P.gps_data.dLongitude = lon;
    } else {
        P.gps_data.iMask = 0;
    }
    P.use_gpsd = S.ReadInt("GPS", "usegpsd", 0) != 0;
    P.gps_host = S.ReadString("GPS", "host", "localhost");
    P.gps_port = S.ReadString("GPS", "port", "2947");
}

void CDRMReceiver::TakeRateRequests() {
    CParameter &P = *pParameters;
    if (P.iNewSigUpscaleRatio != 0) P.iSigUpscaleRatio = P.iNewSigUpscaleRatio, P.iNewSigUpscaleRatio = 0;
    if (P.iNewAudSampleRate != 0) P.iAudSampleRate = P.iNewAudSampleRate, P.iNewAudSampleRate = 0;
    if (P.iNewSigSampleRate != 0) {
        P.iSigSampleRate = P.iNewSigSampleRate * P.iSigUpscaleRatio;
        P.iNewSigSampleRate = 0;
        P.CellMappingTable.BuildTable(P.eRobustnessMode, P.eSpectOccup, P.iSigSampleRate);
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
