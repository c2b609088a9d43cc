// Control requests to a camera (stop, close, keep-alive, camera control): over the
// window's control channel, or over the media channel when the camera does fast connect.
#pragma once
#include <cstdint>

#include "core/packet.h"
#include "core/tables.h"
#include "core/tunnel_thread_header.h"
#include "viewer/frame.h"

// On the media channel a control request is the plain marker (CONTROL_OVER_MEDIA_MARKER,
// core/tunnel_thread_header.h) and a scrambled 44-byte long request:
//
//   0             4                                 48
//   +-------------+---------------------------------+
//   | 99 99 99 99 | long request (core/packet.h)    |
//   +-------------+---------------------------------+
constexpr int CONTROL_OVER_MEDIA_LEN = CONTROL_OVER_MEDIA_MARKER_LEN + LONG_REQ_LEN;

// On a tunnel channel (SOCK_TYPE_HTTP_TUNNEL) the tunnel thread does the scrambling: the
// request stays plain behind the tunnel-thread header (core/tunnel_thread_header.h), 54
// bytes in all (58 over the media channel); fc is written over the media channel only.

// Parameter bytes of CAM_CONTROL_OP in the long request.
constexpr int CAM_CONTROL_PARAM1 = 20;  // viewer variable 42
constexpr int CAM_CONTROL_PARAM2 = 21;  // viewer variable 41

// media-id choice of ControlMsg2IPC: bytes 13..16 carry the window's mediaVtlId (1) or
// its controlVtlId (2).
enum : uint8_t { MEDIA_ID_MEDIA = 1, MEDIA_ID_CONTROL = 2 };

// Sends op over window's control channel; newState STATE_UNCHANGED keeps the state and
// restarts the keep-alive countdown. req gives CAM_CONTROL_OP its parameters (may be
// none). A channel that is not in keep-alive takes only STOP_OP and CLOSE_OP.
// 0 sent, -1 negative window, -2 no control channel, -3 refused or not sent.
int ControlMsg2IPC(SockInfo* table, int window, uint8_t op, uint8_t mediaIdChoice, uint8_t newState,
                   const ViewerRequest* req);

// Sends op over the media entry (window -1: looked up). newState is the control state
// (ctrlState); STATE_UNCHANGED keeps it. After CLOSE_OP the media entry is freed.
// 0 sent, -1 no window, -3 not sent.
int ControlMsg2IPCOverMediaCH(SockInfo* entry, int window, uint8_t op, uint8_t newState,
                              const ViewerRequest* req);

// Sends op for window over the media channel when the camera does fast connect (the
// window's mediaSockInfo, or for a relayed window its p2pdSockInfo, has fastConnect),
// else over the control channel. Always 0.
int SendControlMsg(int window, uint8_t op, uint8_t mediaIdChoice, uint8_t newState, const ViewerRequest* req);

// Results of StopCameraOfWindow.
enum : int {
  STOP_CLOSE_SENT = 0,       // the close went to the camera
  STOP_CLOSE_IN_TUNNEL = 1,  // it went to the tunnel thread, whose confirmation ends the window
  STOP_CLOSE_NOT_SENT = -1,  // no channel took it
};
// The window's camera stops streaming and ends its channels: STOP_OP, then CLOSE_OP, on
// the channel SendControlMsg picks (req may be none). What the viewer's stop request
// and the player's leaving tell the camera. One of STOP_CLOSE_*, for the close.
int StopCameraOfWindow(int window, const ViewerRequest* req);

// A datagram on a media entry whose first byte is the marker: the camera's answer to a
// control request or keep-alive sent over the media channel, or its close. The main loop
// has checked the sender. 0, or -1 (dropped and counted) when the request part is too
// short, does not unscramble or carries another identity than the entry's.
int HandleControlMsgOverMedia(SockInfo* entry, uint8_t* datagram, int len);
