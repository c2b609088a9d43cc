// Resending, keep-alive and time-outs of tunnel channel entries (the retransmission
// check's tunnel branch).
#include <arpa/inet.h>

#include <cstring>

#include "core/clock.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/timeouts.h"
#include "p2p/channel_entries.h"
#include "p2p/channel_transport.h"
#include "p2p/control_msg.h"
#include "p2p/media_liveness.h"
#include "p2p/retransmit.h"
#include "relay/relay.h"
#include "settings/settings_3gpp.h"
#include "settings/tunnel_settings.h"
#include "transport/tunnel_list.h"
#include "transport/tunnel_pkt.h"
#include "viewer/frame.h"
#include "viewer/reply.h"

namespace {

void Release(const SockInfo* e, const char* label) {
  Tunnel* t = ReleaseTunnelLocked(e->tunnelID);
  LogCat(LOG_CAT_RELAY, "\n %s ReleaseTunnel sock = %p, tunnel = %p, tunnelID = 0x%x, time = %u s\n", label,
         static_cast<const void*>(e), static_cast<void*>(t), e->tunnelID, NowSeconds());
}

// The window of e ends: stop and close to the camera through the tunnel, the viewer told
// why (reason).
void GiveUp(SockInfo* e, bool* closeFailed, CloseReason reason) {
  const int w = FindWindowNo(e, nullptr);
  if (w < 0) {
    LogCat(LOG_CAT_SOCKET, "\n Err - RetransmitCheck, state = 0x%x, GoDeleteTunnel can NOT find window number!\n", e->state);
    Release(e, "G");
    FreeSockInfo(e);
    return;
  }
  const bool alive = TunnelAliveLocked(e->tunnelID);
  ControlMsg2IPC(sockInfo, w, STOP_OP, MEDIA_ID_MEDIA, STATE_HT_STOP, nullptr);
  const int rv = ControlMsg2IPC(sockInfo, w, CLOSE_OP, MEDIA_ID_MEDIA, STATE_HT_CLOSE, nullptr);
  CloseWindow2VTL(static_cast<uint8_t>(w), 0, reason);
  // A close that went nowhere (or into a tunnel already gone, whose confirmation never
  // comes) is finished here.
  if (rv != 0 || *closeFailed || !alive) {
    *closeFailed = *closeFailed || rv != 0;
    Release(e, "F");
    CloseWindow2VTL(static_cast<uint8_t>(w), 0, reason);
    CloseWindowInfo(w);
  }
}

// e, a media channel that logged in (its answered digest no longer kept), waits for the
// control channel that joined its tunnel: that channel's own tries bound the wait.
bool WaitsForControl(const SockInfo* e) {
  if (e->ch_type != CH_MEDIA || e->txMsg_len != 0) return false;
  const int w = FindWindowNo(e, nullptr);
  return w >= 0 && windowInfo[w].controlSockInfo && windowInfo[w].controlSockInfo->inUse;
}

// A settings request through a tunnel that got no answer (or no tunnel): the next
// rendezvous server, else the viewer's failed reply; the tunnel is released either way.
void SettingsExhausted(SockInfo* e) {
  WindowInfo& win = windowInfo[SETTINGS_WINDOW];
  if (e->pending) {
    if (SockInfo* next = OpenRelayThroughP2Pd({.window = SETTINGS_WINDOW,
                                               .nextServer = true,
                                               .chType = CH_CONTROL,
                                               .camId = win.cam_id,
                                               .password = e->ipc_passwd,
                                               .callback = HttpTunnelEstablishedCallBack_IPCsettings})) {
      Release(e, "S");
      HandOverPending(e, next);
      FreeChannelEntry(e);
      return;
    }
  }
  ReplyTunnelSettingsFailed(e);
  LogCat(LOG_CAT_RELAY, "\n Http Tunnel timeout, state = 0x%x, ch_type = %d, time = %u s ***************\n", e->state,
         e->ch_type, NowSeconds());
  EndTunnelSettings(e);
}
}  // namespace

void RelayRequestTimedOut(SockInfo* e) {
  const int w = FindWindowNo(e, nullptr);
  LogCat(LOG_CAT_RELAY, "\n relay request time out, window no = %d, time = %u s\n", w, NowSeconds());
  if (w < 0) {
    FreeSockInfo(e);
    return;
  }
  WindowInfo& win = windowInfo[w];
  if (SockInfo* next = OpenRelayThroughP2Pd({.window = w,
                                             .nextServer = true,
                                             .chType = CH_MEDIA,
                                             .camId = win.cam_id,
                                             .password = e->ipc_passwd,
                                             .callback = HttpTunnelRequestCallBack,
                                             .allowUdpRequest = true})) {
    HandOverPending(e, next);
    if (e->inUse && next != e) FreeChannelEntry(e);
    return;
  }
  if (win.windowFlags & WINDOW_SECOND_TRY) {
    CloseWindow2VTL(static_cast<uint8_t>(w), 0, CloseReason::RELAY);
  } else {
    uint8_t cam[3];
    memcpy(cam, win.cam_id, 3);
    SendRelayPlayFailed2VTL(e, static_cast<int8_t>(w), REASON_CONNECT_FAILED, cam);
  }
  CloseWindowInfo(w);
}

void TunnelRetransmit(SockInfo* e, bool* closeFailed) {
  switch (e->state) {
    case STATE_HT_KEEP_ALIVE:
      if (e->reTx_cnt <= 1 || e->keepAliveMsg_len == 0) {
        e->reTx_cnt--;
        LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY | LOG_CAT_PLAY,
               "\n Peer (Http Tunnel IP Cam) KEEP ALIVE time out, sock = %p, reTx_cnt = %d, time = %u s~~~~~~~~~~~~~!\n",
               static_cast<void*>(e), e->reTx_cnt, NowSeconds());
        // The keep-alive went to the camera through the tunnel: camera, unless the
        // tunnel itself has ended.
        GiveUp(e, closeFailed, KeepAliveLostReason(e));
        return;
      }
      ResendKept(e, true, TransportOf(e).resendMs);
      LogCat(LOG_CAT_RELAY | LOG_CAT_PLAY, "\n \t\tkeep alive(T) for Http Tunnel, sock = %p, cnt = %d, state = 0x%x, time = %u s\n",
             static_cast<void*>(e), e->reTx_cnt, e->state, NowSeconds());
      if (e->reTx_cnt < 3)
        LogCat(LOG_CAT_RELAY | LOG_CAT_PLAY,
               "\n \t\tkeep alive(T) < 3 for Http Tunnel, sock = %p, cnt = %d, state = 0x%x, time = %u s\n",
               static_cast<void*>(e), e->reTx_cnt, e->state, NowSeconds());
      return;
    case STATE_HT_CLOSE:
    case STATE_HT_FW_VIDEO: return;
    case STATE_HT_DIGEST:
      // Nothing to resend while the control channel opens; without one the wait ends as
      // a request out of tries would.
      if (WaitsForControl(e)) {
        e->nextTx = DeadlineIn(TUNNEL_KEEP_ALIVE_MS);
        return;
      }
      break;
    default: break;
  }
  if (e->reTx_cnt > 0 && e->txMsg_len > 0) {
    ResendKept(e, false, TransportOf(e).resendMs);
    LogCat(LOG_CAT_RELAY,
           "\n \t\treSEND pkt for Http Tunnel, sock = %p, cnt = %d, state = 0x%x, time = %u s, send to 0x%x, port = %d\n",
           static_cast<void*>(e), e->reTx_cnt, e->state, NowSeconds(), ntohl(e->peer.sin_addr.s_addr),
           ntohs(e->peer.sin_port));
    ConsolePrint("\n \t\treSEND pkt for Http Tunnel, sock = %p, op = 0x%x, cnt = %d, state = 0x%x, tiime = %u s\n",
                 static_cast<void*>(e), TunnelledOp(e->txMsg, e->txMsg_len), e->reTx_cnt,
                 e->state, NowSeconds());
    return;
  }
  if (e->state == STATE_HT_SET_3GPP_SETTINGS || e->state == STATE_HT_GET_3GPP_SETTINGS ||
      IsTunnelSettingsEntry(e)) {
    SettingsExhausted(e);
    return;
  }
  const int w = FindWindowNo(e, nullptr);
  if (w < 0) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - RetransmitCheck, state = 0x%x, CC can NOT find window number!\n", e->state);
    GiveUp(e, closeFailed, CloseReason::RELAY);  // no window to tell
    return;
  }
  // The media channel tries the next rendezvous server; a control channel has nowhere
  // else to go on its own.
  if (e->ch_type == CH_MEDIA) {
    Release(e, "20090226");
    if (SockInfo* next = OpenRelayThroughP2Pd({.window = w,
                                               .nextServer = true,
                                               .chType = CH_MEDIA,
                                               .camId = windowInfo[w].cam_id,
                                               .password = e->ipc_passwd,
                                               .callback = HttpTunnelRequestCallBack,
                                               .allowUdpRequest = true})) {
      HandOverPending(e, next);
      if (e->inUse) FreeChannelEntry(e);
      return;
    }
  }
  LogCat(LOG_CAT_RELAY, "\n Http Tunnel timeout, state = 0x%x, ch_type = %d, time = %u s ***************\n", e->state,
         e->ch_type, NowSeconds());
  GiveUp(e, closeFailed, CloseReason::RELAY);  // the relayed open ran out of servers
}
