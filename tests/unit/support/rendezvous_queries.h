// The fixture of the rendezvous query tests: the server list and the answering ports
// the queries read, cleared around each test, and the rendezvous waits shortened.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/drops.h"
#include "core/packet.h"
#include "fake_rendezvous.h"
#include "platform/net.h"
#include "rendezvous/p2pd_state.h"
#include "rendezvous/rendezvous.h"
#include "rendezvous/seams.h"

namespace support {

// Every rendezvous wait runs this many times faster in these tests.
constexpr uint32_t kWaitDivisor = 10;

// The ports the reachability check asks every server on.
inline const std::vector<uint16_t> kAllPorts = {27540, 123, 161, 53};

// How an answer goes wrong.
struct AnswerFault {
  const char* name;
  std::function<void(Reply*)> spoil;
};

// No fault: the answer as a real server sends it.
inline const AnswerFault kWellFormed = {"well formed", [](Reply*) {}};

inline const AnswerFault kWanFaults[] = {
    {"bad checksum", [](Reply* r) { r->badChecksum = true; }},
    {"seqno of another query", [](Reply* r) { r->bytes[PKT_SEQNO]++; }},
    {"op other than 7", [](Reply* r) { r->bytes[PKT_OP] = WAN_INFO_REQ_OP; }},
    {"magic_id of a camera", [](Reply* r) { r->bytes[PKT_MAGIC] = IPC_MAGIC_ID; }},
};

// A socket as a caller hands one to a query: UDP, bound to a port of its own, its address
// in *local. 0 when none can be had.
inline SOCKET CallerSocket(sockaddr_in* local) {
  SOCKET s = SockUdp();
  if (s == INVALID_SOCKET) return 0;
  if (SockBind(s, INADDR_ANY, 0) != 0 || SockLocalAddr(s, local) != 0) {
    SockClose(s);
    return 0;
  }
  return s;
}

class RendezvousQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRendezvousWaitDivisorForTest(kWaitDivisor);
    Reset();
  }
  void TearDown() override {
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
    ResetDropCounts();
  }
  static void SetList(std::vector<uint32_t> servers) {
    for (size_t i = 0; i < servers.size(); i++) p2pd_ip[i] = servers[i];
    p2pd_ip_count = static_cast<uint8_t>(servers.size());
  }
  static void SetAvailablePorts(std::vector<uint16_t> ports) {
    for (size_t i = 0; i < ports.size(); i++) available_ports[i] = ports[i];
    available_port_cnt = static_cast<uint8_t>(ports.size());
  }
  static std::vector<uint16_t> AvailablePorts() {
    std::vector<uint16_t> v;
    for (int i = 0; i < available_port_cnt; i++) v.push_back(available_ports[i]);
    return v;
  }
};

}  // namespace support
