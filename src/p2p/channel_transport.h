// How the P2P requests of a channel entry go out, by its kind: straight to the camera
// over UDP, scrambled (EncryptPkt), or to the tunnel thread, in clear behind the
// tunnel-thread header (core/tunnel_thread_header.h), which scrambles them itself. The
// dialogue builds a request in the entry's txMsg behind headerLen bytes and hands it to
// the entry's transport, which also says how long a request waits before it is sent
// again, how many tries it has and where refused answers are counted.
#pragma once
#include <cstdint>

#include "core/drops.h"
#include "core/tables.h"

// The states of the dialogue's steps on a channel of the kind (core/states.h).
struct DialogueStates {
  uint8_t greet, claim, login, digest, control, play, keepAlive;
};

struct ChannelTransport {
  DialogueStates states;
  int headerLen;           // bytes in txMsg in front of the P2P packet
  int8_t requestTries;     // tries of a dialogue request
  int8_t claimTries;       // tries of USE_OP
  int64_t firstWaitMs;     // before a request is sent again the first time
  int64_t resendMs;        // between the later resends of the retransmission check
  int8_t keepAliveTries;   // unanswered keep-alives before the channel is given up
  int64_t keepAliveMs;     // the next keep-alive after an answer
  DropPath drops;          // where the channel's refused answers are counted
  bool closesOnSendFailure;  // a failed send closes the entry's socket
  // Whether e, a media channel that logged in, waits for its control channel before it
  // plays (a relayed one always does; a direct one when the viewer asked for it).
  bool (*controlBeforePlay)(const SockInfo* e);
  // e carries its window now: a path raced against it ends (p2p/race.h).
  void (*loggedIn)(const SockInfo* e);
  // e, a media channel that logged in, waits for its control channel: a direct one
  // moves to STATE_WAIT_CONTROL with nothing to resend; a relayed one stays in its
  // digest state with nothing kept, looked at again every keep-alive period.
  void (*awaitControl)(SockInfo* e);
  // Puts the P2P packet of len bytes at txMsg + headerLen (op op) on its way: the
  // header written or the packet scrambled, then sent to the entry's peer. False when
  // the send fell short.
  bool (*send)(SockInfo* e, uint8_t op, int len);
};

// A direct channel's (SOCK_TYPE_P2P) and a tunnel channel's (SOCK_TYPE_HTTP_TUNNEL).
extern const ChannelTransport kUdpTransport;
extern const ChannelTransport kTunnelThreadTransport;

// The transport of e: the one it was given, else the one of its kind.
const ChannelTransport& TransportOf(const SockInfo* e);

// The short request for op (32 bytes: the next seqno, camId, e's identity, a zero body)
// in e's txMsg behind the transport's header; txMsg_len covers both.
void BuildChannelRequest(SockInfo* e, uint8_t op, const uint8_t* camId);
// The same with the login digest over nonce (16 bytes) and e's password in its body:
// DIGEST_OP, or TRY_OP under fast connect. False, with nothing built, when the digest
// cannot be made.
bool BuildDigestRequest(SockInfo* e, uint8_t op, const uint8_t* camId, const uint8_t* nonce);

// Sends the request kept in e's txMsg through its transport, with tries tries left and
// the next try after the transport's first wait. False when it could not be sent (the
// socket is then closed where the transport says so).
bool SendChannelRequest(SockInfo* e, int8_t tries);
// The tries of a dialogue request for e's state: USE_OP and the keep-alive have their
// own, every other request the transport's requestTries.
int8_t DialogueTriesOf(const SockInfo* e);
// SendChannelRequest with the tries of e's state.
bool SendDialogueRequest(SockInfo* e);
