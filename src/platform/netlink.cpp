#include "platform/netlink.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {
constexpr int NETLINK_RX_BUF = 8192;

// The address of one RTM_NEWADDR / RTM_DELADDR message: IFA_LOCAL is the host's own
// address (IFA_ADDRESS is the peer's on a point-to-point link), so it wins.
bool AddressOf(const nlmsghdr* h, AddrEvent* ev) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  if (ifa->ifa_family != AF_INET) return false;
  int left = static_cast<int>(IFA_PAYLOAD(h));
  bool found = false;
  for (const rtattr* a = IFA_RTA(ifa); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if ((a->rta_type != IFA_LOCAL && a->rta_type != IFA_ADDRESS) || RTA_PAYLOAD(a) != 4) continue;
    if (a->rta_type == IFA_ADDRESS && found) continue;
    memcpy(&ev->address, RTA_DATA(a), 4);
    found = true;
  }
  ev->added = h->nlmsg_type == RTM_NEWADDR;
  ev->ifindex = static_cast<int>(ifa->ifa_index);
  return found;
}
}  // namespace

SOCKET NetlinkAddrOpen() {
  const int s = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) return INVALID_SOCKET;
  sockaddr_nl me{};
  me.nl_family = AF_NETLINK;
  me.nl_groups = RTMGRP_IPV4_IFADDR;
  if (bind(s, reinterpret_cast<const sockaddr*>(&me), sizeof(me)) != 0) {
    close(s);
    return INVALID_SOCKET;
  }
  return s;
}

int ParseAddrEvents(const uint8_t* buf, int len, uint32_t senderPid, AddrEvent* out, int max) {
  if (senderPid != 0) return NETLINK_NOT_KERNEL;
  // Walked in place: the buffer is only read, and NLMSG_OK checks every length.
  int n = 0;
  // Unsigned, as the message lengths NLMSG_OK compares it with.
  unsigned left = len > 0 ? static_cast<unsigned>(len) : 0;
  for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); n < max && NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_DONE) break;
    if (h->nlmsg_type != RTM_NEWADDR && h->nlmsg_type != RTM_DELADDR) continue;
    AddrEvent ev{};
    if (AddressOf(h, &ev)) out[n++] = ev;
  }
  return n;
}

int NetlinkAddrRead(SOCKET s, AddrEvent* out, int max) {
  alignas(nlmsghdr) uint8_t buf[NETLINK_RX_BUF];
  sockaddr_nl from{};
  socklen_t fromLen = sizeof(from);
  const ssize_t r = recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (r <= 0) return 0;
  if (fromLen < sizeof(from) || from.nl_family != AF_NETLINK) return NETLINK_NOT_KERNEL;
  return ParseAddrEvents(buf, static_cast<int>(r), from.nl_pid, out, max);
}

uint32_t RouteSourceTo(uint32_t to) {
  // A connected UDP socket sends nothing; the kernel picks its source on connect.
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = to;
  peer.sin_port = htons(9);
  sockaddr_in me{};
  socklen_t meLen = sizeof(me);
  uint32_t src = 0;
  if (connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&me), &meLen) == 0)
    src = me.sin_addr.s_addr;
  close(s);
  return src;
}
