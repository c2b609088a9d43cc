#include "settings_link.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "../shared/camera_link.h"
#include "camera_table.h"
#include "p2p/packet.h"
#include "sim_log.h"

namespace {

void LinkError(const Rx& rx, const char* what) {
  char addr[32], id[10];
  PeerFormatAddr(rx.from, addr, sizeof addr);
  PeerFormatCamId9(rx.pkt + PKT_BODY, id);
  SimEvent("settings port=%u from=%s cam=%s error=%s", rx.on->port, addr, id, what);
}

// The packet as 82 bytes, zero beyond what arrived, pad cleared.
void CopySettings(const Rx& rx, uint8_t* out) {
  memset(out, 0, SETTINGS_LINK_LEN);
  memcpy(out, rx.pkt, static_cast<size_t>(rx.len < SETTINGS_LINK_LEN ? rx.len : SETTINGS_LINK_LEN));
  out[PKT_KEY] = 0;
  out[PKT_LENGTH] = SETTINGS_LINK_LEN;
  out[SETTINGS_LINK_LEN - 2] = 0;
}

}  // namespace

void BrokerSettingsReq(const Rx& rx) {
  if (rx.len < SETTINGS_LINK_LEN) {
    LinkError(rx, "short");
    return;
  }
  const CameraRecord* cam = CameraTableFind(rx.pkt + PKT_BODY);
  if (!cam) {
    LinkError(rx, "not-registered");
    return;
  }
  const Listener* link = cam->linked ? ListenerOfPort(cam->linkPort) : nullptr;
  if (!link) {
    LinkError(rx, "not-linked");
    return;
  }
  uint8_t out[SETTINGS_LINK_LEN];
  CopySettings(rx, out);
  out[PKT_MAGIC] = P2PD_MAGIC_ID;
  const uint16_t serverPort = htons(rx.on->port);
  memcpy(out + SFWD_VIEWER_IP, &rx.from.sin_addr.s_addr, 4);
  memcpy(out + SFWD_VIEWER_PORT, &rx.from.sin_port, 2);
  memcpy(out + SFWD_SERVER_PORT, &serverPort, 2);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = cam->ipNet;
  to.sin_port = cam->portNet;
  char id[10], viewer[32], detail[96];
  PeerFormatCamId9(cam->camId, id);
  PeerFormatAddr(rx.from, viewer, sizeof viewer);
  snprintf(detail, sizeof detail, " cam=%s viewer=%s forward=camera", id, viewer);
  SendPlain(*link, to, out, SETTINGS_LINK_LEN, detail);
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
  const Listener* on = ListenerOfPort(ntohs(serverPort));
  if (!on) {
    LinkError(rx, "no-server-port");
    return;
  }
  uint8_t out[SETTINGS_LINK_LEN];
  CopySettings(rx, out);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  memcpy(&to.sin_addr.s_addr, out + SFWD_VIEWER_IP, 4);
  memcpy(&to.sin_port, out + SFWD_VIEWER_PORT, 2);
  memset(out + SFWD_VIEWER_IP, 0, 8);
  out[PKT_MAGIC] = P2PD_MAGIC_ID;
  char id[10], viewer[32], detail[96];
  PeerFormatCamId9(out + PKT_BODY, id);
  PeerFormatAddr(to, viewer, sizeof viewer);
  snprintf(detail, sizeof detail, " cam=%s viewer=%s", id, viewer);
  SendAnswer(*on, to, rx.pkt[PKT_OP] <= SET_3GPP_SETTINGS_FAIL_OP ? SET_3GPP_SETTINGS_OP : GET_3GPP_SETTINGS_OP,
             out, SETTINGS_LINK_LEN, detail);
}
