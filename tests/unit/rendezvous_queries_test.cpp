// The rendezvous queries against in-process rendezvous servers on loopback addresses of
// their own: the reachability check, the public-address query, the camera location and
// the viewer-authentication request with its retransmission. The servers answer as each
// test says, including answers a real server would never send (bad checksums, wrong
// fields, address 0), and record what arrived.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/states.h"
#include "core/tables.h"
#include "p2p/packet.h"
#include "p2p/retransmit.h"
#include "platform/readset.h"
#include "platform/system.h"
#include "rendezvous/rendezvous.h"
#include "rendezvous/seams.h"

namespace {
// Every rendezvous wait runs this many times faster in these tests.
constexpr uint32_t kWaitDivisor = 10;

// 127.a.b.host with a and b drawn once per process, so that test processes running side
// by side never share the fixed rendezvous ports of one address.
uint32_t TestIp(uint8_t host) {
  // The static is initialised on the first call and then kept, so every call with the same host
  // gives the same address. The second byte lies in 20 to 219 and the third in 1 to 250; draws of
  // 20 and 1 with host 2 give 127.20.1.2.
  static const uint32_t base = [] {
    std::random_device rd;
    return (127u << 24) | ((20 + rd() % 200) << 16) | ((1 + rd() % 250) << 8);
  }();
  // The base is kept in host order so that the host can be OR-ed into the low byte. The result is
  // in network order, as the server list and socket addresses hold it.
  return htonl(base | host);
}

std::string Dotted(uint32_t ipNet) {
  // Sixteen bytes hold the longest dotted address, 15 characters, and its terminator.
  char text[16];
  return DottedIp(ipNet, text);
}

// A datagram the fake server received: the port it came in on, the bytes as sent and
// unscrambled (empty when the checksum was bad), and the sender.
struct Request {
  uint16_t port;
  std::vector<uint8_t> raw;
  std::vector<uint8_t> bytes;
  // WanReplyAsSeen sends this address back, and a test uses its port to prove which socket a query
  // left from.
  sockaddr_in from;
};

// An answer: an unscrambled packet (scrambled when sent), sent delayMs after the request.
struct Reply {
  std::vector<uint8_t> bytes;
  int delayMs = 0;
  // Applied after scrambling, unlike changes to bytes, which are scrambled along with a checksum
  // that fits them.
  bool badChecksum = false;
};

using Responder = std::function<std::vector<Reply>(const Request&)>;

// A rendezvous server on one address and some of its ports, served by one thread.
class FakeP2Pd {
 public:
  // Binds every port before the constructor returns, so a query sent right afterwards is queued by
  // the system even if the thread is not running yet. A port that cannot be bound is left out and
  // noted in error; the server still starts, so tests have to check with REQUIRE_BOUND.
  FakeP2Pd(uint32_t ip, std::vector<uint16_t> ports, Responder responder) : responder_(std::move(responder)) {
    for (uint16_t port : ports) {
      SOCKET s = SockUdp();
      if (s == INVALID_SOCKET || SockBind(s, ip, port) != 0) {
        // Privileged ports, or a port this host's own services hold on every address.
        denied = SockLastError() == WSAEACCES || SockLastError() == WSAEADDRINUSE;
        error = "cannot bind " + Dotted(ip) + ":" + std::to_string(port) + " (error " +
                std::to_string(SockLastError()) + ")";
        // Closed only after the error code has been read for denied and for the text, since
        // another socket call can replace it.
        if (s != INVALID_SOCKET) SockClose(s);
        continue;
      }
      sockets_.push_back({s, port});
    }
    // Started in the body, not in the initialiser list: thread_ is declared before stop_, mutex_
    // and requests_, and Loop uses all three, so they have to be constructed first.
    thread_ = std::thread([this] { Loop(); });
  }
  // The thread is joined before the sockets are closed, because Loop selects on them until it sees
  // stop_. Delayed answers that are not yet due are dropped.
  ~FakeP2Pd() {
    stop_ = true;
    thread_.join();
    for (const Port& p : sockets_) SockClose(p.sock);
  }

  std::string error;    // set when a port could not be bound
  bool denied = false;  // ... for a reason of this host, not of the code under test

  // Returns a copy made under the lock, so a test can walk through it while the server thread goes
  // on adding requests.
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Counts datagrams received, including those with a bad checksum. A query still on its way is
  // not counted, which is why tests with silent servers may sleep briefly before they ask.
  int CountOn(uint16_t port) {
    int n = 0;
    for (const Request& r : Requests()) n += r.port == port;
    return n;
  }

 private:
  struct Port {
    SOCKET sock;
    uint16_t port;
  };
  // An answer waiting for its time. It leaves through the socket the request came in on, so its
  // source port is the one that was queried.
  struct Due {
    int64_t at;
    SOCKET sock;
    sockaddr_in to;
    Reply reply;
  };

  // One thread does both the receiving and the delayed sending. The list of waiting answers is
  // local to it and needs no lock.
  void Loop() {
    std::vector<Due> due;
    while (!stop_) {
      // Rebuilt on each round, because a select leaves only the ready sockets in the set.
      ReadSet set;
      ReadSetZero(&set);
      for (const Port& p : sockets_) ReadSetAdd(&set, p.sock);
      // The timeout keeps the rounds short even when nothing arrives, so that delayed answers go
      // out on time and stop_ is noticed soon.
      if (SockSelect(0, &set, 2000) > 0) {
        for (const Port& p : sockets_)
          if (ReadSetHas(&set, p.sock)) Receive(p, &due);
      }
      // Read after receiving, so an answer with delay 0 is already due in the round that took its
      // request.
      const int64_t now = NowMs();
      // The index moves on only past answers that are kept. After an erase the next one has slid
      // into slot i. Answers due together leave in the order they were queued.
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

  // Records the datagram first and then asks the responder. A client that has its answer can
  // therefore rely on its request being in Requests() already, without any sleep.
  void Receive(const Port& p, std::vector<Due>* due) {
    uint8_t buf[2048];
    sockaddr_in from{};
    int fromLen = sizeof(from);
    int n = SockRecvFrom(p.sock, buf, sizeof(buf), &from, &fromLen);
    if (n <= 0) return;
    // The raw bytes are copied before DecryptPkt, which works in place on buf.
    Request r{p.port, std::vector<uint8_t>(buf, buf + n), {}, from};
    if (DecryptPkt(buf, static_cast<uint16_t>(n)) == 0) r.bytes.assign(buf, buf + n);
    {
      // The lock covers only the append and is released before the responder runs, so a responder
      // may itself read the recorded requests.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(r);
    }
    const int64_t now = NowMs();
    // The responder runs on the server thread, also for a request whose bytes are empty. Whatever
    // it captures by reference must outlive the server; the tests declare such variables before
    // it.
    for (Reply& reply : responder_(r)) due->push_back({now + reply.delayMs, p.sock, from, reply});
  }

  static void Send(Due& d) {
    std::vector<uint8_t>& b = d.reply.bytes;
    // Scrambles the reply in place. This does no harm, since each queued reply is sent once and
    // then erased.
    EncryptPkt(b.data(), static_cast<uint16_t>(b.size()));
    // Changed after scrambling, so the checksum no longer fits. Adding 1 always gives a different
    // byte, even when 255 wraps to 0.
    if (d.reply.badChecksum) b.back() = static_cast<uint8_t>(b.back() + 1);
    SockSendTo(d.sock, b.data(), static_cast<int>(b.size()), &d.to);
  }

  Responder responder_;
  // Filled by the constructor before the thread starts and unchanged until the join, so it is read
  // without the lock.
  std::vector<Port> sockets_;
  std::thread thread_;
  // Atomic because the destructor writes it while Loop reads it on the server thread.
  std::atomic<bool> stop_{false};
  // Guards requests_, which the server thread writes and the test thread reads.
  std::mutex mutex_;
  std::vector<Request> requests_;
};

// Must stand directly in a test body: GTEST_SKIP and FAIL return from the function they are in, so
// inside a helper they would end only the helper. A port this host refuses skips the test, while
// any other bind error fails it. The do-while makes the macro a single statement.
#define REQUIRE_BOUND(fake)                                 \
  do {                                                      \
    if (!(fake).error.empty()) {                            \
      if ((fake).denied) GTEST_SKIP() << (fake).error;      \
      FAIL() << (fake).error;                               \
    }                                                       \
  } while (0)

// Three of these are below 1024, where binding may need special rights, so tests using the full
// list can be skipped on some hosts.
const std::vector<uint16_t> kAllPorts = {27540, 123, 161, 53};

// The public-address answer to a query: its seqno, op 7, magic 0x99, and the address
// and port given (network order).
Reply WanReply(const Request& q, uint32_t ip, uint16_t portNet, int delayMs = 0) {
  Reply r;
  r.bytes.assign(20, 0);
  r.bytes[PKT_KEY] = 0x5A;
  r.bytes[PKT_LENGTH] = 20;
  // A request with a bad checksum has no bytes to read a seqno from, so 0 is used.
  r.bytes[PKT_SEQNO] = q.bytes.empty() ? 0 : q.bytes[PKT_SEQNO];
  r.bytes[PKT_OP] = WAN_INFO_RESP_OP;
  r.bytes[PKT_VERSION] = 1;
  r.bytes[PKT_MAGIC] = P2PD_MAGIC_ID;
  // Copied byte for byte because address and port are already in network order. memcpy also avoids
  // an unaligned write at these offsets.
  memcpy(&r.bytes[6], &ip, 4);
  memcpy(&r.bytes[10], &portNet, 2);
  r.delayMs = delayMs;
  return r;
}
// The answer that reports the query's sender as it is.
Reply WanReplyAsSeen(const Request& q, int delayMs = 0) {
  return WanReply(q, q.from.sin_addr.s_addr, q.from.sin_port, delayMs);
}

struct CamRecord {
  uint8_t id[3];
  uint32_t camIp;    // network order; 0 = not registered
  // Works like an age: the tests expect the smaller value to win between two servers, and values
  // above 40 to be refused as stale.
  uint32_t update;
  // Rows fill these by position, so a change of order here silently changes the meaning of every
  // braced CamRecord below.
  uint8_t nat, model, upnp, fver;
};

// Copies no seqno from a request, unlike WanReply; the camera id in bytes 6 to 8 is what ties this
// answer to its query.
Reply LocateReply(const CamRecord& c, int delayMs = 0) {
  Reply r;
  r.bytes.assign(36, 0);
  r.bytes[PKT_KEY] = 0x33;
  r.bytes[PKT_LENGTH] = 36;
  r.bytes[PKT_OP] = 201;
  r.bytes[PKT_VERSION] = 1;
  r.bytes[PKT_MAGIC] = P2PD_MAGIC_ID;
  memcpy(&r.bytes[6], c.id, 3);
  memcpy(&r.bytes[9], &c.camIp, 4);
  // For example, 0x100 becomes the bytes 00 01 00 00 at offsets 16 to 19.
  for (int i = 0; i < 4; i++) r.bytes[16 + i] = static_cast<uint8_t>(c.update >> (8 * i));  // LSB first
  r.bytes[24] = c.nat;
  r.bytes[25] = c.model;
  r.bytes[26] = c.upnp;
  r.bytes[27] = c.fver;
  r.delayMs = delayMs;
  return r;
}

const uint8_t kCam[3] = {0x00, 0x01, 0x02};  // 001002003
const uint8_t kOtherCam[3] = {0x00, 0x01, 0x03};

// The queries work on global state: the server list, the available ports and the reachable flag.
// The fixture clears it around each test, and tests that loop over cases call Reset for each row
// as well, so that no row passes on what an earlier one left.
class RendezvousQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shortens only the waits of the code under test. The delayMs values of the fake servers stay
    // in real milliseconds, so with a larger divisor a delayed answer could come after the wait
    // has ended.
    SetRendezvousWaitDivisorForTest(kWaitDivisor);
    Reset();
  }
  void TearDown() override {
    // The divisor outlives the fixture object, so it is put back for other tests in the same
    // process.
    SetRendezvousWaitDivisorForTest(1);
    Reset();
  }
  static void Reset() {
    p2pd_ip[0] = 0;
    p2pd_ip[1] = 0;
    p2pd_ip_count = 0;
    for (auto& p : available_ports) p = 0;
    available_port_cnt = 0;
    p2pd_reachable = 0;
  }
  // Takes at most two servers, the number of slots Reset clears. An address of 0 still counts
  // towards the length, which is how tests make an empty slot.
  static void SetList(std::vector<uint32_t> servers) {
    for (size_t i = 0; i < servers.size(); i++) p2pd_ip[i] = servers[i];
    p2pd_ip_count = static_cast<uint8_t>(servers.size());
  }
  // Overwrites only the first entries and sets the count, as if an earlier reachability check had
  // found these ports in this order.
  static void SetAvailablePorts(std::vector<uint16_t> ports) {
    for (size_t i = 0; i < ports.size(); i++) available_ports[i] = ports[i];
    available_port_cnt = static_cast<uint8_t>(ports.size());
  }
  // Reads only the counted entries; whatever lies beyond the count is not part of the list.
  static std::vector<uint16_t> AvailablePorts() {
    std::vector<uint16_t> v;
    for (int i = 0; i < available_port_cnt; i++) v.push_back(available_ports[i]);
    return v;
  }
};

// --- Reachability check -------------------------------------------------------------

// How an answer goes wrong.
struct AnswerFault {
  const char* name;
  // Gets the reply before it is scrambled, so a changed field still travels with a good checksum
  // and only the check of that field can reject it.
  std::function<void(Reply*)> spoil;
};

// Each row spoils a single thing in an otherwise good answer, so a failing row points to the one
// check that let it through.
const AnswerFault kWanFaults[] = {
    {"bad checksum", [](Reply* r) { r->badChecksum = true; }},
    {"seqno of another query", [](Reply* r) { r->bytes[PKT_SEQNO]++; }},
    {"op other than 7", [](Reply* r) { r->bytes[PKT_OP] = WAN_INFO_REQ_OP; }},
    {"magic_id of a camera", [](Reply* r) { r->bytes[PKT_MAGIC] = IPC_MAGIC_ID; }},
};

TEST_F(RendezvousQueries, ReachabilityIgnoresSpoiledAnswers) {
  for (const AnswerFault& fault : kWanFaults) {
    SCOPED_TRACE(fault.name);
    Reset();
    // 27540 answers well; the other three ports only with the spoiled answer.
    FakeP2Pd server(TestIp(1), kAllPorts, [&](const Request& q) {
      Reply r = WanReplyAsSeen(q);
      // The good answer from 27540 makes the check succeed, so a spoiled answer that was wrongly
      // accepted would show up as an extra port in the list.
      if (q.port != 27540) fault.spoil(&r);
      return std::vector<Reply>{r};
    });
    REQUIRE_BOUND(server);
    SetList({TestIp(1)});
    EXPECT_EQ(ConnectionBetweenP2PcAndP2PdCheck(), REACH_OK);
    EXPECT_EQ(AvailablePorts(), (std::vector<uint16_t>{27540}));
    EXPECT_EQ(p2pd_reachable, 3);
  }
}

// Neither server answers, so the check has to run through all its waits and cannot end before
// everything is sent. Two servers with four ports each should see eight datagrams, one per port.
TEST_F(RendezvousQueries, ReachabilitySendsOneQueryToEveryPortOfEveryServer) {
  FakeP2Pd a(TestIp(1), kAllPorts, [](const Request&) { return std::vector<Reply>{}; });
  FakeP2Pd b(TestIp(2), kAllPorts, [](const Request&) { return std::vector<Reply>{}; });
  REQUIRE_BOUND(a);
  REQUIRE_BOUND(b);
  SetList({TestIp(1), TestIp(2)});
  EXPECT_EQ(ConnectionBetweenP2PcAndP2PdCheck(), REACH_NONE);
  std::vector<uint8_t> first;
  for (FakeP2Pd* server : {&a, &b}) {
    for (uint16_t port : kAllPorts) EXPECT_EQ(server->CountOn(port), 1) << "port " << port;
    for (const Request& q : server->Requests()) {
      ASSERT_EQ(q.bytes.size(), 20u) << "a 20-byte query with a good checksum";
      EXPECT_EQ(q.bytes[PKT_OP], WAN_INFO_REQ_OP);
      EXPECT_EQ(q.bytes[PKT_VERSION], 1);
      EXPECT_EQ(q.bytes[PKT_MAGIC], P2PC_MAGIC_ID);
      // The first datagram seen becomes the reference for all others, including those to the
      // second server.
      if (first.empty()) first = q.raw;
      EXPECT_EQ(q.raw, first) << "one query, scrambled once, goes everywhere";
    }
  }
}

TEST_F(RendezvousQueries, APortAnsweredByBothServersIsListedOnce) {
  FakeP2Pd a(TestIp(1), kAllPorts, [](const Request& q) {
    return q.port == 27540 || q.port == 123 ? std::vector<Reply>{WanReplyAsSeen(q)} : std::vector<Reply>{};
  });
  FakeP2Pd b(TestIp(2), kAllPorts, [](const Request& q) {
    // Held back by 50 ms so that it arrives when the first server's answer has already put 27540
    // in the list. Added again, the port would appear as a third entry.
    return q.port == 27540 ? std::vector<Reply>{WanReplyAsSeen(q, 50)} : std::vector<Reply>{};
  });
  REQUIRE_BOUND(a);
  REQUIRE_BOUND(b);
  SetList({TestIp(1), TestIp(2)});
  EXPECT_EQ(ConnectionBetweenP2PcAndP2PdCheck(), REACH_OK);
  EXPECT_EQ(AvailablePorts(), (std::vector<uint16_t>{27540, 123}));
}

TEST_F(RendezvousQueries, NoAnswerLeavesThePreviousMeasurement) {
  FakeP2Pd a(TestIp(1), kAllPorts, [](const Request& q) {
    Reply r = WanReplyAsSeen(q);
    r.badChecksum = true;
    return std::vector<Reply>{r};
  });
  REQUIRE_BOUND(a);
  SetList({TestIp(1)});
  // An older result is planted here, so the test can tell a list left alone from one that was
  // cleared.
  SetAvailablePorts({161, 53});
  EXPECT_EQ(ConnectionBetweenP2PcAndP2PdCheck(), REACH_NONE);
  EXPECT_EQ(AvailablePorts(), (std::vector<uint16_t>{161, 53}));
  EXPECT_EQ(p2pd_reachable, 0);
}

// --- Public address -----------------------------------------------------------------

TEST_F(RendezvousQueries, WanInfoTakesTheAnswerAsSent) {
  // The reported address and port differ from the real sender's, so the result can only have come
  // from the body of the answer.
  FakeP2Pd a(TestIp(1), {27540}, [](const Request& q) {
    return std::vector<Reply>{WanReply(q, inet_addr("198.18.7.7"), htons(40001))};
  });
  REQUIRE_BOUND(a);
  SetList({TestIp(1)});
  // Starts with non-zero values, so both fields must really be overwritten.
  WanInfo info{1, 1};
  EXPECT_EQ(GetWanInfo(&info, 0, 0), WAN_OK);
  EXPECT_EQ(info.ip, inet_addr("198.18.7.7"));
  EXPECT_EQ(info.port, htons(40001)) << "the port stays in network order";
  EXPECT_EQ(p2pd_reachable, 3);
  ASSERT_EQ(a.CountOn(27540), 1);
  // wan_query_seq still holds the number of the latest query, since nothing has been sent after
  // it.
  EXPECT_EQ(a.Requests()[0].bytes[PKT_SEQNO], wan_query_seq) << "the query carries the incremented sequence";
}

// Such an answer passes the seqno, op and magic checks, so it is accepted as the reply and ends
// the call after one send. A spoiled answer is dropped instead: that call sends twice and ends
// with WAN_ERR_TIMEOUT.
TEST_F(RendezvousQueries, WanInfoAnswerWithoutAddressOrPortIsNoAnswer) {
  struct Case {
    const char* name;
    uint32_t ip;
    uint16_t port;
  } cases[] = {{"address 0", 0, htons(40001)}, {"port 0", inet_addr("198.18.7.7"), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    FakeP2Pd a(TestIp(1), {27540}, [&](const Request& q) { return std::vector<Reply>{WanReply(q, c.ip, c.port)}; });
    REQUIRE_BOUND(a);
    SetList({TestIp(1)});
    WanInfo info{};
    EXPECT_EQ(GetWanInfo(&info, 0, 0), WAN_ERR_NO_ANSWER);
    EXPECT_EQ(a.CountOn(27540), 1) << "the answer ends the query; it is only not enough";
    EXPECT_EQ(p2pd_reachable, 0);
  }
}

TEST_F(RendezvousQueries, WanInfoIgnoresAnAnswerToAnEarlierQuery) {
  // Every query gets the answer to the one before it first, then its own.
  FakeP2Pd a(TestIp(1), {27540}, [](const Request& q) {
    Reply stale = WanReply(q, inet_addr("198.18.7.1"), htons(1111));
    // Wraps from 0 to 255, so the number differs from the query's own in every case.
    stale.bytes[PKT_SEQNO]--;
    // The 20 ms delay makes the stale answer arrive first. The two carry different addresses,
    // which shows which one was taken.
    return std::vector<Reply>{stale, WanReply(q, inet_addr("198.18.7.2"), htons(2222), 20)};
  });
  REQUIRE_BOUND(a);
  SetList({TestIp(1)});
  WanInfo info{};
  EXPECT_EQ(GetWanInfo(&info, 0, 0), WAN_OK);
  EXPECT_EQ(info.ip, inet_addr("198.18.7.2"));
  EXPECT_EQ(info.port, htons(2222));
}

// A dropped datagram starts a new wait that counts: with its own socket and one server,
// one spoiled answer per query uses up the three waits before the second send's answer.
TEST_F(RendezvousQueries, WanInfoDropsEverySpoiledAnswer) {
  for (const AnswerFault& fault : kWanFaults) {
    SCOPED_TRACE(fault.name);
    Reset();
    FakeP2Pd a(TestIp(1), {27540}, [&](const Request& q) {
      Reply r = WanReplyAsSeen(q);
      fault.spoil(&r);
      return std::vector<Reply>{r};
    });
    REQUIRE_BOUND(a);
    SetList({TestIp(1)});
    WanInfo info{};
    EXPECT_EQ(GetWanInfo(&info, 0, 0), WAN_ERR_TIMEOUT);
    // A call that fails must leave the caller's structure as it was, here still zero.
    EXPECT_EQ(info.ip, 0u);
    EXPECT_EQ(a.CountOn(27540), 2);
    EXPECT_EQ(p2pd_reachable, 0);
  }
}

// With no measured ports the query goes to 27540. Otherwise the first list entry is used, not the
// lowest number or the default: 53, 27540, 123 gives 53. The other listed ports must receive
// nothing, although all of them would answer.
TEST_F(RendezvousQueries, WanInfoAsksOnlyTheFirstAnsweringPort) {
  struct Case {
    std::vector<uint16_t> available;
    uint16_t want;
  } cases[] = {{{}, 27540}, {{161, 53}, 161}, {{53, 27540, 123}, 53}};
  for (const Case& c : cases) {
    SCOPED_TRACE("first available port " + std::to_string(c.want));
    Reset();
    FakeP2Pd a(TestIp(1), kAllPorts, [](const Request& q) { return std::vector<Reply>{WanReplyAsSeen(q)}; });
    REQUIRE_BOUND(a);
    SetList({TestIp(1)});
    SetAvailablePorts(c.available);
    WanInfo info{};
    EXPECT_EQ(GetWanInfo(&info, 0, 0), WAN_OK);
    EXPECT_EQ(a.Requests().size(), 1u);
    EXPECT_EQ(a.CountOn(c.want), 1);
  }
}

// Without an answer: one server gets two sends and the call gives up with -4; two
// servers get two sends each and the fourth wait is refused (-3) with its own socket.
// With the caller's socket there is no wait limit, so it ends like the one-server case.
TEST_F(RendezvousQueries, WanInfoGivesUpAsSpecifiedWithoutAnAnswer) {
  struct Case {
    const char* name;
    int servers;
    bool callerSocket;
    int want;
  } cases[] = {
      {"one server, own socket", 1, false, WAN_ERR_NO_ANSWER},
      {"two servers, own socket", 2, false, WAN_ERR_TIMEOUT},
      {"two servers, caller's socket", 2, true, WAN_ERR_NO_ANSWER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    FakeP2Pd a(TestIp(1), {27540}, [](const Request&) { return std::vector<Reply>{}; });
    // Runs in the one-server case too, to show that a server outside the list is sent nothing.
    FakeP2Pd b(TestIp(2), {27540}, [](const Request&) { return std::vector<Reply>{}; });
    REQUIRE_BOUND(a);
    REQUIRE_BOUND(b);
    if (c.servers == 1)
      SetList({TestIp(1)});
    else
      SetList({TestIp(1), TestIp(2)});
    // 0 tells GetWanInfo to open a socket of its own, so it also serves below as the mark for
    // nothing to check or close.
    SOCKET sock = 0;
    if (c.callerSocket) {
      sock = SockUdp();
      ASSERT_EQ(SockBind(sock, INADDR_ANY, 0), 0);
    }
    WanInfo info{};
    EXPECT_EQ(GetWanInfo(&info, 0, sock), c.want);
    SleepMs(50);  // the last query may still be on its way to the server thread
    EXPECT_EQ(a.CountOn(27540), 2);
    EXPECT_EQ(b.CountOn(27540), c.servers == 2 ? 2 : 0);
    if (sock) {
      sockaddr_in local{};
      EXPECT_EQ(SockLocalAddr(sock, &local), 0) << "the caller's socket stays open";
      SockClose(sock);
    }
  }
}

// Two unanswered waits on the first server and one answered wait on the second make three, just
// within the limit that applies to the call's own socket.
TEST_F(RendezvousQueries, WanInfoMovesToTheSecondServerAfterTwoSends) {
  FakeP2Pd a(TestIp(1), {27540}, [](const Request&) { return std::vector<Reply>{}; });
  FakeP2Pd b(TestIp(2), {27540}, [](const Request& q) { return std::vector<Reply>{WanReplyAsSeen(q)}; });
  REQUIRE_BOUND(a);
  REQUIRE_BOUND(b);
  SetList({TestIp(1), TestIp(2)});
  WanInfo info{};
  EXPECT_EQ(GetWanInfo(&info, 0, 0), WAN_OK);
  EXPECT_EQ(a.CountOn(27540), 2);
  EXPECT_EQ(b.CountOn(27540), 1);
}

TEST_F(RendezvousQueries, WanInfoOwnSocketBindsToTheGivenPort) {
  // Binding to port 0 lets the system choose a free port, which is then read back. While the probe
  // is open the port is taken; once it is closed the same port can be bound again.
  SOCKET probe = SockUdp();
  ASSERT_EQ(SockBind(probe, INADDR_ANY, 0), 0);
  sockaddr_in taken{};
  ASSERT_EQ(SockLocalAddr(probe, &taken), 0);
  FakeP2Pd a(TestIp(1), {27540}, [](const Request& q) { return std::vector<Reply>{WanReplyAsSeen(q)}; });
  REQUIRE_BOUND(a);
  SetList({TestIp(1)});
  WanInfo info{};
  EXPECT_EQ(GetWanInfo(&info, ntohs(taken.sin_port), 0), WAN_ERR_BIND) << "the port is in use";
  SockClose(probe);
  EXPECT_EQ(GetWanInfo(&info, ntohs(taken.sin_port), 0), WAN_OK);
  // The server reports the sender's port, and both sides of the comparison are in network order.
  EXPECT_EQ(info.port, taken.sin_port) << "the server saw the query come from the bound port";
}

TEST_F(RendezvousQueries, WanInfoRefusesAnEmptySlot) {
  // The list has length 1 but its only address is 0, so the refusal comes from the slot and not
  // from an empty list.
  SetList({0});
  WanInfo info{};
  EXPECT_EQ(GetWanInfo(&info, 0, 0), WAN_ERR_NO_SERVER);
}

// --- Camera location ----------------------------------------------------------------

struct ServerAnswer {
  uint32_t update;
  int delayMs;
};

// In the first two rows the fresher registration arrives 40 ms after the other, so a call that
// stopped at the first answer would choose the wrong server. With equal update times the answer
// that arrives first wins, whichever slot its server is in.
TEST_F(RendezvousQueries, LocateChoosesTheFreshestRegistrationAndKeepsTheFirstOfEqualOnes) {
  struct Case {
    const char* name;
    ServerAnswer a, b;
    int wantServer;  // 1 or 2
  } cases[] = {
      {"12 and 5: the second server", {12, 0}, {5, 40}, 2},
      {"5 and 12: the first server", {5, 40}, {12, 0}, 1},
      {"7 and 7, first server answers first", {7, 0}, {7, 40}, 1},
      {"7 and 7, second server answers first", {7, 40}, {7, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    auto serve = [](ServerAnswer ans, uint8_t nat) {
      // Captured by value, because the parameters of serve are gone once it has returned this
      // lambda.
      return [ans, nat](const Request&) {
        return std::vector<Reply>{LocateReply({{0x00, 0x01, 0x02}, inet_addr("10.1.0.5"), ans.update, nat, 7, 1, 0x22},
                                              ans.delayMs)};
      };
    };
    // The NAT type doubles as a server tag, 1 or 2, so loc.nat_type shows whose reply filled the
    // camera fields.
    FakeP2Pd a(TestIp(1), {27540}, serve(c.a, 1));
    FakeP2Pd b(TestIp(2), {27540}, serve(c.b, 2));
    REQUIRE_BOUND(a);
    REQUIRE_BOUND(b);
    SetList({TestIp(1), TestIp(2)});
    CamLocation loc{};
    EXPECT_EQ(LocateP2PdForSpecificCamID(kCam, &loc, 1, 0), LOCATE_OK);
    EXPECT_EQ(loc.p2pdIp, TestIp(static_cast<uint8_t>(c.wantServer)));
    EXPECT_EQ(loc.p2pdPort, htons(27540));
    EXPECT_EQ(loc.updateTime, c.wantServer == 1 ? c.a.update : c.b.update);
    EXPECT_EQ(loc.nat_type, c.wantServer) << "the camera fields come from the chosen reply";
  }
}

TEST_F(RendezvousQueries, LocateReadsTheRegistrationFields) {
  // Update time 30 least significant byte first (read the other way it would be stale);
  // only bit 0 of the UPnP byte counts.
  FakeP2Pd a(TestIp(1), {27540}, [](const Request&) {
    // 0xFE has every bit set except bit 0, so the UPnP flag must come out as 0. Read in the wrong
    // order, 30 would become 0x1E000000.
    return std::vector<Reply>{LocateReply({{0x00, 0x01, 0x02}, inet_addr("10.1.0.5"), 30, 3, 9, 0xFE, 0x33})};
  });
  REQUIRE_BOUND(a);
  SetList({TestIp(1)});
  CamLocation loc{};
  EXPECT_EQ(LocateP2PdForSpecificCamID(kCam, &loc, 0, 0), LOCATE_OK);
  EXPECT_EQ(loc.updateTime, 30u);
  EXPECT_EQ(loc.nat_type, 3);
  EXPECT_EQ(loc.modelID, 9);
  EXPECT_EQ(loc.upnp, 0);
  EXPECT_EQ(loc.function_version, 0x33);
  EXPECT_EQ(loc.zero, 0);
  EXPECT_EQ(p2pd_reachable, 3);

  ASSERT_EQ(a.Requests().size(), 1u);
  const std::vector<uint8_t> q = a.Requests()[0].bytes;
  ASSERT_EQ(q.size(), 36u);
  EXPECT_EQ(q[PKT_OP], LOCATE_CAM_REQ_OP);
  EXPECT_EQ(q[PKT_VERSION], 2);
  EXPECT_EQ(q[PKT_MAGIC], P2PC_MAGIC_ID);
  EXPECT_EQ(0, memcmp(&q[6], kCam, 3));
  // Bytes 34 and 35 are left out of this comparison, since the checksum sits at the end of the
  // packet.
  for (int i = 9; i < 34; i++) EXPECT_EQ(q[i], 0) << "byte " << i;
}

// 40 is the last value accepted and 41 the first refused. 0x100 has a low byte of 0, so code that
// read only that byte would take it for fresh.
TEST_F(RendezvousQueries, LocateRefusesAStaleRegistration) {
  struct Case {
    uint32_t update;
    int want;
  } cases[] = {{40, LOCATE_OK}, {41, LOCATE_STALE}, {0x100, LOCATE_STALE}};
  for (const Case& c : cases) {
    SCOPED_TRACE("update time " + std::to_string(c.update));
    Reset();
    FakeP2Pd a(TestIp(1), {27540, 123}, [&](const Request&) {
      return std::vector<Reply>{LocateReply({{0x00, 0x01, 0x02}, inet_addr("10.1.0.5"), c.update, 0, 7, 0, 0x11})};
    });
    REQUIRE_BOUND(a);
    SetList({TestIp(1)});
    CamLocation loc{};
    // Port 123 is allowed here, yet even a stale registration on 27540 must not lead to a second
    // pass on it.
    EXPECT_EQ(LocateP2PdForSpecificCamID(kCam, &loc, 1, 0), c.want);
    EXPECT_EQ(a.CountOn(123), 0) << "a registration found on 27540 ends the call";
  }
}

// A datagram with a bad checksum counts as silence. A valid reply without a usable registration,
// either address 0 or another camera's id, proves that a server answered and gives
// LOCATE_NOT_REGISTERED instead.
TEST_F(RendezvousQueries, LocateTellsNoAnswerFromNotRegistered) {
  struct Case {
    const char* name;
    std::function<std::vector<Reply>()> answer;
    int want;
  } cases[] = {
      {"silence", [] { return std::vector<Reply>{}; }, LOCATE_NO_ANSWER},
      {"only a bad checksum",
       [] {
         Reply r = LocateReply({{0x00, 0x01, 0x02}, inet_addr("10.1.0.5"), 3, 0, 7, 0, 0x11});
         r.badChecksum = true;
         return std::vector<Reply>{r};
       },
       LOCATE_NO_ANSWER},
      {"camera not registered (address 0)",
       [] { return std::vector<Reply>{LocateReply({{0x00, 0x01, 0x02}, 0, 3, 0, 7, 0, 0x11})}; },
       LOCATE_NOT_REGISTERED},
      {"a reply about another camera",
       [] { return std::vector<Reply>{LocateReply({{0x00, 0x01, 0x03}, inet_addr("10.1.0.5"), 3, 0, 7, 0, 0x11})}; },
       LOCATE_NOT_REGISTERED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    FakeP2Pd a(TestIp(1), {27540}, [&](const Request&) { return c.answer(); });
    REQUIRE_BOUND(a);
    SetList({TestIp(1)});
    CamLocation loc{};
    EXPECT_EQ(LocateP2PdForSpecificCamID(kCam, &loc, 0, 0), c.want);
  }
}

TEST_F(RendezvousQueries, LocateTriesPort123OnlyWhenAllowed) {
  for (int twoPorts : {0, 1}) {
    SCOPED_TRACE("two_ports " + std::to_string(twoPorts));
    Reset();
    // 27540 is blocked; the camera is known on 123.
    auto serve = [](const Request& q) {
      if (q.port != 123) return std::vector<Reply>{};
      return std::vector<Reply>{LocateReply({{0x00, 0x01, 0x02}, inet_addr("10.1.0.5"), 4, 0, 7, 0, 0x11})};
    };
    FakeP2Pd a(TestIp(1), {27540, 123}, serve);
    FakeP2Pd b(TestIp(2), {27540, 123}, serve);
    REQUIRE_BOUND(a);
    REQUIRE_BOUND(b);
    SetList({TestIp(1), TestIp(2)});
    CamLocation loc{};
    const int rv = LocateP2PdForSpecificCamID(kCam, &loc, twoPorts, 0);
    // Gives a query still in flight time to be recorded, so that the expected count of 0 on port
    // 123 means something.
    SleepMs(50);
    EXPECT_EQ(a.CountOn(27540), 1);
    EXPECT_EQ(b.CountOn(27540), 1);
    if (twoPorts) {
      EXPECT_EQ(rv, LOCATE_OK);
      EXPECT_EQ(loc.p2pdPort, htons(123));
      EXPECT_EQ(a.CountOn(123), 1);
      EXPECT_EQ(b.CountOn(123), 1);
      // With both passes made, each server holds two requests: index 0 from the pass on 27540 and
      // index 1 from the pass on 123.
      std::vector<Request> qa = a.Requests(), qb = b.Requests();
      EXPECT_EQ(qa[0].raw, qa[1].raw) << "the same bytes in every pass";
      EXPECT_EQ(qa[0].raw, qb[1].raw);
    } else {
      EXPECT_EQ(rv, LOCATE_NO_ANSWER);
      EXPECT_EQ(a.CountOn(123) + b.CountOn(123), 0);
    }
  }
}

// Needs no fake server, as nothing can be sent. An empty list is refused at once, while a list of
// two zero addresses has a length but no slot to send to, which gives a different error.
TEST_F(RendezvousQueries, LocateNeedsAServer) {
  CamLocation loc{};
  EXPECT_EQ(LocateP2PdForSpecificCamID(kCam, &loc, 1, 0), LOCATE_ERR_NO_SERVER) << "empty list";
  SetList({0, 0});
  EXPECT_EQ(LocateP2PdForSpecificCamID(kCam, &loc, 1, 0), LOCATE_ERR_NOT_SENT) << "both slots 0";
}

TEST_F(RendezvousQueries, LocateOnTheCallersSocketLeavesItOpen) {
  FakeP2Pd a(TestIp(1), {27540}, [](const Request&) {
    return std::vector<Reply>{LocateReply({{0x00, 0x01, 0x02}, inet_addr("10.1.0.5"), 4, 0, 7, 0, 0x11})};
  });
  REQUIRE_BOUND(a);
  SetList({TestIp(1)});
  SOCKET sock = SockUdp();
  ASSERT_EQ(SockBind(sock, INADDR_ANY, 0), 0);
  // Read before the call so that the port the system picked can be compared with the sender the
  // server saw. The second read, after the call, works only if the socket is still open.
  sockaddr_in local{};
  ASSERT_EQ(SockLocalAddr(sock, &local), 0);
  CamLocation loc{};
  EXPECT_EQ(LocateP2PdForSpecificCamID(kCam, &loc, 0, sock), LOCATE_OK);
  ASSERT_EQ(a.Requests().size(), 1u);
  EXPECT_EQ(a.Requests()[0].from.sin_port, local.sin_port) << "the query left from the caller's socket";
  EXPECT_EQ(SockLocalAddr(sock, &local), 0);
  SockClose(sock);
}

// --- Viewer authentication ----------------------------------------------------------

class RendezvousAuth : public RendezvousQueries {
 protected:
  // The tables are cleared on top of the base set-up because these tests also use the global
  // socket entries and windows.
  void SetUp() override {
    RendezvousQueries::SetUp();
    ClearTables();
  }
  // The window is closed first, while its link to the entry is still there. The loop then frees
  // the entries that are left, and only after that are the tables wiped, since wiping them first
  // would lose track of what they hold.
  void TearDown() override {
    CloseWindowInfo(0);
    for (SockInfo& e : sockInfo) FreeSockInfo(&e);
    ClearTables();
    RendezvousQueries::TearDown();
  }
  static ViewerRequest AuthRequest() {
    ViewerRequest req{};
    // The value initialisation above zeroes the rest of each text field, so the comparisons over
    // 20 bytes also cover the padding after a short text.
    req.type = 0xC0;
    memcpy(req.authValue, "0123456789abcdef", 16);  // all 16 bytes, no terminator
    strcpy(req.textC1, "first text");
    strcpy(req.textC2, "second");
    // Exactly 20 bytes without a terminator, to show that a full field is copied by length and not
    // as a string.
    memcpy(req.textC3, "twenty-bytes-exactly", 20);
    return req;
  }
  // The entry as the viewer request handler prepares it, owned by window 0.
  static SockInfo* AuthEntry() {
    SockInfo* e = GetFreeSockInfo("For mVistrel authentication");
    // Set by hand because no viewer request runs in these tests. The links between window and
    // entry let the last test see the window being closed.
    e->state = STATE_VTL_AUTH;
    windowInfo[0].viewerSockfd = 1;
    windowInfo[0].p2pdSockInfo = e;
    return e;
  }
};

const auto kNoAnswer = [](const Request&) { return std::vector<Reply>{}; };

TEST_F(RendezvousAuth, SendsOneIdenticalRequestToEveryServer) {
  FakeP2Pd a(TestIp(1), {p2pd_auth_port}, kNoAnswer);
  FakeP2Pd b(TestIp(2), {p2pd_auth_port}, kNoAnswer);
  REQUIRE_BOUND(a);
  REQUIRE_BOUND(b);
  SetList({TestIp(1), TestIp(2)});
  SockInfo* e = AuthEntry();
  const ViewerRequest req = AuthRequest();
  const int64_t before = NowMs();
  ASSERT_EQ(mVistrel_Authenticate_NB(&req, e), 0);
  // The call returns without waiting for an answer, so the server threads need a moment to record
  // the request.
  SleepMs(50);

  ASSERT_EQ(a.CountOn(p2pd_auth_port), 1);
  ASSERT_EQ(b.CountOn(p2pd_auth_port), 1);
  const Request qa = a.Requests()[0], qb = b.Requests()[0];
  EXPECT_EQ(qa.raw, qb.raw) << "the same scrambled bytes to both servers";
  ASSERT_EQ(qa.raw.size(), 88u);
  // The stored bytes must be the ones that went out, because retransmission sends them again
  // without rebuilding the packet.
  EXPECT_EQ(0, memcmp(qa.raw.data(), e->txMsg, 88)) << "the entry keeps the request scrambled";
  EXPECT_EQ(e->txMsg_len, 88);

  ASSERT_EQ(qa.bytes.size(), 88u) << "the checksum holds";
  const std::vector<uint8_t>& p = qa.bytes;
  EXPECT_EQ(p[PKT_LENGTH], 88);
  EXPECT_EQ(p[PKT_SEQNO], e->seqno);
  EXPECT_EQ(p[PKT_OP], VTL_AUTH_REQ_OP);
  EXPECT_EQ(p[PKT_VERSION], 1);
  EXPECT_EQ(p[PKT_MAGIC], VTL_AUTH_MAGIC_ID);
  EXPECT_EQ(p[6], 0);
  EXPECT_EQ(p[7], 0);
  // The body runs without gaps: 16 bytes of auth value at 8, then three texts of 20 bytes at 24,
  // 44 and 64, ending at 84.
  EXPECT_EQ(0, memcmp(&p[8], req.authValue, 16));
  EXPECT_EQ(0, memcmp(&p[24], req.textC1, 20));
  EXPECT_EQ(0, memcmp(&p[44], req.textC2, 20));
  EXPECT_EQ(0, memcmp(&p[64], req.textC3, 20));
  EXPECT_EQ(p[84], 0);
  EXPECT_EQ(p[85], 0);

  EXPECT_EQ(e->peer.sin_family, AF_INET);
  EXPECT_EQ(e->peer.sin_addr.s_addr, TestIp(2)) << "peer ends on the last server sent to";
  // Written as a number to pin the port itself; comparing with p2pd_auth_port would follow any
  // change made to it.
  EXPECT_EQ(e->peer.sin_port, htons(27537));
  EXPECT_EQ(e->reTx_cnt, 3);
  // The request was sent somewhere between before and now, so nextTx must lie within these two
  // times plus 1000 ms. The test divisor does not shorten this interval.
  EXPECT_GE(static_cast<int64_t>(e->nextTx), before + 1000);
  EXPECT_LE(static_cast<int64_t>(e->nextTx), NowMs() + 1000);
}

TEST_F(RendezvousAuth, SkipsAnEmptySlot) {
  FakeP2Pd b(TestIp(2), {p2pd_auth_port}, kNoAnswer);
  REQUIRE_BOUND(b);
  // The first slot is empty, and the call still succeeds because one server could be reached.
  SetList({0, TestIp(2)});
  SockInfo* e = AuthEntry();
  const ViewerRequest req = AuthRequest();
  EXPECT_EQ(mVistrel_Authenticate_NB(&req, e), 0);
  SleepMs(50);
  EXPECT_EQ(b.CountOn(p2pd_auth_port), 1);
}

TEST_F(RendezvousAuth, AnEmptyListMakesNoSocket) {
  SockInfo* e = AuthEntry();
  const ViewerRequest req = AuthRequest();
  EXPECT_EQ(mVistrel_Authenticate_NB(&req, e), -1);
  // With no server to send to, the entry must not be left holding an open socket.
  EXPECT_EQ(e->sockfd, 0);
}

// Traces the whole life of an unanswered request: one first send, three resends as reTx_cnt goes
// 3, 2, 1, 0, and then a due check with no tries left, which closes the window.
TEST_F(RendezvousAuth, TheRetransmissionCheckResendsItThenClosesTheWindow) {
  FakeP2Pd a(TestIp(1), {p2pd_auth_port}, kNoAnswer);
  FakeP2Pd b(TestIp(2), {p2pd_auth_port}, kNoAnswer);
  REQUIRE_BOUND(a);
  REQUIRE_BOUND(b);
  SetList({TestIp(1), TestIp(2)});
  SockInfo* e = AuthEntry();
  const ViewerRequest req = AuthRequest();
  ASSERT_EQ(mVistrel_Authenticate_NB(&req, e), 0);

  RetransmitCheck(sockInfo);
  SleepMs(50);
  EXPECT_EQ(b.CountOn(p2pd_auth_port), 1) << "nothing is resent before nextTx";

  for (int resend = 1; resend <= 3; resend++) {
    // Makes the entry due without waiting out the real interval. It has to be set again before
    // every check, as a resend schedules the next one.
    e->nextTx = 0;  // due now
    RetransmitCheck(sockInfo);
    EXPECT_EQ(e->reTx_cnt, 3 - resend);
  }
  SleepMs(50);
  EXPECT_EQ(a.CountOn(p2pd_auth_port), 1) << "resends go to peer, the last server only";
  // The first send plus three resends.
  ASSERT_EQ(b.CountOn(p2pd_auth_port), 4);
  for (const Request& q : b.Requests()) EXPECT_EQ(q.raw, b.Requests()[0].raw) << "resent unchanged";

  e->nextTx = 0;
  RetransmitCheck(sockInfo);
  // The entry belongs to the sockInfo table, so e can still be read after it has been freed.
  EXPECT_EQ(e->inUse, 0) << "tries exhausted: the window is closed and its entry freed";
  EXPECT_EQ(windowInfo[0].p2pdSockInfo, nullptr);
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
}
}  // namespace
