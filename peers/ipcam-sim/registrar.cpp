#include "registrar.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "../shared/camera_link.h"
#include "../shared/peer_packet.h"
#include "cam_log.h"
#include "context.h"
#include "core/packet.h"
#include "p2p_out.h"

namespace {

constexpr int64_t RETRY_MS = 1000;  // until a server answers

struct Server {
  // Zero after RegistrarStart, so the first tick sends at once.
  int64_t dueMs;
  uint8_t seq;        // of the latest registration sent
  bool registered;
  int64_t intervalMs;
};

Server g_servers[CAM_MAX_P2PD];
bool g_registered = false;

void SendRegistration(CamContext& cam, int i) {
  Server& s = g_servers[i];
  const CamOptions& o = *cam.opts;
  uint8_t pkt[CAM_REGISTER_LEN] = {};
  PeerPacketHead(pkt, CAM_REGISTER_LEN, ++s.seq, CAM_REGISTER_REQ_OP, IPC_MAGIC_ID);
  memcpy(pkt + REG_CAM_ID, o.camId, 3);
  const uint16_t port = htons(o.lanPort);
  memcpy(pkt + REG_LAN_IP, &o.lanIpNet, 4);
  memcpy(pkt + REG_LAN_PORT, &port, 2);
  pkt[REG_NAT] = o.natType;
  pkt[REG_MODEL] = o.modelId;
  pkt[REG_UPNP] = o.upnp;
  pkt[REG_FVER] = o.functionVersion;
  char id[10], detail[96];
  PeerFormatCamId9(o.camId, id);
  snprintf(detail, sizeof detail, " cam=%s nat=%u model=%u upnp=%u fver=0x%02x", id, o.natType, o.modelId, o.upnp,
           o.functionVersion);
  SendP2P(cam, o.p2pd[i], pkt, CAM_REGISTER_LEN, detail);
}

}  // namespace

void RegistrarStart(CamContext& cam) {
  for (int i = 0; i < cam.opts->p2pdCount; ++i) {
    g_servers[i] = Server{};
    g_servers[i].intervalMs = REGISTER_INTERVAL_S * 1000;
  }
}

void RegistrarTick(CamContext& cam, int64_t nowMs) {
  for (int i = 0; i < cam.opts->p2pdCount; ++i) {
    Server& s = g_servers[i];
    if (nowMs < s.dueMs) continue;
    SendRegistration(cam, i);
    s.dueMs = nowMs + (s.registered ? s.intervalMs : RETRY_MS);
  }
}

void RegistrarOnAnswer(CamContext& cam, const sockaddr_in& from, const uint8_t* p, int len) {
  char addr[32];
  FormatAddr(cam, from, addr, sizeof addr);
  const int i = P2pdIndex(*cam.opts, from);
  sockaddr_in wan{};
  wan.sin_family = AF_INET;
  memcpy(&wan.sin_addr.s_addr, p + REGR_WAN_IP, 4);
  memcpy(&wan.sin_port, p + REGR_WAN_PORT, 2);
  char wanText[32];
  FormatAddr(cam, wan, wanText, sizeof wanText);
  const uint8_t status = p[REGR_STATUS];
  CamEvent("rx from=%s op=CAM_REGISTER_RESP_OP seq=%u len=%d magic=0x%02x status=%u wan=%s", addr, p[PKT_SEQNO], len,
           p[PKT_MAGIC], status, wanText);
  if (i == cam.opts->p2pdCount || len < CAM_REGISTER_LEN || memcmp(p + REGR_CAM_ID, cam.opts->camId, 3) != 0) {
    CamEvent("note op=CAM_REGISTER_RESP_OP error=not-ours");
    return;
  }
  Server& s = g_servers[i];
  if (p[PKT_SEQNO] != s.seq) {
    CamEvent("note op=CAM_REGISTER_RESP_OP error=stale-seq want=%u", s.seq);
    return;
  }
  if (status != REGISTER_OK) {
    CamEvent("note op=CAM_REGISTER_RESP_OP error=refused status=%u", status);
    return;
  }
  uint16_t interval;
  memcpy(&interval, p + REGR_INTERVAL, 2);
  if (ntohs(interval) > 0) s.intervalMs = static_cast<int64_t>(ntohs(interval)) * 1000;
  if (!s.registered) {
    s.registered = true;
    s.dueMs = CamNowMs() + s.intervalMs;
    CamEvent("registered p2pd=%s wan=%s every=%ds", addr, wanText, static_cast<int>(s.intervalMs / 1000));
  }
  // The first server's view of our address is the one announced on the LAN path.
  if (!g_registered || i == 0) {
    cam.wanIpNet = wan.sin_addr.s_addr;
    cam.wanPortNet = wan.sin_port;
  }
  g_registered = true;
  StepAnswered(cam, Step::Register);
}

bool Registered() { return g_registered; }
