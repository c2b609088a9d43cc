// Control requests to a camera (stop, close, keep-alive, camera control): over the
// window's control channel, or over the media channel when the camera does fast connect.
#pragma once
#include <cstdint>

#include "core/tables.h"
#include "viewer/frame.h"

// On the media channel a control request is a plain marker and a scrambled 44-byte long
// request; the marker tells it from media:
//
//   0           4                                   48
//   +-----------+-----------------------------------+
//   | 99 99 99 99 | long request (p2p/packet.h)     |
//   +-----------+-----------------------------------+
constexpr uint8_t CONTROL_OVER_MEDIA_MARKER = 0x99;
constexpr int CONTROL_OVER_MEDIA_MARKER_LEN = 4;
constexpr int CONTROL_OVER_MEDIA_LEN = CONTROL_OVER_MEDIA_MARKER_LEN + 44;

// Parameter bytes of CAM_CONTROL_OP in the long request.
constexpr int CAM_CONTROL_PARAM1 = 20;  // viewer variable 42
constexpr int CAM_CONTROL_PARAM2 = 21;  // viewer variable 41

// media-id choice of ControlMsg2IPC: bytes 13..16 carry the window's mediaVtlId (1) or
// its controlVtlId (2).
enum : uint8_t { MEDIA_ID_MEDIA = 1, MEDIA_ID_CONTROL = 2 };

// Sends op over window's control channel; newState STATE_UNCHANGED keeps the state and
// restarts the keep-alive countdown. req gives CAM_CONTROL_OP its parameters (may be
// none). 0 sent, -1 negative window, -2 no control channel, -3 refused or not sent.
int ControlMsg2IPC(SockInfo* table, int window, uint8_t op, uint8_t mediaIdChoice, uint8_t newState,
                   const ViewerRequest* req);

// Sends op over the media entry (window -1: looked up). newState is the control state
// (ctrlState); STATE_UNCHANGED keeps it. After CLOSE_OP the media entry is freed.
// 0 sent, -1 no window, -3 not sent.
int ControlMsg2IPCOverMediaCH(SockInfo* entry, int window, uint8_t op, uint8_t newState,
                              const ViewerRequest* req);
