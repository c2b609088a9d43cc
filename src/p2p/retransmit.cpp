#include "p2p/retransmit.h"

#include <arpa/inet.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/states.h"

namespace {
// An entry that no window owns is freed at its fourth time-out.
void CountOrphanTimeout(SockInfo* e) {
  if (++e->orphanCnt >= ORPHAN_TIMEOUTS_FREED) FreeSockInfo(e);
}

void Resend(SockInfo* e, int index, int64_t) {
  int w = FindWindowNo(e, nullptr);
  if (w < 0) w = FindWindowNo(nullptr, e->vtl_id);
  if (w < 0) {
    LogCat(0x10, "\n Err - RetransmitCheck - sockInfo = %p", static_cast<void*>(e));
    LogCat(0x4, "\n Err - RetransmitCheck - window no < 0, VTL ID = 0x%x 0x%x 0x%x 0x%x, time = %u s\n",
           e->vtl_id[0], e->vtl_id[1], e->vtl_id[2], e->vtl_id[3], NowSeconds());
    CountOrphanTimeout(e);
    return;
  }
  e->reTx_cnt--;
  LogCat(0x10,
         "\n retransmit [%d] i=%d,type=%d,VTLid=0x%x 0x%x 0x%x 0x%x,state=%d,time = %u s, send to "
         "0x%x:%d\n",
         w, index, e->sockfd_type, e->vtl_id[0], e->vtl_id[1], e->vtl_id[2], e->vtl_id[3], e->state,
         NowSeconds(), ntohl(e->peer.sin_addr.s_addr), ntohs(e->peer.sin_port));
  if (SockSendTo(e->sockfd, e->txMsg, e->txMsg_len, &e->peer) != e->txMsg_len)
    LogCat(0x4, "\n Err - [%d]RetransmitCheck - retransmit send failed!\n", w);
  e->nextTx = static_cast<uint64_t>(NowMs() + RESEND_INTERVAL_MS);
}

void TriesExhausted(SockInfo* e) {
  switch (e->state) {
    case STATE_VTL_AUTH: {
      int w = FindWindowNo(e, nullptr);
      if (w >= 0) {
        CloseWindowInfo(w);
      } else {
        LogMessage("\n hhhhhhhh, we can't find window no????\n");
        FreeSockInfo(e);
      }
      break;
    }
    default:
      break;  // an answer is awaited without a limit here
  }
}
}  // namespace

void RetransmitCheck(SockInfo* table) {
  int64_t now = NowMs();
  for (int i = 0; i < MAX_SOCK_INFO; i++) {
    SockInfo* e = &table[i];
    if (!e->inUse) continue;
    if (e->nextTx > static_cast<uint64_t>(now)) continue;
    if (e->sockfd_type == SOCK_TYPE_HTTP_TUNNEL || e->state == STATE_WAIT_CONTROL) continue;
    if (e->reTx_cnt >= 1 && e->txMsg_len > 0)
      Resend(e, i, now);
    else
      TriesExhausted(e);
  }
}
