// The streaming player's RTSP connection to the proxy, accepted as the main loop accepts
// it: the proxy's end in rtsp_client (fd and clientAddr), the player's end returned.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "media/rtsp_context.h"
#include "platform/net.h"
#include "loopback_peer.h"

namespace support {

// rcvbuf > 0: the player's receive buffer, set before it connects (a small one makes a
// player that does not read fill up soon).
inline SOCKET ConnectPlayer(int rcvbuf = 0) {
  SOCKET listener = SockTcp();
  SockBind(listener, htonl(INADDR_LOOPBACK), 0);
  SockListen(listener, 1);
  SOCKET player = SockTcp();
  if (rcvbuf > 0) SockSetOpt(player, SOL_SOCKET, SO_RCVBUF, rcvbuf);
  sockaddr_in to = AddrOf(listener);
  EXPECT_EQ(SockConnect(player, &to), 0);
  rtsp_client.fd = SockAccept(listener, &rtsp_client.clientAddr);
  SockClose(listener);
  EXPECT_GT(rtsp_client.fd, 0);
  return player;
}

}  // namespace support
