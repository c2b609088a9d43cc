// How the fuzz targets on window 0's channels lay out the tables before each input: the
// window as a play leaves it, its identities for the channel entries (support::NetworkEntry)
// it points at, the datagram in a cleared receive buffer, a sink for what is sent, and
// the RTSP proxy's channel for the targets of the player's side.
#pragma once
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/globals.h"
#include "core/log.h"
#include "core/netif.h"
#include "core/tables.h"
#include "media/rtsp_context.h"
#include "platform/net.h"
#include "service/service.h"
#include "../unit/support/sock_entry.h"

inline constexpr uint8_t kFuzzCam[3] = {1, 2, 3};
inline constexpr uint8_t kFuzzMediaId[4] = {0x11, 0x22, 0x33, 0x44};
inline constexpr uint8_t kFuzzControlId[4] = {0x55, 0x66, 0x77, 0x88};
inline constexpr uint8_t kFuzzSeq = 0x40;

// Window 0 playing kFuzzCam: the viewer's link and reply address, both channels' identities.
inline WindowInfo& FuzzWindow0(SOCKET viewerLink, const sockaddr_in& replyAddr) {
  WindowInfo& win = windowInfo[0];
  win.viewerSockfd = viewerLink;
  win.replyAddr = replyAddr;
  memcpy(win.cam_id, kFuzzCam, 3);
  memcpy(win.mediaVtlId, kFuzzMediaId, 4);
  memcpy(win.controlVtlId, kFuzzControlId, 4);
  return win;
}

// The LEN bytes at DATA in a receive buffer, as the main loop gives a datagram.
inline uint8_t* FuzzRxBuffer(const uint8_t* data, size_t len) {
  // The main loop reuses its receive buffers: what lies past a datagram is not zero.
  static uint8_t buf[MAIN_LOOP_RX_BUF];
  memset(buf, 0xA5, sizeof buf);
  memcpy(buf, data, len);
  return buf;
}

// Where a target's requests and replies go: a loopback socket that is never read, so no
// send blocks; *viewerLink stands for the viewer-link socket and sockfd2ap and the
// viewer's address lead to the sink too. Every log category is on but no log sink: the
// lines are formatted, so their arguments are checked, and nothing is written.
inline void OpenSink(sockaddr_in* sinkAddr, SOCKET* viewerLink) {
  SOCKET sink = SockUdp();
  SockBind(sink, htonl(INADDR_LOOPBACK), 0);
  SockLocalAddr(sink, sinkAddr);
  *viewerLink = SockUdp();
  sockfd2ap = SockUdp();
  viewerAddr = *sinkAddr;
  logSinks = 0;
  logCategories = 0xFFFFFFFFu;
}

// Window 0 with a media channel whose camera is a loopback socket nobody reads, so sends
// succeed and never wait; the RTSP proxy's context reset and the player's address
// 127.0.0.1. Made once; the caller sets the channel's type and state per input.
inline SockInfo* FuzzRtspChannel() {
  static SockInfo* channel = [] {
    ClearTables();
    ResetRtspContext();
    strcpy(bindingIPText, "127.0.0.1");
    SOCKET camera = SockUdp();
    SockBind(camera, htonl(INADDR_LOOPBACK), 0);
    SockInfo* e = GetFreeSockInfo("fuzz channel");
    e->sockfd = SockUdp();
    SockLocalAddr(camera, &e->peer);
    e->ch_type = CH_MEDIA;
    e->tunnelID = 0x01020304;
    windowInfo[0].viewerSockfd = 1;
    windowInfo[0].mediaSockInfo = e;
    return e;
  }();
  return channel;
}
