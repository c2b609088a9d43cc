// The steps of the camera dialogue that a direct and a relayed channel share: each
// builds the next request, moves the entry to the state of its kind and sends the
// request through the entry's transport (p2p/channel_transport.h). The answer was
// accepted (sender, identity, seqno) by the kind's own handler, which also does what
// differs by kind around the step and acts on its failures.
#pragma once
#include <cstdint>

#include "core/packet.h"
#include "core/tables.h"

// Results of the steps; the kinds' handlers return the first three as they are.
constexpr int STEP_SENT = 0;            // the next request went out, or nothing was due
constexpr int STEP_NEED_CONTROL = 49;   // a media channel logged in and waits for its control channel
constexpr int STEP_SEND_FAILED = -4;    // the request could not be sent
constexpr int STEP_DIGEST_FAILED = -21; // no digest could be made; nothing was changed

// The camera's greeting p: under fast connect (e->fastConnect) TRY_OP with the digest
// over the greeting's nonce, the entry playing; else USE_OP, the entry claiming.
int StepGreeted(SockInfo* e, const P2PPacket& p);
// The claim confirmed: LOGIN_OP built and the entry logging in, not yet sent.
void BuildLoginAfterClaim(SockInfo* e, const uint8_t* camId);
// The same, sent.
int StepClaimConfirmed(SockInfo* e, const P2PPacket& p);
// The challenge p: DIGEST_OP with the digest over its nonce.
int StepChallenged(SockInfo* e, const P2PPacket& p);
// The login confirmed. A media channel plays (TRY_OP), or, when its kind says it waits
// for its control channel, waits (STEP_NEED_CONTROL: the kind opens that channel); in
// both cases a path raced against it ends. A control channel asks for the control
// channel (CONTROL_OP).
int StepLoggedIn(SockInfo* e, const P2PPacket& p);
// The keep-alive answered (KEEP_ALIVE_RESP_OP: the next one after the period) or the
// camera's notice (the channel stays alive, the next keep-alive where it was).
void StepKeepAliveAnswered(SockInfo* e, uint8_t op);
