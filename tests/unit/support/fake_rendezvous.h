// A rendezvous server in the test process: one thread serves some ports of one loopback
// address, records every datagram that arrives and answers as the test says, including
// answers a real server would never send (bad checksums, wrong fields, address 0).
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/packet.h"
#include "platform/net.h"
#include "platform/readset.h"
#include "rendezvous/rendezvous.h"

namespace support {

// 127.a.b.host with a and b drawn once per process, so that test processes running side
// by side never share the fixed rendezvous ports of one address.
inline uint32_t TestIp(uint8_t host) {
  static const uint32_t base = [] {
    std::random_device rd;
    return (127u << 24) | ((20 + rd() % 200) << 16) | ((1 + rd() % 250) << 8);
  }();
  return htonl(base | host);
}

// A datagram the fake server received: the port it came in on, the bytes as sent and
// unscrambled (empty when the checksum was bad), and the sender.
struct Request {
  uint16_t port;
  std::vector<uint8_t> raw;
  std::vector<uint8_t> bytes;
  sockaddr_in from;
};

// Where an answer leaves from: the server's address and the port asked, as a real
// server answers, or somewhere a stranger would send it from.
enum class Sender {
  kAsked,         // the socket the request came in on
  kOtherPort,     // the server's address, another port
  kOtherAddress,  // another address, the port asked
};
inline const char* SenderName(Sender s) {
  switch (s) {
    case Sender::kAsked: return "from the server and port asked";
    case Sender::kOtherPort: return "from another port of the server";
    case Sender::kOtherAddress: return "from another address";
  }
  return "?";
}
inline constexpr Sender kSenders[] = {Sender::kAsked, Sender::kOtherPort, Sender::kOtherAddress};

// An answer: an unscrambled packet (scrambled when sent), sent delayMs after the request.
struct Reply {
  std::vector<uint8_t> bytes;
  int delayMs = 0;
  bool badChecksum = false;
  Sender from = Sender::kAsked;
  // The request's seqno is XORed into the reply's as it is sent, as a server echoes
  // it: a reply built with seqno 0 carries the request's, one whose seqno bits were
  // flipped keeps them flipped.
  bool echoSeqno = false;
};

using Responder = std::function<std::vector<Reply>(const Request&)>;

// Answers each request with ANSWER(request), spoiled by SPOIL, sent from SENDER.
inline Responder SpoiledAnswer(Sender sender, std::function<Reply(const Request&)> answer,
                               std::function<void(Reply*)> spoil) {
  return [=](const Request& q) {
    Reply r = answer(q);
    spoil(&r);
    r.from = sender;
    return std::vector<Reply>{r};
  };
}

// A rendezvous server on one address and some of its ports, served by one thread.
class FakeP2Pd {
 public:
  // Port 0 binds a free port, which BoundPort() then tells.
  FakeP2Pd(uint32_t ip, std::vector<uint16_t> ports, Responder responder)
      : ip_(ip), responder_(std::move(responder)) {
    for (uint16_t port : ports) {
      SOCKET s = SockUdp();
      if (s == INVALID_SOCKET || SockBind(s, ip, port) != 0) {
        // Privileged ports, or a port this host's own services hold on every address.
        denied = SockLastError() == WSAEACCES || SockLastError() == WSAEADDRINUSE;
        char text[16];
        error = std::string("cannot bind ") + DottedIp(ip, text) + ":" + std::to_string(port) + " (error " +
                std::to_string(SockLastError()) + ")";
        if (s != INVALID_SOCKET) SockClose(s);
        continue;
      }
      sockaddr_in bound{};
      SockLocalAddr(s, &bound);
      sockets_.push_back({s, ntohs(bound.sin_port)});
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeP2Pd() {
    stop_ = true;
    thread_.join();
    for (const Port& p : sockets_) SockClose(p.sock);
    if (fence_ != INVALID_SOCKET) SockClose(fence_);
  }
  FakeP2Pd(const FakeP2Pd&) = delete;
  FakeP2Pd& operator=(const FakeP2Pd&) = delete;

  std::string error;    // set when a port could not be bound
  bool denied = false;  // ... for a reason of this host, not of the code under test

  // The first port served.
  uint16_t BoundPort() const { return sockets_.empty() ? 0 : sockets_[0].port; }

  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int CountOn(uint16_t port) {
    int n = 0;
    for (const Request& r : Requests()) n += r.port == port;
    return n;
  }
  // Waits until the requests recorded so far satisfy done, or kWaitMs have passed (a
  // bound for a broken run only); whether they do.
  bool WaitFor(const std::function<bool(const std::vector<Request>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return done(requests_); });
  }
  // Waits for n requests on port (see WaitFor); the count there then.
  int WaitForCountOn(uint16_t port, int n) {
    WaitFor([&](const std::vector<Request>& all) {
      int got = 0;
      for (const Request& r : all) got += r.port == port;
      return got >= n;
    });
    return CountOn(port);
  }
  // Sends a datagram of its own to every port served and waits until each has been read:
  // a datagram sent to the server before the call has then been recorded (the loopback
  // queues a datagram before its send returns, and a socket reads in order), so that a
  // test can check that something was not sent without waiting for time.
  void Fence() {
    if (fence_ == INVALID_SOCKET) {
      const SOCKET s = SockUdp();
      if (s == INVALID_SOCKET) return;
      if (SockBind(s, ip_, 0) != 0) {
        SockClose(s);
        return;
      }
      SockLocalAddr(s, &fenceAddr_);
      fence_ = s;  // published after its address, which the server thread then reads
    }
    int sent = 0;
    for (const Port& p : sockets_) {
      const sockaddr_in to = Addr(ip_, p.port);
      const uint8_t mark = 0;
      sent += SockSendTo(fence_, &mark, 1, &to) == 1;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const int want = fencesSeen_ + sent;
    arrived_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return fencesSeen_ >= want; });
  }
  // Answers that could not be sent (a stranger's address not bound, a send refused).
  int FailedSends() const { return failedSends_; }

  // Sends reply to `to` at once from the socket of port, unasked: a datagram that is
  // already queued when the query starts.
  void Push(uint16_t port, const sockaddr_in& to, Reply reply) {
    for (const Port& p : sockets_)
      if (p.port == port) {
        Due d{0, p.sock, to, std::move(reply)};
        Send(d);
      }
  }

  // The address the kOtherAddress answers come from.
  static uint32_t StrangerIp() { return TestIp(250); }

 private:
  struct Port {
    SOCKET sock;
    uint16_t port;
  };
  struct Due {
    int64_t at;
    SOCKET sock;
    sockaddr_in to;
    Reply reply;
  };

  void Loop() {
    std::vector<Due> due;
    while (!stop_) {
      ReadSet set;
      ReadSetZero(&set);
      for (const Port& p : sockets_) ReadSetAdd(&set, p.sock);
      if (SockSelect(0, &set, 2000) > 0) {
        for (const Port& p : sockets_)
          if (ReadSetHas(&set, p.sock)) Receive(p, &due);
      }
      const int64_t now = NowMs();
      for (size_t i = 0; i < due.size();) {
        if (due[i].at > now) {
          i++;
          continue;
        }
        Send(due[i]);
        due.erase(due.begin() + static_cast<long>(i));
      }
    }
  }

  void Receive(const Port& p, std::vector<Due>* due) {
    uint8_t buf[2048];
    sockaddr_in from{};
    int fromLen = sizeof(from);
    int n = SockRecvFrom(p.sock, buf, sizeof(buf), &from, &fromLen);
    if (n <= 0) return;
    if (fence_ != INVALID_SOCKET && from.sin_addr.s_addr == fenceAddr_.sin_addr.s_addr &&
        from.sin_port == fenceAddr_.sin_port) {
      std::lock_guard<std::mutex> lock(mutex_);
      fencesSeen_++;
      arrived_.notify_all();
      return;
    }
    Request r{p.port, std::vector<uint8_t>(buf, buf + n), {}, from};
    if (DecryptPkt(buf, static_cast<uint16_t>(n)) == 0) r.bytes.assign(buf, buf + n);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(r);
      arrived_.notify_all();
    }
    const int64_t now = NowMs();
    for (Reply& reply : responder_(r)) {
      if (reply.echoSeqno && r.bytes.size() > PKT_SEQNO && reply.bytes.size() > PKT_SEQNO)
        reply.bytes[PKT_SEQNO] ^= r.bytes[PKT_SEQNO];
      due->push_back({now + reply.delayMs, p.sock, from, reply});
    }
  }

  void Send(Due& d) {
    std::vector<uint8_t>& b = d.reply.bytes;
    EncryptPkt(b.data(), static_cast<uint16_t>(b.size()));
    if (d.reply.badChecksum) b.back() = static_cast<uint8_t>(b.back() + 1);
    SOCKET s = d.sock;
    if (d.reply.from != Sender::kAsked) {
      // A socket of its own for the stranger: port 0 gives another port of this address.
      sockaddr_in asked{};
      SockLocalAddr(d.sock, &asked);
      s = SockUdp();
      const bool otherAddress = d.reply.from == Sender::kOtherAddress;
      if (s == INVALID_SOCKET ||
          SockBind(s, otherAddress ? StrangerIp() : ip_, otherAddress ? ntohs(asked.sin_port) : 0) != 0) {
        if (s != INVALID_SOCKET) SockClose(s);
        failedSends_++;
        return;
      }
    }
    if (SockSendTo(s, b.data(), static_cast<int>(b.size()), &d.to) != static_cast<int>(b.size())) failedSends_++;
    if (s != d.sock) SockClose(s);
  }

  static constexpr int kWaitMs = 5000;

  static sockaddr_in Addr(uint32_t ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    return a;
  }

  uint32_t ip_;
  Responder responder_;
  std::atomic<int> failedSends_{0};
  std::vector<Port> sockets_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::condition_variable arrived_;  // a request or a fence was read
  std::atomic<SOCKET> fence_{INVALID_SOCKET};
  sockaddr_in fenceAddr_{};
  int fencesSeen_ = 0;
};

// Skips the test when the host keeps a port from the fake, fails it for any other reason.
#define REQUIRE_BOUND(fake)                                 \
  do {                                                      \
    if (!(fake).error.empty()) {                            \
      if ((fake).denied) GTEST_SKIP() << (fake).error;      \
      FAIL() << (fake).error;                               \
    }                                                       \
  } while (0)

// The public-address answer to a query: its seqno, op 7, magic 0x99, and the address
// and port given (network order).
inline Reply WanReply(const Request& q, uint32_t ip, uint16_t portNet, int delayMs = 0) {
  Reply r;
  r.bytes.assign(20, 0);
  r.bytes[PKT_KEY] = 0x5A;
  r.bytes[PKT_LENGTH] = 20;
  r.bytes[PKT_SEQNO] = q.bytes.empty() ? 0 : q.bytes[PKT_SEQNO];
  r.bytes[PKT_OP] = WAN_INFO_RESP_OP;
  r.bytes[PKT_VERSION] = 1;
  r.bytes[PKT_MAGIC] = P2PD_MAGIC_ID;
  memcpy(&r.bytes[6], &ip, 4);
  memcpy(&r.bytes[10], &portNet, 2);
  r.delayMs = delayMs;
  return r;
}
// The answer that reports the query's sender as it is.
inline Reply WanReplyAsSeen(const Request& q, int delayMs = 0) {
  return WanReply(q, q.from.sin_addr.s_addr, q.from.sin_port, delayMs);
}

// A camera's registration as the answer to a location query carries it.
struct CamRecord {
  uint8_t id[3];
  uint32_t camIp;    // network order; 0 = not registered
  uint32_t update;
  uint8_t nat, model, upnp, fver;
};

// The location answer (op 201, magic 0x99) carrying the registration c and, sent by
// FakeP2Pd, the query's seqno.
inline Reply LocateReply(const CamRecord& c, int delayMs = 0) {
  Reply r;
  r.bytes.assign(36, 0);
  r.bytes[PKT_KEY] = 0x33;
  r.bytes[PKT_LENGTH] = 36;
  r.bytes[PKT_OP] = 201;
  r.bytes[PKT_VERSION] = 1;
  r.bytes[PKT_MAGIC] = P2PD_MAGIC_ID;
  memcpy(&r.bytes[6], c.id, 3);
  memcpy(&r.bytes[9], &c.camIp, 4);
  for (int i = 0; i < 4; i++) r.bytes[16 + i] = static_cast<uint8_t>(c.update >> (8 * i));  // LSB first
  r.bytes[24] = c.nat;
  r.bytes[25] = c.model;
  r.bytes[26] = c.upnp;
  r.bytes[27] = c.fver;
  r.delayMs = delayMs;
  r.echoSeqno = true;
  return r;
}

}  // namespace support
