#include "p2p/channel_transport.h"

#include <cstring>

#include "core/clock.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/timeouts.h"
#include "core/tunnel_thread_header.h"
#include "p2p/channel_entries.h"
#include "p2p/digest.h"
#include "p2p/race.h"

namespace {
bool SendScrambled(SockInfo* e, uint8_t, int len) {
  EncryptPkt(e->txMsg, static_cast<uint16_t>(len));
  return SendToPeer(e, e->txMsg, len);
}

bool SendToTunnelThread(SockInfo* e, uint8_t op, int len) {
  WriteTunnelThreadHeader(e->txMsg, sizeof e->txMsg, {op, e->ch_type, e->tunnelID, e->tunnelSrvMagicID, e->fastConnect});
  return SendToPeer(e, e->txMsg, TUNNEL_THREAD_HEADER_LEN + len);
}
bool ControlIfAsked(const SockInfo* e) { return e->needControlCh != 0; }
bool ControlAlways(const SockInfo*) { return true; }

void WaitControlIdle(SockInfo* e) {
  e->state = STATE_WAIT_CONTROL;
  e->nextTx = 0;
}
// The camera answered the digest: nothing of it is kept, so none of it is resent (it
// would log the camera in again). The deadline is when the wait is looked at again.
void WaitControlNothingKept(SockInfo* e) {
  e->txMsg_len = 0;
  e->reTx_cnt = 0;
  e->nextTx = DeadlineIn(TUNNEL_KEEP_ALIVE_MS);
}
}  // namespace

const ChannelTransport kUdpTransport = {
    .states = {.greet = STATE_HELLO, .claim = STATE_USE, .login = STATE_LOGIN, .digest = STATE_DIGEST,
               .control = STATE_CONTROL, .play = STATE_PLAY, .keepAlive = STATE_KEEP_ALIVE},
    .headerLen = 0,
    .requestTries = REQUEST_TRIES,
    .claimTries = KEEP_ALIVE_TRIES,
    .firstWaitMs = RESEND_INTERVAL_MS,
    .resendMs = RESEND_INTERVAL_MS,
    .keepAliveTries = KEEP_ALIVE_TRIES,
    .keepAliveMs = KEEP_ALIVE_INTERVAL_MS,
    .drops = DROP_CHANNEL,
    .closesOnSendFailure = true,
    .controlBeforePlay = ControlIfAsked,
    .loggedIn = RaceDirectLoggedIn,
    .awaitControl = WaitControlIdle,
    .send = SendScrambled,
};

const ChannelTransport kTunnelThreadTransport = {
    .states = {.greet = state_ht_try, .claim = STATE_HT_USE, .login = state_ht_login, .digest = STATE_HT_DIGEST,
               .control = STATE_HT_CONTROL, .play = STATE_HT_PLAY, .keepAlive = STATE_HT_KEEP_ALIVE},
    .headerLen = TUNNEL_THREAD_HEADER_LEN,
    .requestTries = TUNNEL_REQUEST_TRIES,
    .claimTries = TUNNEL_REQUEST_TRIES,
    .firstWaitMs = TUNNEL_REQUEST_RESEND_MS,
    .resendMs = TUNNEL_RESEND_MS,
    .keepAliveTries = TUNNEL_KEEP_ALIVE_TRIES,
    .keepAliveMs = TUNNEL_KEEP_ALIVE_MS,
    .drops = DROP_TUNNEL,
    .closesOnSendFailure = false,
    .controlBeforePlay = ControlAlways,
    .loggedIn = RaceRelayLoggedIn,
    .awaitControl = WaitControlNothingKept,
    .send = SendToTunnelThread,
};

const ChannelTransport& TransportOf(const SockInfo* e) {
  if (e->transport) return *e->transport;
  return IsTunnel(e) ? kTunnelThreadTransport : kUdpTransport;
}

void BuildChannelRequest(SockInfo* e, uint8_t op, const uint8_t* camId) {
  const int at = TransportOf(e).headerLen;
  WriteP2PRequest(e->txMsg + at, SHORT_REQ_LEN, ++e->seqno, op, camId, e->vtl_id, nullptr);
  e->txMsg_len = static_cast<uint16_t>(at + SHORT_REQ_LEN);
}

bool BuildDigestRequest(SockInfo* e, uint8_t op, const uint8_t* camId, const uint8_t* nonce) {
  uint8_t digest[DIGEST_LEN];
  if (AuthDigest(nonce, e->ipc_passwd, digest) != 0) return false;
  BuildChannelRequest(e, op, camId);
  SetP2PBody(e->txMsg + TransportOf(e).headerLen, digest, DIGEST_LEN);
  explicit_bzero(digest, sizeof digest);  // it stands for the password
  return true;
}

bool SendChannelRequest(SockInfo* e, int8_t tries) {
  const ChannelTransport& t = TransportOf(e);
  e->reTx_cnt = tries;
  e->nextTx = DeadlineIn(t.firstWaitMs);
  P2PHeader h;  // read before the transport scrambles it
  ByteReader r(e->txMsg + t.headerLen, P2P_HEADER_LEN);
  r.Bytes(&h, sizeof h);
  if (t.send(e, h.op, e->txMsg_len - t.headerLen)) return true;
  if (t.closesOnSendFailure) CloseEntrySocket(e);
  return false;
}

int8_t DialogueTriesOf(const SockInfo* e) {
  const ChannelTransport& t = TransportOf(e);
  if (e->state == t.states.claim) return t.claimTries;
  if (e->state == t.states.keepAlive) return t.keepAliveTries;
  return t.requestTries;
}

bool SendDialogueRequest(SockInfo* e) { return SendChannelRequest(e, DialogueTriesOf(e)); }
