// The camera's RTSP server, one per media channel: the requests arrive in relay packets
// and the answers leave the same way. DESCRIBE gives the encoder's SDP with the tracks
// trackID=1 (video) and trackID=2 (audio, with --audio); SETUP names server ports that
// only the service's proxy binds; PLAY starts the channel's share of the RTP.
#pragma once
#include <cstdint>

#include "context.h"


// Whether a request packet repeats the last one taken (the service resends a request
// whose acknowledgement it missed); if not, it becomes the last one.
bool RtspIsRepeat(RtspState& r, uint8_t seq, const char* text, int len);
// RTSP text from the service (one relay packet's payload): complete requests are answered.
void RtspOnText(CamContext& cam, Session& s, const char* data, int len);
// Whether the channel is to get the RTP of track 0 (video) or 1 (audio).
bool RtspWantsTrack(const Session& s, int track);
