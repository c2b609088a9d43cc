// The STUN client against STUN servers in the test process, on loopback addresses of
// their own (ports 3478 and 3479): the requests, the collection of the answers into
// the three arrays of mapped ports, and which answers it refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/drops.h"
#include "core/globals.h"
#include "pomrex/settings.h"
#include "rendezvous/nat_test.h"
#include "rendezvous/port_prediction.h"
#include "rendezvous/seams.h"
#include "rendezvous/stun_client.h"
#include "rendezvous/stun_list.h"
#include "rendezvous/stun_msg.h"
#include "support/fake_rendezvous.h"
#include "support/loopback_peer.h"

namespace {

using namespace support;

// A Binding Response to request q from `from`, with MAPPED-ADDRESS = from as seen.
Bytes Answer(const Bytes& q, const sockaddr_in& from, bool mapped = true) {
  Bytes m(mapped ? 32 : 20, 0);
  m[1] = 0x01;
  m[0] = 0x01;
  m[3] = static_cast<uint8_t>(m.size() - 20);
  memcpy(&m[4], &q[4], 16);
  if (mapped) {
    const uint8_t attr[6] = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01};
    memcpy(&m[20], attr, 6);
    memcpy(&m[26], &from.sin_port, 2);  // both in network order already
    memcpy(&m[28], &from.sin_addr.s_addr, 4);
  }
  return m;
}

// One STUN server: its primary and secondary port on one loopback address.
struct FakeStun {
  explicit FakeStun(uint32_t ip) : ip(ip) {
    char text[16];
    DottedIp(ip, text);
    primary = UdpOn(text, 3478);
    secondary = UdpOn(text, 3479);
  }
  ~FakeStun() {
    SockClose(primary);
    SockClose(secondary);
  }
  uint32_t ip;
  SOCKET primary, secondary;
};

// How an answer to the main socket goes wrong.
struct Fault {
  const char* name;
  std::function<void(Bytes*)> spoil;
  int from;  // 0 the port asked, 1 another port of the server, 2 another address
  bool counts;    // taken as an answer on 3478
  bool storesPort;
};
const Fault kFaults[] = {
    {"well formed", [](Bytes*) {}, 0, true, true},
    {"XOR-MAPPED-ADDRESS instead of MAPPED-ADDRESS", [](Bytes* b) {
       const uint8_t cookie[6] = {0x21, 0x12, 0x21, 0x12, 0xA4, 0x42};
       (*b)[21] = 0x20;
       for (int i = 0; i < 6; i++) (*b)[26 + i] ^= cookie[i];
     }, 0, true, true},
    {"no MAPPED-ADDRESS", [](Bytes* b) { *b = Bytes(b->begin(), b->begin() + 20), (*b)[3] = 0; }, 0, true, false},
    {"an error response", [](Bytes* b) { *b = Bytes(b->begin(), b->begin() + 20), (*b)[1] = 0x11, (*b)[3] = 0; },
     0, true, false},
    {"another transaction id", [](Bytes* b) { (*b)[10] ^= 0xFF; }, 0, false, false},
    {"a length not a multiple of 4", [](Bytes* b) { b->push_back(0), (*b)[3]++; }, 0, false, false},
    {"not a STUN message", [](Bytes* b) { (*b)[0] = 0x47; }, 0, false, false},
    {"from another port of the server", [](Bytes*) {}, 1, false, false},
    {"from another address", [](Bytes*) {}, 2, false, false},
};

class StunClient : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRendezvousWaitDivisorForTest(10);
    ResetDropCounts();
    PomrexSettings s = PomrexDefaultSettings();
    memset(s.stunServers, 0, sizeof(s.stunServers));
    for (int i = 0; i < 3; i++) {
      char text[16];
      strcpy(s.stunServers[i], DottedIp(TestIp(static_cast<uint8_t>(61 + i)), text));
    }
    s.stunServerCount = 3;
    PomrexConfigure(s);
    ResetStunServers();
    for (int i = 0; i < 3; i++) servers.push_back(std::make_unique<FakeStun>(TestIp(static_cast<uint8_t>(61 + i))));
  }
  void TearDown() override {
    SetRendezvousWaitDivisorForTest(1);
    PomrexConfigure(PomrexDefaultSettings());
    ResetStunServers();
  }
  std::vector<std::unique_ptr<FakeStun>> servers;
};

// Reads the request on s and sends the answer from `from` (or from s itself).
void AnswerOn(SOCKET s, const std::function<void(Bytes*)>& spoil = nullptr, SOCKET from = INVALID_SOCKET) {
  sockaddr_in client{};
  Bytes q = RecvDatagram(s, 1000, &client);
  ASSERT_EQ(q.size(), 20u);
  Bytes a = Answer(q, client);
  if (spoil) spoil(&a);
  SockSendTo(from == INVALID_SOCKET ? s : from, a.data(), static_cast<int>(a.size()), &client);
}

TEST_F(StunClient, CollectsEachServersPortsAndEachTestSocketsPort) {
  SOCKET mainSock = SockUdp();
  StunTxIds ids{};
  send_query_to_all_stun_servers(mainSock, &ids);
  uint16_t testPorts[3];
  SOCKET tests[3];
  for (int i = 0; i < 3; i++) tests[i] = OpenTestSocket(&testPorts[i]);
  send_query_per_test_socket(tests, 3, &ids);
  for (auto& s : servers) {
    AnswerOn(s->primary);  // the main socket's, then test socket i's
    AnswerOn(s->primary);
    AnswerOn(s->secondary);
  }
  StunAnswers got{};
  EXPECT_EQ(collect_stun_responses(tests, 3, mainSock, ids, &got), 3);
  const uint16_t mainPort = PortOf(mainSock);
  for (int j = 0; j < 3; j++) {
    SCOPED_TRACE("server " + std::to_string(j));
    EXPECT_EQ(got.port[j], mainPort);
    EXPECT_EQ(got.port[3 + j], mainPort);
    EXPECT_EQ(got.port[6 + j], testPorts[j]);
  }
  EXPECT_EQ(got.answers3478, 3);
  EXPECT_EQ(got.wanIp, Ip("127.0.0.1"));
  EXPECT_EQ(DropCount(DROP_STUN), 0u);
  for (SOCKET s : tests) SockClose(s);
  SockClose(mainSock);
}

// Server 0's 3478 answer spoiled in each way; the other answers are well formed.
TEST_F(StunClient, MainSocketTakesOnlyAnswersToItsRequestFromTheServerPortAsked) {
  Peer stranger("127.0.0.66");
  for (const Fault& f : kFaults) {
    SCOPED_TRACE(f.name);
    ResetDropCounts();
    SOCKET otherPort = UdpOn(DottedIp(servers[0]->ip, std::string(16, 0).data()), 0);
    SOCKET mainSock = SockUdp();
    StunTxIds ids{};
    send_query_to_all_stun_servers(mainSock, &ids);
    AnswerOn(servers[0]->primary, f.spoil, f.from == 1 ? otherPort : f.from == 2 ? stranger.fd() : INVALID_SOCKET);
    for (int j = 0; j < 3; j++) {
      if (j) AnswerOn(servers[j]->primary);
      AnswerOn(servers[j]->secondary);
    }
    StunAnswers got{};
    collect_stun_responses(nullptr, 0, mainSock, ids, &got);
    EXPECT_EQ(got.answers3478, f.counts ? 3 : 2);
    EXPECT_EQ(got.port[0], f.storesPort ? PortOf(mainSock) : 0);
    EXPECT_EQ(got.port[3], PortOf(mainSock)) << "server 0's 3479 answer";
    EXPECT_EQ(DropCount(DROP_STUN), f.counts ? 0u : 1u);
    SockClose(otherPort);
    SockClose(mainSock);
  }
}

TEST_F(StunClient, TestSocketHearsOnlyTheServerItAsked) {
  SOCKET mainSock = SockUdp();
  StunTxIds ids{};
  uint16_t port;
  SOCKET test = OpenTestSocket(&port);
  send_query_per_test_socket(&test, 1, &ids);
  // Server 1 answers test socket 0's request as if it were the one asked.
  sockaddr_in client{};
  Bytes q = RecvDatagram(servers[0]->primary, 1000, &client);
  Bytes a = Answer(q, client);
  SockSendTo(servers[1]->primary, a.data(), static_cast<int>(a.size()), &client);
  StunAnswers got{};
  collect_stun_responses(&test, 1, mainSock, ids, &got);
  EXPECT_EQ(got.port[6], 0);
  EXPECT_EQ(DropCount(DROP_STUN), 1u);
  SockClose(test);
  SockClose(mainSock);
}

TEST_F(StunClient, TestPortsCountUpByTwoAndWrap) {
  const uint16_t saved = next_test_port;
  next_test_port = 49998;
  uint16_t a, b;
  SOCKET s1 = OpenTestSocket(&a);
  SOCKET s2 = OpenTestSocket(&b);
  EXPECT_EQ(a, 49998);
  EXPECT_EQ(b, 50000);
  EXPECT_EQ(next_test_port, TEST_PORT_FIRST);
  SockClose(s1);
  SockClose(s2);
  next_test_port = saved;
}

// The whole test against servers that answer from their own thread.
class NatTest : public StunClient {
 protected:
  void SetUp() override {
    StunClient::SetUp();
    savedLocal = myLocalIP;
    savedWan = myWanIP;
    myLocalIP = Ip("198.18.0.1");
    myWanIP = 0;
  }
  void TearDown() override {
    stop = true;
    if (pump.joinable()) pump.join();
    myLocalIP = savedLocal;
    myWanIP = savedWan;
    StunClient::TearDown();
  }
  // Answers every request on the first `answering` servers until the test ends.
  void Serve(size_t answering) {
    pump = std::thread([this, answering] {
      while (!stop) {
        for (size_t j = 0; j < answering; j++)
          for (SOCKET s : {servers[j]->primary, servers[j]->secondary}) {
            sockaddr_in client{};
            Bytes q = RecvDatagram(s, 5, &client);
            if (q.size() != 20) continue;
            requests++;
            Bytes a = Answer(q, client);
            SockSendTo(s, a.data(), static_cast<int>(a.size()), &client);
          }
      }
    });
  }
  std::thread pump;
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  uint32_t savedLocal = 0, savedWan = 0;
};

TEST_F(NatTest, LoopbackWithoutNatKeepsEveryPortAndLearnsThePublicAddress) {
  Serve(3);
  NatTestReport r{};
  // Loopback maps nothing: the same port towards every server and port.
  EXPECT_EQ(RunNatTest(&r), NAT_TYPE_CONE);
  EXPECT_EQ(myWanIP, Ip("127.0.0.1"));
  EXPECT_EQ(r.answers.answers3478, 3);
  EXPECT_EQ(r.prediction.rule, 1);
  for (int i = 0; i < 3; i++) EXPECT_EQ(r.answers.port[6 + i], r.testPorts[i]);
}

TEST_F(NatTest, FewerThanThreeAnsweringServersGiveClass0) {
  Serve(2);
  EXPECT_EQ(RunNatTest(nullptr), NAT_TYPE_NO_PATTERN);
}

TEST_F(NatTest, PublicAddressEqualToTheLocalOneGives10WithoutStunTraffic) {
  for (uint32_t ip : {Ip("198.18.0.1"), 0u}) {
    myLocalIP = ip;
    myWanIP = ip;
    Serve(3);
    EXPECT_EQ(RunNatTest(nullptr), NAT_TYPE_NONE);
    stop = true;
    pump.join();
    stop = false;
    EXPECT_EQ(requests, 0);
  }
}

}  // namespace
