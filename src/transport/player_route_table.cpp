#include "transport/player_route_table.h"

#include <mutex>

#include "core/relay_packet.h"
#include "platform/system.h"

namespace {
PlayerRoute route;                      // written under the service mutex, by the main thread only
std::atomic<uint32_t> routeTunnel{0};  // route.tunnelID, for the lock-free hint
}  // namespace

void PublishPlayerRoute(const PlayerRoute& r) {
  std::lock_guard<std::mutex> lock(ServiceMutex());
  route = r;
  routeTunnel.store(r.tunnelID, std::memory_order_release);
}

const PlayerRoute& PublishedPlayerRoute() { return route; }

uint32_t PlayerRouteTunnel() { return routeTunnel.load(std::memory_order_acquire); }

const PlayerRoute* PlayerRouteLocked() { return route.tunnelID != 0 ? &route : nullptr; }

bool IsRoutableMedia(const uint8_t* pkt, int len) { return IsRelayMedia(pkt, len); }
