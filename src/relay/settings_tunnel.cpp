// The settings read or write through an HTTP tunnel, for when no rendezvous server
// answers over UDP: a tunnel to a rendezvous server's own tunnel server (TCP 80), on
// which the prepared request goes once the tunnel is up.
#include <cstring>

#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "platform/random.h"
#include "relay/relay.h"
#include "rendezvous/p2pd_state.h"
#include "settings/settings_3gpp.h"
#include "transport/tunnel_pkt.h"
#include "viewer/settings_record.h"

static_assert(SETTINGS_TUNNEL_LEN == TUNNEL_THREAD_HEADER_LEN + SETTINGS_REQ_LEN);

namespace {
uint32_t NewTunnelID() {
  uint32_t id = 0;
  while (id == 0) id = RandomU32();
  return id;
}
}  // namespace

void BuildTunnelSettingsRequest(uint8_t* out, uint8_t op, uint8_t seqno, const uint8_t* cam_id,
                                const uint8_t* vtl_id, const uint8_t* record) {
  WriteTunnelThreadHeader(out, TUNNEL_THREAD_HEADER_LEN, {op, CH_CONTROL, 0, P2PD_TUNNEL_SERVER_MAGIC_ID, 0});
  uint8_t* p = out + TUNNEL_THREAD_HEADER_LEN;
  BuildSettingsRequest(p, op, seqno, cam_id, vtl_id, record);
  SetP2PKey(p, DrawPacketKey());  // the tunnel thread scrambles it on the way in
}

int IPC3GPPSettingsByTunnel(const uint8_t* cam_id, const char* ipc_passwd, const uint8_t* vtl_id, int window,
                            const uint8_t* settings, uint8_t op) {
  (void)vtl_id;  // the request travels in the name of its tunnel channel (see below)
  const int kind = SettingsRecordKind(settings);
  if (kind != SETTINGS_TYPE_VIDEO_INFO) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - IPC3GPPSettingsRequest, settings type not SETTINGS_TYPE_VIDEO_INFO (%d)\n", kind);
    return SETTINGS_ERR_FAILED;
  }
  if (window < 0 || window >= MAX_WINDOWS) return SETTINGS_ERR_FAILED;
  WindowInfo& win = windowInfo[window];
  const uint32_t tunnelID = NewTunnelID();
  SockInfo* e = nullptr;
  // A tunnel always, never the relay request over UDP (allowUdpRequest left false).
  for (; !e && win.current_using_p2pd_index < p2pd_ip_count && win.current_using_p2pd_index < P2PD_MAX;) {
    e = OpenHttpTunnelChannle(sockInfo, {.camId = cam_id,
                                         .password = ipc_passwd,
                                         .window = window,
                                         .chType = CH_CONTROL,
                                         .tunnelID = tunnelID,
                                         .txOp = TT_CREATE_OP,
                                         .state = STATE_CREATE_HTTP_TUNNEL,
                                         .callback = HttpTunnelEstablishedCallBack_IPCsettings,
                                         .serverIp = p2pd_ip[win.current_using_p2pd_index],
                                         .serverPort = HTTP_TUNNEL_SERVER_PORT,
                                         .tunnelSrvMagicID = P2PD_TUNNEL_SERVER_MAGIC_ID});
    if (!e) win.current_using_p2pd_index++;
  }
  if (!e) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - IPC3GPPSettingsRequest, Open Tunnel, sockinfo == NULL !!\n");
    return SETTINGS_ERR_FAILED;
  }
  // The answer comes back to this entry, checked against its identity and seqno: the
  // request carries both (HttpTunnelEstablishedCallBack_IPCsettings stamps them again
  // on an entry that takes the request over from another).
  BuildTunnelSettingsRequest(e->txMsg, op, e->seqno, cam_id, e->vtl_id, settings);
  e->txMsg_len = SETTINGS_TUNNEL_LEN;
  e->pending = 1;
  e->tunnelSrvMagicID = P2PD_TUNNEL_SERVER_MAGIC_ID;
  return SETTINGS_OK;
}
