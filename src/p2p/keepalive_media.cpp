// The keep-alive over the media channel (fast connect): its countdown on ctrlCnt,
// ctrlNextTx and ctrlState, and the camera's control answers that arrive on that channel.
#include <cstring>

#include "core/clock.h"
#include "core/drops.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "p2p/channel_entries.h"
#include "p2p/control_msg.h"
#include "p2p/media_liveness.h"
#include "p2p/p2p_msg.h"
#include "p2p/retransmit.h"
#include "viewer/reply.h"

namespace {
bool InKeepAlive(uint8_t ctrlState) { return ctrlState == STATE_KEEP_ALIVE || ctrlState == STATE_HT_KEEP_ALIVE; }

int WindowOf(const SockInfo* e, const uint8_t* vtlId) {
  int w = FindWindowNo(e, nullptr);
  return w >= 0 ? w : FindWindowNo(nullptr, vtlId);
}

// The confirmations and the camera's other answers to control requests (132, 136, 138)
// put the exchange back to keep-alive.
constexpr uint8_t CONTROL_ANSWERS[] = {CONTROL_CONF_OP, CONTROL_NOTICE_OP, 132, 136, 138};
bool IsControlAnswer(uint8_t op) {
  for (uint8_t a : CONTROL_ANSWERS)
    if (op == a) return true;
  return false;
}

// The request follows the marker: the identity at least, then the pad and checksum
// bytes, which are no data.
constexpr int D_VTL_ID = CONTROL_OVER_MEDIA_MARKER_LEN + P2P_VTL_ID;
constexpr int D_MIN_LEN = D_VTL_ID + 4 + 2;
}  // namespace

bool MediaKeepAliveStep(SockInfo* e, int64_t now) {
  if (e->ctrlNextTx > static_cast<uint64_t>(now)) return true;
  if (e->ctrlCnt > 0) {
    e->ctrlCnt--;
    if (InKeepAlive(e->ctrlState))
      SendToPeer(e, e->keepAliveMsg, e->keepAliveMsg_len);
    else
      SendToPeer(e, e->txMsg, e->txMsg_len);
    e->ctrlNextTx = DeadlineIn(RESEND_INTERVAL_MS);
    return true;
  }
  if (!InKeepAlive(e->ctrlState)) {
    // A control request went unanswered: back to the keep-alive.
    e->ctrlState = IsTunnel(e) ? STATE_HT_KEEP_ALIVE : STATE_KEEP_ALIVE;
    e->ctrlCnt = MEDIA_CONTROL_FALLBACK_TRIES;
    e->ctrlNextTx = DeadlineIn(RESEND_INTERVAL_MS);
    return true;
  }
  int w = WindowOf(e, e->vtl_id);
  if (JudgeWindow(w, now, true) == Liveness::KEEP_ALIVE_OVER_MEDIA) {
    // The camera's media still arrives on this very channel: it is alive, and so is the path.
    LogMessage("\n keep alive over media unanswered while media flows, window %d stays, time = %u s\n", w,
               NowSeconds());
    e->ctrlCnt = KEEP_ALIVE_TRIES;
    e->ctrlNextTx = static_cast<uint64_t>(now + KEEP_ALIVE_INTERVAL_MS);
    return true;
  }
  LogMessage("\n keep alive time out! control state = 0x%x\n", e->ctrlState);
  const CloseReason reason = KeepAliveLostReason(e);
  FreeChannelEntry(e);
  if (w >= 0) {
    // The camera is gone: the viewer learns that its window closed, as with a lost
    // keep-alive on a control channel.
    CloseWindow2VTL(static_cast<uint8_t>(w), 0, reason);
    CloseWindowInfo(w);
  }
  return false;
}

int HandleControlMsgOverMedia(SockInfo* e, uint8_t* d, int len) {
  if (!e || !d) return -1;
  // The main loop hands over only the peer's datagrams; the checksum and the channel's
  // identity must hold too.
  if (len < D_MIN_LEN) {
    CountDrop(DROP_CHANNEL, "short control", nullptr);
    return -1;
  }
  if (!IsTunnel(e) && DecryptPkt(d + CONTROL_OVER_MEDIA_MARKER_LEN,
                                 static_cast<uint16_t>(len - CONTROL_OVER_MEDIA_MARKER_LEN)) != 0) {
    LogMessage("\n DecryptPkt failed in HandleControlMsgOverMedia\n");
    CountDrop(DROP_CHANNEL, "control checksum", nullptr);
    return -1;
  }
  // Fields past a short datagram read as zero.
  P2PPacket p;
  ReadP2PPacket(d + CONTROL_OVER_MEDIA_MARKER_LEN, len - CONTROL_OVER_MEDIA_MARKER_LEN, &p);
  if (memcmp(p.vtlId, e->vtl_id, 4) != 0) {
    CountDrop(DROP_CHANNEL, "control identity", nullptr);
    return -1;
  }
  const uint8_t op = p.h.op;
  if (op == CLOSE_OP) {
    int w = WindowOf(e, e->vtl_id);
    if (w < 0) {
      LogCat(LOG_CAT_ERROR, "\n Err - HandleControlMsgOverMedia - CLOSE_OP can't find window no\n");
      return 0;
    }
    LogCat(LOG_CAT_LIFE | LOG_CAT_PLAY | LOG_CAT_DIRECT,
           "\n 1 Disconnect window %d by IP Cam close_op, reason = %d, time = %u s, ProcessP2PMsg()\n", w,
           p.closeReason, NowSeconds());
    CloseWindow2VTL(static_cast<uint8_t>(w), 0, CloseReason::CAMERA);
    CloseWindowInfo(w);
  } else if (IsControlAnswer(op)) {
    e->ctrlState = STATE_HT_KEEP_ALIVE;
    e->ctrlCnt = KEEP_ALIVE_TRIES;
  } else if (op == KEEP_ALIVE_RESP_OP) {
    e->ctrlCnt = KEEP_ALIVE_TRIES;
    e->ctrlNextTx = DeadlineIn(KEEP_ALIVE_INTERVAL_MS);
  }
  return 0;
}
