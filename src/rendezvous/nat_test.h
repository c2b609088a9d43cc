// The NAT test: run once per service life on the GetStunSrvIpAddrThread thread. A main
// test socket asks every STUN server on both of its ports and seven test sockets ask
// one server each; the mapped ports they get tell how the NAT maps ports.
#pragma once
#include <cstdint>

#include "platform/net.h"
#include "rendezvous/nat_classify.h"
#include "rendezvous/stun_client.h"

constexpr uint16_t TEST_PORT_FIRST = 20000;
constexpr uint16_t TEST_PORT_LAST = 50000;
constexpr int TEST_PORT_TRIES = 100;
constexpr int TEST_SOCKET_SNDBUF = 32768;

// The next local port a test socket tries; counts up by 2 across the service's life,
// back to 20000 past 50000.
extern uint16_t next_test_port;

// Makes a UDP socket on all local addresses at the next free test port (up to 100
// ports tried) with a 32 KB send buffer; INVALID_SOCKET when none binds. *port is the
// port bound.
SOCKET OpenTestSocket(uint16_t* port);

// What one test saw, for the diagnosis command.
struct NatTestReport {
  bool measured;       // STUN traffic took place
  StunAnswers answers;
  int testCount;
  uint16_t testPorts[NAT_TEST_SOCKETS];  // 0 for a socket that could not be bound
  NatPrediction prediction;              // valid when prediction.rule != 0
  uint32_t servers[STUN_COLLECT_MAX];    // the table the test used
  uint16_t serverPorts[STUN_COLLECT_MAX];
};

// Runs the test: 10 when myWanIP equals myLocalIP (before or after the STUN traffic),
// -1 when the main test socket cannot be made, 0 when fewer than three servers
// answered on their primary port, else the classifier's class. A public address seen
// becomes myWanIP and is reported to the viewer. report may be nullptr.
int8_t RunNatTest(NatTestReport* report);
