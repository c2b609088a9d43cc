// The listening sockets of p2pd-sim and the two ways an answer leaves: to the service
// (port faults and delays apply) or to a camera over the camera link (never faulted).
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "options.h"

struct Listener {
  int fd;
  uint16_t port;  // host order
  bool auth;      // the viewer-authentication port
  PortFaults faults;
  int delayMs;    // effective delay of this port's answers
};

// One received datagram, passed to the handlers.
struct Rx {
  const Listener* on;
  sockaddr_in from;
  const uint8_t* pkt;  // unscrambled
  int len;
};

// The rendezvous listener of a port, or nullptr.
const Listener* ListenerOfPort(uint16_t port);

// Sends the clear answer pkt (len bytes) to an answer of a request of opcode reqOp, to
// `to` from l: the port's faults are applied, it is scrambled, and sent at once or after
// the port's delay. detail is appended to the tx line.
void SendAnswer(const Listener& l, const sockaddr_in& to, uint8_t reqOp, uint8_t* pkt, int len,
                const char* detail);
// Scrambles the clear packet pkt and sends it to `to` from l at once, without faults.
void SendPlain(const Listener& l, const sockaddr_in& to, uint8_t* pkt, int len, const char* detail);
