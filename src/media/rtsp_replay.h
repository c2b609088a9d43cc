// The camera's RTSP session of the player, kept so that it can be brought back: the
// camera's session lives on one channel, and a channel re-opened under the same window
// (its path broke) starts with none. The player's own SETUPs and its last PLAY are sent
// again on the new channel, and their answers stay with the proxy: the player keeps its
// connection, its session and its ports, and sees a gap in the media.
#pragma once
#include <cstdint>
#include <string_view>

// Which kept request is which.
enum : uint8_t { RTSP_KEPT_SETUP_VIDEO = 0, RTSP_KEPT_SETUP_AUDIO = 1, RTSP_KEPT_PLAY = 2, RTSP_KEPT_COUNT = 3 };

// A request of the player on its way to the camera. setupTrack: the track (1 video, 2
// audio) of a SETUP the proxy took as the track's first, else 0. Keeps that SETUP and
// the last PLAY; notes a PAUSE, whose 200 answer pauses window 0's media, and a PLAY,
// which ends the pause.
void RtspNotePlayerRequest(std::string_view text, int setupTrack);
// A camera's RTSP text on window 0's channel. True when it answers a request sent again
// (it is not the player's): the next kept request goes then. Notes a PAUSE answered 200.
bool RtspCameraAnswerTaken(std::string_view text);
// Window 0's channel streams again after a re-open: the kept SETUPs, then the PLAY
// (unless the player paused), go to the camera in turn. False when nothing was kept.
bool RtspReplayStart();
// True while a request sent again awaits its answer.
bool RtspReplaying();
// A request of the player (len bytes in text, setupTrack as for RtspNotePlayerRequest)
// while the replay runs: it would still name the camera's old session, so it is held
// and sent, mapped, once the replay is done. With RTSP_HELD_MAX held already the player
// gets 503 with its CSeq instead. False when no replay runs (the caller sends it).
bool RtspHoldDuringReplay(std::string_view text, int setupTrack);

// Sends len bytes of RTSP text to the camera on window 0's channel as one relay packet,
// kept for resending until acknowledged (nothing when the channel does not stream).
void SendRtspText(const uint8_t* data, int len);
// The player's track addresses follow the address it is reached at now (a network
// change may have taken the one its SETUP found); the ports stay.
void RtspPlayerAddressRenew();
