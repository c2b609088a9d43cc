// RetransmitCheck: resends what is due, runs the keep-alives and decides what happens
// when an answer never comes (a second attempt at the channel, or closing the window).
#include "p2p/retransmit.h"

#include <arpa/inet.h>
#include <cstring>

#include "core/clock.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "p2p/channel.h"
#include "p2p/channel_entries.h"
#include "p2p/channel_transport.h"
#include "p2p/control_msg.h"
#include "p2p/media_liveness.h"
#include "p2p/race.h"
#include "p2p/relay_hooks.h"
#include "rendezvous/p2pd_state.h"
#include "viewer/frame.h"
#include "viewer/reply.h"

namespace {
constexpr uint8_t PORT_RETRY_WAITING = 255;  // the media_sock has no port information yet
constexpr uint8_t PORT_RETRY_TIMED_OUT = 1;
constexpr int RTSP_LOG_CHARS = 9;

// An entry that no window owns is freed at its fourth time-out.
void CountOrphanTimeout(SockInfo* e) {
  if (++e->orphanCnt >= ORPHAN_TIMEOUTS_FREED) FreeSockInfo(e);
}

// The viewer learns that the window is gone, then the window closes.
void CloseWindowAndTell(int w, CloseReason reason) {
  CloseWindow2VTL(static_cast<uint8_t>(w), 0, reason);
  CloseWindowInfo(w);
}

bool SecondTryMade(int w) { return (windowInfo[w].windowFlags & WINDOW_SECOND_TRY) != 0; }

// Second attempt at e's channel in window w: new identity, new entries, a new port
// exchange. Frees e. Returns OpenP2PChannel's result.
int SecondAttempt(int w, SockInfo* e) {
  WindowInfo& win = windowInfo[w];
  const uint8_t ch = e->ch_type;
  const uint8_t needControlCh = e->needControlCh;
  win.windowFlags |= WINDOW_SECOND_TRY;
  uint8_t* id = win.controlVtlId;
  if (ch == CH_MEDIA) {
    FreeChannelEntry(win.p2pdSockInfo);
    FreeChannelEntry(win.mediaSockInfo);
    id = win.mediaVtlId;
  }
  DrawVtlId(id);
  FreeChannelEntry(win.p2pdSockInfo2);
  FreeChannelEntry(win.controlSockInfo);
  return OpenP2PChannel(sockInfo, {.camId = win.cam_id,
                                   .password = win.ipc_passwd,
                                   .vtlId = id,
                                   .window = w,
                                   .chType = ch,
                                   .camLanIp = win.camLanIp,
                                   .needControlCh = needControlCh});
}

// ---------------------------------------------------------------------------------------
// Tries left.

void Resend(SockInfo* e, int index) {
  int w = FindWindowNo(e, nullptr);
  if (w < 0) w = FindWindowNo(nullptr, e->vtl_id);
  if (w < 0) {
    LogCat(LOG_CAT_LIFE, "\n Err - RetransmitCheck - sockInfo = %p", static_cast<void*>(e));
    LogCat(LOG_CAT_ERROR, "\n Err - RetransmitCheck - window no < 0, VTL ID = 0x%x 0x%x 0x%x 0x%x, time = %u s\n",
           e->vtl_id[0], e->vtl_id[1], e->vtl_id[2], e->vtl_id[3], NowSeconds());
    CountOrphanTimeout(e);
    return;
  }
  // In keep-alive a control request is never resent itself: the kept keep-alive is.
  const bool keepAlive = e->state == STATE_KEEP_ALIVE;
  int64_t interval = TransportOf(e).resendMs;
  if (keepAlive) {
    LogCat(LOG_CAT_LIFE | LOG_CAT_DIRECT, "\n --> [%d] KeepAlive(U) 0x%x 0x%x 0x%x 0x%x, time = %u s, sockfd = %d\n", w,
           e->vtl_id[0], e->vtl_id[1], e->vtl_id[2], e->vtl_id[3], NowSeconds(), e->sockfd);
  } else if (e->state == STATE_STREAMING) {
    // An RTSP request of the player: the relay header, then its text.
    char data[RTSP_LOG_CHARS + 1] = {};
    for (int i = 0; i < RTSP_LOG_CHARS && 4 + i < e->txMsg_len && e->txMsg[4 + i] != 0; i++)
      data[i] = static_cast<char>(e->txMsg[4 + i]);
    LogMessage("\n retransmit %p RTSP, reTx_cnt = %d, data = %s, time = %lld\n", static_cast<void*>(e), e->reTx_cnt - 1,
               data, static_cast<long long>(NowMs()));
    interval = RTSP_RESEND_INTERVAL_MS;
  } else {
    LogCat(LOG_CAT_LIFE,
           "\n retransmit [%d] i=%d,type=%d,VTLid=0x%x 0x%x 0x%x 0x%x,state=%d,time = %u s, send to "
           "0x%x:%d\n",
           w, index, e->sockfd_type, e->vtl_id[0], e->vtl_id[1], e->vtl_id[2], e->vtl_id[3], e->state,
           NowSeconds(), ntohl(e->peer.sin_addr.s_addr), ntohs(e->peer.sin_port));
  }
  if (!ResendKept(e, keepAlive, interval))
    LogCat(LOG_CAT_ERROR, "\n Err - [%d]RetransmitCheck - retransmit send failed!\n", w);
}

// ---------------------------------------------------------------------------------------
// Tries exhausted.

// The greeting or the claim went unanswered (the media_sock has its port information).
void GreetingTimedOut(SockInfo* e) {
  if (RaceDirectGaveUp(e)) return;  // the relay raced against it goes on alone
  if (p2pd_reachable <= 0)
    LogCat(LOG_CAT_RELAY, "\n This NAT (%d) is NOT breakable, so try HTTP TUNNEL directly. udpConnection2P2PdOk = %d\n",
           static_cast<int>(g_nat_type), static_cast<int>(p2pd_reachable));
  e->portRetryCnt = PORT_RETRY_TIMED_OUT;
  int w = FindWindowNo(e, nullptr);
  if (w < 0) {
    LogCat(LOG_CAT_ERROR, "\n Err - RetransmitCheck - FindWindowNo failed for state_retry, type = IPCam!!\n");
    FreeSockInfo(e);
    return;
  }
  if (SecondTryMade(w)) {
    LogCat(LOG_CAT_RELAY, "\n trying to make use of HTTP TUNNEL RELAY SERVER BB, window_no = %d\n", w);
    SockInfo* relay = RelayOpenMedia(w, windowInfo[w].cam_id, e->ipc_passwd);
    if (e->inUse) FreeChannelEntry(e);  // the UDP relay request may have freed it already
    if (!relay) CloseWindowAndTell(w, CloseReason::NETWORK);  // no way through, direct or relayed
    return;
  }
  const uint8_t state = e->state, ch = e->ch_type;
  int rv = SecondAttempt(w, e);
  LogCat(LOG_CAT_NOTICE, "\n ********* 2nd try OpenP2PChannel, state = 0x%x, rv = %d, channel = %d *********\n", state, rv, ch);
}

// Any later step of a channel entry went unanswered; in keep-alive the camera is gone.
void ChannelStepTimedOut(SockInfo* e) {
  if (RaceDirectGaveUp(e)) return;
  int w = FindWindowNo(e, nullptr);
  if (w < 0) {
    LogCat(LOG_CAT_ERROR, "\n Err - RetransmitCheck - FindWindowNo failed!!\n");
    LogCat(LOG_CAT_SOCKET, "\n Err - RetransmitCheck - State = 0x%x, time out - unknown window no, time = %u s &&&&&&&&&&&&&\n",
           e->state, NowSeconds());
    CountOrphanTimeout(e);
    return;
  }
  if (e->state == STATE_KEEP_ALIVE && e != windowInfo[w].mediaSockInfo &&
      JudgeWindow(w, NowMs(), true) == Liveness::KEEP_ALIVE_OVER_MEDIA) {
    // Only the control channel's own mapping is gone: media still flows.
    MoveKeepAliveToMedia(w);
    return;
  }
  if (e->state == STATE_KEEP_ALIVE) {
    LogCat(LOG_CAT_SOCKET | LOG_CAT_DIRECT,
           "\n Err - RetransmitCheck - KEEP_ALIVE_REQ_OP time out - window no = %d, cnt = %d, time = %u "
           "s!!!!!!!!!!!!!!!!!!\n",
           w, e->reTx_cnt, NowSeconds());
    ControlMsg2IPC(sockInfo, w, STOP_OP, MEDIA_ID_MEDIA, STATE_STOP, nullptr);
    ControlMsg2IPC(sockInfo, w, CLOSE_OP, MEDIA_ID_MEDIA, STATE_CLOSE, nullptr);
    CloseWindowAndTell(w, KeepAliveLostReason(e));
    return;
  }
  LogCat(LOG_CAT_SOCKET | LOG_CAT_DIRECT,
         "\n Err - RetransmitCheck - State = 0x%x, time out - window no = %d, channel = %d, time = %u s "
         "!!!!!!!!!!!!!!!!!!\n",
         e->state, w, e->ch_type, NowSeconds());
  if (SecondTryMade(w)) {
    CloseWindowAndTell(w, CloseReason::CAMERA);  // the camera stopped answering its dialogue
    return;
  }
  const uint8_t ch = e->ch_type;
  int rv = SecondAttempt(w, e);
  LogCat(LOG_CAT_NOTICE, "\n ********* 2nd try OpenP2PChannel 3, channel = %d, rv = %d *********\n", ch, rv);
}

void PortInfoTimedOut(SockInfo* e) {
  int w = FindWindowNo(e, nullptr);
  LogMessage(
      "\n Err - RetransmitCheck - Port Info Request Time Out, window_no = %d! channel = %d, time = %u s "
      "*********************\n",
      w, e->ch_type, NowSeconds());
  if (w < 0) {
    LogCat(LOG_CAT_ERROR, "\n Err - RetransmitCheck - FindWindowNo failed for Port Info Request!!\n");
    CountOrphanTimeout(e);
    return;
  }
  if (SecondTryMade(w)) {
    if (SockInfo* relay = RelayOpenMedia(w, windowInfo[w].cam_id, e->ipc_passwd)) {
      HandOverPending(e, relay);
      if (e->inUse) FreeChannelEntry(e);
      return;
    }
    CloseWindowAndTell(w, CloseReason::NETWORK);
    return;
  }
  const uint8_t ch = e->ch_type;
  int rv = SecondAttempt(w, e);
  LogCat(LOG_CAT_NOTICE, "\n ********* 2nd try OpenP2PChannel 1(Port Info time out), channel = %d, rv = %d *********\n", ch,
         rv);
}

void AuthTimedOut(SockInfo* e) {
  int w = FindWindowNo(e, nullptr);
  if (w >= 0) {
    CloseWindowInfo(w);
  } else {
    LogMessage("\n hhhhhhhh, we can't find window no????\n");
    FreeSockInfo(e);
  }
}

void SettingsTimedOut(uint8_t state) {
  WindowInfo& win = windowInfo[SETTINGS_WINDOW];
  const uint8_t type = state == STATE_SET_3GPP_SETTINGS ? VTL_SET_3GPP_REPLY : VTL_GET_3GPP_REPLY;
  SendNormalReply2VTL(nullptr, &win.replyAddr, type, SETTINGS_WINDOW, 1, SETTINGS_CODE_FAILED);
  CloseWindowInfo(SETTINGS_WINDOW);
}

// What an entry out of tries comes to when it is due.
enum class Expiry { NONE, GREETING, CHANNEL_STEP, PORT_INFO, AUTH, SETTINGS, RELAY_REQUEST };

Expiry ExpiryOf(const SockInfo* e) {
  const bool greetingOrClaim = e->state == STATE_HELLO || e->state == STATE_USE;
  if (e->sockfd_type == SOCK_TYPE_P2P) {
    // Without its port information the media_sock has not greeted anyone yet.
    if (greetingOrClaim) return e->portRetryCnt != PORT_RETRY_WAITING ? Expiry::GREETING : Expiry::NONE;
    if (e->state == STATE_STREAMING && e->txMsg_len == 0) return Expiry::NONE;  // nothing to answer
    return Expiry::CHANNEL_STEP;
  }
  switch (e->state) {
    case STATE_PORT_INFO: return e->sockfd_type == SOCK_TYPE_P2PD ? Expiry::PORT_INFO : Expiry::NONE;
    case STATE_VTL_AUTH: return Expiry::AUTH;
    case STATE_SET_3GPP_SETTINGS:
    case STATE_GET_3GPP_SETTINGS: return Expiry::SETTINGS;
    case STATE_HT_RELAY_REQ: return e->sockfd_type == SOCK_TYPE_P2PD ? Expiry::RELAY_REQUEST : Expiry::NONE;
    default: return Expiry::NONE;  // STATE_IDLE, ...: an answer is awaited without a limit here
  }
}

void TriesExhausted(SockInfo* e) {
  switch (ExpiryOf(e)) {
    case Expiry::GREETING: GreetingTimedOut(e); break;
    case Expiry::CHANNEL_STEP: ChannelStepTimedOut(e); break;
    case Expiry::PORT_INFO: PortInfoTimedOut(e); break;
    case Expiry::AUTH: AuthTimedOut(e); break;
    case Expiry::SETTINGS: SettingsTimedOut(e->state); break;
    case Expiry::RELAY_REQUEST: RelayRequestExpired(e); break;
    case Expiry::NONE: break;
  }
}

// Handle 0 is no socket of its own: an entry whose socket was closed after a failed send
// has nothing to resend on and is treated as out of tries.
bool CanResend(const SockInfo* e) { return e->reTx_cnt >= 1 && e->txMsg_len > 0 && e->sockfd != 0; }

// A due tunnel channel entry that is closing or carries the video has nothing to resend.
bool TunnelIdleWhenDue(const SockInfo* e) { return e->state == STATE_HT_CLOSE || e->state == STATE_HT_FW_VIDEO; }

bool IsStreaming(const SockInfo* e) { return e->state == STATE_STREAMING || e->state == STATE_HT_FW_VIDEO; }
}  // namespace

bool ResendKept(SockInfo* e, bool keepAlive, int64_t waitMs) {
  e->reTx_cnt--;
  const bool sent = keepAlive ? SendToPeer(e, e->keepAliveMsg, e->keepAliveMsg_len) : SendToPeer(e, e->txMsg, e->txMsg_len);
  e->nextTx = DeadlineIn(waitMs);
  return sent;
}

void HandOverPending(const SockInfo* from, SockInfo* to) {
  if (!from->pending || !to) return;
  to->pending = 1;
  to->callback = from->callback;
  memcpy(to->txMsg, from->txMsg, sizeof(to->txMsg));
  to->txMsg_len = from->txMsg_len;
}

void RetransmitCheck(SockInfo* table) {
  const int64_t now = NowMs();
  RaceCheck(now);
  bool closeFailed = false;  // a CLOSE_OP into a tunnel failed during this pass
  for (int i = 0; i < MAX_SOCK_INFO; i++) {
    SockInfo* e = &table[i];
    if (!e->inUse) continue;
    if (e->fastConnect && IsStreaming(e) && !MediaKeepAliveStep(e, now)) continue;
    if (e->nextTx > static_cast<uint64_t>(now)) continue;
    if (e->sockfd_type == SOCK_TYPE_HTTP_TUNNEL) {
      RelayRetransmit(e, &closeFailed);
      continue;
    }
    if (e->state == STATE_WAIT_CONTROL) continue;
    if (CanResend(e))
      Resend(e, i);
    else
      TriesExhausted(e);
  }
}

bool RetransmitIdleWhenDue(const SockInfo* e) {
  if (e->sockfd_type == SOCK_TYPE_HTTP_TUNNEL) return TunnelIdleWhenDue(e);
  if (e->state == STATE_WAIT_CONTROL) return true;
  return !CanResend(e) && ExpiryOf(e) == Expiry::NONE;
}

int64_t RetransmitNextDue(const SockInfo* table) {
  int64_t next = RaceNextDue();
  for (int i = 0; i < MAX_SOCK_INFO; i++) {
    const SockInfo* e = &table[i];
    if (!e->inUse) continue;
    if (e->fastConnect && IsStreaming(e) && static_cast<int64_t>(e->ctrlNextTx) < next)
      next = static_cast<int64_t>(e->ctrlNextTx);
    // A parked entry (nextTx UINT64_MAX, held while its open waits on a query) has no
    // deadline of its own: compared unsigned, never as -1.
    if (!RetransmitIdleWhenDue(e) && e->nextTx < static_cast<uint64_t>(next)) next = static_cast<int64_t>(e->nextTx);
  }
  return next;
}
