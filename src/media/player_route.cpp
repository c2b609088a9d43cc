#include "media/player_route.h"

#include <cstring>

#include "core/states.h"
#include "media/rtsp_context.h"
#include "media/rtsp_interleaved.h"
#include "media/rtsp_proxy.h"
#include "platform/system.h"

namespace {

struct Track {
  SOCKET RtspClient::*fd;
  sockaddr_in RtspClient::*player;
};
constexpr Track TRACKS[PLAYER_ROUTE_TRACKS] = {
    {&RtspClient::rtpV_srv_fd, &RtspClient::rtpV_player},
    {&RtspClient::rtcpV_srv_fd, &RtspClient::rtcpV_player},
    {&RtspClient::rtpA_srv_fd, &RtspClient::rtpA_player},
    {&RtspClient::rtcpA_srv_fd, &RtspClient::rtcpA_player},
};

// The route window 0 should have now (entryPort left 0); tunnelID 0 when none. Only
// tracks the main loop would send from that socket to that port go straight.
PlayerRoute Wanted() {
  PlayerRoute want{};
  const SockInfo* ch = RtspChannel();
  if (!ch || !IsTunnel(ch) || ch->state != STATE_HT_FW_VIDEO || ch->tunnelID == 0 || ch->sockfd <= 0) return want;
  bool any = false;
  for (int i = 0; i < PLAYER_ROUTE_TRACKS; i++) {
    const SOCKET fd = rtsp_client.*TRACKS[i].fd;
    const sockaddr_in& to = rtsp_client.*TRACKS[i].player;
    if (fd <= 0 || to.sin_port == 0 || TrackInConnection(static_cast<uint8_t>(RELAY_VIDEO_RTP + i))) continue;
    want.fd[i] = fd;
    want.to[i] = to;
    any = true;
  }
  if (!any) return PlayerRoute{};
  want.tunnelID = ch->tunnelID;
  want.entryIndex = SockIndex(ch);
  want.entryFd = ch->sockfd;
  return want;
}

bool SameRoute(const PlayerRoute& a, const PlayerRoute& b) {
  if (a.tunnelID != b.tunnelID || a.entryIndex != b.entryIndex || a.entryFd != b.entryFd) return false;
  for (int i = 0; i < PLAYER_ROUTE_TRACKS; i++)
    if (a.fd[i] != b.fd[i] || a.to[i].sin_addr.s_addr != b.to[i].sin_addr.s_addr || a.to[i].sin_port != b.to[i].sin_port)
      return false;
  return true;
}
}  // namespace

void SyncPlayerRoute() {
  PlayerRoute want = Wanted();
  // The route is only ever written by this thread: reading it here needs no lock.
  if (SameRoute(want, PublishedPlayerRoute())) return;
  if (want.tunnelID != 0) {
    // The port the tunnel thread hands this entry's packets to: a route names it, so that
    // it carries only the media of the tunnel that feeds this very entry.
    sockaddr_in local{};
    if (SockLocalAddr(want.entryFd, &local) == 0)
      want.entryPort = local.sin_port;
    else
      want = PlayerRoute{};
  }
  PublishPlayerRoute(want);
}

void ClearPlayerRoute() {
  if (PublishedPlayerRoute().tunnelID == 0) return;
  PublishPlayerRoute(PlayerRoute{});
}

void PlayerRouteEntryFreed(int entryIndex) {
  const PlayerRoute& route = PublishedPlayerRoute();
  if (route.tunnelID != 0 && route.entryIndex == entryIndex) ClearPlayerRoute();
}
