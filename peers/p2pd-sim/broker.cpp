#include "broker.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "../shared/camera_link.h"
#include "../shared/peer_packet.h"
#include "camera_table.h"
#include "core/packet.h"
#include "sim_clock.h"
#include "sim_log.h"

uint16_t g_portDelta = 0;

namespace {

constexpr int BROKER_MAX = 64;              // port exchanges remembered at once
constexpr int64_t BROKER_KEEP_MS = 60000;   // how long a camera's answer is still taken

// One port exchange: who asked, so that the camera's answer can be passed on. The
// service resends its request unchanged, or once more adjusted with a new seqno; the
// latest request of a channel replaces the earlier one.
struct Exchange {
  bool used;
  uint8_t camId[3];
  uint8_t vtlId[4];
  const Listener* on;   // the port the request came to; the answer leaves from it
  sockaddr_in viewer;   // the service's query socket
  uint8_t seq;
  uint8_t natOrder;     // request byte 27
  uint32_t wanIpNet;    // request bytes 15..18: the WAN address the service announced
  int64_t atMs;
};

Exchange g_exchanges[BROKER_MAX];

void FormatVtl(const uint8_t* v, char* out, size_t size) { PeerFormatHex(v, 4, out, size); }

Exchange* FindExchange(const uint8_t* camId, const uint8_t* vtlId, int64_t now) {
  for (Exchange& x : g_exchanges) {
    if (x.used && now - x.atMs > BROKER_KEEP_MS) x.used = false;
    if (x.used && memcmp(x.camId, camId, 3) == 0 && memcmp(x.vtlId, vtlId, 4) == 0) return &x;
  }
  return nullptr;
}

// A slot for a new exchange: the same channel's, a free one, or the oldest.
Exchange* TakeExchange(const uint8_t* camId, const uint8_t* vtlId, int64_t now) {
  if (Exchange* x = FindExchange(camId, vtlId, now)) return x;
  Exchange* oldest = &g_exchanges[0];
  for (Exchange& x : g_exchanges) {
    if (!x.used) return &x;
    if (x.atMs < oldest->atMs) oldest = &x;
  }
  return oldest;
}

void BrokerError(const Rx& rx, const char* what) {
  char addr[32], id[10], vtl[12];
  PeerFormatAddr(rx.from, addr, sizeof addr);
  PeerFormatCamId9(rx.pkt + PINFO_CAM_ID, id);
  FormatVtl(rx.pkt + PINFO_VTL_ID, vtl, sizeof vtl);
  SimEvent("broker port=%u from=%s cam=%s vtl=%s error=%s", rx.on->port, addr, id, vtl, what);
}

// The request or answer as 44 bytes, zero beyond what arrived.
void CopyPortInfo(const Rx& rx, uint8_t* out) {
  memset(out, 0, PINFO_LEN);
  memcpy(out, rx.pkt, static_cast<size_t>(rx.len < PINFO_LEN ? rx.len : PINFO_LEN));
  out[PKT_KEY] = 0;
  out[PKT_LENGTH] = PINFO_LEN;
  out[PINFO_LEN - 2] = 0;  // pad
}

}  // namespace

void AnswerRegister(const Rx& rx) {
  char addr[32];
  PeerFormatAddr(rx.from, addr, sizeof addr);
  if (rx.len < CAM_REGISTER_LEN) {
    SimEvent("register port=%u from=%s len=%d error=short", rx.on->port, addr, rx.len);
    return;
  }
  if (rx.pkt[PKT_MAGIC] != IPC_MAGIC_ID) {
    SimEvent("register port=%u from=%s magic=0x%02x error=not-a-camera", rx.on->port, addr, rx.pkt[PKT_MAGIC]);
    return;
  }
  const uint8_t* p = rx.pkt;
  CameraRecord rec{};
  memcpy(rec.camId, p + REG_CAM_ID, 3);
  // Like a real server, the camera's address is where its registration came from.
  rec.ipNet = rx.from.sin_addr.s_addr;
  rec.portNet = rx.from.sin_port;
  rec.ageMode = AgeMode::Live;
  rec.registeredMs = SimNowMs();
  rec.natType = p[REG_NAT];
  rec.modelId = p[REG_MODEL];
  rec.upnp = p[REG_UPNP];
  rec.functionVersion = p[REG_FVER];
  rec.linked = true;
  rec.linkPort = rx.on->port;
  memcpy(&rec.lanIpNet, p + REG_LAN_IP, 4);
  memcpy(&rec.lanPortNet, p + REG_LAN_PORT, 2);

  const CameraRecord* before = CameraTableFind(rec.camId);
  const bool fresh = !before || !before->linked || before->ipNet != rec.ipNet || before->portNet != rec.portNet;
  const uint8_t status = CameraTableRegister(rec) == 0 ? REGISTER_OK : REGISTER_TABLE_FULL;

  char id[10], lan[20];
  PeerFormatCamId9(rec.camId, id);
  PeerFormatIp(rec.lanIpNet, lan, sizeof lan);
  SimEvent("register port=%u from=%s cam=%s lan=%s:%u nat=%u model=%u upnp=%u fver=0x%02x new=%d status=%s",
           rx.on->port, addr, id, lan, ntohs(rec.lanPortNet), rec.natType, rec.modelId, rec.upnp,
           rec.functionVersion, fresh ? 1 : 0, status == REGISTER_OK ? "ok" : "table-full");

  uint8_t out[CAM_REGISTER_LEN] = {};
  PeerPacketHead(out, CAM_REGISTER_LEN, p[PKT_SEQNO], CAM_REGISTER_RESP_OP, P2PD_MAGIC_ID);
  memcpy(out + REGR_CAM_ID, rec.camId, 3);
  memcpy(out + REGR_WAN_IP, &rx.from.sin_addr.s_addr, 4);
  memcpy(out + REGR_WAN_PORT, &rx.from.sin_port, 2);
  out[REGR_STATUS] = status;
  const uint16_t interval = htons(REGISTER_INTERVAL_S);
  memcpy(out + REGR_INTERVAL, &interval, 2);
  char detail[96];
  snprintf(detail, sizeof detail, " cam=%s status=%u wan=%s", id, status, addr);
  SendPlain(*rx.on, rx.from, out, CAM_REGISTER_LEN, detail);
}

// A port-information packet too short to read: logged, and true.
static bool TooShort(const Rx& rx) {
  if (rx.len >= PINFO_MIN_LEN) return false;
  char addr[32];
  PeerFormatAddr(rx.from, addr, sizeof addr);
  SimEvent("broker port=%u from=%s len=%d error=short", rx.on->port, addr, rx.len);
  return true;
}

void BrokerPortInfoReq(const Rx& rx) {
  if (TooShort(rx)) return;
  const uint8_t* camId = rx.pkt + PINFO_CAM_ID;
  const CameraRecord* cam = CameraTableFind(camId);
  if (!cam) {
    BrokerError(rx, "not-registered");
    return;
  }
  const Listener* link = cam->linked ? ListenerOfPort(cam->linkPort) : nullptr;
  if (!link) {
    // A camera from the command line has nobody behind it to answer.
    BrokerError(rx, "not-linked");
    return;
  }
  const int64_t now = SimNowMs();
  Exchange& x = *TakeExchange(camId, rx.pkt + PINFO_VTL_ID, now);
  x.used = true;
  memcpy(x.camId, camId, 3);
  memcpy(x.vtlId, rx.pkt + PINFO_VTL_ID, 4);
  x.on = rx.on;
  x.viewer = rx.from;
  x.seq = rx.pkt[PKT_SEQNO];
  x.natOrder = rx.pkt[PINFO_NAT_ORDER];
  memcpy(&x.wanIpNet, rx.pkt + PINFO_WAN_IP, 4);
  x.atMs = now;

  uint8_t out[PINFO_LEN];
  CopyPortInfo(rx, out);
  out[PKT_MAGIC] = P2PD_MAGIC_ID;
  memcpy(out + FWD_VIEWER_IP, &rx.from.sin_addr.s_addr, 4);
  memcpy(out + FWD_VIEWER_PORT, &rx.from.sin_port, 2);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = cam->ipNet;
  to.sin_port = cam->portNet;
  char id[10], vtl[12], viewer[32], detail[128];
  PeerFormatCamId9(camId, id);
  FormatVtl(x.vtlId, vtl, sizeof vtl);
  PeerFormatAddr(rx.from, viewer, sizeof viewer);
  snprintf(detail, sizeof detail, " cam=%s vtl=%s viewer=%s forward=camera", id, vtl, viewer);
  SendPlain(*link, to, out, PINFO_LEN, detail);
}

void BrokerPortInfoResp(const Rx& rx) {
  if (TooShort(rx)) return;
  if (rx.pkt[PKT_MAGIC] != IPC_MAGIC_ID) {
    BrokerError(rx, "not-a-camera");
    return;
  }
  Exchange* x = FindExchange(rx.pkt + PINFO_CAM_ID, rx.pkt + PINFO_VTL_ID, SimNowMs());
  if (!x) {
    BrokerError(rx, "no-pending");
    return;
  }
  uint8_t out[PINFO_LEN];
  CopyPortInfo(rx, out);
  out[PKT_SEQNO] = x->seq;
  out[PKT_OP] = PORT_INFO_RESP_OP;
  out[PKT_VERSION] = 1;
  out[PKT_MAGIC] = P2PD_MAGIC_ID;
  out[PINFO_FVER] = 0;
  // The camera's WAN address is where its answer came from, as for its registration.
  memcpy(out + PINFO_WAN_IP, &rx.from.sin_addr.s_addr, 4);
  memcpy(out + PINFO_WAN_PORT, &rx.from.sin_port, 2);
  const bool adjust = x->natOrder == PINFO_ORDER_ADJUSTABLE && x->wanIpNet != rx.from.sin_addr.s_addr;
  if (adjust) {
    // The service adds this to the WAN port it announced and asks once more.
    const uint16_t delta = htons(g_portDelta);
    memcpy(out + PINFO_WAN_PORT, &delta, 2);
  }

  uint32_t lanIp;
  uint16_t lanPort;
  memcpy(&lanIp, out + PINFO_LAN_IP, 4);
  memcpy(&lanPort, out + PINFO_LAN_PORT, 2);
  char id[10], vtl[12], lan[20], wan[32], detail[192];
  PeerFormatCamId9(x->camId, id);
  FormatVtl(x->vtlId, vtl, sizeof vtl);
  PeerFormatIp(lanIp, lan, sizeof lan);
  PeerFormatAddr(rx.from, wan, sizeof wan);
  int n = snprintf(detail, sizeof detail, " cam=%s vtl=%s cam_lan=%s:%u cam_wan=%s order=%u", id, vtl, lan,
                   ntohs(lanPort), wan, out[PINFO_NAT_ORDER]);
  if (adjust && n > 0 && static_cast<size_t>(n) < sizeof detail)
    snprintf(detail + n, sizeof detail - static_cast<size_t>(n), " port_delta=%u", g_portDelta);
  SendAnswer(*x->on, x->viewer, PORT_INFO_REQ_OP, out, PINFO_LEN, detail);
}
