#include "p2p/dialogue_steps.h"

#include "core/clock.h"
#include "p2p/channel_transport.h"

namespace {
int Send(SockInfo* e) { return SendDialogueRequest(e) ? STEP_SENT : STEP_SEND_FAILED; }
}  // namespace

int StepGreeted(SockInfo* e, const P2PPacket& p) {
  const ChannelTransport& t = TransportOf(e);
  if (e->fastConnect) {
    // Fast connect: TRY_OP carries the digest over the greeting's nonce at once.
    if (!BuildDigestRequest(e, TRY_OP, p.camId, p.body)) return STEP_DIGEST_FAILED;
    e->state = t.states.play;
  } else {
    BuildChannelRequest(e, USE_OP, p.camId);
    e->state = t.states.claim;
  }
  return Send(e);
}

void BuildLoginAfterClaim(SockInfo* e, const uint8_t* camId) {
  BuildChannelRequest(e, LOGIN_OP, camId);
  e->state = TransportOf(e).states.login;
}

int StepClaimConfirmed(SockInfo* e, const P2PPacket& p) {
  BuildLoginAfterClaim(e, p.camId);
  return Send(e);
}

int StepChallenged(SockInfo* e, const P2PPacket& p) {
  if (!BuildDigestRequest(e, DIGEST_OP, p.camId, p.body)) return STEP_DIGEST_FAILED;
  e->state = TransportOf(e).states.digest;
  return Send(e);
}

int StepLoggedIn(SockInfo* e, const P2PPacket& p) {
  const ChannelTransport& t = TransportOf(e);
  if (e->ch_type != CH_MEDIA) {
    BuildChannelRequest(e, CONTROL_OP, p.camId);
    e->state = t.states.control;
    return Send(e);
  }
  // Logged in: this channel carries the window, a path raced against it ends.
  if (t.controlBeforePlay(e)) {
    t.awaitControl(e);
    t.loggedIn(e);
    return STEP_NEED_CONTROL;
  }
  BuildChannelRequest(e, TRY_OP, p.camId);
  e->state = t.states.play;
  const int rv = Send(e);
  t.loggedIn(e);
  return rv;
}

void StepKeepAliveAnswered(SockInfo* e, uint8_t op) {
  const ChannelTransport& t = TransportOf(e);
  e->reTx_cnt = t.keepAliveTries;
  if (op == KEEP_ALIVE_RESP_OP)
    e->nextTx = DeadlineIn(t.keepAliveMs);
  else
    e->state = t.states.keepAlive;
}
