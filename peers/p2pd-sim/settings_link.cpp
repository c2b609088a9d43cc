#include "settings_link.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "../shared/camera_link.h"
#include "../shared/frames.h"
#include "camera_table.h"
#include "../shared/peer_packet.h"
#include "core/packet.h"
#include "sim_log.h"

namespace {

void LinkError(const Rx& rx, const char* what) {
  char addr[32], id[10];
  PeerFormatAddr(rx.from, addr, sizeof addr);
  PeerFormatCamId9(rx.pkt + PKT_BODY, id);
  SimEvent("settings port=%u from=%s cam=%s error=%s", rx.on->port, addr, id, what);
}

void TunnelError(const ServedTunnel& t, const uint8_t* pkt, const char* what) {
  char id[10];
  PeerFormatCamId9(pkt + PKT_BODY, id);
  SimEvent("settings tunnel=%08x cam=%s error=%s", t.id, id, what);
}

// The packet as 82 bytes, zero beyond what arrived, pad cleared.
void CopySettings(const uint8_t* pkt, int len, uint8_t* out) {
  memset(out, 0, SETTINGS_LINK_LEN);
  memcpy(out, pkt, static_cast<size_t>(len < SETTINGS_LINK_LEN ? len : SETTINGS_LINK_LEN));
  out[PKT_KEY] = 0;
  out[PKT_LENGTH] = SETTINGS_LINK_LEN;
  out[SETTINGS_LINK_LEN - 2] = 0;
}

// The request pkt (clear) to the camera it names, with where the answer goes (backIp,
// backPort network order, serverPort host order; see camera_link.h); via names the
// asker in the tx line. nullptr when it went, else why not.
const char* ForwardToCamera(const uint8_t* pkt, int len, uint32_t backIp, uint16_t backPort, uint16_t serverPort,
                            const char* via) {
  if (len < SETTINGS_LINK_LEN) return "short";
  const CameraRecord* cam = CameraTableFind(pkt + PKT_BODY);
  if (!cam) return "not-registered";
  const Listener* link = cam->linked ? ListenerOfPort(cam->linkPort) : nullptr;
  if (!link) return "not-linked";
  uint8_t out[SETTINGS_LINK_LEN];
  CopySettings(pkt, len, out);
  out[PKT_MAGIC] = P2PD_MAGIC_ID;
  const uint16_t serverPortNet = htons(serverPort);
  memcpy(out + SFWD_VIEWER_IP, &backIp, 4);
  memcpy(out + SFWD_VIEWER_PORT, &backPort, 2);
  memcpy(out + SFWD_SERVER_PORT, &serverPortNet, 2);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = cam->ipNet;
  to.sin_port = cam->portNet;
  char id[10], detail[96];
  PeerFormatCamId9(cam->camId, id);
  snprintf(detail, sizeof detail, " cam=%s %s forward=camera", id, via);
  SendPlain(*link, to, out, SETTINGS_LINK_LEN, detail);
  return nullptr;
}

// The camera's answer out (clear, return fields already cleared) into tunnel id.
void AnswerIntoTunnel(uint32_t id, const Rx& rx, uint8_t* out) {
  ServedTunnel* t = TsFindTunnel(id);
  if (!t) {
    LinkError(rx, "tunnel-gone");
    return;
  }
  char id9[10], op[48];
  PeerFormatCamId9(out + PKT_BODY, id9);
  PeerFormatOp(out[PKT_OP], op, sizeof op);
  SimEvent("tx tunnel=%08x frame=media %s seq=%u len=%d magic=0x%02x cam=%s", t->id, op, out[PKT_SEQNO],
           SETTINGS_LINK_LEN, out[PKT_MAGIC], id9);
  PeerScramble(out, SETTINGS_LINK_LEN);
  TsSend(*t, TF_MEDIA, out, SETTINGS_LINK_LEN);
}

}  // namespace

void BrokerSettingsReq(const Rx& rx) {
  char viewer[32], via[48];
  PeerFormatAddr(rx.from, viewer, sizeof viewer);
  snprintf(via, sizeof via, "viewer=%s", viewer);
  if (const char* why = ForwardToCamera(rx.pkt, rx.len, rx.from.sin_addr.s_addr, rx.from.sin_port, rx.on->port, via))
    LinkError(rx, why);
}

void BrokerSettingsThroughTunnel(ServedTunnel& t, const uint8_t* pkt, int len) {
  char op[48], via[32];
  PeerFormatOp(pkt[PKT_OP], op, sizeof op);
  SimEvent("rx tunnel=%08x frame=media %s seq=%u len=%d magic=0x%02x", t.id, op, pkt[PKT_SEQNO], len, pkt[PKT_MAGIC]);
  snprintf(via, sizeof via, "tunnel=%08x", t.id);
  // Server port 0 marks a tunnel; the address field then carries the tunnel's id.
  if (const char* why = ForwardToCamera(pkt, len, t.id, 0, 0, via)) TunnelError(t, pkt, why);
}

void BrokerSettingsResp(const Rx& rx) {
  if (rx.len < SETTINGS_LINK_LEN) {
    LinkError(rx, "short");
    return;
  }
  // Only the camera registered with that identifier may answer: anyone else could aim
  // the server's datagrams at any address through the echoed bytes.
  const CameraRecord* cam = CameraTableFind(rx.pkt + PKT_BODY);
  if (rx.pkt[PKT_MAGIC] != IPC_MAGIC_ID || !cam || rx.from.sin_addr.s_addr != cam->ipNet ||
      rx.from.sin_port != cam->portNet) {
    LinkError(rx, "not-the-camera");
    return;
  }
  uint16_t serverPort;
  memcpy(&serverPort, rx.pkt + SFWD_SERVER_PORT, 2);
  uint8_t out[SETTINGS_LINK_LEN];
  CopySettings(rx.pkt, rx.len, out);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  memcpy(&to.sin_addr.s_addr, out + SFWD_VIEWER_IP, 4);
  memcpy(&to.sin_port, out + SFWD_VIEWER_PORT, 2);
  memset(out + SFWD_VIEWER_IP, 0, 8);
  out[PKT_MAGIC] = P2PD_MAGIC_ID;
  if (serverPort == 0) {
    AnswerIntoTunnel(to.sin_addr.s_addr, rx, out);
    return;
  }
  const Listener* on = ListenerOfPort(ntohs(serverPort));
  if (!on) {
    LinkError(rx, "no-server-port");
    return;
  }
  char id[10], viewer[32], detail[96];
  PeerFormatCamId9(out + PKT_BODY, id);
  PeerFormatAddr(to, viewer, sizeof viewer);
  snprintf(detail, sizeof detail, " cam=%s viewer=%s", id, viewer);
  SendAnswer(*on, to, rx.pkt[PKT_OP] <= SET_3GPP_SETTINGS_FAIL_OP ? SET_3GPP_SETTINGS_OP : GET_3GPP_SETTINGS_OP,
             out, SETTINGS_LINK_LEN, detail);
}
