// How the fuzz targets on window 0's channels lay out the tables before each input: the
// window as a play leaves it, the channel entries it points at, and the datagram in a
// cleared receive buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/tables.h"
#include "platform/net.h"
#include "service/service.h"

inline constexpr uint8_t kFuzzCam[3] = {1, 2, 3};
inline constexpr uint8_t kFuzzMediaId[4] = {0x11, 0x22, 0x33, 0x44};
inline constexpr uint8_t kFuzzControlId[4] = {0x55, 0x66, 0x77, 0x88};
inline constexpr uint8_t kFuzzSeq = 0x40;

// A network entry in use: STATE, socket type TYPE on channel CH (0: none named), identity
// VTL_ID, socket FD, peer PEER. Targets set the rest of what their states read.
inline SockInfo* FuzzEntry(uint8_t state, uint8_t type, uint8_t ch, const uint8_t* vtlId, SOCKET fd,
                           const sockaddr_in& peer) {
  SockInfo* e = GetFreeSockInfo("fuzz");
  e->sockfd = fd;
  e->linkKind = LINK_NETWORK;
  e->state = state;
  e->sockfd_type = type;
  e->ch_type = ch;
  memcpy(e->vtl_id, vtlId, 4);
  e->peer = peer;
  return e;
}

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

// The LEN bytes at DATA in a cleared receive buffer, as the main loop gives a datagram.
inline uint8_t* FuzzRxBuffer(const uint8_t* data, size_t len) {
  static uint8_t buf[MAIN_LOOP_RX_BUF];
  memset(buf, 0, sizeof buf);
  memcpy(buf, data, len);
  return buf;
}
