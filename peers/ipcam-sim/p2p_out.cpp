#include "p2p_out.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "../shared/camera_wire.h"
#include "../shared/peer_packet.h"
#include "cam_log.h"
#include "context.h"
#include "core/packet.h"

namespace {

void LogTx(CamContext& cam, const sockaddr_in& to, const uint8_t* clear, int len, const char* via, const char* detail) {
  char addr[32], op[48], vtl[16] = "";
  FormatAddr(cam, to, addr, sizeof addr);
  PeerFormatOp(clear[PKT_OP], op, sizeof op);
  // Channel packets carry the channel's vtl_id at 9..12; the camera link does not.
  if (clear[PKT_OP] >= HELLO_OP && clear[PKT_OP] < LOCATE_CAM_REQ_OP) {
    memcpy(vtl, " vtl=", 5);
    PeerFormatHex(clear + CP_VTL_ID, 4, vtl + 5, sizeof vtl - 5);
  }
  CamEvent("tx to=%s %s seq=%u len=%d magic=0x%02x%s%s%s", addr, op, clear[PKT_SEQNO], len, clear[PKT_MAGIC], vtl,
           via, detail);
}

}  // namespace

int StartCameraPacket(CamContext& cam, uint8_t* out, uint8_t op, uint8_t seq, const uint8_t* vtlId) {
  const int len = op < STOP_OP ? CAM_SHORT_LEN : CAM_LONG_LEN;
  memset(out, 0, static_cast<size_t>(len));
  PeerPacketHead(out, len, seq, op, IPC_MAGIC_ID);
  memcpy(out + CP_CAM_ID, cam.opts->camId, 3);
  if (vtlId) memcpy(out + CP_VTL_ID, vtlId, 4);
  return len;
}

bool SendBytes(CamContext& cam, const sockaddr_in& to, const uint8_t* bytes, int len) {
  if (IsRelayAddr(to)) {
    if (cam.linkSend && cam.linkSend(cam, to, bytes, len)) return true;
    char addr[48];
    FormatAddr(cam, to, addr, sizeof addr);
    CamEvent("note to=%s len=%d error=tunnel-gone", addr, len);
    return false;
  }
  const ssize_t n = sendto(cam.fd, bytes, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to);
  if (n != len) {
    char addr[32];
    FormatAddr(cam, to, addr, sizeof addr);
    CamError("send of %d bytes to %s failed: %s", len, addr, strerror(errno));
    return false;
  }
  return true;
}

void SendP2P(CamContext& cam, const sockaddr_in& to, uint8_t* pkt, int len, const char* detail) {
  LogTx(cam, to, pkt, len, "", detail);
  PeerScramble(pkt, len);
  SendBytes(cam, to, pkt, len);
}

void SendOverMedia(CamContext& cam, const sockaddr_in& to, uint8_t* pkt, const char* detail) {
  LogTx(cam, to, pkt, CAM_LONG_LEN, " via=media", detail);
  uint8_t out[MEDIA_CONTROL_MARKER_LEN + CAM_LONG_LEN];
  memset(out, MEDIA_CONTROL_MARKER, MEDIA_CONTROL_MARKER_LEN);
  PeerScramble(pkt, CAM_LONG_LEN);
  memcpy(out + MEDIA_CONTROL_MARKER_LEN, pkt, CAM_LONG_LEN);
  SendBytes(cam, to, out, static_cast<int>(sizeof out));
}
