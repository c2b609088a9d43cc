// The camera's answer to a settings read or write, and the viewer's reply to it.
#include <cstring>

#include "core/drops.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "p2p/p2p_msg.h"
#include "settings/settings_3gpp.h"
#include "viewer/frame.h"
#include "viewer/reply.h"
#include "viewer/settings_record.h"

namespace {
int Refuse(int rv, const char* why, const sockaddr_in* from) {
  CountDrop(DROP_CHANNEL, why, from);
  return rv;
}

bool Awaited(uint8_t state, uint8_t op) {
  if (state == STATE_SET_3GPP_SETTINGS) return op == SET_3GPP_SETTINGS_OK_OP || op == SET_3GPP_SETTINGS_FAIL_OP;
  return op == GET_3GPP_SETTINGS_OK_OP || op == GET_3GPP_SETTINGS_FAIL_OP;
}
}  // namespace

int Process3GPPSettingsAnswer(SockInfo* table, int index, const uint8_t* pkt, int len,
                              const sockaddr_in* from) {
  if (!table || index < 0 || index >= MAX_SOCK_INFO || !pkt) return P2P_MSG_BAD_CALL;
  SockInfo* e = &table[index];
  SettingsPacket a;
  if (!ReadSettingsPacket(pkt, len, &a)) return Refuse(P2P_MSG_DROPPED, "short", from);
  const uint8_t magic = a.h.magic;
  if (magic != IPC_MAGIC_ID && magic != P2PD_MAGIC_ID && magic != TUNNEL_THREAD_MAGIC_ID) {
    LogCat(LOG_CAT_P2P, "\n ProcessP2PMsg - incorrect magic id = 0x%x, expected id = 0x%x\n", magic, IPC_MAGIC_ID);
    return Refuse(P2P_MSG_BAD_MAGIC, "magic", from);
  }
  if (a.h.seqno != e->seqno) {
    LogCat(LOG_CAT_P2P, "\n ProcessP2PMsg - seq MIS-MATCH! sock seqno = %d (0x%x), reply seqno = %d (0x%x)\n", e->seqno,
           a.h.op, a.h.seqno, a.h.op);
    return Refuse(P2P_MSG_BAD_SEQNO, "seqno", from);
  }
  const uint8_t op = a.h.op;
  if (!Awaited(e->state, op)) {
    LogCat(LOG_CAT_P2P, "\n ProcessP2PMsg - expected op = 0x%x, reply op = 0x%x\n",
           e->state == STATE_SET_3GPP_SETTINGS ? SET_3GPP_SETTINGS_OK_OP : GET_3GPP_SETTINGS_OK_OP, op);
    return Refuse(P2P_MSG_UNEXPECTED_OP, "op", from);
  }
  if (memcmp(a.vtlId, e->vtl_id, 4) != 0) {
    LogCat(LOG_CAT_NOTICE, "\n ProcessP2PMsg - Incorrect Vistrel ID. reply opcode = 0x%x!\n", op);
    return Refuse(P2P_MSG_BAD_VTL_ID, "identity", from);
  }
  LogCat(LOG_CAT_P2P, "\n ---- ProcessP2PMsg OP = 0x%x ----\n", op);
  WindowInfo& win = windowInfo[SETTINGS_WINDOW];
  switch (op) {
    case SET_3GPP_SETTINGS_OK_OP:
    case SET_3GPP_SETTINGS_FAIL_OP:
      LogCat(LOG_CAT_P2P, "\n Set 3gpp settings - got reply %d\n", op);
      SendNormalReply2VTL(nullptr, &win.replyAddr, VTL_SET_3GPP_REPLY, win.windowNo,
                          op == SET_3GPP_SETTINGS_FAIL_OP, SETTINGS_CODE_WRITE_REFUSED);
      break;
    case GET_3GPP_SETTINGS_OK_OP:
      LogCat(LOG_CAT_P2P, "\n Get IPC 3GPP settings OK!\n");
      SendGetSettingsReply2VTL(win.p2pdSockInfo2, &win.replyAddr, VTL_GET_3GPP_REPLY, win.windowNo, pkt, len);
      break;
    default:
      LogCat(LOG_CAT_NOTICE, "\n Get IPC 3GPP settings FAILED~~\n");
      SendNormalReply2VTL(nullptr, &win.replyAddr, VTL_GET_3GPP_REPLY, win.windowNo, 1, SETTINGS_CODE_READ_REFUSED);
  }
  CloseWindowInfo(SETTINGS_WINDOW);
  return P2P_MSG_DROPPED;
}
