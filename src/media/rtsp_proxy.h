// The RTSP proxy for the streaming player on 127.0.0.1 (window 0's camera).
//
// The relay packets it exchanges with the camera: media/relay_packet.h.
#pragma once
#include <cstdint>

#include "core/relay_packet.h"
#include "core/tables.h"
#include "core/timeouts.h"
#include "core/tunnel_thread_header.h"
#include "platform/readset.h"

constexpr int RTSP_SETUP_ATTEMPTS = 20;   // tries to bind a track's RTP/RTCP pair
constexpr int RTSP_RTP_BIND_STEP = 10;
constexpr int RTSP_RTP_BIND_RETRIES = 10;

// The ports a camera names in a SETUP answer only say where the proxy's search starts.
// What it binds for a track is always a pair P, P + 1 on 127.0.0.1 with
// RTSP_MIN_MEDIA_PORT <= P and P + 1 <= 65535, written over the camera's numbers without
// adding digits; an answer whose RTP port is below RTSP_MIN_MEDIA_PORT binds nothing.
constexpr int RTSP_MIN_MEDIA_PORT = 1024;

// Results of RtspSetupResponse.
enum : int {
  RTSP_SETUP_UNCHANGED = 0,       // pair bound on the camera's ports, text passed as it is
  RTSP_SETUP_REWRITTEN = 1,       // pair bound elsewhere, text says so
  RTSP_SETUP_NOT_OK = -1,         // not "RTSP/1.0 200 OK"
  RTSP_SETUP_NO_VIDEO_PAIR = -2,  // no video pair could be bound
  RTSP_SETUP_NO_AUDIO_PAIR = -3,  // no audio pair could be bound
  RTSP_SETUP_NOT_MATCHED = -4,    // no ports, or answers no SETUP the player sent
  RTSP_SETUP_REPEATED = -5,       // a copy of an answer already matched: to be dropped
  RTSP_SETUP_NO_REWRITE = -6,     // the text cannot say the new ports
  RTSP_SETUP_REFUSED = -7,        // names a port the proxy does not bind: to be dropped
};

// Opens the listener entry (state 0, sockfd_type 7) on 127.0.0.1 : rtspListenPort.
void ListenForRTSP();
// A player connects: the context is reset and takes the new connection.
void AcceptRtspPlayer(SockInfo* listener);
// Adds the player connection and the track sockets to the read set.
void AddRtspProxySockets(ReadSet* set, SOCKET* maxFd);
// Serves the proxy's readable sockets after the socket table.
void HandleRtspProxySockets(const ReadSet* set);
// A relay packet from the camera on a streaming entry (the caller has checked that it
// comes from the entry's camera): RTSP answers go to the player, RTP/RTCP to the
// player's track ports, control answers (type 0x99) to their own checks. Only window 0's
// channel feeds the player: RTSP, media and acknowledgements on any other entry are
// dropped and counted (DROP_MEDIA), as is an acknowledgement that is not the one the
// pending request expects. 0, or -1 for a datagram shorter than the relay header.
int HandleRtspRelayPacket(uint8_t* pkt, int len, SockInfo* entry);

// The steps of the proxy, callable on their own (tests, fuzz targets).

// Window 0's channel: its mediaSockInfo, or its p2pdSockInfo when it has no media entry
// (a relayed window); nullptr when neither is in use.
SockInfo* RtspChannel();
// The channel carries the stream: STATE_STREAMING (direct) or STATE_HT_FW_VIDEO (relayed).
bool RtspChannelStreaming(const SockInfo* entry);
// Data bytes that fit in one relay packet in the entry's txMsg.
int RtspChannelCapacity(const SockInfo* entry);
// The player sent rtsp_client.data[0..len): notes a SETUP's client ports and, when the
// channel streams, sends the bytes to the camera as one relay packet kept for resending.
void RelayRtspRequest(int len);
// A camera RTSP text that may be the answer to a SETUP: when its CSeq is that of a SETUP
// the player sent for a track not answered yet, binds the track's RTP/RTCP pair near the
// camera's server ports (the rule above) and, when they moved, rewrites the server ports
// in place (*len may shrink). One of RTSP_SETUP_*.
int RtspSetupResponse(char* text, int* len);
