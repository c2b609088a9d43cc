// What the camera sends on a streaming media channel in relay packets (layout in
// ../shared/camera_wire.h): its RTSP text, numbered by the channel's relay sequence.
#pragma once
#include <cstddef>
#include <cstdint>

#include "context.h"

// The name of a relay packet type for the log ("rtsp", "video-rtp", ...).
const char* RelayTypeName(uint8_t type);
// The first line of an RTSP text, for the log (unprintable bytes and quotes as "?").
void FirstLine(const uint8_t* text, int len, char* out, size_t size);
// The camera's RTSP text to the service, in as many relay packets as it takes.
void SendRelayText(CamContext& cam, Session& s, const char* text, int len);
