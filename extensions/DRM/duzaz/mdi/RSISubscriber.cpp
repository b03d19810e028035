/*
 * Carries packets both ways. TransmitPacket turns the generator's items into one AF packet and
 * hands it, whole or as PFT fragments, to pPacketSink, while SendPacket unpacks incoming bytes
 * into bits for ControlDecoder. The socket and file classes choose what pPacketSink points to in
 * SetDestination; until one succeeds it is null and nothing is sent. The socket class also makes
 * itself its socket's sink, which is how control packets reach SendPacket.
 */
#include "extensions/DRM/duzaz/mdi/RSISubscriber.h"

#include <arpa/inet.h>

#include <iostream>

void CRSISubscriber::TransmitPacket(CTagPacketGenerator &Generator) {
    if (!pPacketSink) return;
    Generator.SelectProfile(cProfile);
    const CByteVector af = AFPacketGenerator.GenAFPacket(bUseAFCRC, Generator);
    if (!bUsePFT) {
        pPacketSink->SendPacket(af);
        return;
    }
    std::vector<CByteVector> frags;
    CPft::MakePFTPackets(af, frags, iSequenceNumber, iFragmentSize);
    // Moves on once per AF packet, not per fragment, and wraps from 65535 to 0.
    iSequenceNumber++;
    for (const CByteVector &f : frags) pPacketSink->SendPacket(f);
}

void CRSISubscriber::SendPacket(const std::vector<uint8_t> &v, uint32_t addr, uint16_t) {
    if (!ControlPeerAllowed(addr)) {
        ulControlRefused++;
        return;
    }
    CBitVector bits;
    bits.Init(int(v.size()) * 8);
    bits.ResetBitPosition();
    for (uint8_t b : v) bits.WriteBits(b, 8);
    if (ControlDecoder.DecodeAFPacket(bits) != 0 && MdiMessageDue()) std::cerr << "bad RSCI Control Packet Received" << std::endl;
}

bool CRSISubscriberSocket::SetDestination(const std::string &str) {
    std::string dest = str;
    // A leading p turns on PFT and is cut off before the socket parses the rest: "p1234" becomes
    // "1234" with fragment size 800.
    if (!dest.empty() && (dest[0] == 'p' || dest[0] == 'P')) {
        SetPFTFragmentSize(800);
        dest.erase(0, 1);
    }
    const bool ok = Socket.SetDestination(dest);
    if (ok) {
        Socket.SetPacketSink(this);
        pPacketSink = &Socket;
    }
    return ok;
}

bool CRSISubscriberSocket::SetOrigin(const std::string &str) {
    const bool ok = Socket.SetOrigin(str);
    if (ok) Socket.SetPacketSink(this);
    return ok;
}

// Control comes only from the peer the subscriber sends to, or the sender its origin names;
// with neither, from what the socket listens to (loopback for a port alone).
bool CRSISubscriberSocket::ControlPeerAllowed(uint32_t addr) const {
    if (const uint32_t peer = Socket.DestinationHost()) {
        if (addr == peer) return true;
        char text[INET_ADDRSTRLEN] = "?";
        const in_addr a{htonl(addr)};
        inet_ntop(AF_INET, &a, text, sizeof text);
        if (MdiMessageDue()) std::cerr << "RSCI control from " << text << " refused" << std::endl;
        return false;
    }
    return true;
}

bool CRSISubscriberFile::SetDestination(const std::string &str) {
    FileSink.reset();
    // The pointer is borrowed from FileSink, so both are cleared together; if opening fails below,
    // TransmitPacket finds null and sends nothing.
    pPacketSink = nullptr;
    std::string name = str;
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    if (ext == "pcap") {
        FileSink = std::make_unique<CPacketSinkPcapFile>();
    } else if (ext == "ff") {
        FileSink = std::make_unique<CPacketSinkFileFraming>();
        // Only this format loses its extension: "rec.ff" is passed on as "rec".
        name.erase(dot);
    } else {
        FileSink = std::make_unique<CPacketSinkRawFile>();
    }
    if (!FileSink->SetDestination(name)) return false;
    FileSink->SetLimit(ulLimit);
    FileSink->StartRecording();
    pPacketSink = FileSink.get();
    return true;
}

bool CRSISubscriberFile::GetDestination(std::string &str) { return FileSink && FileSink->GetDestination(str); }

void CRSISubscriberFile::StartRecording() {
    if (FileSink) FileSink->StartRecording();
}

void CRSISubscriberFile::StopRecording() {
    if (FileSink) FileSink->StopRecording();
}

void CRSISubscriberFile::SetLimit(uint64_t bytes) {
    // Kept so that a limit set before SetDestination reaches the sink made later.
    ulLimit = bytes;
    if (FileSink) FileSink->SetLimit(bytes);
}
