#include "relay_tunnels.h"

#include <cstdio>
#include <cstring>

#include "../shared/camera_wire.h"
#include "../shared/peer_packet.h"
#include "../shared/peer_text.h"
#include "../shared/relay_link.h"
#include "camera_links.h"
#include "core/packet.h"
#include "relay_log.h"

namespace {

const RelayOptions* g_opts = nullptr;

// A tunnel closed for a full queue lost data: said even with --quiet (a benchmark reads it).
void TunnelLine(const char* text) {
  if (strstr(text, " why=queue-full"))
    RelayNote("%s", text);
  else
    RelayEvent("%s", text);
}

// What a payload is, for the log: " op=NAME seq=N magic=0xNN" for a scrambled packet
// (" marker=1" behind 99 99 99 99), else " raw=0xNN" with its first byte. raw: not a packet.
void Describe(const uint8_t* p, int len, char* out, size_t size, bool* raw) {
  uint8_t clear[TF_MAX_PAYLOAD];
  const int skip = HasMediaControlMarker(p, len) ? MEDIA_CONTROL_MARKER_LEN : 0;
  const int n = len - skip;
  memcpy(clear, p + skip, static_cast<size_t>(n));
  *raw = !(n >= 8 && DecryptPkt(clear, static_cast<uint16_t>(n)) == 0 && clear[PKT_LENGTH] == n);
  if (*raw) {
    snprintf(out, size, " raw=0x%02x", p[0]);
    return;
  }
  char op[48];
  PeerFormatOp(clear[PKT_OP], op, sizeof op);
  snprintf(out, size, " %s seq=%u magic=0x%02x%s", op, clear[PKT_SEQNO], clear[PKT_MAGIC], skip ? " marker=1" : "");
}

// Packets are logged; raw media (RTSP, RTP) only the first each way, unless --log-media.
void LogPass(ServedTunnel& t, const char* dir, bool media, const uint8_t* p, int len) {
  char what[96];
  bool raw = false;
  Describe(p, len, what, sizeof what, &raw);
  uint32_t& count = dir[0] == 'r' ? t.rawIn : t.rawOut;
  if (raw && count++ > 0 && !g_opts->logMedia) return;
  RelayEvent("%s tunnel=%08x frame=%s len=%d%s%s", dir, t.id, media ? "media" : "control", len, what,
             raw && count == 1 ? " first=1" : "");
}

void AnswerConnect(ServedTunnel& t, const uint8_t* req) {
  uint8_t rep[TUNNEL_CONNECT_LEN] = {};
  PeerPacketHead(rep, TUNNEL_CONNECT_LEN, req[PKT_SEQNO], TUNNEL_CONNECT_RESP_OP, HTTP_RELAY_SERVER_MAGIC_ID);
  rep[6] = 0x11;
  memcpy(rep + TC_CAM_ID, t.camId, 3);
  memcpy(rep + TC_VTL_ID, t.vtlId, 4);
  char id[10], vtl[9];
  PeerFormatCamId9(t.camId, id);
  PeerFormatHex(t.vtlId, 4, vtl, sizeof vtl);
  RelayEvent("tx tunnel=%08x frame=connect op=TUNNEL_CONNECT_RESP_OP seq=%u len=%d magic=0x%02x cam=%s vtl=%s "
             "link=%s",
             t.id, rep[PKT_SEQNO], TUNNEL_CONNECT_LEN, rep[PKT_MAGIC], id, vtl, LinkName(t.link));
  PeerScramble(rep, TUNNEL_CONNECT_LEN);
  TsSend(t, TF_CONNECT, rep, TUNNEL_CONNECT_LEN);
}

// TUNNEL_CONNECT_REQ_OP: the tunnel is joined with the camera's link and answered; a
// repeated request (the service resends until answered) is answered again.
void OnConnect(ServedTunnel& t, const uint8_t* payload, int len) {
  uint8_t req[TF_MAX_PAYLOAD];
  memcpy(req, payload, static_cast<size_t>(len));
  if (len < TUNNEL_CONNECT_MIN_LEN || DecryptPkt(req, static_cast<uint16_t>(len)) != 0 ||
      req[PKT_OP] != TUNNEL_CONNECT_REQ_OP || req[PKT_MAGIC] != P2PC_MAGIC_ID) {
    RelayEvent("rx tunnel=%08x frame=connect len=%d error=not-a-connect-request", t.id, len);
    return;
  }
  char id[10], vtl[9];
  PeerFormatCamId9(req + TC_CAM_ID, id);
  PeerFormatHex(req + TC_VTL_ID, 4, vtl, sizeof vtl);
  RelayEvent("rx tunnel=%08x frame=connect op=TUNNEL_CONNECT_REQ_OP seq=%u len=%d magic=0x%02x cam=%s vtl=%s", t.id,
             req[PKT_SEQNO], len, req[PKT_MAGIC], id, vtl);
  if (t.connected) {
    if (memcmp(t.camId, req + TC_CAM_ID, 3) != 0 || memcmp(t.vtlId, req + TC_VTL_ID, 4) != 0) {
      RelayEvent("connect tunnel=%08x cam=%s vtl=%s error=other-channel", t.id, id, vtl);
      return;
    }
    AnswerConnect(t, req);
    return;
  }
  const int link = LinkOfCamera(req + TC_CAM_ID);
  if (link < 0) {
    // No answer would come: ending the tunnel tells the service at once.
    RelayEvent("connect tunnel=%08x cam=%s error=camera-not-linked", t.id, id);
    TsClose(t, "camera-not-linked");
    return;
  }
  t.connected = true;
  t.link = link;
  memcpy(t.camId, req + TC_CAM_ID, 3);
  memcpy(t.vtlId, req + TC_VTL_ID, 4);
  RelayEvent("connect tunnel=%08x cam=%s vtl=%s link=%s", t.id, id, vtl, LinkName(link));
  if (!LinkSend(link, LINK_OPEN, t.id, t.vtlId, 4)) return;  // the link's end closed the tunnel
  AnswerConnect(t, req);
}

void OnFrame(ServedTunnel& t, uint8_t code, const uint8_t* payload, int len) {
  if (code == TF_CONNECT) {
    OnConnect(t, payload, len);
    return;
  }
  const bool media = code == TF_MEDIA;
  if (!t.connected) {
    ++t.dropped;
    RelayEvent("rx tunnel=%08x frame=%s len=%d error=not-connected", t.id, media ? "media" : "control", len);
    return;
  }
  LogPass(t, "rx", media, payload, len);
  LinkSend(t.link, media ? LINK_MEDIA : LINK_CONTROL, t.id, payload, len);
}

void OnClose(ServedTunnel& t, const char*) {
  if (t.connected) LinkSend(t.link, LINK_CLOSE, t.id, nullptr, 0);
}

}  // namespace

int TunnelsStart(const RelayOptions& opts) {
  g_opts = &opts;
  TsSetLog(TunnelLine);
  TunnelHandlers h{};
  h.onFrame = OnFrame;
  h.onClose = OnClose;
  return TsStart(opts.addrNet, opts.port, h, opts.faults);
}

void FromCamera(ServedTunnel& t, bool media, const uint8_t* payload, int len) {
  LogPass(t, "tx", media, payload, len);
  TsSend(t, media ? TF_MEDIA : TF_CONTROL, payload, len);
}

void TunnelsOfLinkGone(int link) {
  for (int i = 0; ServedTunnel* t = TsTunnelAt(i); ++i) {
    if (t->used && t->connected && t->link == link) {
      t->connected = false;  // nothing goes back on the closed link
      TsClose(*t, "camera-gone");
    }
  }
}
