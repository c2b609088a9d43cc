// The camera's answer to a SETUP: the proxy binds its own RTP/RTCP pair for the track on
// the ports the camera announced, or as near as it can without adding digits, and then
// tells the player the ports it really got.
#include <cstdint>
#include <string_view>

#include "core/log.h"
#include "media/rtsp_context.h"
#include "media/rtsp_proxy.h"
#include "media/rtsp_text.h"
#include "media/socket_bind.h"

namespace {
constexpr const char* PROXY_MEDIA_ADDR = "127.0.0.1";

void ClosePair(SOCKET* rtp, SOCKET* rtcp) {
  for (SOCKET* s : {rtp, rtcp}) {
    if (*s > 0) SockClose(*s);
    *s = 0;
  }
}

// The pair the proxy may bind for a camera's answer (the rule in rtsp_proxy.h): both
// ports in range, and, when they are not the camera's own, numbers that fit over the
// camera's without more digits.
bool PairAllowed(const RtspTransport& cam, int rtp, int rtcp) {
  if (rtp < RTSP_MIN_MEDIA_PORT || rtcp != rtp + 1 || rtcp > UINT16_MAX) return false;
  if (rtp == cam.rtpPort && rtcp == cam.rtcpPort) return true;
  return DecimalDigits(rtp) <= cam.rtpDigits && DecimalDigits(rtcp) <= cam.rtcpDigits;
}

// Binds the track's pair; 0 with the ports bound, or -1 after every attempt failed.
int BindTrackPair(bool video, SOCKET* rtpFd, SOCKET* rtcpFd, const RtspTransport& cam,
                  uint16_t* rtpPort, uint16_t* rtcpPort) {
  int want = cam.rtpPort;
  int step = RTSP_RTP_BIND_STEP;
  for (int attempt = 0; attempt < RTSP_SETUP_ATTEMPTS; attempt++) {
    // One attempt's search goes at most RTSP_RTP_BIND_RETRIES steps from want, turning
    // only where going up adds a digit (far above the range's floor): it never starts
    // outside the range and goes down only from far enough above its floor.
    if (want < RTSP_MIN_MEDIA_PORT) {
      want = RTSP_MIN_MEDIA_PORT;
      step = RTSP_RTP_BIND_STEP;
    }
    if (want > UINT16_MAX - 1) {
      want = UINT16_MAX - 1;
      step = -RTSP_RTP_BIND_STEP;
    }
    if (step < 0 && want - RTSP_RTP_BIND_STEP * RTSP_RTP_BIND_RETRIES < RTSP_MIN_MEDIA_PORT)
      step = RTSP_RTP_BIND_STEP;
    uint16_t rtp = static_cast<uint16_t>(want);
    int rv = SocketOpenBind(SOCK_DGRAM, rtpFd, PROXY_MEDIA_ADDR, &rtp, step, RTSP_RTP_BIND_RETRIES);
    if (*rtpFd > 0) want = rtp;  // the next attempt starts from the port last bound
    if (rv < 0) {
      ClosePair(rtpFd, rtcpFd);
      continue;
    }
    bool rtpMoved = rtp != cam.rtpPort;
    // RTCP right after RTP, wherever the camera put its own.
    int rtcpWanted = rtp + 1;
    if (!PairAllowed(cam, rtp, rtcpWanted)) {
      ClosePair(rtpFd, rtcpFd);
      // At the top of the range or of the digits the pair cannot go: search downwards
      // from here on.
      step = -RTSP_RTP_BIND_STEP;
      want = rtp + step;
      continue;
    }
    uint16_t rtcp = static_cast<uint16_t>(rtcpWanted);
    int rv2 = SocketOpenBind(SOCK_DGRAM, rtcpFd, PROXY_MEDIA_ADDR, &rtcp, RTSP_RTP_BIND_STEP, 0);
    if (rv2 == BIND_OTHER_PORT) {
      // Without retries the port cannot move; should it, the pair is not trusted.
      if (!rtpMoved)
        LogMessage("\n Err - why? no increase number, and retry cnt = 0, still rv == 1\n");
      else if (video)
        LogMessage("\n Err - V why? no increase number, and retry cnt = 0, still rv == 1\n");
      else
        LogMessage("\n Err - A why? no increase number, and retry cnt = 0, still rv == 1\n");
    }
    if (rv2 != BIND_WANTED_PORT) {
      ClosePair(rtpFd, rtcpFd);
      // Starting again at the same RTP port would meet the same busy RTCP port: move on.
      want = rtp + step;
      continue;
    }
    *rtpPort = rtp;
    *rtcpPort = rtcp;
    return 0;
  }
  return -1;
}
}  // namespace

int RtspSetupResponse(char* text, int* len) {
  if (*len <= 0) return RTSP_SETUP_NOT_OK;
  std::string_view view(text, static_cast<size_t>(*len));
  if (!RtspStartsWith(view, "RTSP/1.0 200 OK")) return RTSP_SETUP_NOT_OK;
  RtspTransport t;
  if (ParseRtspTransportPorts(view, RTSP_SERVER_PORT_KEY, false, &t) != RTSP_PARSE_OK)
    return RTSP_SETUP_NOT_MATCHED;
  if (t.rtpPort > UINT16_MAX || t.rtcpPort > UINT16_MAX) return RTSP_SETUP_NOT_MATCHED;

  // Only an answer whose CSeq is that of a SETUP the player sent; a CSeq the player never
  // used (a context reset to zero included) answers nothing.
  RtspClient& c = rtsp_client;
  bool video;
  if (t.cseq >= 0 && c.videoSetup != RTSP_SETUP_NONE && t.cseq == c.videoCSeq)
    video = true;
  else if (t.cseq >= 0 && c.audioSetup != RTSP_SETUP_NONE && t.cseq == c.audioCSeq)
    video = false;
  else
    return RTSP_SETUP_NOT_MATCHED;
  uint8_t& setup = video ? c.videoSetup : c.audioSetup;
  if (setup == RTSP_SETUP_ANSWERED) return RTSP_SETUP_REPEATED;
  SOCKET* rtpFd = video ? &c.rtpV_srv_fd : &c.rtpA_srv_fd;
  SOCKET* rtcpFd = video ? &c.rtcpV_srv_fd : &c.rtcpA_srv_fd;
  if (*rtpFd != 0) return RTSP_SETUP_NOT_MATCHED;
  setup = RTSP_SETUP_ANSWERED;  // matched once, whatever the binding gives
  if (t.rtpPort < RTSP_MIN_MEDIA_PORT) {
    LogMessage("\n Err - SETUP answer names RTP port %d, below %d\n", t.rtpPort, RTSP_MIN_MEDIA_PORT);
    return RTSP_SETUP_REFUSED;
  }

  uint16_t rtp = 0, rtcp = 0;
  if (BindTrackPair(video, rtpFd, rtcpFd, t, &rtp, &rtcp) != 0)
    return video ? RTSP_SETUP_NO_VIDEO_PAIR : RTSP_SETUP_NO_AUDIO_PAIR;
  if (rtp == t.rtpPort && rtcp == t.rtcpPort) return RTSP_SETUP_UNCHANGED;

  LogMessage("\n bind to another RTCP port %d (org %d) for %s\n", rtcp, t.rtcpPort,
             video ? "Video" : "Audio");
  if (RewriteTransportPorts(text, len, t, rtp, rtcp) != 1) return RTSP_SETUP_NO_REWRITE;
  return RTSP_SETUP_REWRITTEN;
}
