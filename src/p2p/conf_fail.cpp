// ProcessP2PConfFailResponse: the camera's confirmation or refusal, by the entry's state.
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "p2p/dialogue_steps.h"
#include "p2p/p2p_msg.h"
#include "viewer/frame.h"
#include "viewer/reply.h"

int ProcessP2PConfFailResponse(SockInfo* entry, uint8_t op, const uint8_t* camId, const uint8_t* pkt) {
  if (!pkt) return ConfFailByState(entry, op, camId, nullptr);
  P2PPacket p;
  ReadP2PPacket(pkt, P2P_IDS_END, &p);
  return ConfFailByState(entry, op, camId, p.vtlId);
}

int ConfFailByState(SockInfo* entry, uint8_t op, const uint8_t* camId, const uint8_t* vtlId) {
  if (!entry) return P2P_MSG_DROPPED;
  if (op == CONF_OP || op == MEDIA_ARRIVED_OP) {
    // Media seen while TRY_OP waits for its CONF_OP confirms the play just the same.
    LogCat(LOG_CAT_P2P, "\n Recvd CONF_OP for sockInfo = %p, state %d, vtlID = 0x%x 0x%x 0x%x 0x%x\n",
           static_cast<void*>(entry), entry->state, entry->vtl_id[0], entry->vtl_id[1], entry->vtl_id[2],
           entry->vtl_id[3]);
    switch (entry->state) {
      case STATE_USE:
        BuildLoginAfterClaim(entry, camId);
        return P2P_MSG_DONE;
      case STATE_CONTROL:
        entry->state = STATE_KEEP_ALIVE;
        return P2P_MSG_CONTROL_UP;
      case STATE_PLAY:
        return P2P_MSG_PLAY;
      default:
        LogCat(LOG_CAT_NOTICE, "\n Err - ProcessP2PConfFailResponse - Unknown state = %d\n", entry->state);
        return P2P_MSG_DROPPED;
    }
  }
  if (op == FAIL_OP) {
    LogCat(LOG_CAT_LIFE, "\n Recvd FAIL_OP for sockInfo = %p, state %d\n", static_cast<void*>(entry), entry->state);
    if (entry->state != STATE_USE && entry->state != STATE_LOGIN) return P2P_MSG_DROPPED;
    int w = FindWindowNo(entry, vtlId);
    if (w >= 0) {
      LogMessage("\n SendPlayReply2VTL -3\n");
      SendPlayFailed2VTL(entry, -1, REASON_CHANNEL_REFUSED, nullptr);
    }
    return P2P_MSG_REFUSED;
  }
  return P2P_MSG_DROPPED;
}
