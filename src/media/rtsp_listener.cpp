// The proxy's listener on 127.0.0.1 and the sockets it adds to the main loop's wait.
#include <arpa/inet.h>

#include "core/clock.h"
#include "core/globals.h"
#include "core/log.h"
#include "media/player_queue.h"
#include "media/rtsp_context.h"
#include "media/rtsp_proxy.h"

void ListenForRTSP() {
  SockInfo* e = GetFreeSockInfo("For RTSP");
  if (!e) {
    LogCat(LOG_CAT_STOP, "\n Err - failed to get free sock info, ListenForRTSP\n");
    return;
  }
  SOCKET s = SockTcp();
  if (s <= 0) {
    LogCat(LOG_CAT_SOCKET, "\n Err - create socket ipcam2local failed! ListenForRTSP\n");
    FreeSockInfo(e);
    return;
  }
  e->sockfd = s;
  e->linkKind = LINK_NETWORK;
  e->state = 0;
  e->sockfd_type = SOCK_TYPE_RTSP;
  SockSetOpt(s, SOL_SOCKET, SO_REUSEADDR, 1);
  if (SockBind(s, htonl(INADDR_LOOPBACK), rtspListenPort) != 0) {
    LogCat(LOG_CAT_SOCKET, "\n Err - ListenForRTSP - bind() failed, err = %d\n", SockLastError());
    FreeSockInfo(e);  // closes the socket
    return;
  }
  if (SockListen(s, 10) != 0) {
    LogCat(LOG_CAT_SOCKET, "\n Err - ListenForRTSP - listen() failed\n");
    FreeSockInfo(e);
  }
}

void AcceptRtspPlayer(SockInfo* listener) {
  // Must also come before the accept, which fills clientAddr in the context that this clears.
  ResetRtspContext();  // a second player replaces the first
  LogMessage("\n recv RTSP new connection, time = %u s\n", NowSeconds());
  SOCKET c = SockAccept(listener->sockfd, &rtsp_client.clientAddr);
  if (c == INVALID_SOCKET) {
    LogMessage("\n BBBB --- rtsp_client.fd < 0\n");
    // The reset left fd at 0, so the proxy goes on as having no player.
    return;
  }
  rtsp_client.fd = c;
}

void AddRtspProxySockets(ReadSet* set, SOCKET* maxFd) {
  if (rtsp_client.fd <= 0) return;
  for (SOCKET s : {rtsp_client.fd, rtsp_client.rtpV_srv_fd, rtsp_client.rtcpV_srv_fd,
                   rtsp_client.rtpA_srv_fd, rtsp_client.rtcpA_srv_fd}) {
    if (s <= 0) continue;
    ReadSetAdd(set, s);
    if (s > *maxFd) *maxFd = s;
  }
  PlayerQueueWantWrite(set);  // only while output waits for the player to read
}
