#include "core/drops.h"

#include <arpa/inet.h>

#include <atomic>

#include "core/log.h"

namespace {
// The rendezvous thread and the tunnel thread count too.
std::atomic<uint64_t> counts[DROP_PATHS];
const char* const pathNames[DROP_PATHS] = {"rendezvous", "port-info", "channel", "media", "stun", "tunnel",
                                             "relay-address", "netlink"};
}  // namespace

void CountDrop(DropPath path, const char* why, const sockaddr_in* from) {
  if (path < 0 || path >= DROP_PATHS) return;
  uint64_t n = counts[path].fetch_add(1, std::memory_order_relaxed) + 1;
  // Counting comes before this test, so the numbers in the log include drops that happened while
  // the category was off.
  if (!LogOn(LOG_CAT_DROPS)) return;
  char addr[INET_ADDRSTRLEN] = "-";
  unsigned port = 0;
  if (from) {
    inet_ntop(AF_INET, &from->sin_addr, addr, sizeof(addr));
    port = ntohs(from->sin_port);
  }
  LogMessage("\n Drop %s #%llu: %s, from %s:%u\n", pathNames[path], static_cast<unsigned long long>(n), why, addr,
             port);
}

uint64_t DropCount(DropPath path) {
  if (path < 0 || path >= DROP_PATHS) return 0;
  return counts[path].load(std::memory_order_relaxed);
}

uint64_t DropCountTotal() {
  uint64_t t = 0;
  for (auto& c : counts) t += c.load(std::memory_order_relaxed);
  return t;
}

void ResetDropCounts() {
  for (auto& c : counts) c.store(0, std::memory_order_relaxed);
}
