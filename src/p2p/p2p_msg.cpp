// ProcessP2PMsg: acceptance of a camera packet on a direct channel and the handler of
// each answer the channel can await.
#include "p2p/p2p_msg.h"

#include <arpa/inet.h>

#include <cstring>
#include <initializer_list>

#include "core/clock.h"
#include "core/drops.h"
#include "core/log.h"
#include "core/netif.h"
#include "core/packet.h"
#include "core/states.h"
#include "p2p/channel_transport.h"
#include "p2p/control_msg.h"
#include "p2p/dialogue_steps.h"
#include "p2p/race.h"
#include "p2p/retransmit.h"
#include "viewer/frame.h"
#include "viewer/reply.h"

namespace {
int WindowOf(const SockInfo* e) { return FindWindowNo(e, nullptr); }

// Sends e's kept request through its transport with tries tries.
int SendKept(SockInfo* e, int8_t tries) {
  if (SendChannelRequest(e, tries)) return P2P_MSG_DONE;
  LogCat(LOG_CAT_ERROR, "\n Err - ProcessP2PMsg send failed!\n");
  return P2P_MSG_SEND_FAILED;
}

int SendNext(SockInfo* e) { return SendKept(e, DialogueTriesOf(e)); }

// The result of a shared step (p2p/dialogue_steps.h) as ProcessP2PMsg's.
static_assert(STEP_SENT == int{P2P_MSG_DONE} && STEP_NEED_CONTROL == int{P2P_MSG_NEED_CONTROL} &&
              STEP_SEND_FAILED == int{P2P_MSG_SEND_FAILED});
int Sent(int stepResult) {
  if (stepResult == STEP_SEND_FAILED) LogCat(LOG_CAT_ERROR, "\n Err - ProcessP2PMsg send failed!\n");
  return stepResult;
}

// A failed play reply for the window that owns e (found from e); the window is closed,
// or only e freed when no window owns it.
void FailPlay(SockInfo* e, uint8_t reason, const uint8_t* camId) {
  int w = WindowOf(e);
  SendPlayFailed2VTL(e, -1, reason, camId);
  if (w >= 0)
    CloseWindowInfo(w);
  else
    FreeChannelEntry(e);
}

// The camera's greeting, checked for identity and camera id by the caller. It may come
// from another port (or address) than the one announced: its sender becomes the peer,
// once, as the state moves on.
int OnHello(SockInfo* e, const P2PPacket& p, const sockaddr_in* from) {
  if (e->state != STATE_HELLO) return P2P_MSG_DROPPED;  // a repeat: the peer is fixed
  // The camera answered the greeting: the rendezvous query of this channel is done.
  if (SockInfo* q = FindSockInfo(p.vtlId, SOCK_TYPE_P2PD)) FreeChannelEntry(q);
  if (from) e->peer = *from;
  // The camera's function version tells whether it does fast connect.
  e->fastConnect = e->fastConnect || CheckFunctionVersion(p.h.version) == 1 ? 1 : 0;
  if (e->ch_type == CH_MEDIA && PrivateAddressClass(e->peer.sin_addr.s_addr) != 0) {
    // The camera is on our LAN: channel 2 can be opened to it without the rendezvous server.
    int w = WindowOf(e);
    if (w >= 0) windowInfo[w].camLanIp = e->peer.sin_addr.s_addr;
  }
  if (!e->fastConnect)
    LogCat(LOG_CAT_SENT, "\n Sending USE_OP from VTL ID = 0x%x 0x%x 0x%x 0x%x\n", e->vtl_id[0], e->vtl_id[1],
           e->vtl_id[2], e->vtl_id[3]);
  const int rv = StepGreeted(e, p);
  if (rv == STEP_DIGEST_FAILED) {
    LogCat(LOG_CAT_LIFE, "\n Err - ProcessP2PMsg - TRY_OP fast connect failed!\n");
    FreeChannelEntry(e);
    return P2P_MSG_DROPPED;
  }
  return Sent(rv);
}

int OnConfFail(SockInfo* e, const P2PPacket& p, const sockaddr_in* from) {
  int r = ConfFailByState(e, p.h.op, p.camId, p.vtlId);
  if (r == P2P_MSG_DONE) return SendNext(e);
  if (r == P2P_MSG_REFUSED) {
    FreeChannelEntry(e);
    return P2P_MSG_DROPPED;
  }
  if (r != P2P_MSG_PLAY && r != P2P_MSG_CONTROL_UP) return r;

  int w = WindowOf(e);
  if (w < 0) {
    LogCat(LOG_CAT_ERROR, "\n Err - ProcessP2PMsg - FindwindowNo failed for Keep Alive\n");
    return P2P_MSG_DROPPED;
  }
  if (LogOn(LOG_CAT_LIFE | LOG_CAT_DIRECT)) {
    if (r == P2P_MSG_PLAY && e->fastConnect)
      LogMessage("\n\t   going to send keep alive message over Media channel");
    else
      LogMessage("\n      Control Channel %p is established for window %d on port %d\n", static_cast<void*>(e), w,
                 from ? ntohs(from->sin_port) : 0);
    const uint8_t* v = p.vtlId;
    LogMessage(" --> [%d] KeepAlive 0x%x 0x%x 0x%x 0x%x\n", w, v[0], v[1], v[2], v[3]);
  }
  if (r == P2P_MSG_PLAY) {
    if (e->fastConnect) {
      // No control channel: the keep-alive runs over the media channel.
      e->state = STATE_STREAMING;
      ControlMsg2IPCOverMediaCH(e, w, KEEP_ALIVE_REQ_OP, STATE_KEEP_ALIVE, nullptr);
      e->ctrlCnt = KEEP_ALIVE_TRIES;
      e->ctrlNextTx = DeadlineIn(KEEP_ALIVE_INTERVAL_MS);
    }
    RaceDirectLoggedIn(e);  // under fast connect this confirmation is the login
    return P2P_MSG_PLAY;
  }
  MakeP2PRequest(e, KEEP_ALIVE_REQ_OP, p.camId, windowInfo[w].mediaVtlId);
  return SendNext(e);
}

int OnChallenge(SockInfo* e, const P2PPacket& p) {
  if (e->state != STATE_LOGIN) return P2P_MSG_DROPPED;
  const int rv = StepChallenged(e, p);
  if (rv == STEP_DIGEST_FAILED) {
    LogCat(LOG_CAT_LIFE, "\n Err - ProcessP2PMsg - AuthDigest failed!\n");
    FreeChannelEntry(e);
    return P2P_MSG_DROPPED;
  }
  return Sent(rv);
}

int OnLoginOk(SockInfo* e, const P2PPacket& p) {
  if (e->state != STATE_DIGEST) return P2P_MSG_DROPPED;
  if (e->ch_type == CH_CONTROL && e->needControlCh) {
    int w = WindowOf(e);
    if (w < 0) {
      LogCat(LOG_CAT_ERROR, "n Err - ProcessP2PMsg - window no < 0\n");
      return P2P_MSG_NO_WINDOW;
    }
    // Channel 1 waits in STATE_WAIT_CONTROL: start its stream now.
    if (SockInfo* m = windowInfo[w].mediaSockInfo) {
      BuildChannelRequest(m, TRY_OP, windowInfo[w].cam_id);
      m->state = STATE_PLAY;
      if (SendKept(m, TransportOf(m).requestTries) != P2P_MSG_DONE) return P2P_MSG_SEND_FAILED;
    }
  }
  // Channel 1 plays or waits for channel 2 (which the main loop opens); channel 2 asks
  // for the control channel.
  return Sent(StepLoggedIn(e, p));
}

int OnLoginFail(SockInfo* e, const P2PPacket& p) {
  if (e->state != STATE_DIGEST && e->state != STATE_PLAY) return P2P_MSG_DROPPED;
  LogCat(LOG_CAT_LIFE, "\n Login Failed!\n");
  if (e->ch_type == CH_MEDIA) {
    LogMessage("\n SendPlayReply2VTL -7\n");
    FailPlay(e, REASON_LOGIN_REFUSED, p.camId);
  } else {
    LogMessage("\n weird! shouldn't come here! ProcessP2PMsg, login_failed_op\n");
    FreeChannelEntry(e);
  }
  return P2P_MSG_DROPPED;
}

int OnError(SockInfo* e, const P2PPacket& p) {
  LogCat(LOG_CAT_LIFE, "\n rx Error_OP for state 0x%x\n", e->state);
  LogMessage("\n SendPlayReply2VTL -6\n");
  FailPlay(e, REASON_CAMERA_ERROR, p.camId);
  return P2P_MSG_DROPPED;
}

int OnClose(SockInfo* e, const P2PPacket& p) {
  int w = FindWindowNo(e, nullptr);
  if (w < 0) w = FindWindowNo(nullptr, e->vtl_id);
  if (w < 0) {
    LogCat(LOG_CAT_ERROR, "\n Err - ProcessP2PMsg - CLOSE_OP can't find window no\n");
    return P2P_MSG_DROPPED;
  }
  LogCat(LOG_CAT_LIFE | LOG_CAT_PLAY | LOG_CAT_DIRECT,
         "\n Disconnect window %d by IP Cam close_op, reason = %d, time = %u s, ProcessP2PMsg()\n", w,
         p.closeReason, NowSeconds());
  CloseWindow2VTL(static_cast<uint8_t>(w), 0, CloseReason::CAMERA);
  CloseWindowInfo(w);
  return P2P_MSG_DROPPED;
}

int OnKeepAliveResp(SockInfo* e, const P2PPacket& p) {
  if (e->state != STATE_KEEP_ALIVE) return P2P_MSG_DROPPED;
  int w = WindowOf(e);
  const uint8_t* v = p.vtlId;
  LogCat(LOG_CAT_LIFE | LOG_CAT_DIRECT, "\n <-- [%d] KeepAlive(U) 0x%x 0x%x 0x%x 0x%x, time = %u s\n", w, v[0], v[1], v[2], v[3],
         NowSeconds());
  StepKeepAliveAnswered(e, KEEP_ALIVE_RESP_OP);
  if (w >= 0 && windowInfo[w].mediaSockInfo && windowInfo[w].mediaSockInfo->state == STATE_PLAY)
    LogMessage("\n &&&&&&&&&& op = 0x%x\n", p.h.op);
  return P2P_MSG_DROPPED;
}

int OnControlConf(SockInfo* e) {
  LogCat(LOG_CAT_SENT, "\n We got the CONTROL_CONF_OP, state = %d\n", e->state);
  if (e->state == STATE_STOP) return P2P_MSG_PLAY;  // the main loop finishes the stop
  e->state = e->sockfd_type == SOCK_TYPE_HTTP_TUNNEL ? STATE_HT_KEEP_ALIVE : STATE_KEEP_ALIVE;
  e->reTx_cnt = KEEP_ALIVE_TRIES;
  e->nextTx = DeadlineIn(KEEP_ALIVE_INTERVAL_MS);
  return P2P_MSG_DROPPED;
}

// p: the packet as read.
int Handle(SockInfo* e, const P2PPacket& p, const sockaddr_in* from) {
  const uint8_t op = p.h.op;
  LogCat(LOG_CAT_P2P, "\n ---- ProcessP2PMsg OP = 0x%x ----\n", op);
  switch (op) {
    case HELLO_OP: return OnHello(e, p, from);
    case CONF_OP:
    case FAIL_OP:
    case MEDIA_ARRIVED_OP: return OnConfFail(e, p, from);
    case CHALLENGE_OP: return OnChallenge(e, p);
    case LOGIN_OK_OP: return OnLoginOk(e, p);
    case LOGIN_FAIL_OP: return OnLoginFail(e, p);
    case Error_OP: return OnError(e, p);
    case CLOSE_OP: return OnClose(e, p);
    case KEEP_ALIVE_RESP_OP: return OnKeepAliveResp(e, p);
    case CONTROL_NOTICE_OP:
      // Keeps the control channel alive without moving the next keep-alive.
      StepKeepAliveAnswered(e, CONTROL_NOTICE_OP);
      return P2P_MSG_DONE;
    case CONTROL_CONF_OP: return OnControlConf(e);
    case HTTP_TUNNEL_REP_OP: return P2P_MSG_RELAY_ANSWER;  // the main loop hands it to the relay
    // The 3GPP settings answers (40, 41, 43, 44) are handled with the settings exchange.
    default:
      LogCat(LOG_CAT_NOTICE, "\n ProcessP2PMsg - Unknow opcode = %d\n", op);
      return P2P_MSG_DROPPED;
  }
}

bool AcceptedMagic(uint8_t magic) {
  return magic == IPC_MAGIC_ID || magic == P2PD_MAGIC_ID || magic == TUNNEL_THREAD_MAGIC_ID;
}

// The camera id of the window that owns e, or nullptr.
const uint8_t* WindowCamId(const SockInfo* e) {
  int w = WindowOf(e);
  return w >= 0 ? windowInfo[w].cam_id : nullptr;
}

// A relay request through the tunnel is answered as a P2P message, as over UDP: its
// refusals count where a direct channel's do.
int Refuse(int rv, const char* why, const sockaddr_in* from) {
  CountDrop(kUdpTransport.drops, why, from);
  return rv;
}
}  // namespace

int ProcessP2PMsg(SockInfo* table, int index, const uint8_t* pkt, int len, const sockaddr_in* from,
                  uint8_t expectedOp) {
  if (index < 0 || index >= MAX_SOCK_INFO || !table) {
    LogCat(LOG_CAT_SOCKET, "\n ProcessP2PMsg, index %d < 0\n", index);
    return P2P_MSG_BAD_CALL;
  }
  if (!pkt) {
    LogCat(LOG_CAT_ERROR, "\n ProcessP2PMsg - rxMsg == NULL\n");
    return P2P_MSG_BAD_CALL;
  }
  SockInfo* e = &table[index];
  P2PPacket p;
  ReadP2PPacket(pkt, len, &p);  // what a short packet lacks reads as zero
  const uint8_t op = p.h.op;
  const uint8_t magic = p.h.magic;

  // The main loop makes the pseudo packet, from the peer's datagram, in STATE_PLAY only.
  if (magic == PSEUDO_MAGIC_ID && op == MEDIA_ARRIVED_OP) {
    if (e->state != STATE_PLAY) return Refuse(P2P_MSG_DROPPED, "media not awaited", from);
    return Handle(e, p, from);
  }
  if (!AcceptedMagic(magic)) {
    LogCat(LOG_CAT_P2P, "\n ProcessP2PMsg - incorrect magic id = 0x%x, expected id = 0x%x\n", magic, IPC_MAGIC_ID);
    return P2P_MSG_BAD_MAGIC;
  }
  // The sender was checked by the main loop; the identity comes before anything else.
  const uint8_t* id = p.vtlId;  // read from byte 10 in HTTP_TUNNEL_REP_OP
  if (memcmp(id, e->vtl_id, 4) != 0) {
    LogCat(LOG_CAT_NOTICE,
           "\n ProcessP2PMsg - Incorrect Vistrel ID. reply opcode = 0x%x! expect 0x%x-0x%x-0x%x-0x%x, got "
           "0x%x-0x%x-0x%x-0x%x\n",
           op, e->vtl_id[0], e->vtl_id[1], e->vtl_id[2], e->vtl_id[3], id[0], id[1], id[2], id[3]);
    return Refuse(P2P_MSG_BAD_VTL_ID, "identity", from);
  }
  // The camera's greeting answers no request of ours: no seqno. It is the only packet a
  // channel in STATE_HELLO acts on, since until it arrives the peer is not known.
  if (op == HELLO_OP) {
    if (e->state != STATE_HELLO) return P2P_MSG_DROPPED;
    const uint8_t* cam = WindowCamId(e);
    if (!cam || memcmp(p.camId, cam, 3) != 0) return Refuse(P2P_MSG_BAD_CAM_ID, "camera id", from);
    return Handle(e, p, from);
  }
  if (e->state == STATE_HELLO) return Refuse(P2P_MSG_DROPPED, "not a greeting", from);
  // Notices and errors echo no seqno.
  if (op == CONTROL_NOTICE_OP || op == Error_OP) return Handle(e, p, from);

  if (p.h.seqno != e->seqno) {
    LogCat(LOG_CAT_P2P, "\n ProcessP2PMsg - seq MIS-MATCH! sock seqno = %d (0x%x), reply seqno = %d (0x%x)\n", e->seqno,
           expectedOp, p.h.seqno, op);
    // The camera closes with a seqno of its own, and its keep-alive answer may echo an
    // earlier keep-alive.
    if (op == CLOSE_OP) return Handle(e, p, from);
    if (op != KEEP_ALIVE_RESP_OP) return Refuse(P2P_MSG_BAD_SEQNO, "seqno", from);
  }
  if (op != expectedOp) {
    LogCat(LOG_CAT_P2P, "\n ProcessP2PMsg - expected op = 0x%x, reply op = 0x%x\n", expectedOp, op);
    return P2P_MSG_UNEXPECTED_OP;
  }
  return Handle(e, p, from);
}
