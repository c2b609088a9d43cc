#include "core/relay_addr.h"

#include <arpa/inet.h>

#include "platform/host.h"

namespace {
constexpr int MAX_NETS = 32;

bool In(uint32_t hostIp, uint32_t net, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~0u << (32 - bits);
  return (hostIp & mask) == net;
}

// RFC 1918 and the shared address space of carrier NATs (RFC 6598).
bool PrivateRange(uint32_t h) {
  return In(h, 0x0A000000, 8) || In(h, 0xAC100000, 12) || In(h, 0xC0A80000, 16) || In(h, 0x64400000, 10);
}
}  // namespace

int RelayAddressVerdict(uint32_t relay, uint32_t rendezvous, const HostNet* own, int count) {
  const uint32_t h = ntohl(relay);
  if (In(h, 0, 8)) return RELAY_ADDR_UNSPECIFIED;
  if (In(h, 0x7F000000, 8)) return RELAY_ADDR_LOOPBACK;
  if (h == 0xFFFFFFFF) return RELAY_ADDR_BROADCAST;
  if (In(h, 0xE0000000, 3)) return RELAY_ADDR_MULTICAST;
  for (int i = 0; i < count; i++) {
    if (relay == own[i].ip) return RELAY_ADDR_OWN;
    // A /31 or /32 has no broadcast address of its own.
    const uint32_t mask = ntohl(own[i].mask);
    if (mask < 0xFFFFFFFE && h == ((ntohl(own[i].ip) & mask) | ~mask)) return RELAY_ADDR_BROADCAST;
  }
  if (In(h, 0xA9FE0000, 16)) return RELAY_ADDR_LINK_LOCAL;
  // A server on a private network may name a relay there; one on the Internet may not
  // send the service into the phone's LAN or its carrier's.
  if (PrivateRange(h) && !PrivateRange(ntohl(rendezvous))) return RELAY_ADDR_PRIVATE;
  return RELAY_ADDR_OK;
}

const char* RelayAddressVerdictText(int verdict) {
  switch (verdict) {
    case RELAY_ADDR_OK: return "usable";
    case RELAY_ADDR_UNSPECIFIED: return "unspecified";
    case RELAY_ADDR_LOOPBACK: return "loopback";
    case RELAY_ADDR_MULTICAST: return "multicast or reserved";
    case RELAY_ADDR_BROADCAST: return "broadcast";
    case RELAY_ADDR_OWN: return "one of this host's addresses";
    case RELAY_ADDR_LINK_LOCAL: return "link-local";
    case RELAY_ADDR_PRIVATE: return "private, named by a server outside the private ranges";
  }
  return "?";
}

int CheckNamedRelayAddress(uint32_t relay, uint32_t rendezvous) {
  HostNet nets[MAX_NETS];
  const int n = HostIPv4Networks(nets, MAX_NETS);
  return RelayAddressVerdict(relay, rendezvous, nets, n < 0 ? 0 : n);
}
