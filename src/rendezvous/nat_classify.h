// How our NAT maps ports, read from the mapped ports one STUN collection gathered:
// P(j) = the main socket's mapping towards server j's port 3478, S(j) towards its
// port 3479, T(i) = test socket i's mapping. A port of 0 means no answer.
#pragma once
#include <cstdint>

// The class (a g_nat_type value 0..6), the predicted public port and its step, and
// which rule decided (1 same port, 2 strict run, 3 port kept, 4 loose run, 5 spread).
struct NatPrediction {
  int8_t natClass;
  uint16_t port;
  uint16_t step;
  int rule;
};

// n servers, answers with 3n entries (P, S, T), testPorts the local ports of the
// test sockets (testCount of them), localMediaPort the next media port. Logs the
// deciding rule's line (category 0x8).
NatPrediction classify_nat_ports(int n, const uint16_t* answers, const uint16_t* testPorts, int testCount,
                                 uint16_t localMediaPort);
