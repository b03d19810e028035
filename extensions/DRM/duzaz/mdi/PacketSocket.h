#pragma once
// MDI/RSCI packets over IPv4: UDP datagrams (unicast or multicast) or a TCP stream, one
// socket for both directions.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "extensions/DRM/duzaz/mdi/PacketIO.h"

class CPacketSocket : public CPacketSink, public CPacketSource {};

class CPacketSocketNative : public CPacketSocket {
  public:
    static constexpr size_t MAX_DATAGRAM = 10000;
    // A stream that holds this much without a whole packet in it is out of step.
    static constexpr size_t MAX_STREAM_BUFFER = 65536 + 12;

    CPacketSocketNative();
    ~CPacketSocketNative() override;
    CPacketSocketNative(const CPacketSocketNative &) = delete;
    CPacketSocketNative &operator=(const CPacketSocketNative &) = delete;

    void SendPacket(const std::vector<uint8_t> &vecbydata, uint32_t addr = 0, uint16_t port = 0) override;
    bool SetDestination(const std::string &str) override;
    bool GetDestination(std::string &str) override;
    void SetPacketSink(CPacketSink *p) override { pPacketSink = p; }
    void ResetPacketSink() override { pPacketSink = nullptr; }
    bool SetOrigin(const std::string &str) override;
    bool GetOrigin(std::string &str) override;
    void poll() override;

    bool Datagram() const { return bDatagram; }
    // The peer a destination names and the sender an origin accepts (host order, 0: none).
    uint32_t DestinationHost() const { return bHaveDest ? ntohl(DestAddr.sin_addr.s_addr) : 0; }
    uint32_t SenderFilter() const { return ntohl(OriginAddr.sin_addr.s_addr); }
    int Handle() const { return iSocket; }
    // Bytes of a stream skipped because no packet started there.
    unsigned long ulStreamSkipped = 0;

  private:
    bool EnsureSocket(bool bStream);
    void DeliverStream();

    CPacketSink *pPacketSink = nullptr;
    sockaddr_in OriginAddr{}, DestAddr{};
    bool bDatagram = true, bHaveOrigin = false, bHaveDest = false, bSentOnce = false;
    int iSocket = -1;
    std::string strOrigin, strDestination;
    std::vector<uint8_t> vecStream;
};
