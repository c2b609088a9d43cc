// The camera's channels with the service, one session per vtl_id: made by the port
// exchange, then greeting, claim, login, and either the stream (a media channel) or the
// control channel with its keep-alive.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "rtsp_server.h"

constexpr int SESSION_MAX = 16;
constexpr int64_t SESSION_IDLE_MS = 120000;  // a channel the service stopped talking on is dropped

// How far a channel has come, in dialogue order.
enum class Phase : uint8_t {
  PortInfo,    // port information answered
  Greeted,     // HELLO_OP answered
  Claimed,     // USE_OP confirmed
  Challenged,  // CHALLENGE_OP sent
  LoggedIn,    // LOGIN_OK_OP sent (or a fast-connect TRY_OP accepted)
  Control,     // the control channel: CONTROL_OP confirmed
  Streaming,   // the media channel: TRY_OP confirmed
};

enum class Role : uint8_t { Unknown, Media, Control };

struct Session {
  bool used;
  uint8_t vtlId[4];
  int ordinal;               // 1 for the first channel the camera made, and so on (--lose)
  sockaddr_in peer;          // the service's media socket: the source of its latest packet
  bool peerKnown;
  Phase phase;
  Role role;
  bool loggedIn;
  bool fastConnect;          // logged in by the digest in TRY_OP
  uint8_t helloNonce[16];    // the same in every HELLO_OP of the channel
  uint8_t challengeNonce[16];
  bool challengeMade;
  uint8_t lastSeq;           // seqno of the latest request
  uint8_t mediaVtl[4];       // control channel: the media channel it controls (13..16)
  bool hasMediaVtl;
  bool stopped;              // STOP_OP: no more media on this channel
  bool closeSent;            // --close-after done
  int64_t keepAliveMs;       // --keep-alive: when the camera's last one went
  int64_t streamMs;          // when TRY_OP was confirmed
  int64_t lastRxMs;
  uint8_t relaySeq;          // sequence byte of the relay packets the camera sends
  RtspState rtsp;
  uint32_t mediaCount[4];    // relay packets sent: video RTP, video RTCP, audio RTP, audio RTCP
  uint32_t mediaRxCount[4];  // relay packets received from the service, the same kinds
};

// The session of a vtl_id, or nullptr.
Session* FindSession(const uint8_t* vtlId);
// The streaming media session whose service socket is addr, or nullptr.
Session* FindStreamingSession(const sockaddr_in& addr);
// Iteration over the table: nullptr past the end.
Session* SessionAt(int i);

// PORT_INFO_REQ_OP, from a rendezvous server (forwarded, magic 0x99) or straight from the
// service on the LAN (magic 0x88). p is unscrambled.
void OnPortInfoRequest(const sockaddr_in& from, const uint8_t* p, int len);
// A request of the service on a channel (p unscrambled). overMedia: it came behind the
// control marker on a media channel and is answered the same way.
void OnServiceRequest(const sockaddr_in& from, const uint8_t* p, int len, bool overMedia);
// Once a loop turn: --close-after, --keep-alive and channels gone idle.
void SessionTimers(int64_t nowMs);
// Ends a session, with a summary line.
void EndSession(Session& s, const char* why);
