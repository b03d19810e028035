#pragma once
// Application framing (AF packets around one tag packet) and the PFT fragments an AF packet
// may be cut into for the network: building, checking and reassembly.
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "extensions/DRM/duzaz/mdi/TagPacket.h"
#include "extensions/DRM/duzaz/util/Reassemble.h"

typedef std::vector<uint8_t> CByteVector;

class CAFPacketGenerator {
  public:
    CByteVector GenAFPacket(bool bUseCRC, CTagPacketGenerator &PacketGen);
    static CByteVector PackBytes(const CBitVector &vecbiPacket);
    uint32_t iSeqNumber = 0;
};

// CRC-16 of the AF and PFT headers over bytes.
uint16_t DcpCRC16(const uint8_t *p, size_t n);

class CPft {
  public:
    // Bounds on what a fragment may announce and on what reassembly keeps.
    static constexpr int MAX_FRAGMENTS = 256;
    static constexpr size_t MAX_AF_BYTES = 65536;
    static constexpr size_t MAX_OPEN_PACKETS = 8;
    static constexpr std::chrono::seconds EXPIRY{5};

    explicit CPft(int iSource = -1, int iDest = -1) : iSourceFilter(iSource), iDestFilter(iDest) {}

    static void MakePFTPackets(const CByteVector &vecAFPkt, std::vector<CByteVector> &vecPackets, uint16_t iSequence,
                               int iFragmentSize);
    bool DecodePFTPacket(const CByteVector &vecPkt, CByteVector &vecAFPkt);

    // Fragments refused by the header checks and packets given up unfinished.
    unsigned long ulRefused = 0, ulExpired = 0;

    int iHeaderLen = 0, iPseq = 0, iFindex = 0, iFcount = 0, iFEC = 0, iAddr = 0, iPlen = 0;

  private:
    bool Reassemble(const CByteVector &vecPayload, CByteVector &vecAFPkt);
    void Expire(std::chrono::steady_clock::time_point now);

    struct CPending {
        CReassemblerN Segments;
        std::chrono::steady_clock::time_point tLast;
    };
    int iSourceFilter, iDestFilter;
    std::map<int, CPending> mapReassemblers;
};
