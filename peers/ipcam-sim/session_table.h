// The records of the camera's channels with the service, one per vtl_id, and the table
// that holds them: what a channel has come to, its login, its RTSP state and counts.
#pragma once
#include <cstdint>
#include <netinet/in.h>

constexpr int RTSP_IN_MAX = 4096;  // request bytes waiting for their end

struct RtspState {
  char in[RTSP_IN_MAX];
  int inLen;
  bool trackSetUp[2];  // video, audio
  bool playing;
  uint32_t sessionId;  // 0: no session (none set up yet, or torn down)
  uint32_t endedId;    // the last session torn down: a new one never takes its id
  int lastSeq;         // sequence byte of the last request packet taken; -1: none
  char lastText[1500]; // and its text: a resent request repeats both
  int lastLen;
};

// A fresh RTSP state: no request taken yet.
void RtspReset(RtspState& r);

constexpr int SESSION_MAX = 16;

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

struct SessionTable {
  Session at[SESSION_MAX];
  int made;  // channels the camera has made, for --lose
};

// The session of a vtl_id, or nullptr.
Session* FindSession(SessionTable& t, const uint8_t* vtlId);
// The streaming media session whose service socket is addr, or nullptr.
Session* FindStreamingSession(SessionTable& t, const sockaddr_in& addr);
// Iteration over the table: nullptr past the end.
Session* SessionAt(SessionTable& t, int i);
