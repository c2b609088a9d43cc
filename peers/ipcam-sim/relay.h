// Relay packets on a streaming media channel (layout in wire.h): the service's RTSP
// requests in, the camera's answers and its RTP/RTCP out, each RTSP packet acknowledged.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "context.h"

struct Session;

// A datagram from a streaming channel's service socket that is not a control message.
void OnRelayPacket(CamContext& cam, const sockaddr_in& from, const uint8_t* p, int len);
// One RTP or RTCP datagram of the encoder (type 2..5) to every channel that plays it.
void ForwardMedia(CamContext& cam, uint8_t type, const uint8_t* data, int len);
