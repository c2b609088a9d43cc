#include "transport/tunnel_proxy.h"

#include <cstring>
#include <mutex>

#include "platform/system.h"

namespace {
struct Slot {
  uint8_t vtl_id[4];
  TunnelProxy proxy;
};
Slot slots[MAX_WINDOWS];  // under the service mutex
}  // namespace

void PublishTunnelProxy(int w, const uint8_t* vtl_id) {
  if (w < 0 || w >= MAX_WINDOWS || !vtl_id) return;
  const WindowInfo& win = windowInfo[w];
  std::lock_guard<std::mutex> lock(ServiceMutex());
  Slot& s = slots[w];
  explicit_bzero(&s, sizeof(s));
  memcpy(s.vtl_id, vtl_id, 4);
  // A proxy when host and port are there; credentials go with it when the window has them.
  if (win.proxyHost[0] && win.proxyPort != 0) {
    memcpy(s.proxy.host, win.proxyHost, sizeof(s.proxy.host));
    s.proxy.host[sizeof(s.proxy.host) - 1] = 0;
    s.proxy.port = win.proxyPort;
    memcpy(s.proxy.auth, win.proxyAuth, sizeof(s.proxy.auth));
    s.proxy.auth[sizeof(s.proxy.auth) - 1] = 0;
  }
}

bool TakeTunnelProxy(const uint8_t* vtl_id, TunnelProxy* out) {
  static const uint8_t none[4] = {};
  if (!vtl_id || memcmp(vtl_id, none, 4) == 0) return false;
  std::lock_guard<std::mutex> lock(ServiceMutex());
  for (const Slot& s : slots) {
    if (memcmp(s.vtl_id, vtl_id, 4) != 0) continue;
    *out = s.proxy;
    return true;
  }
  return false;
}

void ForgetTunnelProxy(int w) {
  if (w < 0 || w >= MAX_WINDOWS) return;
  std::lock_guard<std::mutex> lock(ServiceMutex());
  explicit_bzero(&slots[w], sizeof(slots[w]));
}
