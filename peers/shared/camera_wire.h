// The camera's view of the packets it exchanges with the service (header and
// scrambling: core/packet.h; registration and port exchange: camera_link.h).
//
// Camera packets (requests of the service and the camera's answers):
//   6..8 cam_id | 9..12 vtl_id of the channel | 13..28 nonce (HELLO_OP, CHALLENGE_OP)
//   or digest (DIGEST_OP, TRY_OP) | 13..18 the camera's clock (CONF_OP to TRY_OP) |
//   long form (op 120 and up, 44 bytes): 13..16 media_id, 19 reason (CLOSE_OP from the
//   camera), 20..21 parameters (CAM_CONTROL_OP)
//
// On a media channel a control request or answer is a plain marker and a scrambled
// 44-byte packet: 99 99 99 99 | packet.
//
// Relay packets on a streaming media channel, never scrambled:
//   0 type (1 RTSP, 2 video RTP, 3 video RTCP, 4 audio RTP, 5 audio RTCP)
//   1 kind (2 data, 3 acknowledgement) | 2 sequence | 3 zero | 4.. payload
#pragma once
#include <cstdint>

enum : int {
  CP_CAM_ID = 6,
  CP_VTL_ID = 9,
  CP_NONCE = 13,  // also the digest
  CP_MEDIA_ID = 13,
  CP_CLOSE_REASON = 19,
  CP_CONTROL_PARAM1 = 20,
  CP_CONTROL_PARAM2 = 21,
};
constexpr int CP_NONCE_LEN = 16;

constexpr uint8_t MEDIA_CONTROL_MARKER = 0x99;
constexpr int MEDIA_CONTROL_MARKER_LEN = 4;
// A datagram or relayed payload that starts with the marker and has more after it.
inline bool HasMediaControlMarker(const uint8_t* p, int len) {
  return len > MEDIA_CONTROL_MARKER_LEN && p[0] == MEDIA_CONTROL_MARKER && p[1] == MEDIA_CONTROL_MARKER &&
         p[2] == MEDIA_CONTROL_MARKER && p[3] == MEDIA_CONTROL_MARKER;
}

enum : uint8_t {
  RELAY_TYPE_RTSP = 1,
  RELAY_TYPE_VIDEO_RTP = 2,
  RELAY_TYPE_VIDEO_RTCP = 3,
  RELAY_TYPE_AUDIO_RTP = 4,
  RELAY_TYPE_AUDIO_RTCP = 5,
};
enum : uint8_t { RELAY_KIND_DATA = 2, RELAY_KIND_ACK = 3 };
constexpr int RELAY_HDR_LEN = 4;
// RTSP text per relay packet; a longer answer goes out in several.
constexpr int RELAY_RTSP_CHUNK = 1400;

// The datagram that stands for media already flowing when the camera answers TRY_OP
// without CONF_OP (--no-conf): it starts with the 32-bit value 0x87654321, least
// significant byte first, and is not a valid scrambled packet.
constexpr uint8_t MEDIA_SIGNATURE[4] = {0x21, 0x43, 0x65, 0x87};
