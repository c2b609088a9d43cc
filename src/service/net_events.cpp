#include "service/net_events.h"

#include <arpa/inet.h>

#include "core/drops.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/netif.h"
#include "core/states.h"
#include "core/tables.h"
#include "p2p/media_liveness.h"
#include "p2p/path_recovery.h"
#include "transport/tunnel_route.h"
#include "viewer/reply.h"

namespace {
SOCKET netEventSocket = INVALID_SOCKET;  // main thread only
constexpr int NET_EVENT_READS = 8;       // datagrams taken a turn: a burst waits its turn
uint32_t brokenPeer[MAX_WINDOWS];        // the camera of a path broken by an event (network order)

// The direct media entry of a streaming window, or nullptr.
const SockInfo* StreamingEntry(int w) {
  const SockInfo* m = windowInfo[w].mediaSockInfo;
  if (!windowInfo[w].viewerSockfd || !m || !m->inUse || IsTunnel(m) || m->state != STATE_STREAMING) return nullptr;
  return m;
}

// What a streaming window's path hangs on: the peer it reaches (the camera, or what the
// relayed window's tunnel connects to) and the local address it leaves from. False for a
// window that does not stream.
bool StreamingPath(int w, uint32_t* peer, uint32_t* local) {
  if (const SockInfo* m = StreamingEntry(w)) {
    *peer = m->peer.sin_addr.s_addr;
    *local = myLocalIP;
    return true;
  }
  const SockInfo* t = windowInfo[w].p2pdSockInfo;
  if (!windowInfo[w].viewerSockfd || !t || !t->inUse || !IsTunnel(t) || t->state != STATE_HT_FW_VIDEO) return false;
  if (!TunnelRouteLocked(t->tunnelID, peer, local)) return false;
  if (*local == 0) *local = myLocalIP;
  return true;
}
}  // namespace

void NetEventsOpen() {
  if (netEventSocket != INVALID_SOCKET) return;
  netEventSocket = NetlinkAddrOpen();
  if (netEventSocket == INVALID_SOCKET)
    LogMessage("\n no address events on this host: a network change is noticed by the keep-alive\n");
}

void AddNetEventSocket(ReadSet* set, SOCKET* maxFd) {
  if (netEventSocket == INVALID_SOCKET) return;
  ReadSetAdd(set, netEventSocket);
  if (netEventSocket > *maxFd) *maxFd = netEventSocket;
}

bool AddressEventBreaksPath(const AddrEvent& ev, uint32_t localIp, uint32_t routeSource) {
  if (!ev.added) return ev.address == localIp;
  // A new address matters only when the route to the camera now leaves from it instead
  // of the address in use.
  return routeSource != localIp && routeSource == ev.address;
}

namespace {
// The re-open goes out from the address the route now leaves from, when it is one a
// camera can answer; else from the address the host would choose now. The player's
// address is chosen anew either way: the one its tracks were sent to may be gone.
void TakeRouteSource(uint32_t route) {
  FindBindingIPForStreamingPlayer(1);
  if (route != 0 && IsUsableLocalAddress(route)) myLocalIP = route;
}

void LogEvent(const AddrEvent& ev, int w) {
  char addr[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &ev.address, addr, sizeof addr);
  LogMessage("\n address %s %s on interface %d, window %d\n", addr, ev.added ? "added" : "removed", ev.ifindex, w);
}

// A window re-opening its path after an address went away: a new address that takes
// the route to its camera is tried at once, rather than after the open's own retries.
bool ReopenFromNewAddress(int w, const AddrEvent* events, int count) {
  if (!PathRecovering(w) || brokenPeer[w] == 0) return false;
  const uint32_t route = RouteSourceTo(brokenPeer[w]);
  for (int i = 0; i < count; i++) {
    if (!events[i].added || route != events[i].address || route == myLocalIP) continue;
    LogEvent(events[i], w);
    TakeRouteSource(route);
    if (!PathReopen(w, "new local address")) {
      CloseWindow2VTL(static_cast<uint8_t>(w), 0, CloseReason::NETWORK);
      CloseWindowInfo(w);
    }
    return true;
  }
  return false;
}
}  // namespace

int ApplyAddressEvents(const AddrEvent* events, int count) {
  int broken = 0;
  for (int w = 0; w < MAX_WINDOWS; w++) {
    if (ReopenFromNewAddress(w, events, count)) {
      broken++;
      continue;
    }
    uint32_t peer = 0;
    uint32_t local = 0;
    if (!StreamingPath(w, &peer, &local)) continue;
    const uint32_t route = RouteSourceTo(peer);
    for (int i = 0; i < count; i++) {
      if (!AddressEventBreaksPath(events[i], local, route)) continue;
      LogEvent(events[i], w);
      brokenPeer[w] = peer;
      const bool added = events[i].added;
      TakeRouteSource(route);
      WindowPathBroken(w, added ? "new local address" : "local address gone");
      broken++;
      break;
    }
  }
  return broken;
}

void HandleNetEvents(const ReadSet* set) {
  if (netEventSocket == INVALID_SOCKET || !ReadSetHas(set, netEventSocket)) return;
  AddrEvent events[ADDR_EVENTS_MAX];
  for (int r = 0; r < NET_EVENT_READS; r++) {
    const int n = NetlinkAddrRead(netEventSocket, events, ADDR_EVENTS_MAX);
    if (n == NETLINK_NOT_KERNEL) {
      CountDrop(DROP_NETLINK, "not the kernel", nullptr);
      continue;
    }
    if (n <= 0) return;
    ApplyAddressEvents(events, n);
  }
}
