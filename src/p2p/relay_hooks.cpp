#include "p2p/relay_hooks.h"

#include "p2p/p2p_msg.h"
#include "p2p/race.h"

namespace {
// Static storage starts with null pointers, so the fallbacks apply until SetRelayHooks has run.
RelayHooks hooks;  // written before the threads start, then only read
}  // namespace

void SetRelayHooks(const RelayHooks& h) { hooks = h; }

SockInfo* RelayOpenMedia(int window, const uint8_t* cam_id, const char* passwd) {
  return hooks.openMedia ? hooks.openMedia(window, cam_id, passwd) : nullptr;
}

void RelayRequestExpired(SockInfo* entry) {
  // A relay raced against a direct channel that still runs leaves the play to it.
  const int w = FindWindowNo(entry, nullptr);
  if (w >= 0 && windowInfo[w].p2pdSockInfo == entry && RaceRelayFailed(w)) return;
  if (hooks.requestExpired)
    hooks.requestExpired(entry);
  else
    FreeSockInfo(entry);
}

void RelayRetransmit(SockInfo* entry, bool* closeFailed) {
  if (hooks.retransmit) hooks.retransmit(entry, closeFailed);
}
