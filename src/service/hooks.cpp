#include "service/hooks.h"

#include "core/tables.h"
#include "media/player_route.h"
#include "media/rtsp_context.h"
#include "p2p/channel.h"
#include "p2p/race.h"
#include "p2p/relay_hooks.h"
#include "relay/relay.h"
#include "service/request.h"
#include "transport/tunnel_list.h"
#include "transport/tunnel_pkt.h"
#include "transport/tunnel_proxy.h"

namespace {
void EntryFreed(SockInfo* entry) {
  ChannelOpenEntryFreed(entry);
  PlayerRouteEntryFreed(SockIndex(entry));
  if (entry->tunnelID != 0) ReleaseTunnelLocked(entry->tunnelID);
  if (IsTunnel(entry)) SetTunnelEntryPort(SockIndex(entry), 0);
}

void WindowClosing(int window) {
  // What still waits on a rendezvous server for this window is no longer wanted.
  CancelChannelOpens(window);
  RaceWindowClosing(window);  // both paths of a race still running end
  CancelRequestQueries(window);
  if (window == 0) ResetRtspContext();  // the streaming player belongs to window 0
  ForgetTunnelProxy(window);
}

SockInfo* OpenMediaThroughRelay(int window, const uint8_t* cam_id, const char* passwd) {
  return OpenRelayThroughP2Pd({.window = window,
                               .nextServer = false,
                               .chType = CH_MEDIA,
                               .camId = cam_id,
                               .password = passwd,
                               .callback = HttpTunnelRequestCallBack,
                               .allowUdpRequest = true});
}
}  // namespace

void InstallLayerHooks() {
  SetTableHooks({.entryFreed = EntryFreed, .windowClosing = WindowClosing});
  SetRelayHooks({.openMedia = OpenMediaThroughRelay,
                 .requestExpired = RelayRequestTimedOut,
                 .retransmit = TunnelRetransmit});
}
