// The camera's media: ffmpeg, run as a child process, encodes a test picture with
// libx264 (and, with --audio, a tone as PCMU) and sends RTP/RTCP to sockets of the
// camera on 127.0.0.1; its SDP (-sdp_file) becomes the DESCRIBE answer with the track
// controls trackID=1 and trackID=2. With --no-media there is no encoder and a fixed SDP.
#pragma once
#include <cstdint>

#include "context.h"

constexpr int MEDIA_SOCKETS = 4;  // video RTP, video RTCP, audio RTP, audio RTCP

// Binds the encoder's sockets and starts it. 0, or -1 with the reason on standard error.
int MediaStart(const CamOptions& o);
// The SDP is known (or there is no encoder).
bool MediaReady();
// The SDP to send in DESCRIBE answers ("" until MediaReady).
const char* MediaSdp();
// The encoder's sockets for the poll set; returns how many were written to fds.
int MediaPollFds(int* fds, int max);
// Reads what a readable encoder socket holds and passes each datagram to sink, with
// its relay packet type (2..5).
using MediaSink = void (*)(CamContext& cam, uint8_t type, const uint8_t* data, int len);
void MediaOnReadable(CamContext& cam, int fd, MediaSink sink);
// Once a loop turn: takes the SDP once written, notices the encoder's end. 0, or -1 when
// the encoder ended before it wrote its SDP.
int MediaTick();
// Stops the encoder (SIGTERM, then SIGKILL after 2 s) and closes the sockets.
void MediaStop();
