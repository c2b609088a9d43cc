#include "relay.h"

#include <cstdio>
#include <cstring>

#include "cam_log.h"
#include "camera.h"
#include "p2p_out.h"
#include "rtsp_server.h"
#include "session.h"
#include "../shared/camera_wire.h"

namespace {
constexpr int MEDIA_HEAD_BYTES = 8;  // of a received RTP/RTCP packet, in its log line

const char* TypeName(uint8_t type) {
  switch (type) {
    case RELAY_TYPE_RTSP: return "rtsp";
    case RELAY_TYPE_VIDEO_RTP: return "video-rtp";
    case RELAY_TYPE_VIDEO_RTCP: return "video-rtcp";
    case RELAY_TYPE_AUDIO_RTP: return "audio-rtp";
    case RELAY_TYPE_AUDIO_RTCP: return "audio-rtcp";
    default: return "?";
  }
}

void SendAck(Session& s, uint8_t seq) {
  const uint8_t ack[RELAY_HDR_LEN] = {RELAY_TYPE_RTSP, RELAY_KIND_ACK, seq, 0};
  char addr[32];
  FormatAddr(s.peer, addr, sizeof addr);
  CamEvent("tx to=%s relay=ack type=rtsp seq=%u len=%d", addr, seq, RELAY_HDR_LEN);
  SendBytes(s.peer, ack, RELAY_HDR_LEN);
}

// The first line of an RTSP text, for the log.
void FirstLine(const uint8_t* text, int len, char* out, size_t size) {
  size_t n = 0;
  while (n < static_cast<size_t>(len) && n + 1 < size && text[n] != '\r' && text[n] != '\n') {
    out[n] = (text[n] >= 0x20 && text[n] < 0x7F && text[n] != '"') ? static_cast<char>(text[n]) : '?';
    ++n;
  }
  out[n] = '\0';
}

}  // namespace

void OnRelayPacket(const sockaddr_in& from, const uint8_t* p, int len) {
  char addr[32];
  FormatAddr(from, addr, sizeof addr);
  Session* s = FindStreamingSession(from);
  if (len < RELAY_HDR_LEN || !s) {
    CamEvent("rx from=%s len=%d error=%s", addr, len, len < RELAY_HDR_LEN ? "short" : "not-a-stream");
    return;
  }
  const uint8_t type = p[0], kind = p[1], seq = p[2];
  const bool media = type >= RELAY_TYPE_VIDEO_RTP && type <= RELAY_TYPE_AUDIO_RTCP;
  if (g_cam.silent) {
    if (!media || g_cam.opts->logMedia)
      CamEvent("rx from=%s relay=%s type=%s seq=%u len=%d ignored=silent", addr, kind == RELAY_KIND_ACK ? "ack" : "data",
               TypeName(type), seq, len);
    return;
  }
  s->lastRxMs = CamNowMs();
  if (kind == RELAY_KIND_ACK) {
    CamEvent("rx from=%s relay=ack type=%s seq=%u len=%d", addr, TypeName(type), seq, len);
    return;
  }
  if (type == RELAY_TYPE_RTSP) {
    char line[120];
    FirstLine(p + RELAY_HDR_LEN, len - RELAY_HDR_LEN, line, sizeof line);
    CamEvent("rx from=%s relay=data type=rtsp seq=%u len=%d text=\"%s\"", addr, seq, len, line);
    SendAck(*s, seq);
    // A resent request (its acknowledgement was lost) is answered once only.
    const char* text = reinterpret_cast<const char*>(p + RELAY_HDR_LEN);
    if (RtspIsRepeat(s->rtsp, seq, text, len - RELAY_HDR_LEN)) {
      CamEvent("note relay seq=%u repeat=1", seq);
      return;
    }
    RtspOnText(*s, text, len - RELAY_HDR_LEN);
    return;
  }
  // The player's receiver reports: nothing to do with them but count them, and say how
  // each begins, so that a test can tell whose they are.
  if (media) s->mediaRxCount[type - RELAY_TYPE_VIDEO_RTP]++;
  if (g_cam.opts->logMedia && media) {
    char head[2 * MEDIA_HEAD_BYTES + 1];
    PeerFormatHex(p + RELAY_HDR_LEN, static_cast<size_t>(len - RELAY_HDR_LEN < MEDIA_HEAD_BYTES ? len - RELAY_HDR_LEN : MEDIA_HEAD_BYTES),
                  head, sizeof head);
    CamEvent("rx from=%s relay=data type=%s seq=%u len=%d head=%s", addr, TypeName(type), seq, len, head);
  } else if (!media) {
    CamEvent("rx from=%s relay=data type=%s seq=%u len=%d", addr, TypeName(type), seq, len);
  }
}

void SendRelayText(Session& s, const char* text, int len) {
  char addr[32];
  FormatAddr(s.peer, addr, sizeof addr);
  for (int at = 0; at < len; at += RELAY_RTSP_CHUNK) {
    const int n = len - at < RELAY_RTSP_CHUNK ? len - at : RELAY_RTSP_CHUNK;
    uint8_t pkt[RELAY_HDR_LEN + RELAY_RTSP_CHUNK];
    pkt[0] = RELAY_TYPE_RTSP;
    pkt[1] = RELAY_KIND_DATA;
    pkt[2] = ++s.relaySeq;
    pkt[3] = 0;
    memcpy(pkt + RELAY_HDR_LEN, text + at, static_cast<size_t>(n));
    char line[120];
    FirstLine(pkt + RELAY_HDR_LEN, n, line, sizeof line);
    CamEvent("tx to=%s relay=data type=rtsp seq=%u len=%d text=\"%s\"", addr, pkt[2], n + RELAY_HDR_LEN, line);
    SendBytes(s.peer, pkt, n + RELAY_HDR_LEN);
  }
}

void ForwardMedia(uint8_t type, const uint8_t* data, int len) {
  if (g_cam.silent) return;
  const int track = type >= RELAY_TYPE_AUDIO_RTP ? 1 : 0;
  const int counter = type - RELAY_TYPE_VIDEO_RTP;
  uint8_t pkt[RELAY_HDR_LEN + 2048];
  if (len > 2048) return;
  memcpy(pkt + RELAY_HDR_LEN, data, static_cast<size_t>(len));
  for (int i = 0; Session* s = SessionAt(i); ++i) {
    if (!s->used || !RtspWantsTrack(*s, track)) continue;
    pkt[0] = type;
    pkt[1] = RELAY_KIND_DATA;
    pkt[2] = ++s->relaySeq;
    pkt[3] = 0;
    if (s->mediaCount[counter]++ == 0 || g_cam.opts->logMedia) {
      char addr[32], vtl[9];
      FormatAddr(s->peer, addr, sizeof addr);
      PeerFormatHex(s->vtlId, 4, vtl, sizeof vtl);
      CamEvent("tx to=%s relay=data type=%s seq=%u len=%d vtl=%s%s", addr, TypeName(type), pkt[2],
               len + RELAY_HDR_LEN, vtl, s->mediaCount[counter] == 1 ? " first=1" : "");
    }
    SendBytes(s->peer, pkt, len + RELAY_HDR_LEN);
  }
}
