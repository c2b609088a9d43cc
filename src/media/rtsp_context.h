// The RTSP proxy context: one player connection and the four UDP sockets of its tracks.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "media/rtsp_replay.h"
#include "media/rtsp_text.h"
#include "platform/net.h"

constexpr int RTSP_DATA_SIZE = 1496;  // what fits behind the 4-byte relay header in txMsg
constexpr int RTSP_HELD_MAX = 4;       // player requests held while the camera's session comes back

// Where a track's SETUP stands: only an answer to a SETUP the player sent, and only the
// first one, makes the proxy bind ports. Zero (a reset context) is "none".
enum : uint8_t {
  RTSP_SETUP_NONE = 0,      // the player sent no SETUP for the track yet
  RTSP_SETUP_ASKED = 1,     // its SETUP is noted (ports, CSeq); the camera's answer awaited
  RTSP_SETUP_ANSWERED = 2,  // the camera's answer was matched; later copies are dropped
};

struct RtspClient {
  SOCKET fd;                    // the player's TCP connection; 0 = none
  sockaddr_in clientAddr;
  uint8_t setupSeen;            // the connection sent a SETUP: its close ends window 0
  uint8_t refusing;             // no stream to serve it: its request gathers for the error answer
  uint8_t relayHeader[4];       // shared by every sender towards the camera
  uint8_t data[RTSP_DATA_SIZE]; // last data read from the player
  int32_t dataLen;
  int32_t videoCSeq;
  int32_t audioCSeq;
  uint8_t videoSetup;           // RTSP_SETUP_*
  uint8_t audioSetup;
  SOCKET rtpV_srv_fd;
  SOCKET rtcpV_srv_fd;
  sockaddr_in rtpV_player;
  sockaddr_in rtcpV_player;
  SOCKET rtpA_srv_fd;
  SOCKET rtcpA_srv_fd;
  sockaddr_in rtpA_player;
  sockaddr_in rtcpA_player;
  // The camera session's requests, by RTSP_KEPT_* (rtsp_replay.h): the first SETUP per
  // track and the last PLAY, sent again on a re-opened channel.
  uint8_t kept[RTSP_KEPT_COUNT][RTSP_DATA_SIZE];
  int16_t keptLen[RTSP_KEPT_COUNT];
  uint8_t replaying;            // 1 + the kept request awaiting its answer; 0 none
  // The player's requests that came while the replay ran, in order, with the track of
  // a first SETUP (rtsp_replay.h); sent once the camera's session is back.
  uint8_t held[RTSP_HELD_MAX][RTSP_DATA_SIZE];
  int16_t heldLen[RTSP_HELD_MAX];
  uint8_t heldTrack[RTSP_HELD_MAX];
  uint8_t heldCount;
  char pauseCSeq[12];           // CSeq of a PAUSE awaiting its answer; empty none
  // The session id the player knows and the camera's current one (rtsp_session_ids.h);
  // length 0: none yet.
  char playerSession[RTSP_SESSION_ID_MAX];
  char cameraSession[RTSP_SESSION_ID_MAX];
  uint16_t playerSessionLen;
  uint16_t cameraSessionLen;
};

extern RtspClient rtsp_client;

// Closes the RTSP proxy context's sockets and clears it.
void ResetRtspContext();
