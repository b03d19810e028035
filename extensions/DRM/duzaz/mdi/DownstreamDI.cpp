/*
 * Collects receiver state and decoded data into tag items, builds one packet from them per frame
 * and passes it to every subscriber. The three frame methods each fill their tags and finish with
 * GenDIPacket, which gathers the tags in a fixed order and transmits. The subscriber list begins
 * with a file subscriber made by the constructor, which is kept for recordings; others are added
 * as outputs, control inputs or both. Recordings are started and stopped through the recording
 * methods, while GenDIPacket enforces the time limit.
 */
#include "extensions/DRM/duzaz/mdi/DownstreamDI.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <iostream>

CDownstreamDI::CDownstreamDI() {
    for (int i = 0; i < 4; i++) {
        vecTagItemGeneratorStr[size_t(i)].SetStream(i);
        vecTagItemGeneratorRBP[size_t(i)].SetStream(i);
    }
    ResetTags();
    // Filled once here, because ResetTags doesn't touch the two protocol tags.
    TagItemGeneratorProTyMDI.Fill();
    TagItemGeneratorProTyRSCI.Fill();
    auto rec = std::make_unique<CRSISubscriberFile>();
    // The list owns the recorder. This plain pointer stays valid when the vector grows, because
    // only the unique_ptr moves and not the object.
    pRecorder = rec.get();
    vecSubscribers.push_back(std::move(rec));
}

void CDownstreamDI::SendPacket(const std::vector<uint8_t> &, uint32_t, uint16_t) {
    std::cerr << "this shouldn't get called CDownstreamDI::SendPacket" << std::endl;
}

void CDownstreamDI::SetReceiver(CDRMReceiver *p) {
    // Remembered so that AddSubscriber can give it to subscribers added later.
    pReceiver = p;
    for (auto &s : vecSubscribers) s->SetReceiver(p);
}

int CDownstreamDI::AddSubscriber(const std::string &dest, char cProfile, const std::string &origin) {
    std::unique_ptr<CRSISubscriber> s;
    // A destination made up only of digits, dots, colons and the letters T and P is taken as a
    // network address, anything else as a file name. "P3002" gives a socket and "out.rsA" a file.
    // An empty destination passes the test too, so a subscriber with only a control origin is a
    // socket.
    if (dest.find_first_not_of("TPtp0123456789.:") == std::string::npos)
        s = std::make_unique<CRSISubscriberSocket>();
    else
        s = std::make_unique<CRSISubscriberFile>();
    // A subscriber that cannot be set up is dropped alone: the others keep their output.
    bool bOut = false, bIn = false;
    if (!dest.empty()) {
        if (!s->SetDestination(dest)) {
            std::cerr << "MDI output " << dest << " refused" << std::endl;
            return 0;
        }
        bOut = true;
        s->SetProfile(cProfile);
    }
    if (!origin.empty()) {
        if (!s->SetOrigin(origin)) {
            std::cerr << "RSCI control input " << origin << " refused" << std::endl;
            return 0;
        }
        bIn = true;
    }
    // The flags change only after both parts have been set up, so a refused subscriber leaves no
    // trace in them.
    bOutputEnabled |= bOut;
    bControlInputEnabled |= bIn;
    s->SetReceiver(pReceiver);
    vecSubscribers.push_back(std::move(s));
    return 1;
}

void CDownstreamDI::ResetTags() {
    for (CTagItemGenerator *g : std::initializer_list<CTagItemGenerator *>{
             &TagItemGeneratorLoFrCnt, &TagItemGeneratorFAC, &TagItemGeneratorSDCChanInf, &TagItemGeneratorRobMod,
             &TagItemGeneratorRINF, &TagItemGeneratorReceiverStatus, &TagItemGeneratorProfile, &TagItemGeneratorGPS,
             &TagItemGeneratorPowerSpectralDensity, &TagItemGeneratorPowerImpulseResponse, &TagItemGeneratorPilots,
             &TagItemGeneratorAMAudio})
        g->Clear();
    // Clearing and marking empty are different states; the status and AM frames later mark some of
    // the tags cleared above as empty, so they have to call this method first.
    for (auto &g : vecTagItemGeneratorStr) g.Clear();
    for (CTagItemGenerator *g : std::initializer_list<CTagItemGenerator *>{
             &TagItemGeneratorSignalStrength, &TagItemGeneratorRWMF, &TagItemGeneratorRWMM, &TagItemGeneratorRMER,
             &TagItemGeneratorRDEL, &TagItemGeneratorRDOP, &TagItemGeneratorRINT, &TagItemGeneratorRNIP,
             &TagItemGeneratorRAFS, &TagItemGeneratorRxBandwidth, &TagItemGeneratorRxService, &TagItemGeneratorSDC})
        g->MarkEmpty();
    for (auto &g : vecTagItemGeneratorRBP) g.MarkEmpty();
}

// What status, DRM and AM frames all carry of the receiver.
void CDownstreamDI::FillReceiverState(CParameter &P) {
    // Shared by all three frame kinds, and called after any ResetTags, which would wipe most of
    // these tags.
    TagItemGeneratorRxDemodMode.Fill(P.eReceiverMode);
    TagItemGeneratorReceiverStatus.Fill(P);
    TagItemGeneratorPowerSpectralDensity.Fill(P);
    TagItemGeneratorRNIP.Fill(true, P.rIFOffset, P.rIFLevel);
    TagItemGeneratorRINF.Fill(P.sReceiverID);
    TagItemGeneratorRxFrequency.Fill(true, P.iFrequency);
    TagItemGeneratorRxActivated.Fill(true);
    TagItemGeneratorSignalStrength.Fill(true, P.SigStrstat.GetLast() + 34.0f);
    TagItemGeneratorGPS.Fill(true, P.gps_data);
}

void CDownstreamDI::SendDRMFrame(CParameter &P, CSingleBuffer<unsigned char> &FACData,
                                 CSingleBuffer<unsigned char> &SDCData,
                                 std::vector<CSingleBuffer<unsigned char>> &MSCData) {
    TagItemGeneratorFAC.Fill(P, FACData);
    TagItemGeneratorSDC.Fill(P, SDCData);
    // Stops at the shorter of the two lists, so streams without a generator are skipped.
    for (size_t i = 0; i < vecTagItemGeneratorStr.size() && i < MSCData.size(); i++)
        vecTagItemGeneratorStr[i].Fill(P, MSCData[i]);
    TagItemGeneratorRobMod.Fill(P.eRobustnessMode);
    TagItemGeneratorSDCChanInf.Fill(P);
    TagItemGeneratorRAFS.Fill(P);
    TagItemGeneratorRWMF.Fill(true, P.rWMERFAC);
    TagItemGeneratorRWMM.Fill(true, P.rWMERMSC);
    TagItemGeneratorRMER.Fill(true, P.rMER);
    TagItemGeneratorRDEL.Fill(true, P.vecrRdelThresholds, P.vecrRdel);
    TagItemGeneratorRDOP.Fill(true, P.rRdop);
    TagItemGeneratorRINT.Fill(true, P.rInterfFreq, P.rInterfToNoise, P.rInterfToSignal);
    TagItemGeneratorRxService.Fill(true, P.GetCurSelAudioService());
    TagItemGeneratorPowerImpulseResponse.Fill(P);
    TagItemGeneratorPilots.Fill(P);
    FillReceiverState(P);
    // Must come last, as it sends whatever the tags hold at this moment.
    GenDIPacket();
}

void CDownstreamDI::SendStatusFrame(CParameter &P) {
    ResetTags();
    // These describe a DRM signal, which a status frame doesn't carry. Marking has to follow the
    // reset, which would otherwise clear them again.
    for (CTagItemGenerator *g : std::initializer_list<CTagItemGenerator *>{
             &TagItemGeneratorFAC, &TagItemGeneratorSDC, &TagItemGeneratorRobMod, &TagItemGeneratorSDCChanInf,
             &TagItemGeneratorPowerImpulseResponse, &TagItemGeneratorPilots})
        g->MarkEmpty();
    FillReceiverState(P);
    GenDIPacket();
}

void CDownstreamDI::SendAMFrame(CParameter &P, CSingleBuffer<unsigned char> &AMAudioData) {
    ResetTags();
    for (CTagItemGenerator *g : std::initializer_list<CTagItemGenerator *>{
             &TagItemGeneratorFAC, &TagItemGeneratorSDC, &TagItemGeneratorRobMod, &TagItemGeneratorSDCChanInf,
             &TagItemGeneratorPowerImpulseResponse, &TagItemGeneratorPilots})
        g->MarkEmpty();
    // Filled after the reset, since ResetTags clears the audio tag as well.
    TagItemGeneratorAMAudio.Fill(P, AMAudioData);
    FillReceiverState(P);
    GenDIPacket();
}

void CDownstreamDI::GenDIPacket() {
    // Applies only to recordings started from the control side. It is checked when a packet is
    // built, so the recording ends with the first packet after the limit, and that packet is no
    // longer recorded.
    if (bRecording && bRecordingBounded &&
        std::chrono::steady_clock::now() - tRecordingStart > MAX_CONTROL_RECORDING) {
        std::cerr << "RSI recording reached its time limit" << std::endl;
        pRecorder->StopRecording();
        bRecording = false;
    }
    TagPacketGenerator.Reset();
    // Refilled for every packet, independently of the frame kind.
    TagItemGeneratorLoFrCnt.Fill();
    for (CTagItemGenerator *g : std::initializer_list<CTagItemGenerator *>{
             &TagItemGeneratorLoFrCnt, &TagItemGeneratorProTyMDI, &TagItemGeneratorProTyRSCI, &TagItemGeneratorRINF,
             &TagItemGeneratorGPS, &TagItemGeneratorProfile, &TagItemGeneratorRxDemodMode,
             &TagItemGeneratorRxActivated, &TagItemGeneratorRxFrequency, &TagItemGeneratorFAC})
        TagPacketGenerator.AddTagItem(g);
    // An SDC item of 64 bits or fewer is left out of the packet altogether.
    if (TagItemGeneratorSDC.SizeBits() > 64) TagPacketGenerator.AddTagItem(&TagItemGeneratorSDC);
    TagPacketGenerator.AddTagItem(&TagItemGeneratorSDCChanInf);
    TagPacketGenerator.AddTagItem(&TagItemGeneratorRobMod);
    for (auto &g : vecTagItemGeneratorStr) TagPacketGenerator.AddTagItem(&g);
    for (CTagItemGenerator *g : std::initializer_list<CTagItemGenerator *>{
             &TagItemGeneratorAMAudio, &TagItemGeneratorSignalStrength, &TagItemGeneratorRAFS, &TagItemGeneratorRMER,
             &TagItemGeneratorRWMM, &TagItemGeneratorRWMF, &TagItemGeneratorRDEL, &TagItemGeneratorRDOP,
             &TagItemGeneratorRINT, &TagItemGeneratorRNIP, &TagItemGeneratorReceiverStatus,
             &TagItemGeneratorPowerSpectralDensity, &TagItemGeneratorPowerImpulseResponse, &TagItemGeneratorPilots})
        TagPacketGenerator.AddTagItem(g);
    for (auto &g : vecTagItemGeneratorRBP) TagPacketGenerator.AddTagItem(&g);
    for (auto &s : vecSubscribers) {
        // The packet was given this tag's address above, so refilling it here lets each subscriber
        // get its own profile without gathering all tags again. Transmission must therefore follow
        // at once, before the next turn changes it.
        TagItemGeneratorProfile.Fill(s->GetProfile());
        s->TransmitPacket(TagPacketGenerator);
    }
    ulPacketsSent++;
}

void CDownstreamDI::PollSubscriberControl() {
    std::string origin;
    for (auto &s : vecSubscribers)
        if (s->GetOrigin(origin)) s->poll();
}

std::string CDownstreamDI::MakeRecordingFileName(CParameter &P, char cProfile) {
    // Besides building a name, this notes the frequency that UpdateRecordingFrequency compares
    // against.
    iRecordingFrequency = P.iFrequency;
    const time_t now = time(nullptr);
    // UTC keeps the names independent of the local time zone.
    struct tm u{};
    gmtime_r(&now, &u);
    char stamp[64];
    // The frequency is multiplied by 1000 and padded to eight digits, so 6095 with profile a ends
    // in _06095000.rsA. It is widened before the multiplication to avoid overflowing int.
    snprintf(stamp, sizeof stamp, "_%04d-%02d-%02d_%02d-%02d-%02d_%08lld.rs%c", u.tm_year + 1900, u.tm_mon + 1,
             u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec, (long long) iRecordingFrequency * 1000,
             std::toupper(static_cast<unsigned char>(cProfile)));
    std::string id = P.sReceiverID;
    // The identifier is the receiver's own text, but it names a file: no separators in it.
    for (char &c : id)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
    return P.GetDataDirectory() + id + stamp;
}

void CDownstreamDI::SetRSIRecording(CParameter &P, bool bOn, char cProfile, const std::string &type,
                                    bool bFromControl) {
    // Kept so that a file opened after a frequency change gets the same ending.
    strRecordingType = type;
    if (!bOn) {
        pRecorder->StopRecording();
        bRecording = false;
        return;
    }
    const char p = ProfileLetter(cProfile);
    // Refused before the recorder is touched, so a recording already running goes on.
    if (!p) {
        std::cerr << "RSI recording refused: profile must be a letter" << std::endl;
        return;
    }
    pRecorder->SetProfile(p);
    std::string name = MakeRecordingFileName(P, p);
    // An empty type and "raw" add nothing; any other type is appended, so "gz" would give a name
    // ending in .rsA.gz.
    if (!type.empty() && type != "raw") name += "." + type;
    bRecordingBounded = bFromControl;
    // Profile, limit and destination are all in place before StartRecording opens the output.
    pRecorder->SetLimit(bFromControl ? MAX_CONTROL_RECORDING_BYTES : 0);
    pRecorder->SetDestination(name);
    pRecorder->StartRecording();
    tRecordingStart = std::chrono::steady_clock::now();
    // Enabled for good: stopping the recording doesn't lower this flag.
    bOutputEnabled = true;
    bRecording = true;
}

void CDownstreamDI::UpdateRecordingFrequency(CParameter &P) {
    // Only a running recording whose frequency has changed goes on; making the new name updates
    // the noted frequency, so the next call returns here.
    if (!bRecording || P.iFrequency == iRecordingFrequency) return;
    pRecorder->StopRecording();
    // Closes one file and opens another, so that each holds a single frequency. tRecordingStart
    // isn't renewed, so the time limit covers all these files together.
    std::string name = MakeRecordingFileName(P, pRecorder->GetProfile());
    if (!strRecordingType.empty() && strRecordingType != "raw") name += "." + strRecordingType;
    pRecorder->SetDestination(name);
    pRecorder->StartRecording();
}

void CDownstreamDI::SetAFCRC(bool b) {
    // Reaches only the subscribers present now; one added later has to be set by another call.
    for (auto &s : vecSubscribers) s->SetAFCRC(b);
}
