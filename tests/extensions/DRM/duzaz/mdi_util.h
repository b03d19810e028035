#pragma once
// Building MDI packets by hand and moving them over loopback UDP, for the distribution tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/mdi/AFPacket.h"

namespace mditest {

using bytes = std::vector<uint8_t>;

inline CBitVector BitsOf(const bytes &b) {
    CBitVector v;
    v.Init(int(b.size()) * 8);
    for (uint8_t c : b) v.WriteBits(c, 8);
    v.ResetBitPosition();
    return v;
}

// A tag item; its length field says `bits` when given, else the payload's bits.
inline bytes Item(const std::string &name, const bytes &payload, long long bits = -1) {
    bytes b(name.begin(), name.end());
    const uint32_t n = bits < 0 ? uint32_t(payload.size() * 8) : uint32_t(bits);
    for (int i = 3; i >= 0; i--) b.push_back(uint8_t(n >> (8 * i)));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline bytes Cat(std::initializer_list<bytes> l) {
    bytes o;
    for (auto &b : l) o.insert(o.end(), b.begin(), b.end());
    return o;
}

// An AF packet around a tag packet, its CRC right unless told otherwise.
inline bytes AFPacket(const bytes &payload, uint16_t seq, bool crcRight = true) {
    bytes b = {'A', 'F'};
    for (int i = 3; i >= 0; i--) b.push_back(uint8_t(payload.size() >> (8 * i)));
    b.push_back(uint8_t(seq >> 8)), b.push_back(uint8_t(seq)), b.push_back(0x90), b.push_back('T');
    b.insert(b.end(), payload.begin(), payload.end());
    const uint16_t c = DcpCRC16(b.data(), b.size()) ^ (crcRight ? 0 : 0x0101);
    b.push_back(uint8_t(c >> 8)), b.push_back(uint8_t(c));
    return b;
}

// A UDP socket on a free loopback port (written to `port`).
inline int UdpRx(int &port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    port = ntohs(a.sin_port);
    return fd;
}

// One datagram to a loopback port, sent from the loopback address `from`.
inline void SendFrom(const char *from, int port, const bytes &b) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, from, &s.sin_addr);
    bind(fd, reinterpret_cast<sockaddr *>(&s), sizeof s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    close(fd);
}

}  // namespace mditest
