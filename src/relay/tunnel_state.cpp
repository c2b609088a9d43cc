// ProcessTunnelThreadPkt: the tunnel state machine of one relayed window, from the
// tunnel's creation to flowing media. Main thread only. The packets arrive in clear from
// the tunnel thread; each request is built in the received packet's own buffer behind a
// tunnel-thread header and sent back to the tunnel thread.
#include <arpa/inet.h>

#include <cstring>

#include "core/clock.h"
#include "core/drops.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/timeouts.h"
#include "media/player_port.h"
#include "p2p/channel_entries.h"
#include "p2p/channel_transport.h"
#include "p2p/dialogue_steps.h"
#include "p2p/media_liveness.h"
#include "p2p/race.h"
#include "p2p/retransmit.h"
#include "relay/relay.h"
#include "settings/tunnel_settings.h"
#include "transport/relay_record.h"
#include "transport/tunnel_list.h"
#include "transport/tunnel_pkt.h"
#include "viewer/frame.h"
#include "viewer/reply.h"

namespace {
constexpr int VTL = 9, VTL_RELAY = 10, VTL_PORT_INFO = 30;
constexpr int MIN_LEN = VTL + 4;

// What the machine reads of a packet from the tunnel thread, read once: the camera packet
// form (core/packet.h) and the relay form (relay_record.h), whose fields past the
// datagram's end read as zero, and PORT_INFO_RESP_OP's identity at 30.
struct Answer {
  P2PPacket p;
  RelayRecord relay;
  uint8_t portInfoVtl[4];
  bool relayForm;  // the relay answer and the tunnel thread's creation notices
  const uint8_t* camId() const { return relayForm ? relay.camId : p.camId; }
  const uint8_t* vtlId() const { return relayForm ? relay.vtlId : p.vtlId; }
};

// Where the identity sits in what the tunnel thread hands on.
int IdentityOffset(uint8_t op) {
  switch (op) {
    case PORT_INFO_RESP_OP: return VTL_PORT_INFO;
    case HTTP_TUNNEL_REP_OP:
    case TUNNEL_CONNECT_RESP_OP:
    case HTTP_TUNNEL_CREATED_OP:
    case HTTP_TUNNEL_CREATE_FAIL_OP: return VTL_RELAY;
    default: return VTL;
  }
}

// The camera's answers to a request of the entry echo its seqno.
bool AnswersRequest(uint8_t op) {
  switch (op) {
    case CONF_OP: case FAIL_OP: case CHALLENGE_OP: case LOGIN_OK_OP: case LOGIN_FAIL_OP:
    case SET_3GPP_SETTINGS_OK_OP: case SET_3GPP_SETTINGS_FAIL_OP:
    case GET_3GPP_SETTINGS_OK_OP: case GET_3GPP_SETTINGS_FAIL_OP:
      return true;
    default:
      return false;
  }
}

int Dropped(const SockInfo* e, const char* why, const sockaddr_in* from) {
  CountDrop(TransportOf(e).drops, why, from);
  return TUNNEL_PKT_DROPPED;
}

// The keep-alive that starts the control channel's countdown, in buf's P2P part behind
// e's tunnel-thread header: the short form, lengthened by the caller.
void BuildKeepAlive(SockInfo* e, uint8_t* buf, const uint8_t* cam, const uint8_t* vtl, const uint8_t* media) {
  MakeNormalTunnelThreadPkt(buf, KEEP_ALIVE_REQ_OP, cam, vtl, media);
  WriteTunnelThreadHeader(buf, TUNNEL_THREAD_HEADER_LEN,
                          {KEEP_ALIVE_REQ_OP, e->ch_type, e->tunnelID, e->tunnelSrvMagicID, e->fastConnect});
  SetP2PSeqno(buf + TUNNEL_THREAD_HEADER_LEN, ++e->seqno);
}

// The common end of the request states: the request built in txMsg goes to the tunnel
// thread, kept there for retransmission.
int SendNext(SockInfo* e) {
  if (SendChannelRequest(e, DialogueTriesOf(e))) return TUNNEL_PKT_OK;
  LogCat(LOG_CAT_ERROR, "\n Err - ProcessTunnelThreadPkt send failed!\n");
  return TUNNEL_PKT_SEND_FAILED;
}

// The next request for op, built and sent.
int Request(SockInfo* e, uint8_t op, const uint8_t* cam) {
  BuildChannelRequest(e, op, cam);
  return SendNext(e);
}

void ReadAnswer(const uint8_t* pkt, int len, Answer* a) {
  ReadP2PPacket(pkt, len, &a->p);
  ReadRelayRecord(pkt, len, &a->relay);
  a->relayForm = IdentityOffset(a->p.h.op) == VTL_RELAY;
  ByteReader r(pkt, len > 0 ? static_cast<size_t>(len) : 0);
  r.Skip(VTL_PORT_INFO);
  r.Bytes(a->portInfoVtl, sizeof a->portInfoVtl);
}

// The identity the op carries (whole when the packet reaches IdentityOffset + 4).
const uint8_t* IdentityOf(const Answer& a) {
  return IdentityOffset(a.p.h.op) == VTL_PORT_INFO ? a.portInfoVtl : a.vtlId();
}

// The window of e fails: the viewer hears why (reason 0: only that it closed).
int Fail(SockInfo* e, const Answer& a, int logValue, uint8_t reason) {
  const int w = FindWindowNo(e, nullptr);
  LogCat(LOG_CAT_RELAY, "\n Err - ProcessTunnelThreadPkt - failed label! window no = %d, rv = %d\n", w, logValue);
  if (w < 0) {
    LogMessage("\n Err - ProcessTunnelThreadPkt - failed label. can't find window no\n");
    return TUNNEL_PKT_WINDOW_FAILED;
  }
  // A relay raced against a direct channel that still runs leaves the play to it.
  if (RaceRelayFailed(w)) return TUNNEL_PKT_WINDOW_FAILED;
  LogCat(LOG_CAT_LIFE | LOG_CAT_PLAY | LOG_CAT_DIRECT, "\n Disconnect window %d, time = %u s. rv = %d\n", w, NowSeconds(), logValue);
  if (reason == 0) {
    CloseWindow2VTL(static_cast<uint8_t>(w), 0, CloseReason::CAMERA);  // a refused login or control channel
  } else if (IsTunnelSettingsEntry(e)) {
    LogMessage("\n SendNormalReply2VTL -5\n");
    ReplyTunnelSettingsFailed(e);
  } else {
    LogMessage("\n SendPlayReply2VTL -5.1\n");
    // No channel: the relay (or its tunnel server) refused; a refusal by the camera is not the relay's.
    SendPlayFailed2VTL(e, static_cast<int8_t>(w), reason, a.camId(),
                       reason == REASON_NO_CHANNEL ? CloseReason::RELAY : CloseReason::NETWORK);
  }
  CloseWindowInfo(w);
  return TUNNEL_PKT_WINDOW_FAILED;
}

int OnClose(SockInfo* e, const Answer& a, uint8_t expected) {
  const int w = FindWindowNo(nullptr, a.p.vtlId);
  LogCat(LOG_CAT_RELAY, "\n ProcessTunnelThreadPkt - rx CLOSE_OP. window no = %d, expectedOP = 0x%x, reason = %d\n", w,
         expected, a.p.closeReason);
  if (w < 0) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - ProcessTunnelThreadPkt - CLOSE_OP can't find window no\n");
    return TUNNEL_PKT_OK;
  }
  // One window's close never ends another's.
  if (FindWindowNo(e, nullptr) != w) return TUNNEL_PKT_DROPPED;
  LogCat(LOG_CAT_DIRECT, "\n Disconnect window %d by IP Cam close_op, expectedOP = 0x%x, reason = %d, time = %u s, "
         "ProcessTunnelThreadPkt()\n", w, expected, a.p.closeReason, NowSeconds());
  WindowInfo& win = windowInfo[w];
  if (IsTunnelSettingsEntry(e)) {
    // The tunnel ended before the camera's answer came.
    ReplyTunnelSettingsFailed(e);
    EndTunnelSettings(e);
    return TUNNEL_PKT_OK;
  }
  if (RaceRelayFailed(w)) return TUNNEL_PKT_OK;
  if (SockInfo* media = win.p2pdSockInfo) {
    // The tunnel, not the camera, ended under a streaming window: its path is broken and
    // re-opened as a direct one's is, the window and the player's connection kept.
    if (media->state == STATE_HT_FW_VIDEO && a.p.h.magic == TUNNEL_THREAD_MAGIC_ID && win.viewerSockfd != 0) {
      WindowPathBroken(w, "tunnel ended");
      return TUNNEL_PKT_OK;
    }
    if (media->state == STATE_HT_FW_VIDEO)
      CloseWindow2VTL(static_cast<uint8_t>(w), 0,
                      a.p.h.magic == TUNNEL_THREAD_MAGIC_ID ? CloseReason::RELAY : CloseReason::CAMERA);
    else
      SendPlayFailed2VTL(media, static_cast<int8_t>(w), REASON_NO_CHANNEL, win.cam_id,
                         a.p.h.magic == TUNNEL_THREAD_MAGIC_ID ? CloseReason::RELAY : CloseReason::NETWORK);
  }
  CloseWindowInfo(w);
  return TUNNEL_PKT_OK;
}

// 149, the tunnel to a rendezvous server's tunnel server failed: its next server.
int NextP2Pd(SockInfo* e, const Answer& a) {
  const int w = FindWindowNo(e, nullptr);
  if (w < 0) return Fail(e, a, -19, REASON_NO_CHANNEL);
  LogCat(LOG_CAT_RELAY, "\n recvd HTTP_TUNNEL_CREATE_FAIL_OP 2, P2Pd Http Tunnel server failed, current_using_p2pd_index = "
         "%d, p2pd_ip_count = %d\n", windowInfo[w].current_using_p2pd_index, 0);
  uint8_t cam[3];
  memcpy(cam, a.relay.camId, 3);
  // A settings request never turns into the relay request over UDP.
  SockInfo* next =
      OpenRelayThroughP2Pd({.window = w,
                            .nextServer = true,
                            .chType = e->ch_type,
                            .camId = cam,
                            .password = e->ipc_passwd,
                            .callback = e->callback,
                            .allowUdpRequest = !IsTunnelSettingsEntry(e)});
  if (!next) {
    LogMessage("\n failed reason ERR_CONNECT_FAILED\n");
    return Fail(e, a, -19, REASON_NO_CHANNEL);
  }
  HandOverPending(e, next);
  FreeChannelEntry(e);
  return TUNNEL_PKT_OK;
}

// 157, media channel logged in: its control channel joins the same tunnel.
int OpenControl(SockInfo* e, const Answer& a) {
  const int w = FindWindowNo(e, nullptr);
  if (w < 0) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - find window no FAILED!! in STATE_HT_DIGEST. shouldn't happen!\n");
    e->state = STATE_HT_PLAY;
    return Request(e, TRY_OP, a.p.camId);
  }
  // Logged in: the relay carries the window, a direct channel raced against it ends;
  // the control channel joins the same tunnel.
  if (StepLoggedIn(e, a.p) != STEP_NEED_CONTROL) return TUNNEL_PKT_OK;
  // A repeated LOGIN_OK_OP (the camera answering a resent digest) opens no second one.
  if (windowInfo[w].controlSockInfo) return TUNNEL_PKT_OK;
  uint8_t cam[3];
  memcpy(cam, a.p.camId, 3);
  OpenHttpTunnelChannle(sockInfo, {.camId = cam,
                                   .password = e->ipc_passwd,
                                   .window = w,
                                   .chType = CH_CONTROL,
                                   .tunnelID = e->tunnelID,
                                   .txOp = PORT_INFO_REQ_OP,
                                   .state = STATE_HT_PORT_INFO,
                                   .callback = HttpTunnelNullCallBack,
                                   .serverPort = HTTP_TUNNEL_SERVER_PORT,
                                   .tunnelSrvMagicID = HTTP_RELAY_SERVER_MAGIC_ID,
                                   .allowUdpRequest = true});
  return TUNNEL_PKT_OK;
}

// 158, the control channel is confirmed: its keep-alive starts, the media channel plays.
int StartMedia(SockInfo* e, uint8_t* buf, const Answer& a) {
  LogCat(LOG_CAT_RELAY, "\n STATE_HT_CONTROL got CONF_OP!\n");
  const int w = FindWindowNo(e, nullptr);
  if (w < 0) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n STATE_HT_CONTROL can NOT find window number!\n");
    return TUNNEL_PKT_SEND_FAILED;
  }
  SockInfo* media = windowInfo[w].p2pdSockInfo;
  uint8_t cam[3];
  memcpy(cam, a.p.camId, 3);
  static const uint8_t none[4] = {};
  const uint8_t* mediaId = media ? media->vtl_id : none;
  BuildKeepAlive(e, buf, cam, a.p.vtlId, mediaId);
  uint8_t* p = buf + TUNNEL_THREAD_HEADER_LEN;
  memset(p + SHORT_REQ_LEN, 0, LONG_REQ_LEN - SHORT_REQ_LEN);
  SetP2PLength(p, LONG_REQ_LEN);
  const int len = TUNNEL_THREAD_HEADER_LEN + LONG_REQ_LEN;
  e->state = STATE_HT_KEEP_ALIVE;
  memcpy(e->keepAliveMsg, buf, static_cast<size_t>(len));
  e->keepAliveMsg_len = static_cast<uint8_t>(len);
  e->reTx_cnt = TUNNEL_KEEP_ALIVE_TRIES;
  e->nextTx = DeadlineIn(TUNNEL_KEEP_ALIVE_MS);
  if (!SendToPeer(e, buf, len)) LogCat(LOG_CAT_ERROR, "\n Err - ProcessTunnelThreadPkt STATE_HT_CONTROL send failed!\n");
  if (!media) return TUNNEL_PKT_OK;

  uint8_t* t = media->txMsg;  // kept there, so that a lost TRY_OP is resent
  memset(t, 0, TT_SHORT_LEN);
  WriteTunnelThreadHeader(t, sizeof media->txMsg, {TRY_OP, CH_MEDIA, media->tunnelID, media->tunnelSrvMagicID, media->fastConnect});
  MakeNormalTunnelThreadPkt(t, TRY_OP, cam, media->vtl_id, nullptr);
  SetP2PBody(t + TUNNEL_THREAD_HEADER_LEN, media->vtl_id, 4);  // the media_id
  SetP2PSeqno(t + TUNNEL_THREAD_HEADER_LEN, ++media->seqno);
  media->txMsg_len = TT_SHORT_LEN;
  media->state = STATE_HT_PLAY;
  media->reTx_cnt = TUNNEL_KEEP_ALIVE_TRIES;
  media->nextTx = DeadlineIn(TUNNEL_KEEP_ALIVE_MS);
  if (!SendToPeer(media, t, TT_SHORT_LEN))
    LogCat(LOG_CAT_ERROR, "\n Err - ProcessTunnelThreadPkt STATE_HT_CONTROL media_channel send failed!\n");
  return TUNNEL_PKT_OK;
}

// 159, the camera plays: the viewer gets the player's port, media flows.
int Play(SockInfo* e, const Answer& a, const uint8_t* pkt, int len) {
  RaceRelayLoggedIn(e);  // under fast connect this confirmation is the login
  if (e->fastConnect) {
    // The control keep-alive rides on the media channel behind the marker.
    uint8_t k[TUNNEL_THREAD_HEADER_LEN + CONTROL_OVER_MEDIA_MARKER_LEN + LONG_REQ_LEN] = {};
    WriteTunnelThreadHeader(k, sizeof k, {KEEP_ALIVE_REQ_OP, e->ch_type, e->tunnelID, e->tunnelSrvMagicID, 1});
    uint8_t* p = k + TUNNEL_THREAD_HEADER_LEN;
    memset(p, CONTROL_OVER_MEDIA_MARKER, CONTROL_OVER_MEDIA_MARKER_LEN);
    p += CONTROL_OVER_MEDIA_MARKER_LEN;
    WriteRequestHeader(p, LONG_REQ_LEN, e->seqno, KEEP_ALIVE_REQ_OP);
    SetP2PIds(p, a.p.camId, a.p.vtlId);
    SetP2PBody(p, a.p.vtlId, 4);  // the media_id
    e->ctrlState = STATE_HT_KEEP_ALIVE;
    memcpy(e->keepAliveMsg, k, sizeof(k));
    e->keepAliveMsg_len = sizeof(k);
    e->ctrlCnt = TUNNEL_KEEP_ALIVE_TRIES;
    e->ctrlNextTx = DeadlineIn(TUNNEL_KEEP_ALIVE_MS);
    SendToPeer(e, k, sizeof(k));
  }
  const uint16_t port = CreateBindingWithVTL(e);
  if (port == 0) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - STATE_HT_PLAY failed to create binding with Vistrel\n");
    return TUNNEL_PKT_NO_BINDING;
  }
  const int8_t w = FindWindowNo(e, nullptr);
  SendPlayStarted2VTL(e, w, port, pkt, len);
  RaceRelayPlayed(w);
  e->state = STATE_HT_FW_VIDEO;
  e->txMsg_len = 0;  // nothing of the login is resent from now on
  LogCat(LOG_CAT_RELAY, "\n STATE_HT_PLAY OK!!! YES~~, time = %lld, state = 0x%x\n", static_cast<long long>(NowMs()),
         e->state);
  return TUNNEL_PKT_OK;
}

// 163, the tunnel thread confirmed the close: the tunnel and the window end.
int Closed(SockInfo* e) {
  if (RaceLoserClosed(e)) return TUNNEL_PKT_OK;  // a channel that lost its race: freed, its tunnel released
  if (Tunnel* t = ReleaseTunnelLocked(e->tunnelID))
    LogCat(LOG_CAT_RELAY, "\n READY to close tunnel %p\n", static_cast<void*>(t));
  const int w = FindWindowNo(e, e->vtl_id);
  if (w < 0) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - ProcessTunnelThreadPkt - STATE_HT_CLOSE, window no < 0\n");
    return TUNNEL_PKT_NO_CLOSE_WINDOW;
  }
  CloseWindowInfo(w);
  return TUNNEL_PKT_OK;
}

// What a shared step (p2p/dialogue_steps.h) came to: a digest that could not be made
// fails the window as a refused login would.
int Stepped(SockInfo* e, const Answer& a, int stepResult, const char* digestErr) {
  switch (stepResult) {
    case STEP_DIGEST_FAILED:
      LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "%s", digestErr);
      return Fail(e, a, -21, 0);
    case STEP_SEND_FAILED:
      LogCat(LOG_CAT_ERROR, "\n Err - ProcessTunnelThreadPkt send failed!\n");
      return TUNNEL_PKT_SEND_FAILED;
    default: return TUNNEL_PKT_OK;
  }
}

int ByState(SockInfo* e, uint8_t* buf, int len, uint8_t op, const Answer& a) {
  const bool media = e->ch_type == CH_MEDIA;
  switch (e->state) {
    case STATE_CREATE_HTTP_TUNNEL:
      if (op == HTTP_TUNNEL_CREATED_OP) return e->callback ? e->callback(e, buf, len) : TUNNEL_PKT_OK;
      if (e->tunnelSrvMagicID == HTTP_RELAY_SERVER_MAGIC_ID) {
        LogCat(LOG_CAT_RELAY, "\n recvd HTTP_TUNNEL_CREATE_FAIL_OP 1, HTTP TUNNEL RELAY SERVER failed\n");
        return Fail(e, a, -27, REASON_NO_CHANNEL);
      }
      if (e->tunnelSrvMagicID == P2PD_TUNNEL_SERVER_MAGIC_ID) return NextP2Pd(e, a);
      LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - unknown tunnelSrvMagicID = 0x%x! should NOT come here!\n", e->tunnelSrvMagicID);
      return TUNNEL_PKT_OK;
    case STATE_HT_CONNECT: return e->callback ? e->callback(e, buf, len) : TUNNEL_PKT_OK;
    case STATE_HT_PORT_INFO: {
      e->state = state_ht_try;
      return Request(e, HELLO_OP, a.p.camId);
    }
    case state_ht_try:
      return Stepped(e, a, StepGreeted(e, a.p), "\n AuthDigest Error! fast connect state_ht_try\n");
    case STATE_HT_USE:
      if (op == FAIL_OP) {
        LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n STATE_HT_USE FAIL_OP !!!\n");
        return Fail(e, a, -20, REASON_CHANNEL_REFUSED);
      }
      return Stepped(e, a, StepClaimConfirmed(e, a.p), "");
    case state_ht_login:
      return Stepped(e, a, StepChallenged(e, a.p), "\n AuthDigest Error! state_ht_login\n");
    case STATE_HT_DIGEST:
      if (op == LOGIN_FAIL_OP) {
        LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, media ? "\n Err - STATE_HT_DIGEST.(MEDIA) rx LOGIN_FAIL_OP\n"
                                  : "\n Err - STATE_HT_DIGEST.(CONTROL) rx LOGIN_FAIL_OP\n");
        return media ? Fail(e, a, -23, REASON_LOGIN_REFUSED) : Fail(e, a, -24, 0);
      }
      if (media) return OpenControl(e, a);
      return Stepped(e, a, StepLoggedIn(e, a.p), "");
    case STATE_HT_CONTROL:
      if (op == FAIL_OP) {
        LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n STATE_HT_CONTROL FAIL_OP!\n");
        return Fail(e, a, -25, 0);
      }
      return StartMedia(e, buf, a);
    case STATE_HT_PLAY:
      if (op == FAIL_OP) {
        LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n STATE_HT_PLAY FAILED!!! NOOOOOOO~~\n");
        return Fail(e, a, -26, REASON_CHANNEL_REFUSED);
      }
      return Play(e, a, buf, len);
    case STATE_HT_STOP:
      return TUNNEL_PKT_OK;  // the stop is confirmed; the close that follows ends the window
    case STATE_HT_CLOSE: return Closed(e);
    case STATE_HT_KEEP_ALIVE:
      StepKeepAliveAnswered(e, op);
      if (op == KEEP_ALIVE_RESP_OP) {
        LogCat(LOG_CAT_PLAY | LOG_CAT_RELAY, "\n \t[%d] recv TCP KEEP_ALIVE_RESP_OP, sockInfo = %p\n", FindWindowNo(e, nullptr),
               static_cast<void*>(e));
      }
      return TUNNEL_PKT_OK;
    case STATE_HT_SET_3GPP_SETTINGS:
    case STATE_HT_GET_3GPP_SETTINGS:
      HandleTunnelSettingsAnswer(e, buf, len);
      return TUNNEL_PKT_OK;
    default: return TUNNEL_PKT_OK;
  }
}
}  // namespace

int ProcessTunnelThreadPkt(SockInfo* table, int index, uint8_t* pkt, int len, const sockaddr_in* from,
                           int from_length, uint8_t expected_op) {
  (void)from_length;
  if (!table || !pkt || index < 0 || index >= MAX_SOCK_INFO) return TUNNEL_PKT_DROPPED;
  SockInfo* e = &table[index];
  if (len < MIN_LEN || len > TT_PKT_MAX) return Dropped(e, "length", from);
  Answer a;
  ReadAnswer(pkt, len, &a);
  const uint8_t op = a.p.h.op;
  if (op == CLOSE_OP) return OnClose(e, a, expected_op);
  if (expected_op != ANY_OP && op != expected_op) {
    LogCat(LOG_CAT_RELAY, "\n ProcessTunnelThreadPkt, state = 0x%x, recvd 0x%x op, but we expect 0x%x, ch = %d\n", e->state,
           op, expected_op, e->ch_type);
    return TUNNEL_PKT_UNEXPECTED_OP;
  }
  if (len < IdentityOffset(op) + 4 || memcmp(IdentityOf(a), e->vtl_id, 4) != 0) return Dropped(e, "identity", from);
  if (AnswersRequest(op) && a.p.h.seqno != e->seqno) return Dropped(e, "seqno", from);
  LogCat(LOG_CAT_RELAY, "\n P2Pc <-- 0x%x op, sock = %p, state = 0x%x, ch = %d\n", op, static_cast<void*>(e), e->state,
         e->ch_type);
  return ByState(e, pkt, len, op, a);
}
