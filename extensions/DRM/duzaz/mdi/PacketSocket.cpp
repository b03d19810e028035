/*
 * Sends and receives packets over one IPv4 socket, either as datagrams or as a TCP stream.
 * Colon-separated strings give the addresses, and a leading t in a destination or an origin of "-"
 * selects the stream. Whichever setter runs first creates the socket, and the other then reuses it
 * with its type unchanged. Input arrives only through poll, which never waits: datagrams go
 * straight to the sink, while stream bytes gather in vecStream until DeliverStream can cut whole
 * packets from them.
 */
#include "extensions/DRM/duzaz/mdi/PacketSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

// Empty fields are kept, since their position carries meaning: ":5004" gives "" and "5004". The
// result has at least one entry even for an empty string, so parts[0] exists.
std::vector<std::string> Split(const std::string &s) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t c = s.find(':', from);
        parts.push_back(s.substr(from, c == std::string::npos ? std::string::npos : c - from));
        if (c == std::string::npos) break;
        from = c + 1;
    }
    return parts;
}

bool ParsePort(const std::string &s, uint16_t &port) {
    // Digits only, so signs and spaces fail. On failure port is left as it was, and the caller's
    // preset stands.
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    port = static_cast<uint16_t>(std::strtoul(s.c_str(), nullptr, 10) & 0xFFFF);
    return true;
}

bool ParseAddr(const std::string &s, in_addr &a) {
    // An empty field counts as a success and means any address. Callers that need a real one test
    // for empty first. Other text must be a numeric address; no name lookup is done that could
    // block.
    if (s.empty()) {
        a.s_addr = htonl(INADDR_ANY);
        return true;
    }
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

std::string Text(const sockaddr_in &a) {
    char buf[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

// Stream connects are bounded so that an unreachable peer cannot hold the receiver.
bool ConnectWithin(int fd, const sockaddr_in &a, int ms) {
    const int fl = fcntl(fd, F_GETFL, 0);
    // The socket stays non-blocking after the connect.
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int r = connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
    if (r != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, ms) == 1) {
            int err = 0;
            socklen_t l = sizeof err;
            // A socket also turns writable when its connect fails, so only SO_ERROR tells success
            // from refusal.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
            r = err == 0 ? 0 : -1;
        } else {
            r = -1;
        }
    }
    return r == 0;
}

}  // namespace

CPacketSocketNative::CPacketSocketNative() {
    OriginAddr.sin_family = DestAddr.sin_family = AF_INET;
}

CPacketSocketNative::~CPacketSocketNative() {
    if (iSocket >= 0) close(iSocket);
}

bool CPacketSocketNative::EnsureSocket(bool bStream) {
    if (iSocket >= 0) return true;
    iSocket = socket(AF_INET, (bStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    return iSocket >= 0;
}

bool CPacketSocketNative::SetDestination(const std::string &str) {
    strDestination = str;
    std::vector<std::string> parts = Split(str);
    if (!parts[0].empty() && (parts[0][0] == 't' || parts[0][0] == 'T')) {
        bDatagram = false;
        parts[0].erase(0, 1);
    }
    bool ok = true;
    uint16_t port = 0;
    in_addr addr{}, iface{};
    iface.s_addr = htonl(INADDR_ANY);
    addr.s_addr = htonl(INADDR_LOOPBACK);
    // The forms are port, address:port and interface:address:port. A port alone sends to this
    // machine by the loopback preset. In the last form the interface may be empty, the address may
    // not.
    switch (parts.size()) {
        case 1: ok = ParsePort(parts[0], port); break;
        case 2:
            ok = !parts[0].empty() && ParseAddr(parts[0], addr) && ParsePort(parts[1], port);
            break;
        case 3:
            ok = ParseAddr(parts[0], iface) && !parts[1].empty() && ParseAddr(parts[1], addr) &&
                 ParsePort(parts[2], port);
            break;
        default: ok = false;
    }
    DestAddr.sin_addr = addr;
    DestAddr.sin_port = htons(port);
    bHaveDest = ok;
    // Lets SendPacket log the new destination once.
    bSentOnce = false;
    if (ok && parts.size() == 2) std::cerr << "host and port, unicast " << Text(DestAddr) << std::endl;
    if (!EnsureSocket(!bDatagram)) return false;
    if (bDatagram) {
        const int ttl = 127;
        if (setsockopt(iSocket, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) ok = false;
        // With no interface named, the system's routing chooses where multicast leaves.
        if (iface.s_addr != htonl(INADDR_ANY) &&
            setsockopt(iSocket, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0)
            ok = false;
        return ok;
    }
    // A string that did not parse is never connected to. Otherwise the caller may be held here for
    // up to two seconds.
    return ok && ConnectWithin(iSocket, DestAddr, 2000);
}

bool CPacketSocketNative::GetDestination(std::string &str) {
    str = Text(DestAddr);
    return true;
}

bool CPacketSocketNative::SetOrigin(const std::string &str) {
    strOrigin = str;
    // Stream input without an address: nothing is bound, and poll reads from the connection that
    // SetDestination makes on the same socket.
    if (str == "-") {
        bDatagram = false;
        EnsureSocket(true);
        return true;
    }
    if (!EnsureSocket(!bDatagram)) return true;
    std::vector<std::string> parts = Split(str);
    const size_t n = parts.size();
    uint16_t port = 65535;
    in_addr source{}, iface{}, addr{};
    source.s_addr = iface.s_addr = addr.s_addr = htonl(INADDR_ANY);
    bool bAddr = false;
    // Fields are counted from the end: port, then address, interface and source. So in a:b:c:5004
    // a is the source, b the interface and c the address, while b:c:5004 has no source.
    if (n >= 1 && n <= 4) {
        if (!parts[n - 1].empty() && !ParsePort(parts[n - 1], port)) port = 65535;
        if (n == 4) ParseAddr(parts[0], source);
        if (n >= 3) ParseAddr(parts[n - 3], iface);
        if (n >= 2 && !parts[n - 2].empty()) bAddr = ParseAddr(parts[n - 2], addr);
    }
    // poll compares each sender with this address; when it is any address, every sender is
    // accepted.
    OriginAddr.sin_addr = source;
    OriginAddr.sin_port = n == 1 ? htons(port) : 0;
    bHaveOrigin = true;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    const int one = 1;
    // The top three bits are all set for a first octet of 224 or more, where the multicast range
    // starts: 239 shifted right by 5 is 7, while 192 gives 6.
    if (bAddr && (ntohl(addr.s_addr) >> 29) == 7) {
        // Must precede bind to have effect; it lets several sockets listen to the same group and
        // port.
        setsockopt(iSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        local.sin_addr = addr;
        if (bind(iSocket, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) perror("bind() failed");
        ip_mreq m{};
        m.imr_multiaddr = addr;
        m.imr_interface = iface;
        if (setsockopt(iSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
            std::cerr << "Can't join multicast group" << std::endl;
    } else if (bAddr) {
        local.sin_addr = addr;
        std::cerr << "listen on interface " << Text(local) << std::endl;
        bind(iSocket, reinterpret_cast<sockaddr *>(&local), sizeof local);
    } else {
        // A port alone listens on this machine only; other hosts need an address named.
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(iSocket, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) perror("bind() failed");
    }
    fcntl(iSocket, F_SETFL, fcntl(iSocket, F_GETFL, 0) | O_NONBLOCK);
    return true;
}

bool CPacketSocketNative::GetOrigin(std::string &str) {
    if (!bHaveOrigin) return false;
    str = Text(OriginAddr);
    return true;
}

void CPacketSocketNative::SendPacket(const std::vector<uint8_t> &v, uint32_t, uint16_t) {
    if (iSocket < 0) return;
    // MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE, which by default ends the
    // process. MSG_DONTWAIT keeps a slow peer from stalling the caller.
    if (!bDatagram) {
        (void)!send(iSocket, v.data(), v.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return;
    }
    // Said once a destination: a line a packet would flood the log.
    if (!bSentOnce) std::cerr << "send packet " << Text(DestAddr) << std::endl;
    bSentOnce = true;
    (void)!sendto(iSocket, v.data(), v.size(), 0, reinterpret_cast<const sockaddr *>(&DestAddr), sizeof DestAddr);
}

// A stream carries AF packets and PFT fragments back to back: each is cut by the length
// its own header gives.
void CPacketSocketNative::DeliverStream() {
    size_t at = 0;
    for (;;) {
        const size_t left = vecStream.size() - at;
        // Two bytes are needed to recognise a sync word; a single trailing byte waits for the next
        // read.
        if (left < 2) break;
        const uint8_t *p = vecStream.data() + at;
        size_t total = 0;
        if (p[0] == 'A' && p[1] == 'F') {
            if (left < 6) break;
            const uint64_t len = (uint64_t(p[2]) << 24) | (uint64_t(p[3]) << 16) | (uint64_t(p[4]) << 8) | p[5];
            // A longer packet could never be completed in the buffer, so its sync word is treated
            // as chance and skipped rather than waited for. The 64-bit sum cannot wrap even for a
            // length of 0xFFFFFFFF.
            total = len + 12 <= MAX_STREAM_BUFFER ? size_t(len) + 12 : 0;
        } else if (p[0] == 'P' && p[1] == 'F') {
            if (left < 12) break;
            const unsigned fl = (unsigned(p[10]) << 8) | p[11];
            // The low 14 bits are the payload length. For 0x4064 the total is 12 + 4 + 2 + 100 =
            // 118; even an empty payload gives 14, so 0 is free to mean no packet.
            total = 12 + ((fl & 0x8000) ? 2 : 0) + ((fl & 0x4000) ? 4 : 0) + 2 + (fl & 0x3FFF);
        }
        if (total == 0) {  // no packet starts here: step on to the next sync word
            at++;
            ulStreamSkipped++;
            continue;
        }
        // The rest has not arrived yet; the bytes stay for the next poll.
        if (left < total) break;
        if (pPacketSink) pPacketSink->SendPacket(std::vector<uint8_t>(p, p + total), 0, 0);
        at += total;
    }
    // Delivered and skipped bytes are removed in one go, so an unfinished packet starts at index 0
    // next time.
    vecStream.erase(vecStream.begin(), vecStream.begin() + long(at));
}

void CPacketSocketNative::poll() {
    if (iSocket < 0) return;
    std::vector<uint8_t> buf(MAX_DATAGRAM);
    if (bDatagram) {
        // Takes everything queued, so packets do not pile up between polls. The loop ends when
        // recvfrom has nothing more or fails.
        for (;;) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n =
                recvfrom(iSocket, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n < 0) break;
            // A datagram from another sender is dropped without ending the loop.
            if (OriginAddr.sin_addr.s_addr != htonl(INADDR_ANY) && OriginAddr.sin_addr.s_addr != from.sin_addr.s_addr)
                continue;
            if (pPacketSink)
                pPacketSink->SendPacket(std::vector<uint8_t>(buf.begin(), buf.begin() + n), ntohl(from.sin_addr.s_addr),
                                        ntohs(from.sin_port));
        }
        return;
    }
    const ssize_t n = recv(iSocket, buf.data(), buf.size(), MSG_DONTWAIT);
    // With iSocket at -1, poll and SendPacket return at once until a setter opens a new socket.
    if (n == 0) {  // the peer closed the stream
        close(iSocket);
        iSocket = -1;
        return;
    }
    if (n < 0) return;
    vecStream.insert(vecStream.end(), buf.begin(), buf.begin() + n);
    DeliverStream();
    // An unfinished AF packet stays below this bound because DeliverStream refuses longer ones.
    // Whatever does exceed it is counted as skipped and dropped, which keeps memory bounded.
    if (vecStream.size() > MAX_STREAM_BUFFER) {
        ulStreamSkipped += vecStream.size();
        vecStream.clear();
    }
}
