// The reachability check against in-process rendezvous servers on loopback addresses of
// their own: one query to every port of every server, the ports that answered well.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/drops.h"
#include "core/log.h"
#include "rendezvous/p2pd_state.h"
#include "rendezvous/rendezvous.h"
#include "support/fake_rendezvous.h"
#include "support/rendezvous_queries.h"

namespace {

using namespace support;

TEST_F(RendezvousQueries, ReachabilityIgnoresSpoiledAnswers) {
  for (const AnswerFault& fault : kWanFaults) {
    SCOPED_TRACE(fault.name);
    Reset();
    // 27540 answers well; the other three ports only with the spoiled answer.
    FakeP2Pd server(TestIp(1), kAllPorts, [&](const Request& q) {
      Reply r = WanReplyAsSeen(q);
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

// Who sends the answer x what is wrong with it: a port is recorded only for the reply
// to this check from the server and the port the query went to.
TEST_F(RendezvousQueries, ReachabilityHearsOnlyTheServerAndPortAsked) {
  std::vector<AnswerFault> faults = {kWellFormed};
  faults.insert(faults.end(), std::begin(kWanFaults), std::end(kWanFaults));
  for (Sender sender : kSenders) {
    for (const AnswerFault& fault : faults) {
      const bool actedOn = sender == Sender::kAsked && std::string(fault.name) == kWellFormed.name;
      SCOPED_TRACE(std::string(SenderName(sender)) + ", " + fault.name);
      Reset();
      FakeP2Pd server(TestIp(1), {27540}, [&](const Request& q) {
        Reply r = WanReplyAsSeen(q);
        fault.spoil(&r);
        r.from = sender;
        return std::vector<Reply>{r};
      });
      REQUIRE_BOUND(server);
      SetList({TestIp(1)});
      if (actedOn) {
        EXPECT_EQ(ConnectionBetweenP2PcAndP2PdCheck(), REACH_OK);
        EXPECT_EQ(AvailablePorts(), (std::vector<uint16_t>{27540}));
        EXPECT_EQ(p2pd_reachable, 3);
        EXPECT_EQ(DropCount(DROP_RENDEZVOUS), 0u);
      } else {
        EXPECT_EQ(ConnectionBetweenP2PcAndP2PdCheck(), REACH_NONE);
        EXPECT_EQ(available_port_cnt, 0);
        EXPECT_EQ(p2pd_reachable, 0);
        EXPECT_EQ(DropCount(DROP_RENDEZVOUS), 1u) << "the answer arrived and was counted as dropped";
      }
      EXPECT_EQ(server.FailedSends(), 0);
    }
  }
}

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
      if (first.empty()) first = q.raw;
      EXPECT_EQ(q.raw, first) << "one query, scrambled once, goes everywhere";
    }
  }
}

// The built-in list has one server and an empty second slot: the check asks the one
// server only and says nothing about the empty slot unless its category (0x20) is on.
TEST_F(RendezvousQueries, AnEmptySecondSlotIsNotAskedNorReported) {
  FakeP2Pd a(TestIp(1), kAllPorts, [](const Request& q) { return std::vector<Reply>{WanReplyAsSeen(q)}; });
  REQUIRE_BOUND(a);
  SetList({TestIp(1)});
  const uint32_t sinks = logSinks, categories = logCategories;
  logSinks = LOG_SINK_CONSOLE;
  for (uint32_t category : {0u, 0x20u}) {
    SCOPED_TRACE(category);
    logCategories = category;
    testing::internal::CaptureStdout();
    const int rv = ConnectionBetweenP2PcAndP2PdCheck();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rv, REACH_OK);
    EXPECT_EQ(out.find("failed to send"), std::string::npos) << out;
    EXPECT_EQ(out.find("P2Pd[1] is empty") != std::string::npos, category != 0) << out;
  }
  logSinks = sinks;
  logCategories = categories;
  for (uint16_t port : kAllPorts) EXPECT_EQ(a.CountOn(port), 2) << "port " << port;
}

TEST_F(RendezvousQueries, APortAnsweredByBothServersIsListedOnce) {
  FakeP2Pd a(TestIp(1), kAllPorts, [](const Request& q) {
    return q.port == 27540 || q.port == 123 ? std::vector<Reply>{WanReplyAsSeen(q)} : std::vector<Reply>{};
  });
  FakeP2Pd b(TestIp(2), kAllPorts, [](const Request& q) {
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
  SetAvailablePorts({161, 53});
  EXPECT_EQ(ConnectionBetweenP2PcAndP2PdCheck(), REACH_NONE);
  EXPECT_EQ(AvailablePorts(), (std::vector<uint16_t>{161, 53}));
  EXPECT_EQ(p2pd_reachable, 0);
}

}  // namespace
