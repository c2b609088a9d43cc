#include "transport/tunnel_list.h"

#include <cstring>
#include <mutex>

#include "core/clock.h"
#include "platform/system.h"

Tunnel* tunnelList = nullptr;

Tunnel* FindTunnel(uint32_t tunnelID) {
  for (Tunnel* t = tunnelList; t; t = t->next)
    if (t->tunnelID == tunnelID) return t->released ? nullptr : t;
  return nullptr;
}

void ReleaseTunnel(Tunnel* tunnel) {
  if (!tunnel) return;
  memset(tunnel->camid, 0, sizeof(tunnel->camid));
  memset(tunnel->mediaVtlId, 0, sizeof(tunnel->mediaVtlId));
  tunnel->releasedMs = NowMs();  // before the flag, which publishes it
  std::atomic_ref<uint8_t>(tunnel->released).store(1, std::memory_order_release);
}

Tunnel* UnlinkTunnel(Tunnel* tunnel) {
  for (Tunnel** p = &tunnelList; *p; p = &(*p)->next) {
    if (*p != tunnel) continue;
    *p = tunnel->next;
    tunnel->fc = 0;
    return tunnel->next;
  }
  return nullptr;
}

Tunnel* ReleaseTunnelLocked(uint32_t tunnelID) {
  std::lock_guard<std::mutex> lock(ServiceMutex());
  Tunnel* t = FindTunnel(tunnelID);
  ReleaseTunnel(t);
  return t;
}

bool TunnelAliveLocked(uint32_t tunnelID, uint8_t* camid) {
  std::lock_guard<std::mutex> lock(ServiceMutex());
  Tunnel* t = FindTunnel(tunnelID);
  if (t && camid) memcpy(camid, t->camid, sizeof(t->camid));
  return t != nullptr;
}
