// Relay packets on a streaming media channel (layout in wire.h): the service's RTSP
// requests in, the camera's answers and its RTP/RTCP out, each RTSP packet acknowledged.
#pragma once
#include <cstdint>
#include <netinet/in.h>

struct Session;

// A datagram from a streaming channel's service socket that is not a control message.
void OnRelayPacket(const sockaddr_in& from, const uint8_t* p, int len);
// The camera's RTSP text to the service, in as many relay packets as it takes.
void SendRelayText(Session& s, const char* text, int len);
// One RTP or RTCP datagram of the encoder (type 2..5) to every channel that plays it.
void ForwardMedia(uint8_t type, const uint8_t* data, int len);
