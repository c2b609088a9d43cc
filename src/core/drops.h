// Datagrams refused by the peer checks: each receive path acts on a datagram only when
// it comes from the peer its entry expects, with the identity and sequence number the
// exchange carries. What fails is dropped, counted here and, when category 0x4000 is
// on, logged with its path, reason and sender.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "core/log.h"  // LOG_CAT_DROPS

enum DropPath : int {
  DROP_RENDEZVOUS = 0,  // answers to the rendezvous queries (any thread)
  DROP_PORT_INFO,       // port-information answers
  DROP_CHANNEL,         // P2P channel packets (dialogue, control, keep-alive)
  DROP_MEDIA,           // relay packets on a streaming channel
  DROP_STUN,            // STUN answers
  DROP_TUNNEL,          // tunnel-thread packets
  DROP_RELAY_ADDR,      // relay answers naming an address the service must not connect to
  DROP_NETLINK,         // address events from a sender other than the kernel
  DROP_PATHS
};

// Counts one dropped datagram; why is a short constant text, from may be nullptr.
void CountDrop(DropPath path, const char* why, const sockaddr_in* from);
// Datagrams dropped on a path since start (or since ResetDropCounts).
uint64_t DropCount(DropPath path);
uint64_t DropCountTotal();
void ResetDropCounts();

// True when a and b are the same IPv4 address and port.
inline bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}
