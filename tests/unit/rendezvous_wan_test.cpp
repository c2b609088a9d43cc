// The public-address query against in-process rendezvous servers on loopback addresses
// of their own: which answers count, which port and server it asks, when it gives up.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "core/drops.h"
#include "core/packet.h"
#include "platform/net.h"
#include "platform/system.h"
#include "rendezvous/p2pd_state.h"
#include "rendezvous/rendezvous.h"
#include "rendezvous/rendezvous_io.h"
#include "support/fake_rendezvous.h"
#include "support/rendezvous_queries.h"

namespace {

using namespace support;

TEST_F(RendezvousQueries, WanInfoTakesTheAnswerAsSent) {
  FakeP2Pd a(TestIp(1), {27540}, [](const Request& q) {
    return std::vector<Reply>{WanReply(q, inet_addr("198.18.7.7"), htons(40001))};
  });
  REQUIRE_BOUND(a);
  SetList({TestIp(1)});
  WanInfo info{1, 1};
  EXPECT_EQ(GetWanInfo(&info, 0, 0), WAN_OK);
  EXPECT_EQ(info.ip, inet_addr("198.18.7.7"));
  EXPECT_EQ(info.port, htons(40001)) << "the port stays in network order";
  EXPECT_EQ(p2pd_reachable, 3);
  ASSERT_EQ(a.CountOn(27540), 1);
  EXPECT_EQ(a.Requests()[0].bytes[PKT_SEQNO], wan_query_seq) << "the query carries the incremented sequence";
}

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
    stale.bytes[PKT_SEQNO]--;
    return std::vector<Reply>{stale, WanReply(q, inet_addr("198.18.7.2"), htons(2222), 20)};
  });
  REQUIRE_BOUND(a);
  SetList({TestIp(1)});
  WanInfo info{};
  EXPECT_EQ(GetWanInfo(&info, 0, 0), WAN_OK);
  EXPECT_EQ(info.ip, inet_addr("198.18.7.2"));
  EXPECT_EQ(info.port, htons(2222));
}

// Who sends the answer x what is wrong with it, own socket, one server. Only the
// server's good answer is taken. A spoiled datagram from the server starts a new wait
// that counts, so one per query uses up the three waits (-3); a stranger's datagram
// leaves the wait as it was, so the query ends after its two sends (-4).
TEST_F(RendezvousQueries, WanInfoHearsOnlyTheServerAndPortAsked) {
  std::vector<AnswerFault> faults = {kWellFormed};
  faults.insert(faults.end(), std::begin(kWanFaults), std::end(kWanFaults));
  for (Sender sender : kSenders) {
    for (const AnswerFault& fault : faults) {
      const bool wellFormed = std::string(fault.name) == kWellFormed.name;
      SCOPED_TRACE(std::string(SenderName(sender)) + ", " + fault.name);
      Reset();
      const auto answer = [](const Request& q) { return WanReply(q, inet_addr("198.18.7.7"), htons(40001)); };
      FakeP2Pd a(TestIp(1), {27540}, SpoiledAnswer(sender, answer, fault.spoil));
      REQUIRE_BOUND(a);
      SetList({TestIp(1)});
      WanInfo info{};
      const int rv = GetWanInfo(&info, 0, 0);
      if (sender == Sender::kAsked && wellFormed) {
        EXPECT_EQ(rv, WAN_OK);
        EXPECT_EQ(info.ip, inet_addr("198.18.7.7"));
        EXPECT_EQ(p2pd_reachable, 3);
        EXPECT_EQ(DropCount(DROP_RENDEZVOUS), 0u);
        continue;
      }
      EXPECT_EQ(rv, sender == Sender::kAsked ? WAN_ERR_TIMEOUT : WAN_ERR_NO_ANSWER);
      EXPECT_EQ(info.ip, 0u);
      EXPECT_EQ(info.port, 0);
      EXPECT_EQ(a.CountOn(27540), 2);
      EXPECT_EQ(p2pd_reachable, 0);
      EXPECT_EQ(DropCount(DROP_RENDEZVOUS), 2u) << "both answers arrived and were dropped";
      EXPECT_EQ(a.FailedSends(), 0);
    }
  }
}

// An answer queued on the caller's socket before the query, from the right server and
// with the very seqno the query will carry, is not its answer.
TEST_F(RendezvousQueries, WanInfoDoesNotTakeAnAnswerQueuedBeforeTheQuery) {
  FakeP2Pd a(TestIp(1), {27540}, [](const Request& q) {
    return std::vector<Reply>{WanReply(q, inet_addr("198.18.7.2"), htons(2222), 20)};
  });
  REQUIRE_BOUND(a);
  SetList({TestIp(1)});
  sockaddr_in local{};
  SOCKET sock = CallerSocket(&local);
  ASSERT_NE(sock, 0);
  Request next{};
  next.bytes.assign(20, 0);
  next.bytes[PKT_SEQNO] = static_cast<uint8_t>(wan_query_seq + 1);
  a.Push(27540, MakeAddr(htonl(INADDR_LOOPBACK), local.sin_port), WanReply(next, inet_addr("198.18.7.1"), htons(1111)));
  ASSERT_EQ(WaitReadable(sock, 1000), 1) << "the early answer is queued";

  WanInfo info{};
  EXPECT_EQ(GetWanInfo(&info, 0, sock), WAN_OK);
  EXPECT_EQ(info.ip, inet_addr("198.18.7.2"));
  EXPECT_EQ(info.port, htons(2222));
  EXPECT_EQ(DropCount(DROP_RENDEZVOUS), 1u);
  SockClose(sock);
}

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
    FakeP2Pd b(TestIp(2), {27540}, [](const Request&) { return std::vector<Reply>{}; });
    REQUIRE_BOUND(a);
    REQUIRE_BOUND(b);
    if (c.servers == 1)
      SetList({TestIp(1)});
    else
      SetList({TestIp(1), TestIp(2)});
    SOCKET sock = 0;
    if (c.callerSocket) {
      sock = SockUdp();
      ASSERT_EQ(SockBind(sock, INADDR_ANY, 0), 0);
    }
    WanInfo info{};
    EXPECT_EQ(GetWanInfo(&info, 0, sock), c.want);
    a.Fence();  // the last query may still be on its way to the server thread
    b.Fence();
    EXPECT_EQ(a.CountOn(27540), 2);
    EXPECT_EQ(b.CountOn(27540), c.servers == 2 ? 2 : 0);
    if (sock) {
      sockaddr_in local{};
      EXPECT_EQ(SockLocalAddr(sock, &local), 0) << "the caller's socket stays open";
      SockClose(sock);
    }
  }
}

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
  EXPECT_EQ(info.port, taken.sin_port) << "the server saw the query come from the bound port";
}

TEST_F(RendezvousQueries, WanInfoRefusesAnEmptySlot) {
  SetList({0});
  WanInfo info{};
  EXPECT_EQ(GetWanInfo(&info, 0, 0), WAN_ERR_NO_SERVER);
}

}  // namespace
