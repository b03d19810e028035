#pragma once
// The receiver's MDI/RSCI input: packets from a recording or a socket, PFT reassembled and
// queued, one AF packet a step; its tags become the FAC, SDC and stream blocks that source
// decoding reads. Tuning and mode changes go upstream as RSCI control.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/mdi/RSISubscriber.h"
#include "extensions/DRM/duzaz/mdi/TagItemGenerators.h"
#include "extensions/DRM/duzaz/util/Modul.h"

class CUpstreamDI : public CReceiverModul<unsigned char, unsigned char>, public CPacketSink {
  public:
    static constexpr size_t MAX_QUEUE = 32;

    CUpstreamDI();
    CUpstreamDI(const CUpstreamDI &) = delete;
    CUpstreamDI &operator=(const CUpstreamDI &) = delete;

    bool OpenSource(const std::string &origin);
    bool SetDestination(const std::string &str) override;
    bool GetDestination(std::string &str) override { return ControlSubscriber.GetDestination(str); }
    void SendPacket(const std::vector<uint8_t> &vecbydata, uint32_t addr = 0, uint16_t port = 0) override;
    void SendFrequencyControl(int iFrequencykHz);
    void SendModeControl(int eMode);
    // The oldest queued AF packet (after reading what the source has); false when none.
    bool TakePacket(std::vector<uint8_t> &out);

    bool HasSource() const { return Source != nullptr; }
    bool HasControlOutput() const { return bControlOutput; }
    size_t Queued() const { return queue.size(); }
    std::string strOrigin;
    unsigned long ulDropped = 0;

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;

  private:
    void SendControl(CTagItemGenerator &g);

    std::deque<std::vector<uint8_t>> queue;
    std::unique_ptr<CPacketSource> Source;
    CRSISubscriberSocket ControlSubscriber;
    CPft Pft;
    bool bControlOutput = true;
    CTagItemGeneratorProTyRSCI TagItemGeneratorProTyRSCI;
    CTagItemGeneratorCfre TagItemGeneratorCfre;
    CTagItemGeneratorCdmo TagItemGeneratorCdmo;
    CTagPacketGenerator TagPacketGenerator;
};

class CDecodeRSIMDI : public CReceiverModul<unsigned char, unsigned char> {
  public:
    // One AF packet (its bits) into FAC, SDC and the four streams.
    void Decode(CParameter &P, CBitVector &vecbiPacket, CSingleBuffer<unsigned char> &FACData,
                CSingleBuffer<unsigned char> &SDCData, std::vector<CSingleBuffer<unsigned char>> &MSCData);

    CTagPacketDecoderMDI TagPacketDecoderMDI;
    int iFramesSinceSDC = 3;
    uint32_t iLastFrameCount = 0;

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &) override {}
};
