// IPC3GPPSettingsRequestLocated: the settings read or write, sent to the camera through
// the rendezvous server that holds it.
#include "settings/settings_3gpp.h"

#include <arpa/inet.h>
#include <cstring>

#include "core/clock.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/timeouts.h"
#include "p2p/channel_entries.h"
#include "platform/random.h"
#include "rendezvous/p2pd_state.h"
#include "rendezvous/rendezvous.h"
#include "viewer/frame.h"
#include "viewer/reply.h"
#include "viewer/settings_record.h"

namespace {

// Failed binds of the settings socket, counted over the whole run.
int g_settingsBindFailures = 0;

int CleanUp(SockInfo* e, int window) {
  FreeChannelEntry(e);
  CloseWindowInfo(window);
  return SETTINGS_ERR_FAILED;
}

// A UDP socket on any address, port 60000 first, then any free port after a failed bind.
SOCKET BindSettingsSocket() {
  uint16_t port = SETTINGS_LOCAL_PORT;
  for (;;) {
    SOCKET s = SockUdp();
    if (s == INVALID_SOCKET) {
      LogCat(LOG_CAT_ERROR, "\n Err - IPC3GPPSettingsRequest - create p2pd_sock failed\n");
      return INVALID_SOCKET;
    }
    if (SockBind(s, INADDR_ANY, port) == 0) return s;
    LogCat(LOG_CAT_NOTICE, "\n we bind socket %d error during IPC3GPPSettingsRequest p2pd_sock, error = %d\n", s,
           SockLastError());
    SockClose(s);
    if (++g_settingsBindFailures > SETTINGS_BIND_TRIES) {
      LogCat(LOG_CAT_STOP, "\n Err - IPC3GPPSettingsRequest - we tried 20 different ports to bind, but still failed!");
      return INVALID_SOCKET;
    }
    port = 0;
  }
}
}  // namespace

void BuildSettingsRequest(uint8_t* out, uint8_t op, uint8_t seqno, const uint8_t* cam_id,
                          const uint8_t* vtl_id, const uint8_t* record) {
  SettingsRecord r;
  ReadSettingsRecord(record, SETTINGS_RECORD_SIZE, &r);
  SettingsPacket p{};
  p.h = {0, SETTINGS_REQ_LEN, seqno, op, 1, P2PC_MAGIC_ID};  // the key is the caller's
  memcpy(p.camId, cam_id, sizeof(p.camId));
  memcpy(p.vtlId, vtl_id, sizeof(p.vtlId));
  memcpy(p.text14, r.text14, SETTINGS_TEXT_LEN);
  memcpy(p.text15, r.text15, SETTINGS_TEXT_LEN);
  p.value7 = r.value7;
  p.bitRate = r.bitRate;
  p.value4 = r.value4;
  p.value5 = r.value5;
  p.byte18 = r.byte18;
  p.byte19 = r.byte19;
  p.byte69 = r.byte69;
  ByteWriter w(out, SETTINGS_REQ_LEN);
  WriteSettingsPacket(w, p, op == SET_3GPP_SETTINGS_OP);  // a read carries no values
}

int IPC3GPPSettingsRequestLocated(SockInfo* table, const SettingsRequestParams& p, int8_t located,
                                  const CamLocation& found) {
  (void)table;  // the entries come from the global table
  const uint8_t* cam_id = p.camId;
  const uint8_t* vtl_id = p.vtlId;
  const uint8_t* settings = p.settings;
  const int window = p.window;
  const uint8_t op = p.op;
  if (window < 0 || window >= MAX_WINDOWS || !cam_id || !vtl_id || !settings) return SETTINGS_ERR_FAILED;
  WindowInfo& win = windowInfo[window];
  const bool write = op == SET_3GPP_SETTINGS_OP;

  SockInfo* e = GetFreeSockInfo("IPC3GPPSettings - p2pd_sock");
  if (!e) {
    LogCat(LOG_CAT_ERROR, "\n Err - IPC3GPPSettingsRequest - get p2pd_sock failed!!\n");
    return SETTINGS_ERR_NO_ENTRY;
  }
  if (p.cameraIp != 0) {
    e->peer = MakeAddr(p.cameraIp, htons(SETTINGS_CAMERA_PORT));
  } else if (located == LOCATE_OK) {
    e->peer = MakeAddr(found.p2pdIp, found.p2pdPort);
    e->p2pdIp = found.p2pdIp;
    e->p2pdPort = found.p2pdPort;
    win.camLocation = found;
  } else {
    if (p2pd_reachable > 0)
      LogCat(LOG_CAT_NOTICE,
             "\n IPC3GPPSettingsRequest - rv = %d, Can't find any P2Pd which has this Cam ID 0x%0x 0x%0x 0x%0x "
             "registered!\n",
             located, cam_id[0], cam_id[1], cam_id[2]);
    if (located == LOCATE_STALE || located == LOCATE_NOT_REGISTERED) {
      SendNormalReply2VTL(nullptr, &win.replyAddr, write ? VTL_SET_3GPP_REPLY : VTL_GET_3GPP_REPLY,
                          static_cast<uint8_t>(window), 1, SETTINGS_CODE_NOT_REGISTERED);
      CleanUp(e, window);
      return SETTINGS_ERR_ANSWERED;
    }
    // No rendezvous server answered over UDP: the request goes through an HTTP tunnel
    // to a server's tunnel server, on an entry of its own.
    const int rv = IPC3GPPSettingsByTunnel(cam_id, p.password, vtl_id, window, settings, op);
    if (rv != SETTINGS_OK) return CleanUp(e, window);
    FreeChannelEntry(e);
    return SETTINGS_OK;
  }

  e->state = p.state;
  e->sockfd_type = SOCK_TYPE_P2PD;
  e->linkKind = LINK_NETWORK;
  e->reTx_cnt = SETTINGS_TRIES;
  memcpy(e->vtl_id, vtl_id, 4);
  e->seqno = RandomU8();  // an off-path sender must not guess the answer's seqno
  CopyChannelPassword(e, p.password);
  const SOCKET s = BindSettingsSocket();
  if (s == INVALID_SOCKET) return CleanUp(e, window);
  e->sockfd = s;
  LogCat(LOG_CAT_LIFE, "\n IPC3GPPSettingsRequest - Created vtl_id = 0x%x 0x%x 0x%x 0x%x, sockfd_type = %d\n", vtl_id[0],
         vtl_id[1], vtl_id[2], vtl_id[3], e->sockfd_type);

  if (SettingsRecordKind(settings) != SETTINGS_TYPE_VIDEO_INFO) return CleanUp(e, window);
  BuildSettingsRequest(e->txMsg, op, ++e->seqno, cam_id, vtl_id, settings);
  SetP2PKey(e->txMsg, DrawPacketKey());
  e->txMsg_len = SETTINGS_REQ_LEN;
  windowInfo[SETTINGS_WINDOW].p2pdSockInfo2 = e;
  EncryptPkt(e->txMsg, SETTINGS_REQ_LEN);
  e->nextTx = DeadlineIn(SETTINGS_RESEND_MS);
  if (!SendToPeer(e, e->txMsg, SETTINGS_REQ_LEN)) {
    LogCat(LOG_CAT_STOP, "\n Err - IPC3GPPSettingsRequest send failed!\n");
    return CleanUp(e, window);
  }
  return SETTINGS_OK;
}
