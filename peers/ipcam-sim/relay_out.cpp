#include "relay_out.h"

#include <cstdio>
#include <cstring>

#include "../shared/camera_wire.h"
#include "cam_log.h"
#include "p2p_out.h"

void FirstLine(const uint8_t* text, int len, char* out, size_t size) {
  size_t n = 0;
  while (n < static_cast<size_t>(len) && n + 1 < size && text[n] != '\r' && text[n] != '\n') {
    out[n] = (text[n] >= 0x20 && text[n] < 0x7F && text[n] != '"') ? static_cast<char>(text[n]) : '?';
    ++n;
  }
  out[n] = '\0';
}

const char* RelayTypeName(uint8_t type) {
  switch (type) {
    case RELAY_TYPE_RTSP: return "rtsp";
    case RELAY_TYPE_VIDEO_RTP: return "video-rtp";
    case RELAY_TYPE_VIDEO_RTCP: return "video-rtcp";
    case RELAY_TYPE_AUDIO_RTP: return "audio-rtp";
    case RELAY_TYPE_AUDIO_RTCP: return "audio-rtcp";
    default: return "?";
  }
}

void SendRelayText(CamContext& cam, Session& s, const char* text, int len) {
  char addr[32];
  FormatAddr(cam, s.peer, addr, sizeof addr);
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
    SendBytes(cam, s.peer, pkt, n + RELAY_HDR_LEN);
  }
}
