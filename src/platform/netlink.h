// The host's address events: a netlink route socket that hears IPv4 addresses come and
// go, so that the main loop learns at once that the phone's network changed.
#pragma once
#include <cstdint>

#include "platform/net.h"

struct AddrEvent {
  bool added;        // RTM_NEWADDR; false: RTM_DELADDR
  int ifindex;
  uint32_t address;  // IPv4, network order (IFA_LOCAL, else IFA_ADDRESS)
};

constexpr int ADDR_EVENTS_MAX = 16;  // events taken from one datagram
constexpr int NETLINK_NOT_KERNEL = -1;

// A non-blocking route socket joined to the IPv4 address group; INVALID_SOCKET where
// the platform has none (the host application then tells the service itself).
SOCKET NetlinkAddrOpen();
// The address events of one datagram whose sender's port id is senderPid. Only the
// kernel (port id 0) is heard: another sender gives NETLINK_NOT_KERNEL. Messages that
// are not address messages, or are cut short, are skipped. Returns the events stored.
int ParseAddrEvents(const uint8_t* buf, int len, uint32_t senderPid, AddrEvent* out, int max);
// Reads one queued datagram from s and parses it: the events stored, 0 when nothing was
// queued, NETLINK_NOT_KERNEL when a sender other than the kernel sent it.
int NetlinkAddrRead(SOCKET s, AddrEvent* out, int max);
// The local IPv4 address (network order) the host would send from towards to (network
// order), 0 when there is no route.
uint32_t RouteSourceTo(uint32_t to);
