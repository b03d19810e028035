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
    void CloseSource();
    // Drops what a socket source holds: packets that waited while the receiver was stopped
    // are old news (a recording keeps its place).
    void Flush();
    // Waits up to ms for a socket source to have input (a recording paces itself).
    void WaitForInput(int ms);
    // Replay pace of a recording (tests replay faster than one packet a frame).
    void SetReplayPace(unsigned long long ns);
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
    unsigned long PftRefused() const { return Pft.ulRefused; }
    std::string strOrigin;
    unsigned long ulDropped = 0;

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;

  private:
    void SendControl(CTagItemGenerator &g);

    std::deque<std::vector<uint8_t>> queue;
    std::unique_ptr<CPacketSource> Source;
    CPacketSocketNative *pSocket = nullptr;
    CPacketSourceFile *pFile = nullptr;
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
    // Blocks the wire may fill: the largest SDC and the largest stream two 12-bit lengths give.
    static constexpr int MAX_SDC_BITS = 4096;
    static constexpr int MAX_STREAM_BITS = 8 * (4095 + 4095);

    // One AF packet (its bits) into FAC, SDC and the four streams, each sized here: the FAC to
    // 72 bits, the SDC to its bound, a stream to its length in the record (bounded). False
    // when the packet was refused or was a repeat.
    bool Decode(CParameter &P, CBitVector &vecbiPacket, CSingleBuffer<unsigned char> &FACData,
                CSingleBuffer<unsigned char> &SDCData, std::vector<CSingleBuffer<unsigned char>> &MSCData);

    // A new input: no SDC seen, no frame counted.
    void Reset() {
        iFramesSinceSDC = 3;
        iLastFrameCount = 0;
        bHaveFrameCount = false;
    }

    CTagPacketDecoderMDI TagPacketDecoderMDI;
    int iFramesSinceSDC = 3;
    uint32_t iLastFrameCount = 0;
    bool bHaveFrameCount = false;
    // Frames the frame counter skipped: packets lost on the way.
    unsigned long ulFramesLost = 0;

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &) override {}
};

// True for a text that names a network origin: a port, address:port and the longer
// interface and source forms (digits, dots and colons), or "-" for a TCP stream.
bool IsDistributionOrigin(const std::string &name);
