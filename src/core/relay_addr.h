// Which relay server (or tunnel server) address a rendezvous server may name. The
// answer comes from the network, so an address that would make the service connect to
// itself, to a service on its own host or LAN, or to no single host is refused.
#pragma once
#include <cstdint>

#include "platform/host.h"

enum RelayAddrVerdict : int {
  RELAY_ADDR_OK = 0,
  RELAY_ADDR_UNSPECIFIED = -1,  // 0.0.0.0/8
  RELAY_ADDR_LOOPBACK = -2,     // 127/8
  RELAY_ADDR_MULTICAST = -3,    // 224/4, and 240/4 which is no unicast either
  RELAY_ADDR_BROADCAST = -4,    // 255.255.255.255, or the directed broadcast of an own network
  RELAY_ADDR_OWN = -5,          // one of the phone's own addresses
  RELAY_ADDR_LINK_LOCAL = -6,   // 169.254/16
  RELAY_ADDR_PRIVATE = -7,      // RFC 1918 or 100.64/10, named by a server outside those ranges
};

// The verdict on relay (network order), named by the rendezvous server at rendezvous
// (network order); own lists the phone's networks (count entries, may be 0).
int RelayAddressVerdict(uint32_t relay, uint32_t rendezvous, const HostNet* own, int count);

// The text of a verdict, for the log.
const char* RelayAddressVerdictText(int verdict);

// The same, against the networks of the interfaces that are up now.
int CheckNamedRelayAddress(uint32_t relay, uint32_t rendezvous);
