// The relay link: a TCP connection that a camera opens to relay-sim's link port and keeps
// open, so that the relay reaches a camera behind any NAT (symmetric ones included: the
// camera's own connection is the path back). The camera registers its id on it; the
// relay then joins each service tunnel that asks for that camera (TUNNEL_CONNECT_REQ_OP)
// with the camera over this link and passes the tunnel's packets both ways, each tagged
// with the tunnel's handle and as media or control, as the service's frame said.
//
// Frames: the tunnel's frame layout (frames.h) with these types, every one with a length:
//   0 type | 1..2 body length (big-endian) | body
//
//   LINK_REGISTER   camera -> relay  0..2 cam_id
//   LINK_REGISTERED relay -> camera  0..2 cam_id | 3 status | 4..5 ping interval, seconds (BE)
//   LINK_OPEN       relay -> camera  0..3 handle | 4..7 vtl_id of the service's connect request
//   LINK_CLOSE      either way       0..3 handle: the tunnel ended (or the camera ends it)
//   LINK_MEDIA      either way       0..3 handle | 4.. one payload of a REQ_MEDIA_DATA frame
//   LINK_CONTROL    either way       0..3 handle | 4.. one payload of a REQ_CONTROL_DATA frame
//   LINK_PING       camera -> relay  empty, every ping interval
//   LINK_PONG       relay -> camera  empty
//
// The handle is a random 32-bit number the relay draws per tunnel, least significant byte
// first. Payloads are passed as the service and the camera wrote them (scrambled P2P
// packets, control packets behind 99 99 99 99, relay packets with RTSP and RTP), at most
// 2,048 bytes. Each side drops, with a log line, a packet for a handle it did not open
// (relay: a tunnel joined with another camera's link).
#pragma once
#include <cstdint>

#include "frames.h"

enum : uint8_t {
  LINK_REGISTER = 0x10,
  LINK_REGISTERED = 0x11,
  LINK_OPEN = 0x20,
  LINK_CLOSE = 0x21,
  LINK_MEDIA = 0x22,
  LINK_CONTROL = 0x23,
  LINK_PING = 0x30,
  LINK_PONG = 0x31,
};

// LINK_REGISTERED status.
enum : uint8_t {
  LINK_STATUS_OK = 0,
  LINK_STATUS_TAKEN = 1,  // another camera address holds this id
  LINK_STATUS_FULL = 2,   // the relay's link table is full
};

constexpr int LINK_HANDLE_LEN = 4;
constexpr int LINK_MAX_BODY = LINK_HANDLE_LEN + TF_MAX_PAYLOAD;
constexpr int LINK_PING_S = 10;  // the camera pings this often
constexpr int LINK_IDLE_S = 30;  // a link silent this long is dead, on either side

inline void PutHandle(uint32_t handle, uint8_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(handle >> (8 * i));
}
inline uint32_t GetHandle(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}
