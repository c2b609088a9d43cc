// A rendezvous server's answer to the relay request, over UDP or through its tunnel.
#include <cstring>

#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "p2p/channel_entries.h"
#include "p2p/p2p_msg.h"
#include "p2p/race.h"
#include "p2p/retransmit.h"
#include "relay/relay.h"
#include "rendezvous/p2pd_state.h"
#include "transport/tunnel_list.h"
#include "transport/tunnel_pkt.h"
#include "viewer/frame.h"
#include "viewer/reply.h"

namespace {
constexpr int CALLBACK_COPY_MAX = 64;  // more than any relay answer the callbacks read

bool Zero(const uint8_t* b, int n) {
  for (int i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}
}  // namespace

int ProcessHttpTunnelRep(SockInfo* e, const uint8_t* p, int len) {
  if (e->state != STATE_HT_RELAY_REQ) return P2P_MSG_DROPPED;
  // A short answer reads as one without the fields it lacks (relay_record.h).
  RelayRecord r;
  ReadRelayRecord(p, len, &r);
  const bool camKnown = !Zero(r.camId, 3);
  if (camKnown && r.addrNet != 0) {
    if (e->callback) {
      // A callback may build its next request in the packet it is given: a copy.
      uint8_t copy[CALLBACK_COPY_MAX];
      const int n = len < CALLBACK_COPY_MAX ? len : CALLBACK_COPY_MAX;
      memcpy(copy, p, static_cast<size_t>(n));
      e->callback(e, copy, n);
    } else {
      ProcessRelayAssignment(r, e);
    }
    return P2P_MSG_DROPPED;
  }
  const int w = FindWindowNo(e, r.vtlId);
  if (w < 0) {
    LogCat(LOG_CAT_ERROR, "\n Err - ProcessP2PMsg - HTTP_TUNNEL_REP_OP can't find window no\n");
    FreeChannelEntry(e);
    return P2P_MSG_DROPPED;
  }
  WindowInfo& win = windowInfo[w];
  if (camKnown) {
    LogCat(LOG_CAT_RELAY, "\n CamID exists on this p2pd, but no available http tunnel relay server for us!\n");
    if (RaceRelayFailed(w)) return P2P_MSG_DROPPED;  // the direct channel raced against it goes on
    LogMessage("\n SendPlayReply2VTL -8\n");
    SendPlayFailed2VTL(e, static_cast<int8_t>(w), REASON_NO_CHANNEL, r.camId);
    if (e->linkKind == LINK_TUNNEL) {
      Tunnel* t = ReleaseTunnelLocked(e->tunnelID);
      LogCat(LOG_CAT_RELAY, "\n D ReleaseTunnel sock[%d] = %p, tunnel = %p, tunnelID = 0x%x\n", SockIndex(e),
             static_cast<void*>(e), static_cast<void*>(t), e->tunnelID);
    }
    CloseWindowInfo(w);
    return P2P_MSG_DROPPED;
  }
  // Not registered on this rendezvous server: the next one is asked.
  uint8_t cam[3];
  memcpy(cam, win.cam_id, 3);
  if (e->callback) {
    if (!TunnelAliveLocked(e->tunnelID)) return P2P_MSG_DROPPED;
    const uint8_t i = win.current_using_p2pd_index;
    LogCat(LOG_CAT_REGISTRY, "\n <<<<< CamID 0x%x 0x%x 0x%x is not registerd on p2pd 0x%x, try 0x%x >>>>>\n", cam[0], cam[1],
           cam[2], i < P2PD_MAX ? p2pd_ip[i].load() : 0u, i + 1 < P2PD_MAX ? p2pd_ip[i + 1].load() : 0u);
    ReleaseTunnelLocked(e->tunnelID);
  }
  SockInfo* next = OpenRelayThroughP2Pd({.window = w,
                                         .nextServer = true,
                                         .chType = e->ch_type,
                                         .camId = cam,
                                         .password = e->ipc_passwd,
                                         .callback = HttpTunnelRequestCallBack,
                                         .allowUdpRequest = true});
  if (next) {
    HandOverPending(e, next);
    FreeChannelEntry(e);
    return P2P_MSG_DONE;
  }
  if (RaceRelayFailed(w)) {
    if (e->inUse) FreeChannelEntry(e);  // a failed open of the next server may have detached it
    return P2P_MSG_DONE;
  }
  const uint8_t tunnelledOp = TunnelledOp(e->txMsg, sizeof e->txMsg);
  if (e->pending && (tunnelledOp == GET_3GPP_SETTINGS_OP || tunnelledOp == SET_3GPP_SETTINGS_OP)) {
    const bool set = tunnelledOp == SET_3GPP_SETTINGS_OP;
    SendNormalReply2VTL(nullptr, &win.replyAddr, set ? VTL_SET_3GPP_REPLY : VTL_GET_3GPP_REPLY, static_cast<uint8_t>(w), 1,
                        set ? SETTINGS_CODE_WRITE_REFUSED : SETTINGS_CODE_FAILED);
  } else {
    LogMessage("\n ProcessP2PMsg - failed reason ERR_NOT_FOUND");
    LogMessage("\n *** CamID 0x%x 0x%x 0x%x ***\n", cam[0], cam[1], cam[2]);
    SendPlayFailed2VTL(e, static_cast<int8_t>(w), REASON_CONNECT_FAILED, cam);
  }
  CloseWindowInfo(w);
  return P2P_MSG_DONE;
}
