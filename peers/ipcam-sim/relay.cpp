#include "relay.h"

#include <cstdio>
#include <cstring>

#include "cam_log.h"
#include "context.h"
#include "p2p_out.h"
#include "relay_out.h"
#include "rtsp_server.h"
#include "session.h"
#include "../shared/camera_wire.h"

namespace {
constexpr int MEDIA_HEAD_BYTES = 8;  // of a received RTP/RTCP packet, in its log line

void SendAck(CamContext& cam, Session& s, uint8_t seq) {
  const uint8_t ack[RELAY_HDR_LEN] = {RELAY_TYPE_RTSP, RELAY_KIND_ACK, seq, 0};
  char addr[32];
  FormatAddr(cam, s.peer, addr, sizeof addr);
  CamEvent("tx to=%s relay=ack type=rtsp seq=%u len=%d", addr, seq, RELAY_HDR_LEN);
  SendBytes(cam, s.peer, ack, RELAY_HDR_LEN);
}

}  // namespace

void OnRelayPacket(CamContext& cam, const sockaddr_in& from, const uint8_t* p, int len) {
  char addr[32];
  FormatAddr(cam, from, addr, sizeof addr);
  Session* s = FindStreamingSession(cam.sessions, from);
  if (len < RELAY_HDR_LEN || !s) {
    CamEvent("rx from=%s len=%d error=%s", addr, len, len < RELAY_HDR_LEN ? "short" : "not-a-stream");
    return;
  }
  const uint8_t type = p[0], kind = p[1], seq = p[2];
  const bool media = type >= RELAY_TYPE_VIDEO_RTP && type <= RELAY_TYPE_AUDIO_RTCP;
  if (cam.silent) {
    if (!media || cam.opts->logMedia)
      CamEvent("rx from=%s relay=%s type=%s seq=%u len=%d ignored=silent", addr, kind == RELAY_KIND_ACK ? "ack" : "data",
               RelayTypeName(type), seq, len);
    return;
  }
  s->lastRxMs = CamNowMs();
  if (kind == RELAY_KIND_ACK) {
    CamEvent("rx from=%s relay=ack type=%s seq=%u len=%d", addr, RelayTypeName(type), seq, len);
    return;
  }
  if (type == RELAY_TYPE_RTSP) {
    char line[120];
    FirstLine(p + RELAY_HDR_LEN, len - RELAY_HDR_LEN, line, sizeof line);
    CamEvent("rx from=%s relay=data type=rtsp seq=%u len=%d text=\"%s\"", addr, seq, len, line);
    SendAck(cam, *s, seq);
    // A resent request (its acknowledgement was lost) is answered once only.
    const char* text = reinterpret_cast<const char*>(p + RELAY_HDR_LEN);
    if (RtspIsRepeat(s->rtsp, seq, text, len - RELAY_HDR_LEN)) {
      CamEvent("note relay seq=%u repeat=1", seq);
      return;
    }
    RtspOnText(cam, *s, text, len - RELAY_HDR_LEN);
    return;
  }
  // The player's receiver reports: nothing to do with them but count them, and say how
  // each begins, so that a test can tell whose they are.
  if (media) s->mediaRxCount[type - RELAY_TYPE_VIDEO_RTP]++;
  if (cam.opts->logMedia && media) {
    char head[2 * MEDIA_HEAD_BYTES + 1];
    PeerFormatHex(p + RELAY_HDR_LEN, static_cast<size_t>(len - RELAY_HDR_LEN < MEDIA_HEAD_BYTES ? len - RELAY_HDR_LEN : MEDIA_HEAD_BYTES),
                  head, sizeof head);
    CamEvent("rx from=%s relay=data type=%s seq=%u len=%d head=%s", addr, RelayTypeName(type), seq, len, head);
  } else if (!media) {
    CamEvent("rx from=%s relay=data type=%s seq=%u len=%d", addr, RelayTypeName(type), seq, len);
  }
}

void ForwardMedia(CamContext& cam, uint8_t type, const uint8_t* data, int len) {
  if (cam.silent) return;
  const int track = type >= RELAY_TYPE_AUDIO_RTP ? 1 : 0;
  const int counter = type - RELAY_TYPE_VIDEO_RTP;
  uint8_t pkt[RELAY_HDR_LEN + 2048];
  if (len > 2048) return;
  memcpy(pkt + RELAY_HDR_LEN, data, static_cast<size_t>(len));
  for (int i = 0; Session* s = SessionAt(cam.sessions, i); ++i) {
    if (!s->used || !RtspWantsTrack(*s, track)) continue;
    pkt[0] = type;
    pkt[1] = RELAY_KIND_DATA;
    pkt[2] = ++s->relaySeq;
    pkt[3] = 0;
    if (s->mediaCount[counter]++ == 0 || cam.opts->logMedia) {
      char addr[32], vtl[9];
      FormatAddr(cam, s->peer, addr, sizeof addr);
      PeerFormatHex(s->vtlId, 4, vtl, sizeof vtl);
      CamEvent("tx to=%s relay=data type=%s seq=%u len=%d vtl=%s%s", addr, RelayTypeName(type), pkt[2],
               len + RELAY_HDR_LEN, vtl, s->mediaCount[counter] == 1 ? " first=1" : "");
    }
    SendBytes(cam, s->peer, pkt, len + RELAY_HDR_LEN);
  }
}
