#include "media/rtsp_context.h"

#include <cstring>
#include <initializer_list>

#include "core/tables.h"
#include "media/player_route.h"
#include "media/rtsp_interleaved.h"
#include "p2p/media_liveness.h"

RtspClient rtsp_client;

void ResetRtspContext() {
  ClearPlayerRoute();  // before the track sockets close: the tunnel thread may send on them
  for (SOCKET s : {rtsp_client.fd, rtsp_client.rtpV_srv_fd, rtsp_client.rtcpV_srv_fd,
                   rtsp_client.rtpA_srv_fd, rtsp_client.rtcpA_srv_fd})
    if (s != 0) {
      ReadSetRemove(&g_readSet, s);
      SockClose(s);
    }
  memset(&rtsp_client, 0, sizeof(rtsp_client));
  ResetPlayerStream();
  SetMediaPaused(0, false);  // a pause is the player's: it goes with it
}
