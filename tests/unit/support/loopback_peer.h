// UDP sockets on loopback addresses that stand for the outside parties of a test: a
// camera, a viewer, a player, a rendezvous server. Datagrams sent to a loopback socket
// are queued before the sender's call returns, so what was sent can be read at once.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/net.h"
#include "platform/readset.h"
#include "bytes.h"

namespace support {

// A UDP socket bound to ip:port (port 0: any free one).
inline SOCKET UdpOn(const char* ip, uint16_t port) {
  SOCKET s = SockUdp();
  EXPECT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(SockBind(s, Ip(ip), port), 0) << "bind " << ip << ":" << port;
  return s;
}
inline SOCKET UdpOn(uint16_t port = 0) { return UdpOn("127.0.0.1", port); }

inline sockaddr_in AddrOf(SOCKET s) {
  sockaddr_in a{};
  EXPECT_EQ(SockLocalAddr(s, &a), 0);
  return a;
}
inline uint16_t PortOf(SOCKET s) { return ntohs(AddrOf(s).sin_port); }

// Whether s can be read within waitMs. The default second is a safety net for a lost
// datagram, not a timing check.
inline bool Readable(SOCKET s, uint32_t waitMs = 1000) {
  ReadSet set;
  ReadSetZero(&set);
  ReadSetAdd(&set, s);
  return SockSelect(s + 1, &set, static_cast<long>(waitMs) * 1000) == 1;
}

// The next datagram that reaches s within waitMs, and its sender; empty when none came.
inline Bytes RecvDatagram(SOCKET s, uint32_t waitMs = 1000, sockaddr_in* from = nullptr) {
  if (!Readable(s, waitMs)) return {};
  uint8_t buf[2048];
  sockaddr_in src{};
  int n = SockRecvFrom(s, buf, sizeof buf, &src, nullptr);
  if (n <= 0) return {};
  if (from) *from = src;
  return Bytes(buf, buf + n);
}

// One outside party: a UDP socket of its own on a loopback address.
class Peer {
 public:
  explicit Peer(const char* ip = "127.0.0.1", uint16_t port = 0) : fd_(UdpOn(ip, port)), addr_(AddrOf(fd_)) {}
  ~Peer() {
    if (fd_ != INVALID_SOCKET) SockClose(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  SOCKET fd() const { return fd_; }
  const sockaddr_in& addr() const { return addr_; }
  uint16_t port() const { return ntohs(addr_.sin_port); }

  // The next datagram within waitMs, or none.
  std::optional<Bytes> Recv(uint32_t waitMs = 1000, sockaddr_in* from = nullptr) {
    Bytes d = RecvDatagram(fd_, waitMs, from);
    if (d.empty()) return std::nullopt;
    return d;
  }
  // The next datagram already queued, or none.
  std::optional<Bytes> Take() { return Recv(0); }
  // Every datagram queued, in the order sent.
  std::vector<Bytes> TakeAll() {
    std::vector<Bytes> all;
    while (auto d = Take()) all.push_back(*d);
    return all;
  }
  // Nothing arrives within waitMs; 0 looks only at what is queued, which is all that
  // was sent.
  bool Quiet(uint32_t waitMs = 0) { return !Recv(waitMs).has_value(); }

 private:
  SOCKET fd_ = INVALID_SOCKET;
  sockaddr_in addr_{};
};

}  // namespace support
