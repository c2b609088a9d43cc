// The camera's answer to a settings read or write through the tunnel (states 178, 179),
// and the end of such an exchange: the viewer gets the reply it would get over UDP, the
// tunnel is released and window 1 closed.
#include "settings/tunnel_settings.h"

#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "settings/settings_3gpp.h"
#include "transport/tunnel_list.h"
#include "transport/tunnel_pkt.h"
#include "viewer/frame.h"
#include "viewer/reply.h"
#include "viewer/settings_record.h"

namespace {
// Before the tunnel is up the state is still 149: the prepared request tells.
bool IsWrite(const SockInfo* e) {
  if (e->state == STATE_HT_SET_3GPP_SETTINGS) return true;
  if (e->state == STATE_HT_GET_3GPP_SETTINGS) return false;
  TunnelThreadHeader h;
  return ReadTunnelThreadHeader(e->txMsg, e->txMsg_len, &h) == TTH_OK && h.op == SET_3GPP_SETTINGS_OP;
}

bool TunnelUp(const SockInfo* e) {
  return e->state == STATE_HT_SET_3GPP_SETTINGS || e->state == STATE_HT_GET_3GPP_SETTINGS;
}

// A reply for an exchange the rendezvous server took up through its tunnel.
void Reply(bool write, int failed, uint8_t code) {
  WindowInfo& win = windowInfo[SETTINGS_WINDOW];
  SendTunnelSettingsReply2VTL(&win.replyAddr, write ? VTL_SET_3GPP_REPLY : VTL_GET_3GPP_REPLY, win.windowNo, failed,
                              code);
}
}  // namespace

void ReplyTunnelSettingsFailed(const SockInfo* e) {
  if (TunnelUp(e)) {
    Reply(IsWrite(e), 1, SETTINGS_CODE_FAILED);
    return;
  }
  // No tunnel server took the request: a read hears that no server answered.
  WindowInfo& win = windowInfo[SETTINGS_WINDOW];
  SendNormalReply2VTL(nullptr, &win.replyAddr, IsWrite(e) ? VTL_SET_3GPP_REPLY : VTL_GET_3GPP_REPLY, win.windowNo, 1,
                      SETTINGS_CODE_FAILED);
}

void EndTunnelSettings(SockInfo* e) {
  if (Tunnel* t = ReleaseTunnelLocked(e->tunnelID))
    LogCat(LOG_CAT_RELAY, "\n H1 ReleaseTunnel sock[3Gsettings] = %p, tunnel = %p, tunnelID = 0x%x\n", static_cast<void*>(e),
           static_cast<void*>(t), e->tunnelID);
  CloseWindowInfo(SETTINGS_WINDOW);
}

void HandleTunnelSettingsAnswer(SockInfo* e, uint8_t* pkt, int len) {
  const bool write = e->state == STATE_HT_SET_3GPP_SETTINGS;
  SettingsPacket a;
  ReadSettingsPacket(pkt, len, &a);  // a short answer's values are refused by the reply
  const uint8_t op = a.h.op;
  WindowInfo& win = windowInfo[SETTINGS_WINDOW];
  if (write && op == SET_3GPP_SETTINGS_OK_OP) {
    Reply(true, 0, SETTINGS_CODE_OK);
  } else if (write && op == SET_3GPP_SETTINGS_FAIL_OP) {
    Reply(true, 1, SETTINGS_CODE_WRITE_REFUSED);
  } else if (!write && op == GET_3GPP_SETTINGS_OK_OP) {
    // Answered through a tunnel: that says nothing of the servers' UDP ports.
    SendTunnelSettingsReply2VTL(&win.replyAddr, VTL_GET_3GPP_REPLY, win.windowNo, 0, SETTINGS_CODE_OK, pkt, len);
  } else if (!write && op == GET_3GPP_SETTINGS_FAIL_OP) {
    Reply(false, 1, SETTINGS_CODE_READ_REFUSED);
  } else {
    LogMessage(write ? "\n Err - unknown op code 0x%x, for STATE_HT_SET_3GPP_SETTINGS\n"
                     : "\n Err - unknown op code 0x%x, for STATE_HT_GET_3GPP_SETTINGS\n",
               op);
    Reply(write, 1, SETTINGS_CODE_FAILED);  // the viewer is never left waiting
  }
  EndTunnelSettings(e);
}
