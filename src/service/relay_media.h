// The camera's RTP or RTCP in a relay packet, as a streaming channel carries it: its
// handling only sends to the player.
#pragma once
#include <cstdint>

#include "media/rtsp_proxy.h"

inline bool IsRelayMedia(const uint8_t* p, int len) {
  return len > RELAY_HEADER_LEN && p[0] >= RELAY_VIDEO_RTP && p[0] <= RELAY_AUDIO_RTCP && p[1] == RELAY_KIND_DATA;
}
