#pragma once
// One consumer of the MDI/RSI output (a network peer or a recording): picks its profile's
// items, frames them as AF packets (cut into PFT fragments when asked) and sends them; a
// network subscriber also takes RSCI control from its peer.
#include <memory>
#include <string>

#include "extensions/DRM/duzaz/mdi/AFPacket.h"
#include "extensions/DRM/duzaz/mdi/PacketSocket.h"
#include "extensions/DRM/duzaz/mdi/TagItemDecoders.h"

class CRSISubscriber : public CPacketSocket {
  public:
    CRSISubscriber() { ControlDecoder.SetSubscriber(this); }
    CRSISubscriber(const CRSISubscriber &) = delete;
    CRSISubscriber &operator=(const CRSISubscriber &) = delete;

    void TransmitPacket(CTagPacketGenerator &Generator);
    void SetReceiver(CDRMReceiver *p) {
        pReceiver = p;
        ControlDecoder.SetReceiver(p);
    }
    void SetProfile(char c) { cProfile = ProfileLetter(c); }
    char GetProfile() const { return cProfile; }
    void SetPFTFragmentSize(int iSize) {
        bUsePFT = iSize >= 1;
        iFragmentSize = bUsePFT ? iSize : 0;
    }
    void SetAFCRC(bool b) { bUseAFCRC = b; }
    // A control packet from the peer.
    void SendPacket(const std::vector<uint8_t> &vecbydata, uint32_t addr = 0, uint16_t port = 0) override;

    unsigned long ulControlRefused = 0;

  protected:
    // Whether a control packet from this address (host order; 0: not from a socket) is taken.
    virtual bool ControlPeerAllowed(uint32_t) const { return true; }

    CPacketSink *pPacketSink = nullptr;
    char cProfile = 0;
    bool bUsePFT = false;
    int iFragmentSize = 0;
    CTagPacketDecoderRSCIControl ControlDecoder;
    CDRMReceiver *pReceiver = nullptr;
    CAFPacketGenerator AFPacketGenerator;
    bool bUseAFCRC = true;
    uint16_t iSequenceNumber = 0;
};

class CRSISubscriberSocket : public CRSISubscriber {
  public:
    bool SetDestination(const std::string &str) override;
    bool GetDestination(std::string &str) override { return Socket.GetDestination(str); }
    bool SetOrigin(const std::string &str) override;
    bool GetOrigin(std::string &str) override { return Socket.GetOrigin(str); }
    void poll() override { Socket.poll(); }
    void SetPacketSink(CPacketSink *) override {}
    void ResetPacketSink() override {}
    const CPacketSocketNative &GetSocket() const { return Socket; }

  protected:
    bool ControlPeerAllowed(uint32_t addr) const override;

  private:
    CPacketSocketNative Socket;
};

class CRSISubscriberFile : public CRSISubscriber {
  public:
    // The recording a control command may start stops at this size.
    static constexpr uint64_t MAX_RECORDING_BYTES = 256ull << 20;

    CRSISubscriberFile() { ControlDecoder.SetSubscriber(nullptr); }
    bool SetDestination(const std::string &str) override;
    bool GetDestination(std::string &str) override;
    bool SetOrigin(const std::string &) override { return false; }
    bool GetOrigin(std::string &) override { return false; }
    void poll() override {}
    void SetPacketSink(CPacketSink *) override {}
    void ResetPacketSink() override {}
    void StartRecording();
    void StopRecording();
    void SetLimit(uint64_t bytes);
    bool Recording() const { return FileSink && FileSink->Recording(); }

  private:
    std::unique_ptr<CPacketSinkFile> FileSink;
    uint64_t ulLimit = 0;
};
