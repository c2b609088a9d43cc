// The service's side of the relay: its tunnels (../shared/tunnel_server.h), the connect
// request that joins a tunnel with a camera's link, and the packets passed between them.
//
// TUNNEL_CONNECT_REQ_OP (37), a REQ_CONNECT_DATA frame, 40 bytes, magic 0x88:
//   6 0x11 | 7..9 cam_id | 10..13 vtl_id of the media channel
// TUNNEL_CONNECT_RESP_OP (38), a REQ_CONNECT_DATA frame, 40 bytes, version 1,
// magic 0xAA, seqno echoed: 6 0x11 | 7..9 cam_id | 10..13 vtl_id | 14..37 zero
#pragma once
#include <cstdint>

#include "../shared/tunnel_server.h"
#include "relay_options.h"

enum : int { TC_CAM_ID = 7, TC_VTL_ID = 10 };
constexpr int TUNNEL_CONNECT_LEN = 40;
constexpr int TUNNEL_CONNECT_MIN_LEN = 16;  // cam_id and vtl_id, pad and checksum

// Starts the tunnel listener. 0, or -1 (errno set).
int TunnelsStart(const RelayOptions& opts);
// The camera's packet for a tunnel: sent to the service as a media or a control frame.
void FromCamera(ServedTunnel& t, bool media, const uint8_t* payload, int len);
// A camera's link closed: every tunnel joined with it ends.
void TunnelsOfLinkGone(int link);
