/*
 * Steps a DRM, AM or FM reception chain, with acquisition control and the saved settings around
 * it. Requests for re-initialisation only set flags and counts here; a mode change is likewise
 * stored first and applied by InitReceiverMode, which restarts acquisition. Run then reads one
 * input block and takes the branch of the current mode: DRM samples go through Road, whose
 * finished frames are cut into streams and decoded, while AM and FM audio is split into output
 * blocks. Both ways end in AudioSoDecBuf, which WriteData drains. The parameter record is shared
 * by the modules, so the order in which its fields and the buffers are set matters.
 */
#include "extensions/DRM/duzaz/DRMReceiver.h"

#include "extensions/DRM/duzaz/util/Modul.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <sstream>

#include "extensions/DRM/duzaz/util/FileTyper.h"

// The receiver owns the parameter record, but not the settings, which may be null; ApplySettings
// and StoreSettings then return at once. The modules wired here keep pointers back into this
// object, which fits its deleted copy operations.
CDRMReceiver::CDRMReceiver(CSettings *pS) : pSettings(pS), pParameters(new CParameter) {
    PlotManager.SetReceiver(this);
    ChannelEstimation.SetRoad(&Road);
    pParameters->SetReceiver(this);
    DownstreamDI.SetReceiver(this);
}

CDRMReceiver::~CDRMReceiver() { delete pParameters; }

// Hands over the counts and zeroes them in the same pass, so a request shows up in one call only.
void CDRMReceiver::TakeInitRequests(int out[INIT_KINDS]) {
    for (int i = 0; i < INIT_KINDS; i++) {
        out[i] = iInitRequests[i];
        iInitRequests[i] = 0;
    }
}

// Marks the chain without processing anything. Output, audio splitting, FM conversion and the FAC
// decoder are not included; RestartAcquisition marks those itself after calling this.
void CDRMReceiver::RequestInitAll() {
    iInitRequests[INIT_ALL]++;
    PlotManager.Reset();
    iAcquRestartCounter = 0;
    ReceiveData.SetInitFlag();
    InputResample.SetInitFlag();
    FreqSyncAcq.SetInitFlag();
    TimeSync.SetInitFlag();
    OFDMDemodulation.SetInitFlag();
    SyncUsingPil.SetInitFlag();
    ChannelEstimation.SetInitFlag();
    SymbDeinterleaver.SetInitFlag();
    MSCMLCDecoder.SetInitFlag();
    SDCMLCDecoder.SetInitFlag();
    MarkAudioModules();
    AMSplit.SetInitFlag();
    AudioSourceEncoderRx.SetInitFlag();
    AMDemodulation.SetInitFlag();
    AMSSPhaseDemod.SetInitFlag();
    AMSSExtractBits.SetInitFlag();
    AMSSDecode.SetInitFlag();
}
// Marks the stages from frequency acquisition to the MSC and SDC decoders. Audio and data decoding
// keep their state, as does the stream choice.
void CDRMReceiver::RequestInitRobustnessMode() {
    iInitRequests[INIT_ROBUSTNESS]++;
    FreqSyncAcq.SetInitFlag();
    OFDMDemodulation.SetInitFlag();
    SyncUsingPil.SetInitFlag();
    ChannelEstimation.SetInitFlag();
    SymbDeinterleaver.SetInitFlag();
    MSCMLCDecoder.SetInitFlag();
    SDCMLCDecoder.SetInitFlag();
}
void CDRMReceiver::RequestInitSDCDecoding() {
    iInitRequests[INIT_SDC_DECODING]++;
    SDCMLCDecoder.SetInitFlag();
}
// Only counted: no module is marked for this kind.
void CDRMReceiver::RequestInitSDCBits() { iInitRequests[INIT_SDC_BITS]++; }
void CDRMReceiver::RequestInitInterleaver() {
    iInitRequests[INIT_INTERLEAVER]++;
    SymbDeinterleaver.SetInitFlag();
}
void CDRMReceiver::RequestInitMSCDemapping() {
    iInitRequests[INIT_MSC_DEMAPPING]++;
    MSCMLCDecoder.SetInitFlag();
}

// Refreshes the stream number and the decoder's input size from the selected audio service. Stream
// lengths are in bytes and the decoder size in bits, so a stream of 100 bytes gives 800. The
// selected service index must be valid before the call.
void CDRMReceiver::MarkAudioDecoding() {
    CParameter &P = *pParameters;
    iAudioStreamID = P.Service[P.iCurSelAudioService].AudioParam.iStreamID;
    P.SetNumAudioDecoderBits(8 * P.GetStreamLength(P.Service[P.iCurSelAudioService].AudioParam.iStreamID));
}
void CDRMReceiver::MarkDataDecoding() {
    CParameter &P = *pParameters;
    iDataStreamID = P.Service[P.iCurSelDataService].DataParam.iStreamID;
    P.SetNumDataDecoderBits(8 * P.GetStreamLength(P.Service[P.iCurSelDataService].DataParam.iStreamID));
}
// Sets flags only; unlike MarkMSCBits it leaves the stream numbers and decoder sizes as they were.
void CDRMReceiver::MarkAudioModules() {
    MSCDemultiplexer.SetInitFlag();
    DataDecoder.SetInitFlag();
    AudioSourceDecoder.SetInitFlag();
    WriteIQFile.SetInitFlag();
}
// The common part of the MSC bits and streams requests, kept apart so that each of them raises
// just its own count. Both stream numbers are read again because a new multiplex can move a
// service to another stream, and the count of good audio frames starts over with it.
void CDRMReceiver::MarkMSCBits() {
    MSCDemultiplexer.SetInitFlag();
    DataDecoder.SetInitFlag();
    AudioSourceDecoder.SetInitFlag();
    MarkDataDecoding();
    MarkAudioDecoding();
    iGoodAudioFrames = 0;
    PlotManager.SetCurrentCDAud(0);
}

void CDRMReceiver::RequestInitAudioDecoding() {
    iInitRequests[INIT_AUDIO_DECODING]++;
    // Audio decoded under the old configuration is dropped, so it is not played after the change.
    AudioSoDecBuf.Clear();
    AudioSourceDecoder.SetInitFlag();
    MarkAudioDecoding();
}
void CDRMReceiver::RequestInitDataDecoding() {
    iInitRequests[INIT_DATA_DECODING]++;
    DataDecoder.SetInitFlag();
    MarkDataDecoding();
}
void CDRMReceiver::RequestInitMSCBits() {
    iInitRequests[INIT_MSC_BITS]++;
    MarkMSCBits();
}
void CDRMReceiver::RequestInitStreams() {
    iInitRequests[INIT_STREAMS]++;
    MSCMLCDecoder.SetInitFlag();
    MarkMSCBits();
}

// The modules of the chain that have not landed stand in standin/StandinModules.* (each
// names what replaces it); the distribution input and output, the I/Q recorder, the AMSS
// chain and the DRM decoding modules after OFDM demodulation join the step with their issues.

void CDRMReceiver::SelectInput(const std::string &name) {
    // The bypass and distribution flags are cleared before the name is looked at, so nothing of
    // the previous choice survives whichever way the selection ends.
    InputResample.SetBypass(false);
    SyncUsingPil.bDistInput = false;
    TimeSync.bDistInput = false;
    // An MDI/RSCI recording or a network origin takes the place of the radio input.
    const FileType t = GetFileType(name);
    bDistInput = false;
    UpstreamDI.CloseSource();
    // Three recording formats count as distribution input by their type. A name of unknown type
    // counts only if it reads as a network origin.
    if (t == FILE_FRAMING || t == FILE_AF || t == FILE_PF || (t == FILE_UNKNOWN && IsDistributionOrigin(name))) {
        bDistInput = UpstreamDI.OpenSource(name);
        fprintf(stderr, bDistInput ? "CDRMReceiver: MDI/RSCI input from %s\n" : "CDRMReceiver::SelectInput: cannot open %s\n",
                name.c_str());
        // Both synchronisation modules follow the result of the opening. If it failed, they stay
        // in radio mode and the code goes on to choose a sound input below.
        SyncUsingPil.bDistInput = TimeSync.bDistInput = bDistInput;
        DecodeRSIMDI.Reset();
        tLastDistPacket = std::chrono::steady_clock::now();
        if (bDistInput) return;
    }
    // A device the caller gave stays as it is (it has not been opened yet).
    if (bExternalInput) return;
    ReceiveData.CloseSoundInterface();
    // The input history is emptied with the change of device, so old and new signals are not mixed
    // in it.
    ReceiveData.vecrHist.Init(CReceiveData::HIST_LEN);
    // Only audio files and pipes are passed on by name; for any other type an empty name is
    // passed.
    ReceiveData.SetSoundInterface(t == FILE_AUDIO || t == FILE_PIPE ? name : std::string());
}

// The name is kept even while no output device exists, and StoreSettings saves that copy.
void CDRMReceiver::SelectOutput(const std::string &name) {
    WriteData.strOutName = name;
    if (WriteData.pSound) WriteData.pSound->SetDeviceName(name);
    WriteData.SetInitFlag();
}

// Without an open device a temporary null device fills the lists. ApplySettings takes the first
// name as its default input.
void CDRMReceiver::ListInputs(std::vector<std::string> &names, std::vector<std::string> &descs) {
    if (ReceiveData.pSound) ReceiveData.pSound->ListDevices(names, descs);
    else CSoundInNull().ListDevices(names, descs);
}

void CDRMReceiver::ListOutputs(std::vector<std::string> &names, std::vector<std::string> &descs) {
    if (WriteData.pSound) WriteData.pSound->ListDevices(names, descs);
    else CSoundOutNull().ListDevices(names, descs);
}

// The type indexes iAMFilterBW, which has five entries. A type outside 0 to 4 is still stored and
// passed on, but the filter bandwidth then stays as it is.
void CDRMReceiver::SelectAMDemodulation(int eType) {
    eAMDemodType = eType;
    AMDemodulation.SetDemodulationType(eType);
    if (eType >= 0 && eType < 5) AMDemodulation.SetFilterBandwidth(iAMFilterBW[eType]);
}

// Reads the saved settings into the record and the modules. Mode and road settings do not act yet:
// the mode waits for InitReceiverMode, and the road takes its values in RestartAcquisition.
void CDRMReceiver::ApplySettings() {
    if (!pSettings) return;
    CSettings &S = *pSettings;
    CParameter &P = *pParameters;
    std::string serial = S.ReadString("Receiver", "serialnumber", "");
    // A short serial number is filled up to six characters with underscores, so "AB12" becomes
    // "AB12__". Longer ones stay whole, and an empty one leaves the record's own value in place.
    if (!serial.empty()) {
        while (serial.size() < 6) serial += "_";
        P.sSerialNumber = serial;
    }
    P.GenerateReceiverID();
    P.SetDataDirectory(S.ReadString("Receiver", "datafilesdirectory", P.GetDataDirectory()));
    // Written back at once, so the settings hold the directory in use even when the key was
    // absent.
    S.WriteString("Receiver", "datafilesdirectory", P.GetDataDirectory());
    int aud = std::clamp(S.ReadInt("Receiver", "samplerateaud", 48000), 8000, 192000);
    // Rounds to the nearest multiple of 25: 44110 gives 44100 and 44113 gives 44125. Both limits
    // of the clamp are multiples of 25, so rounding cannot leave the range.
    P.iNewAudSampleRate = 25 * ((aud + 12) / 25);
    const int sig = S.ReadInt("Receiver", "sampleratesig", 48000);
    // Picks the nearest of four rates, with the borders halfway between neighbours: 44100 is below
    // 72000 and becomes 48000, while 36000 already leaves the 24000 step.
    P.iNewSigSampleRate = sig <= 35999 ? 24000 : sig <= 71999 ? 48000 : sig <= 143999 ? 96000 : 192000;
    P.iNewSigUpscaleRatio = S.ReadInt("Receiver", "sigupratio", 1) > 1 ? 2 : 1;
    // Taken at once rather than at a later step, because the WAV recording started further down
    // reads the audio rate from the record.
    TakeRateRequests();
    P.bMeasurePSDAlways = S.ReadInt("Receiver", "measurepsdalways", 0) != 0;
    // The first source that is not empty wins: the distribution input, then the file from the
    // command line, then the stored device, then the first device listed.
    std::string in = S.ReadString("command", "rsiin", "");
    if (in.empty()) in = S.ReadString("command", "fileio", "");
    if (in.empty()) in = S.ReadString("Receiver", "snddevin", "");
    if (in.empty()) {
        std::vector<std::string> names, descs;
        ListInputs(names, descs);
        if (!names.empty()) in = names[0];
    }
    SelectInput(in);
    // A value in range passes silently; one outside is moved to the nearer limit and reported. For
    // example, freqint=7 with the range 0 to 2 gives 2 and a message.
    auto clamped = [](const char *key, int v, int lo, int hi) {
        if (v >= lo && v <= hi) return v;
        const int c = std::clamp(v, lo, hi);
        fprintf(stderr, "CDRMReceiver: setting %s=%d out of range %d..%d, %d used\n", key, v, lo, hi, c);
        return c;
    };
    ChannelEstimation.iFreqInt = clamped("freqint", S.ReadInt("Receiver", "freqint", 2), 0, 2);
    ChannelEstimation.iTimeInt = clamped("timeint", S.ReadInt("Receiver", "timeint", 1), 0, 2);
    // The interpolation choices were just changed, so the module must set itself up again before
    // its next block.
    ChannelEstimation.SetInitFlag();
    ChannelEstimation.iTimeSyncType = S.ReadInt("Receiver", "timesync", 0);
    ReceiveData.SetFlippedSpectrum(S.ReadInt("Receiver", "flipspectrum", 0) != 0);
    ReceiveData.SetInChanSel(S.ReadInt("Receiver", "inchansel", CReceiveData::CS_MIX_CHAN));
    WriteData.eOutChanSel = S.ReadInt("Receiver", "outchansel", CWriteData::CS_BOTH_BOTH);
    AMDemodulation.SetAGCType(S.ReadInt("AM Demodulation", "agc", 0));
    AMDemodulation.SetNoiseReductionType(S.ReadInt("AM Demodulation", "noisered", 0));
    AMDemodulation.bPLLEnabled = S.ReadInt("AM Demodulation", "enablepll", 0) != 0;
    AMDemodulation.bAutoFreqAcq = S.ReadInt("AM Demodulation", "autofreqacq", 0) != 0;
    const int demod = S.ReadInt("AM Demodulation", "demodulation", 0);
    // The index is the demodulation type: 0 AM, 1 LSB, 2 USB, 3 CW, 4 FM. StoreSettings uses the
    // same order, and the two must stay in step.
    iAMFilterBW[0] = S.ReadInt("AM Demodulation", "filterbwam", 10000);
    iAMFilterBW[2] = S.ReadInt("AM Demodulation", "filterbwusb", 5000);
    iAMFilterBW[1] = S.ReadInt("AM Demodulation", "filterbwlsb", 5000);
    iAMFilterBW[3] = S.ReadInt("AM Demodulation", "filterbwcw", 150);
    iAMFilterBW[4] = S.ReadInt("AM Demodulation", "filterbwfm", 6000);
    // Must come after the bandwidths are read, since it passes the entry of the chosen type to the
    // demodulator.
    SelectAMDemodulation(demod);
    std::string out = S.ReadString("Receiver", "snddevout", "");
    if (out.empty()) {
        std::vector<std::string> names, descs;
        ListOutputs(names, descs);
        if (!names.empty()) out = names[0];
    }
    if (!out.empty()) SelectOutput(out);
    const std::string rciout = S.ReadString("command", "rciout", "");
    if (!rciout.empty()) UpstreamDI.SetDestination(rciout);
    const std::string rsiout = S.ReadString("command", "rsiout", ""), rciin = S.ReadString("command", "rciin", "");
    if (!rsiout.empty() || !rciin.empty()) {
        // Destinations and control origins are separate lists split at blanks and paired by
        // position. With "A:x B:y" and one origin p, the first subscriber gets profile A,
        // destination x and origin p; the second gets B and y with an empty origin.
        std::vector<std::string> origins, outs;
        std::istringstream ins(rciin), outss(rsiout);
        for (std::string w; ins >> w;) origins.push_back(w);
        for (std::string w; outss >> w;) outs.push_back(w);
        // "P:destination": the profile letter, a separator not looked at, the destination.
        size_t i = 0;
        // Words read from the stream are never empty, so the profile letter is there. A word of
        // one or two characters has no destination part and yields an empty one.
        for (; i < outs.size(); i++)
            DownstreamDI.AddSubscriber(outs[i].size() > 2 ? outs[i].substr(2) : std::string(), outs[i][0],
                                       i < origins.size() ? origins[i] : std::string());
        // Origins left over have no partner in the output list; they are added for control only,
        // with no destination and a blank profile.
        for (; i < origins.size(); i++) DownstreamDI.AddSubscriber("", ' ', origins[i]);
    }
    const std::string profile = S.ReadString("command", "rsirecordprofile", "");
    const std::string type = S.ReadString("command", "rsirecordtype", "");
    // Either key alone starts the recording; without a profile it uses 'A'.
    if (!profile.empty() || !type.empty()) DownstreamDI.SetRSIRecording(P, true, profile.empty() ? 'A' : profile[0], type);
    if (S.ReadInt("command", "recordiq", 0) != 0) WriteIQFile.StartRecording(P);
    WriteData.bMuteAudio = S.ReadInt("Receiver", "muteaudio", 0) != 0;
    const std::string wav = S.ReadString("command", "writewav", "");
    if (!wav.empty()) {
        // The output is set up from the record before the recording is opened at the record's
        // audio rate.
        WriteData.Setup(P);
        if (!WriteData.StartWaveRecording(wav, P.GetAudSampleRate()))
            fprintf(stderr, "CDRMReceiver: cannot write %s\n", wav.c_str());
    }
    AudioSourceDecoder.bReverb = S.ReadInt("Receiver", "reverb", 1) != 0;
    FreqSyncAcq.bBandPass = S.ReadInt("Receiver", "filter", 0) != 0;
    const float cent = float(S.ReadInt("command", "fracwincent", -1));
    const float size = float(S.ReadInt("command", "fracwinsize", -1));
    // RestartAcquisition later copies the resulting centre and width to the road, so a changed
    // window takes effect with the next restart.
    FreqSyncAcq.SetSearchWindow(cent, size);
    ChannelEstimation.bModMetric = S.ReadInt("Receiver", "modmetric", 0) != 0;
    MSCMLCDecoder.SetNumIterations(clamped("mlciter", S.ReadInt("Receiver", "mlciter", 1), 0, 4));
    MSCMLCDecoder.SetInitFlag();
    // Only stores the request; the mode that is running does not change here.
    SetReceiverMode(S.ReadInt("Receiver", "mode", RM_DRM));
    P.iFrequency = S.ReadInt("Receiver", "frequency", 0);
    P.FrontEndCorrectionType = S.ReadInt("FrontEnd", "smetercorrectiontype", 0);
    P.rSMeterBandwidth = S.ReadFloat("FrontEnd", "smeterbandwidth", 0.0f);
    P.rDefMeasurementBandwidth = float(S.ReadInt("FrontEnd", "defaultmeasurementbandwidth", 0));
    P.bAutoMeasurementBandwidth = S.ReadInt("FrontEnd", "automeasurementbandwidth", 1) != 0;
    P.rCalFactorDRM = S.ReadFloat("FrontEnd", "calfactordrm", 0.0f);
    P.rCalFactorAM = S.ReadFloat("FrontEnd", "calfactoram", 0.0f);
    P.rIFCentreFreq = S.ReadFloat("FrontEnd", "ifcentrefrequency", 12000.0f);
    // The position comes from the GPS section, then from the log file section. The last default,
    // 1000, is outside both ranges, so if no value is stored the check below fails and the
    // position is marked as absent.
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
    P.lenient_RSCI = S.ReadInt("command", "permissive", 0) != 0;
}

// Writes back what ApplySettings reads, except the values from the command section, which hold for
// one run.
void CDRMReceiver::StoreSettings() {
    if (!pSettings) return;
    CSettings &S = *pSettings;
    CParameter &P = *pParameters;
    S.WriteInt("Receiver", "mode", eReceiverMode);
    // Pending rates are taken first, so a rate just requested is saved rather than the one it
    // replaces.
    TakeRateRequests();
    S.WriteInt("Receiver", "samplerateaud", P.iAudSampleRate);
    // The record holds the rate already multiplied by the upscale ratio. Dividing restores the
    // requested one: 96000 with ratio 2 is saved as 48000. Saved undivided, it would be multiplied
    // again at the next start.
    S.WriteInt("Receiver", "sampleratesig", P.iSigSampleRate / std::max(1, P.iSigUpscaleRatio));
    S.WriteInt("Receiver", "sigupratio", P.iSigUpscaleRatio);
    S.WriteBool("Receiver", "measurepsdalways", P.bMeasurePSDAlways);
    S.WriteInt("Receiver", "freqint", ChannelEstimation.iFreqInt);
    S.WriteInt("Receiver", "timeint", ChannelEstimation.iTimeInt);
    S.WriteInt("Receiver", "timesync", ChannelEstimation.iTimeSyncType);
    S.WriteBool("Receiver", "flipspectrum", ReceiveData.bFippedSpectrum);
    S.WriteInt("Receiver", "inchansel", ReceiveData.eInChanSelection);
    S.WriteInt("Receiver", "outchansel", WriteData.eOutChanSel);
    S.WriteBool("Receiver", "muteaudio", WriteData.bMuteAudio);
    S.WriteBool("Receiver", "reverb", AudioSourceDecoder.bReverb);
    S.WriteBool("Receiver", "filter", FreqSyncAcq.bBandPass);
    S.WriteBool("Receiver", "modmetric", ChannelEstimation.bModMetric);
    const std::string in = ReceiveData.pSound ? ReceiveData.pSound->GetDeviceName() : ReceiveData.strInName;
    // A name with a dot, such as "rec.wav", is treated as a file and not saved, so playing a
    // recording does not replace the stored device.
    if (in.find('.') == std::string::npos) S.WriteString("Receiver", "snddevin", in);
    S.WriteString("Receiver", "snddevout", WriteData.strOutName);
    S.WriteInt("Receiver", "mlciter", MSCMLCDecoder.iInitNumIterations);
    S.WriteInt("Receiver", "frequency", P.iFrequency);
    S.WriteInt("AM Demodulation", "agc", AMDemodulation.GetAGCType());
    S.WriteInt("AM Demodulation", "noisered", AMDemodulation.eNoiRedType);
    S.WriteBool("AM Demodulation", "enablepll", AMDemodulation.bPLLEnabled);
    S.WriteBool("AM Demodulation", "autofreqacq", AMDemodulation.bAutoFreqAcq);
    S.WriteInt("AM Demodulation", "demodulation", eAMDemodType);
    S.WriteInt("AM Demodulation", "filterbwam", iAMFilterBW[0]);
    S.WriteInt("AM Demodulation", "filterbwusb", iAMFilterBW[2]);
    S.WriteInt("AM Demodulation", "filterbwlsb", iAMFilterBW[1]);
    S.WriteInt("AM Demodulation", "filterbwcw", iAMFilterBW[3]);
    S.WriteInt("AM Demodulation", "filterbwfm", iAMFilterBW[4]);
    S.WriteInt("FrontEnd", "smetercorrectiontype", P.FrontEndCorrectionType);
    S.WriteInt("FrontEnd", "smeterbandwidth", int(P.rSMeterBandwidth));
    S.WriteInt("FrontEnd", "defaultmeasurementbandwidth", int(P.rDefMeasurementBandwidth));
    S.WriteBool("FrontEnd", "automeasurementbandwidth", P.bAutoMeasurementBandwidth);
    S.WriteInt("FrontEnd", "calfactordrm", int(P.rCalFactorDRM));
    S.WriteInt("FrontEnd", "calfactoram", int(P.rCalFactorAM));
    S.WriteInt("FrontEnd", "ifcentrefrequency", int(P.rIFCentreFreq));
    S.WriteString("Receiver", "serialnumber", P.sSerialNumber);
    S.WriteString("Receiver", "datafilesdirectory", P.GetDataDirectory());
    // Coordinates are written only while they are valid, so an unknown position does not overwrite
    // a stored one.
    if (P.gps_data.iMask & CGPSRecord::MASK_LATLON) {
        S.WriteFloat("GPS", "latitude", float(P.gps_data.dLatitude));
        S.WriteFloat("GPS", "longitude", float(P.gps_data.dLongitude));
    }
    S.WriteBool("GPS", "usegpsd", P.use_gpsd);
    S.WriteString("GPS", "host", P.gps_host);
    S.WriteString("GPS", "port", P.gps_port);
}

// Zero in a request field means that nothing is pending, and each request is zeroed once taken, so
// repeated calls do no harm.
void CDRMReceiver::TakeRateRequests() {
    CParameter &P = *pParameters;
    // The ratio goes first because the signal rate below is multiplied by it: a request for 48000
    // with ratio 2 gives 96000.
    if (P.iNewSigUpscaleRatio != 0) P.iSigUpscaleRatio = P.iNewSigUpscaleRatio, P.iNewSigUpscaleRatio = 0;
    if (P.iNewAudSampleRate != 0) P.iAudSampleRate = P.iNewAudSampleRate, P.iNewAudSampleRate = 0;
    if (P.iNewSigSampleRate != 0) {
        P.iSigSampleRate = P.iNewSigSampleRate * P.iSigUpscaleRatio;
        P.iNewSigSampleRate = 0;
        // The cell table is built from the sample rate, so it has to follow each new rate.
        P.CellMappingTable.BuildTable(P.eRobustnessMode, P.eSpectOccup, P.iSigSampleRate);
    }
}

void CDRMReceiver::SetFrequency(int iNewFreqkHz) {
    pParameters->iFrequency = iNewFreqkHz;
    // In AM mode the services belong to the station just left and are dropped.
    if (eReceiverMode == RM_AM) pParameters->ResetServices();
    if (DownstreamDI.GetOutEnabled()) DownstreamDI.UpdateRecordingFrequency(*pParameters);
    UpstreamDI.SendFrequencyControl(iNewFreqkHz);
}

void CDRMReceiver::SetIQRecording(bool bOn) {
    if (bOn) WriteIQFile.StartRecording(*pParameters);
    else WriteIQFile.StopRecording();
}

void CDRMReceiver::SetRSIRecording(char cProfile, const std::string &type) {
    DownstreamDI.SetRSIRecording(*pParameters, true, cProfile, type);
}

// Differs from the overload above in that it can also stop a recording, and it passes no type and
// a final true.
void CDRMReceiver::SetRSIRecording(bool bStart, char cProfile) {
    DownstreamDI.SetRSIRecording(*pParameters, bStart, cProfile, "", true);
}

void CDRMReceiver::SetReceiverMode(int eNewMode) {
    // The second test lets a caller withdraw a pending change. With DRM running and AM pending,
    // asking for DRM must still be stored, or the receiver would go on to AM.
    if (eNewMode != eReceiverMode || eNewReceiverMode != RM_NONE) eNewReceiverMode = eNewMode;
}

// Applies the pending mode, or does nothing when there is none. The first call always finds DRM
// pending or whatever replaced it, so the initial restart happens here.
void CDRMReceiver::InitReceiverMode() {
    if (eNewReceiverMode == RM_NONE) return;
    CParameter &P = *pParameters;
    UpstreamDI.SendModeControl(eNewReceiverMode);
    if (eNewReceiverMode == RM_AM || eNewReceiverMode == RM_FM) {
        P.eReceiverMode = eNewReceiverMode;
        UtilizeSDCData.bAMMode = true;
        for (CReceiveStatus *r :
             {&P.TimeSyncStatus, &P.FrameSyncStatus, &P.FACStatus, &P.SDCStatus, &P.AudioStatus, &P.AudioStatus2})
            r->SetStatus(NOT_PRESENT);
    } else {
        P.eReceiverMode = RM_DRM;
        UtilizeSDCData.bAMMode = false;
    }
    // The mode is switched and the request cleared before the restart, so the restart runs with
    // the new mode in force.
    eReceiverMode = eNewReceiverMode;
    eNewReceiverMode = RM_NONE;
    RestartAcquisition();
}

// Goes back to a fixed starting state in a set order: parameters, module flags, buffers, then the
// road and the supervision counters. The road reads the record on its restart, so the parameters
// have to be set before it.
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
    P.rResampleOffset = 0;
    // No distribution output: its measurements stay off.
    P.bMeasureDelay = P.bMeasureDoppler = P.bMeasureInterference = false;
    P.bMeasurePSD = P.bMeasurePSDAlways;

    RequestInitAll();
    // These four are not marked by RequestInitAll.
    FACMLCDecoder.SetInitFlag();
    WriteData.SetInitFlag();
    AudioSplit.SetInitFlag();
    ConvertAudio.SetInitFlag();
    // Everything waiting between the modules was made before the restart and would be taken for
    // new signal, so all the buffers are emptied.
    for (CBuffer<float> *b : std::initializer_list<CBuffer<float> *>{&RecDataBuf, &ResampledBuf, &AMDataBuf, &AMSSDataBuf,
                                                                         &AMSSPhaseBuf, &AMSSResPhaseBuf})
        b->Clear();
    AMSSBitsBuf.Clear();
    FreqSyncAcqBuf.Clear(), TimeSyncBuf.Clear(), OFDMDemodBuf.Clear();
    MSCCarDataBuf.Clear(), FACCarDataBuf.Clear(), SDCCarDataBuf.Clear(), DeintlBuf.Clear();
    FACDecBuf.Clear(), SDCDecBuf.Clear(), MSCMLCDecBuf.Clear();
    AMAudioBuf.Clear(), AudioSoDecBuf.Clear(), AMReEncodeBuf.Clear(), ReEncodedBuf.Clear();

    // Packets still queued from the distribution source are dropped for the same reason.
    if (bDistInput) UpstreamDI.Flush();
    FreqSyncAcq.StartAcquisition();
    TimeSync.StartAcquisition();
    // The road runs on its own copies of these settings, so changes made on the modules reach it
    // only here.
    Road.rSearchCentre = FreqSyncAcq.rSearchCentre, Road.rSearchWidth = FreqSyncAcq.rSearchWidth;
    Road.iMLCIterations = MSCMLCDecoder.iInitNumIterations;
    // The road gets at most 1 for the time interpolation: a setting of 2 becomes 1 there, while
    // the module keeps 2.
    Road.iFreqInt = ChannelEstimation.iFreqInt, Road.iTimeInt = std::min(ChannelEstimation.iTimeInt, 1);
    // A failure is only reported; the rest of the state is still reset.
    if (!Road.Restart(P)) fprintf(stderr, "%s\n", Road.strError.c_str());
    iRoadFACSeen = 0;
    iAcquSamples = 0;
    ChannelEstimation.bTracking = ChannelEstimation.bDelayedTracking = false;
    ChannelEstimation.bStart = true;
    ChannelEstimation.SetInitFlag();
    SyncUsingPil.StartAcquisition();
    SyncUsingPil.bTracking = false;

    P.eAcquiState = 0;
    bDoInitRun = true;
    iAcquDetecCnt = iAcquRestartCounter = iGoodSignCnt = 0;
    // Two further good FAC blocks are waited for before delayed tracking, counted once the
    // receiver is in step.
    iDelayedTrackCnt = 2;
    iAcquRestartCount++;
    for (CReceiveStatus *r : {&P.InputStatus, &P.OutputStatus, &P.TimeSyncStatus, &P.FrameSyncStatus, &P.FACStatus,
                              &P.SDCStatus, &P.AudioStatus, &P.AudioStatus2})
        r->SetStatus(NOT_PRESENT);
    P.sSpare2.clear();
}

// Called once for each FAC result. From a restart, the first good block turns tracking on, the
// second sets eAcquiState to 1 and begins the count-down 2, 1, 0, and the fourth in a row turns
// delayed tracking on.
void CDRMReceiver::SuperviseAcquisition() {
    CParameter &P = *pParameters;
    if (!UtilizeFACData.bCRCOk) {
        iGoodSignCnt = 0;
        // Failures restart acquisition only once the receiver was in step. Before that, the count
        // of symbols in Run decides, so a slow first lock is not cut off by failed blocks.
        if (++iAcquDetecCnt > 30 && P.eAcquiState == 1) RestartAcquisition();
        return;
    }
    // Also reached by the first good block after a failure: the run of failures ends, but the
    // tracking switches below are touched only once per restart.
    if (iGoodSignCnt == 0) {
        iAcquDetecCnt = 0;
        iAcquRestartCounter = 0;
        if (bDoInitRun) {
            ChannelEstimation.bTracking = true;
            TimeSync.bAcquisition2 = false;
            SyncUsingPil.bAcquisition = false;
            SyncUsingPil.bTracking = true;
            bDoInitRun = false;
        }
        iGoodSignCnt++;
        return;
    }
    P.eAcquiState = 1;
    if (iDelayedTrackCnt > 0) {
        iDelayedTrackCnt--;
    } else {
        TimeSync.bAcquisition = false;
        ChannelEstimation.bDelayedTracking = true;
    }
}

// The mode branches differ, but DRM, AM and FM share the output loop at the end. The caller
// repeats the step; each one works on a single input read.
void CDRMReceiver::Run() {
    CParameter &P = *pParameters;
    bool bProgress = false;
    // RSCI control from the subscribers' peers acts between steps.
    if (DownstreamDI.GetInEnabled()) DownstreamDI.PollSubscriberControl();
    // Distribution input replaces the whole step: no sound input is read and the output loop below
    // is not reached.
    if (bDistInput) {
        RunFromDistribution();
        return;
    }
    ReceiveData.ReadData(P, RecDataBuf);
    if (P.InputStatus.GetStatus() == RX_OK) iBlocksRead++;

    switch (eReceiverMode) {
        case RM_DRM: {
            // The road takes every input sample as it comes; synchronisation and tracking
            // live inside it, the controller supervises its FAC results.
            const int n = RecDataBuf.GetFillLevel();
            if (n > 0) {
                CVectorEx<float> *v = RecDataBuf.Get(n);
                Road.Process(P, v->data(), n);
                bProgress = true;
                // No FAC for 450 symbols' worth of signal: acquisition starts afresh.
                if (P.eAcquiState == 0) {
                    // Samples are gathered until they make whole symbols, and the remainder is
                    // kept. With 1280 samples a symbol, a block of 2000 counts one and carries 720
                    // over.
                    iAcquSamples += n;
                    // At least 1, since a length of zero would keep the loop below from ending.
                    const int L = std::max(1, P.CellMappingTable.symbolLength);
                    for (; iAcquSamples >= L; iAcquSamples -= L)
                        if (++iAcquRestartCounter > 450) {
                            // The restart zeroes both the sample count and the symbol count, so
                            // the loop is left at once.
                            RestartAcquisition();
                            break;
                        }
                }
            }
            // Catches up with the road: one call of the supervision for each FAC result, good or
            // bad, since the last step.
            for (; iRoadFACSeen < Road.iFACOk + Road.iFACBad; iRoadFACSeen++) {
                UtilizeFACData.bCRCOk = P.FACStatus.GetStatus() == RX_OK;
                SuperviseAcquisition();
            }
            while (!Road.MSCFrames.empty()) {
                // Each multiplex frame takes at most one FAC and one SDC block with it for the
                // distribution output. If no FAC block is waiting, the last one is kept and used
                // again.
                if (!Road.FACBlocks.empty()) {
                    vecMDIFAC = Road.FACBlocks.front();
                    Road.FACBlocks.pop_front();
                }
                if (!Road.SDCBlocks.empty()) {
                    vecMDISDC = Road.SDCBlocks.front();
                    Road.SDCBlocks.pop_front();
                }
                DecodeMSCFrame(Road.MSCFrames.front());
                Road.MSCFrames.pop_front();
            }
            // While nothing is decoded, the distribution output says how the receiver fares
            // once a frame's time.
            if (DownstreamDI.GetOutEnabled() && P.eAcquiState == 0 && n > 0) {
                iMDIStatusSamples += n;
                // Two fifths of the rate is 0.4 s of signal: 19200 samples at 48000.
                if (iMDIStatusSamples >= P.GetSigSampleRate() * 2 / 5) {
                    iMDIStatusSamples = 0;
                    DownstreamDI.SendStatusFrame(P);
                }
            }
            break;
        }
        case RM_AM:
            // One split feeds two paths: the audio demodulator, and the AMSS path through phase,
            // resampling, bits and decoding. Each stage takes what the one before left in its
            // buffer, so they run in this order.
            if (AMSplit.ProcessData(P, RecDataBuf, AMDataBuf, AMSSDataBuf)) bProgress = true;
            if (AMDemodulation.ProcessData(P, AMDataBuf, AMAudioBuf)) bProgress = true;
            if (AMSSPhaseDemod.ProcessData(P, AMSSDataBuf, AMSSPhaseBuf)) bProgress = true;
            // In this mode the input resampler works on the AMSS phase signal; the DRM branch does
            // not call it.
            if (InputResample.ProcessData(P, AMSSPhaseBuf, AMSSResPhaseBuf)) bProgress = true;
            if (AMSSExtractBits.ProcessData(P, AMSSResPhaseBuf, AMSSBitsBuf)) bProgress = true;
            // The decoder takes two bits a block; a complete group set comes out with each
            // block once all groups are in, so the SDC utilisation takes every one before
            // the next block overwrites the single SDC buffer.
            while (AMSSDecode.ProcessData(P, AMSSBitsBuf, SDCDecBuf)) {
                bProgress = true;
                UtilizeAMSSData();
            }
            break;
        case RM_FM:
            // Marks stream 0 as the audio once FM samples have been converted.
            if (ConvertAudio.ProcessData(P, RecDataBuf, AMAudioBuf)) iAudioStreamID = 0;
            bProgress = true;
            break;
        default: bProgress = true;
    }
    // A stream number of 5 is the starting value, outside the streams 0 to 3 that can be decoded,
    // so no frame count is taken then.
    if (bProgress && eReceiverMode == RM_DRM && iAudioStreamID != 5)
        PlotManager.SetCurrentCDAud(iGoodAudioFrames = AudioSourceDecoder.TakeGoodFrameCount());
    const bool bAnalog = eReceiverMode == RM_AM || eReceiverMode == RM_FM;
    // Each frame split off goes out before the next one, so the one-frame output buffer
    // never overruns.
    for (bool bMore = true; bMore;) {
        // In DRM mode this is false at once, yet the body still runs one time, which is what plays
        // the decoded audio. In AM and FM it repeats until no full frame is left, and the last
        // pass drains the output once more.
        bMore = bAnalog && AudioSplit.ProcessData(P, AMAudioBuf, AudioSoDecBuf, AMReEncodeBuf);
        // Without a distribution output nothing reads the re-encoder's ring; it is overwritten.
        if (bMore && bDistOutputActive && AudioSourceEncoderRx.ProcessData(P, AMReEncodeBuf, ReEncodedBuf)) {
            // The encoded frame is counted and then dropped, which frees the single-block buffer
            // for the next one.
            iAMSuperFrames++;
            ReEncodedBuf.Clear();
        }
        if (iAudioStreamID != 5 || bAnalog)
            while (WriteData.WriteData(P, AudioSoDecBuf)) {
            }
    }
}

void CDRMReceiver::SendDistributionFrame() {
    CParameter &P = *pParameters;
    // Puts a plain vector into a single-block buffer. The buffer is sized to at least 1024, so an
    // empty or short block still gets room, and it is cleared first so that it holds this block
    // alone.
    auto put = [](CSingleBuffer<unsigned char> &b, const CVector<unsigned char> &v) {
        b.Init(std::max(v.Size(), 1024));
        CVectorEx<unsigned char> &w = *b.GetWriteBuffer();
        for (int i = 0; i < v.Size(); i++) w[i] = v[i];
        b.Clear();
        b.Put(v.Size());
    };
    put(MDIFACBuf, vecMDIFAC);
    put(MDISDCBuf, vecMDISDC);
    vecMDISDC.Init(0);  // an SDC block goes out with its super frame's first frame only
    // The output gets copies, so the decoders still find their blocks in MSCDecBuf afterwards.
    std::vector<CSingleBuffer<unsigned char>> streams(MSCDecBuf.begin(), MSCDecBuf.end());
    DownstreamDI.SendDRMFrame(P, MDIFACBuf, MDISDCBuf, streams);
}

// Without a complete block from the demultiplexer nothing is counted or decoded.
void CDRMReceiver::DecodeAudio() {
    CParameter &P = *pParameters;
    if (!MSCDemultiplexer.ProcessData(P, MSCMLCDecBuf, MSCDecBuf)) return;
    DecodeStreams();
}

void CDRMReceiver::DecodeStreams() {
    CParameter &P = *pParameters;
    iMSCFrames++;
    // The streams go out before the decoders take them from their buffers.
    if (DownstreamDI.GetOutEnabled()) SendDistributionFrame();
    // Only streams 0 to 3 exist in MSCDecBuf; this range check keeps the starting value 5 from
    // being used as an index.
    if (iAudioStreamID >= 0 && iAudioStreamID <= 3)
        AudioSourceDecoder.ProcessData(P, MSCDecBuf[size_t(iAudioStreamID)], AudioSoDecBuf);
    // The data service's stream to the data decoder (it takes its block as it comes).
    if (iDataStreamID >= 0 && iDataStreamID <= 3) DataDecoder.WriteData(P, MSCDecBuf[size_t(iDataStreamID)]);
}

// The frame size goes into the record first, because the demultiplexer works from the record. The
// buffer is then sized to this frame, so a change of multiplex needs no separate step.
void CDRMReceiver::DecodeMSCFrame(const CVector<unsigned char> &frame) {
    CParameter &P = *pParameters;
    P.SetNumDecodedBitsMSC(frame.Size());
    MSCMLCDecBuf.Init(frame.Size());
    CVectorEx<unsigned char> &w = *MSCMLCDecBuf.GetWriteBuffer();
    for (int i = 0; i < frame.Size(); i++) w[i] = frame[i];
    MSCMLCDecBuf.Clear();
    MSCMLCDecBuf.Put(frame.Size());
    DecodeAudio();
}

// Run calls this after every decoded block, so a set is taken before the next can overwrite it;
// with an empty buffer it does nothing.
void CDRMReceiver::UtilizeAMSSData() {
    // The SDC parser is not built yet: its stand-in only takes the block off the buffer.
    if (const int n = SDCDecBuf.GetFillLevel(); n > 0) {
        SDCDecBuf.Get(n);
        iAMSSGroupSets++;
    }
}

// Closes the sound input and the output only. Settings are not saved here; that needs
// StoreSettings.
void CDRMReceiver::Stop() {
    ReceiveData.CloseSoundInterface();
    WriteData.CloseOutput();
}
