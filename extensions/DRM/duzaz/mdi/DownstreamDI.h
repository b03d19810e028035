/*
 * Collects one frame's receiver parameters and channel data in tag item generators held as
 * members, and pairs them with one profile-aware packet generator and a list of owned subscribers.
 * DRM frames, status-only frames and AM audio frames enter by separate methods. The class is also
 * a packet sink, but it refuses the sink interface's destination string, since its outputs are
 * added with AddSubscriber. Until set up it has no receiver, no subscribers and both enable flags
 * false.
 */
#pragma once
// The receiver's MDI/RSI output: after every frame the receiver's state as one tag packet to
// every subscriber, the RSI recording, and the subscribers' RSCI control inputs.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/mdi/RSISubscriber.h"
#include "extensions/DRM/duzaz/mdi/TagItemGenerators.h"

class CDownstreamDI : public CPacketSink {
  public:
    // Bounds on a recording that an RSCI control command starts.
    static constexpr uint64_t MAX_CONTROL_RECORDING_BYTES = 256ull << 20;
    // One hour. Being a chrono duration, it compares directly with a difference of steady_clock
    // time points, with no unit conversion by hand.
    static constexpr std::chrono::seconds MAX_CONTROL_RECORDING{3600};

    CDownstreamDI();
    ~CDownstreamDI() override = default;
    // A copy would share the plain pointers to the receiver and the recorder, and the unique_ptr
    // list cannot be copied at all.
    CDownstreamDI(const CDownstreamDI &) = delete;
    CDownstreamDI &operator=(const CDownstreamDI &) = delete;

    // Default arguments follow the static type of the call, so these must stay equal to the ones
    // in CPacketSink.
    void SendPacket(const std::vector<uint8_t> &, uint32_t = 0, uint16_t = 0) override;
    bool SetDestination(const std::string &) override { return false; }
    bool GetDestination(std::string &) override { return false; }
    virtual bool GetOutEnabled() const { return bOutputEnabled; }
    virtual bool GetInEnabled() const { return bControlInputEnabled; }

    void SetReceiver(CDRMReceiver *p);
    int AddSubscriber(const std::string &dest, char cProfile, const std::string &origin);
    void SendDRMFrame(CParameter &P, CSingleBuffer<unsigned char> &FACData, CSingleBuffer<unsigned char> &SDCData,
                      std::vector<CSingleBuffer<unsigned char>> &MSCData);
    void SendStatusFrame(CParameter &P);
    void SendAMFrame(CParameter &P, CSingleBuffer<unsigned char> &AMAudioData);
    void PollSubscriberControl();
    // bFromControl: started by an RSCI command, so bounded in size and time.
    void SetRSIRecording(CParameter &P, bool bOn, char cProfile, const std::string &type, bool bFromControl = false);
    void UpdateRecordingFrequency(CParameter &P);
    void SetAFCRC(bool b);
    std::string MakeRecordingFileName(CParameter &P, char cProfile);

    size_t NumSubscribers() const { return vecSubscribers.size(); }
    // The index is not checked: it must be below NumSubscribers(). The list keeps ownership, and
    // the pointer survives growth of the vector because only the unique_ptr moves.
    CRSISubscriber *Subscriber(size_t i) { return vecSubscribers[i].get(); }
    bool Recording() const { return bRecording; }
    unsigned long ulPacketsSent = 0;

  private:
    void ResetTags();
    void FillReceiverState(CParameter &P);
    void GenDIPacket();

    CDRMReceiver *pReceiver = nullptr;
    bool bOutputEnabled = false, bControlInputEnabled = false, bRecording = false;
    int iRecordingFrequency = 0;
    std::string strRecordingType;
    bool bRecordingBounded = false;
    // A steady clock, so a change of the system time cannot stretch or shorten a measured
    // recording.
    std::chrono::steady_clock::time_point tRecordingStart;

    // Members are destroyed in reverse order, so the subscribers and the packet generator below go
    // before these generators. Keep them declared first.
    CTagItemGeneratorProTyMDI TagItemGeneratorProTyMDI;
    CTagItemGeneratorProTyRSCI TagItemGeneratorProTyRSCI;
    CTagItemGeneratorLoFrCnt TagItemGeneratorLoFrCnt;
    CTagItemGeneratorFAC TagItemGeneratorFAC;
    CTagItemGeneratorSDC TagItemGeneratorSDC;
    CTagItemGeneratorSDCChanInf TagItemGeneratorSDCChanInf;
    CTagItemGeneratorRobMod TagItemGeneratorRobMod;
    CTagItemGeneratorRINF TagItemGeneratorRINF;
    CTagItemGeneratorRWMF TagItemGeneratorRWMF;
    CTagItemGeneratorRWMM TagItemGeneratorRWMM;
    CTagItemGeneratorRMER TagItemGeneratorRMER;
    CTagItemGeneratorRDOP TagItemGeneratorRDOP;
    CTagItemGeneratorRDEL TagItemGeneratorRDEL;
    CTagItemGeneratorRAFS TagItemGeneratorRAFS;
    CTagItemGeneratorRINT TagItemGeneratorRINT;
    CTagItemGeneratorRNIP TagItemGeneratorRNIP;
    CTagItemGeneratorSignalStrength TagItemGeneratorSignalStrength;
    CTagItemGeneratorReceiverStatus TagItemGeneratorReceiverStatus;
    CTagItemGeneratorProfile TagItemGeneratorProfile;
    CTagItemGeneratorRxDemodMode TagItemGeneratorRxDemodMode;
    CTagItemGeneratorRxFrequency TagItemGeneratorRxFrequency;
    CTagItemGeneratorRxActivated TagItemGeneratorRxActivated;
    CTagItemGeneratorRxBandwidth TagItemGeneratorRxBandwidth;
    CTagItemGeneratorRxService TagItemGeneratorRxService;
    CTagItemGeneratorGPS TagItemGeneratorGPS;
    CTagItemGeneratorPowerSpectralDensity TagItemGeneratorPowerSpectralDensity;
    CTagItemGeneratorPowerImpulseResponse TagItemGeneratorPowerImpulseResponse;
    CTagItemGeneratorPilots TagItemGeneratorPilots;
    // Four entries exist from construction, one for each stream a DRM multiplex can carry, so
    // indexes 0 to 3 are valid before the first frame.
    std::vector<CTagItemGeneratorStr> vecTagItemGeneratorStr = std::vector<CTagItemGeneratorStr>(4);
    CTagItemGeneratorAMAudio TagItemGeneratorAMAudio;
    std::vector<CTagItemGeneratorRBP> vecTagItemGeneratorRBP = std::vector<CTagItemGeneratorRBP>(4);

    CTagPacketGeneratorWithProfiles TagPacketGenerator;
    std::vector<std::unique_ptr<CRSISubscriber>> vecSubscribers;
    CRSISubscriberFile *pRecorder = nullptr;
};
