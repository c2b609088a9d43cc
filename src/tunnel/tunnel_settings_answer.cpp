// The settings answer through the tunnel: until the camera settings exchange takes it
// over, the answer ends the exchange as a failure would, so nothing is left waiting.
#include "core/log.h"
#include "tunnel/relay.h"
#include "tunnel/tunnel_list.h"
#include "viewer/reply.h"

namespace {
constexpr int SETTINGS_WINDOW = 1;
}

int HandleTunnelSettingsAnswer(SockInfo* e, uint8_t* pkt, int len) {
  (void)pkt;
  (void)len;
  if (Tunnel* t = ReleaseTunnelLocked(e->tunnelID))
    LogCat(0x100, "\n H1 ReleaseTunnel sock[3Gsettings] = %p, tunnel = %p, tunnelID = 0x%x\n", static_cast<void*>(e),
           static_cast<void*>(t), e->tunnelID);
  CloseWindowInfo(SETTINGS_WINDOW);
  return 0;
}
