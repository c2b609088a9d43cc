// Control requests to the camera: built in the sending entry's txMsg, scrambled (unless
// the tunnel thread does it) and sent; stop, close and camera control go out twice.
#include "p2p/control_msg.h"

#include <arpa/inet.h>

#include <cstring>
#include <initializer_list>

#include "core/clock.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "p2p/p2p_msg.h"
#include "p2p/retransmit.h"
#include "platform/random.h"

namespace {
bool SentTwice(uint8_t op) { return op == STOP_OP || op == CLOSE_OP || op == CAM_CONTROL_OP; }

// The tunnel path has states of its own for stop and close; camera control keeps the
// caller's value. who names the caller in the log line of an op the tunnel cannot take.
uint8_t TunnelState(uint8_t op, uint8_t newState, const char* who) {
  switch (op) {
    case STOP_OP: return STATE_HT_STOP;
    case CLOSE_OP: return STATE_HT_CLOSE;
    case CAM_CONTROL_OP: return newState;
    default:
      LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - %s, txOP 0x%x currently not support for HTTP TUNNEL\n", who, op);
      return newState;
  }
}

// The tunnel-thread header at the start of txMsg; fc only over the media channel.
void WriteTunnelHeader(SockInfo* e, uint8_t op, uint8_t fc) {
  WriteTunnelThreadHeader(e->txMsg, sizeof e->txMsg, {op, e->ch_type, e->tunnelID, e->tunnelSrvMagicID, fc});
}

// The 44-byte long request at b: header with the entry's next seqno, cam_id, the
// identity at 9..12 and the media id at 13..16, CAM_CONTROL_OP's two parameters.
void BuildLongRequest(uint8_t* b, SockInfo* e, uint8_t op, const uint8_t* camId, const uint8_t* vtlId,
                      const uint8_t* mediaId, const ViewerRequest* req) {
  P2PPacket p = {};
  p.h = {DrawPacketKey(), LONG_REQ_LEN, ++e->seqno, op, 1, P2PC_MAGIC_ID};
  memcpy(p.camId, camId, sizeof p.camId);
  memcpy(p.vtlId, vtlId, sizeof p.vtlId);
  memcpy(p.body, mediaId, 4);
  if (op == CAM_CONTROL_OP && req) {
    p.body[CAM_CONTROL_PARAM1 - P2P_NONCE] = req->byte42;
    p.body[CAM_CONTROL_PARAM2 - P2P_NONCE] = req->byte41;
  }
  ByteWriter w(b, LONG_REQ_LEN);
  WriteP2PPacket(w, p);
}

// Sends len bytes of buf to the entry's peer, twice for the requests that are not
// resent; the last send decides.
bool SendRequest(SockInfo* e, const uint8_t* buf, int len, uint8_t op) {
  bool sent = SendToPeer(e, buf, len);
  if (SentTwice(op)) sent = SendToPeer(e, buf, len);
  return sent;
}
}  // namespace

int ControlMsg2IPC(SockInfo* table, int window, uint8_t op, uint8_t mediaIdChoice, uint8_t newState,
                   const ViewerRequest* req) {
  (void)table;  // the control entry is the window's
  if (window < 0 || window >= MAX_WINDOWS) {
    LogCat(LOG_CAT_ERROR, "\n ControlMsg2IPC - Error! window_no < 0\n");
    return -1;
  }
  WindowInfo& w = windowInfo[window];
  SockInfo* c = w.controlSockInfo;
  if (!c) return -2;
  bool keepAlive = c->state == STATE_KEEP_ALIVE || c->state == STATE_HT_KEEP_ALIVE;
  if (!keepAlive && op != STOP_OP && op != CLOSE_OP) {
    LogCat(LOG_CAT_NOTICE, "\n Err - trying to send op 0x%x thru control channel, however, state is 0x%x, not in keep alive state\n",
           op, c->state);
    ConsolePrint("\n Err - [%d] trying to send op 0x%x thru control channel, however, state is 0x%x, not in keep alive state\n",
                 window, op, c->state);
    return -3;
  }

  const bool tunnel = IsTunnel(c);
  uint8_t* request = c->txMsg;
  if (tunnel) {
    newState = TunnelState(op, newState, "ControlMsg2IPC");
    WriteTunnelHeader(c, op, 0);
    request += TUNNEL_THREAD_HEADER_LEN;
  }
  const uint8_t* mediaId = mediaIdChoice == MEDIA_ID_CONTROL ? w.controlVtlId : w.mediaVtlId;
  BuildLongRequest(request, c, op, w.cam_id, w.controlVtlId, mediaId, req);
  c->txMsg_len = static_cast<uint16_t>(LONG_REQ_LEN + (tunnel ? TUNNEL_THREAD_HEADER_LEN : 0));
  if (newState != STATE_UNCHANGED) {
    c->reTx_cnt = REQUEST_TRIES;
    c->state = newState;
    c->nextTx = DeadlineIn(RESEND_INTERVAL_MS);
  } else {
    // In keep-alive the kept keep-alive, not this request, is what gets resent; the
    // countdown starts again.
    c->reTx_cnt = KEEP_ALIVE_TRIES;
  }
  if (!tunnel) EncryptPkt(request, LONG_REQ_LEN);
  if (!SendRequest(c, c->txMsg, c->txMsg_len, op)) {
    LogCat(LOG_CAT_ERROR, "\n Err - ControlMsg2IPC send failed! to 0x%x:%d\n", ntohl(c->peer.sin_addr.s_addr),
           ntohs(c->peer.sin_port));
    return -3;
  }
  LogCat(LOG_CAT_SENT, "\n ControlMsg2IPC - send OP = 0x%x OK!\n", op);
  return 0;
}

int ControlMsg2IPCOverMediaCH(SockInfo* entry, int window, uint8_t op, uint8_t newState,
                              const ViewerRequest* req) {
  if (!entry) return -1;
  if (window < 0) {
    window = FindWindowNo(entry, nullptr);
    if (window < 0) window = FindWindowNo(nullptr, entry->vtl_id);
    if (window < 0) return -1;
  }
  if (window >= MAX_WINDOWS) return -1;
  WindowInfo& w = windowInfo[window];

  const bool tunnel = IsTunnel(entry);
  uint8_t* b = entry->txMsg;
  if (tunnel) {
    newState = TunnelState(op, newState, "ControlMsg2IPCOverMediaCH");
    WriteTunnelHeader(entry, op, entry->fastConnect);
    b += TUNNEL_THREAD_HEADER_LEN;
  }
  memset(b, CONTROL_OVER_MEDIA_MARKER, CONTROL_OVER_MEDIA_MARKER_LEN);
  uint8_t* request = b + CONTROL_OVER_MEDIA_MARKER_LEN;
  BuildLongRequest(request, entry, op, w.cam_id, entry->vtl_id, entry->vtl_id, req);
  entry->txMsg_len = static_cast<uint16_t>(CONTROL_OVER_MEDIA_LEN + (tunnel ? TUNNEL_THREAD_HEADER_LEN : 0));
  if (newState == STATE_UNCHANGED) {
    entry->ctrlCnt = KEEP_ALIVE_TRIES;
  } else {
    entry->ctrlCnt = REQUEST_TRIES;
    entry->ctrlState = newState;
    if (newState == STATE_HT_STOP || newState == STATE_HT_CLOSE) entry->state = newState;
  }
  entry->ctrlNextTx = DeadlineIn(RESEND_INTERVAL_MS);
  if (!tunnel) EncryptPkt(request, LONG_REQ_LEN);  // the marker stays plain
  if (newState == STATE_KEEP_ALIVE && entry->keepAliveMsg_len == 0 && entry->txMsg_len <= KEEP_ALIVE_MSG_SIZE) {
    // The first keep-alive over the media channel is the one that is resent.
    memcpy(entry->keepAliveMsg, entry->txMsg, entry->txMsg_len);
    entry->keepAliveMsg_len = static_cast<uint8_t>(entry->txMsg_len);
  }
  bool sent = SendRequest(entry, entry->txMsg, entry->txMsg_len, op);
  if (op == CAM_CONTROL_OP) {
    entry->txMsg[0] = 0;  // sent twice, never resent
    entry->txMsg_len = 0;
  }
  if (!sent) {
    LogCat(LOG_CAT_ERROR, "\n Err - ControlMsg2IPCOverMediaCH send failed! to 0x%x:%d\n", ntohl(entry->peer.sin_addr.s_addr),
           ntohs(entry->peer.sin_port));
    return -3;
  }
  LogCat(LOG_CAT_SENT, "\n ControlMsg2IPCOverMediaCH - send OP = 0x%x OK! VTLID = 0x%x-0x%x-0x%x-0x%x\n", op,
         entry->vtl_id[0], entry->vtl_id[1], entry->vtl_id[2], entry->vtl_id[3]);
  // A tunnel entry stays until the tunnel thread confirms the close (STATE_HT_CLOSE ends
  // the window then): freeing it now would release the tunnel, which the tunnel thread
  // may destroy before it has written the close.
  if (op == CLOSE_OP && !tunnel) FreeChannelEntry(entry);
  return 0;
}

namespace {
// SendControlMsg's choice of channel; *viaTunnel (when asked for) tells whether the
// entry that carried op is a tunnel channel. What the send returned.
int RouteControlMsg(int window, uint8_t op, uint8_t mediaIdChoice, uint8_t newState, const ViewerRequest* req,
                    bool* viaTunnel = nullptr) {
  bool unasked = false;
  if (!viaTunnel) viaTunnel = &unasked;
  if (window >= 0 && window < MAX_WINDOWS) {
    WindowInfo& w = windowInfo[window];
    // Under fast connect there is no control channel: the media channel carries control.
    for (SockInfo* e : {w.mediaSockInfo, w.p2pdSockInfo}) {
      if (e && e->fastConnect) {
        *viaTunnel = IsTunnel(e);  // read first: a direct close frees the entry
        return ControlMsg2IPCOverMediaCH(e, window, op, newState, req);
      }
    }
    *viaTunnel = w.controlSockInfo && IsTunnel(w.controlSockInfo);
  }
  return ControlMsg2IPC(sockInfo, window, op, mediaIdChoice, newState, req);
}
}  // namespace

int SendControlMsg(int window, uint8_t op, uint8_t mediaIdChoice, uint8_t newState, const ViewerRequest* req) {
  RouteControlMsg(window, op, mediaIdChoice, newState, req);
  return 0;
}

int StopCameraOfWindow(int window, const ViewerRequest* req) {
  bool viaTunnel = false;
  RouteControlMsg(window, STOP_OP, MEDIA_ID_MEDIA, STATE_STOP, req);
  if (RouteControlMsg(window, CLOSE_OP, MEDIA_ID_MEDIA, STATE_CLOSE, req, &viaTunnel) != 0) return STOP_CLOSE_NOT_SENT;
  return viaTunnel ? STOP_CLOSE_IN_TUNNEL : STOP_CLOSE_SENT;
}
