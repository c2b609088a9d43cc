// The camera's answer to a SETUP: the proxy binds its own RTP/RTCP pair for the track on
// the ports the camera announced, or as near as it can with the same number of digits,
// and then tells the player the ports it really got.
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

// Binds the track's pair; 0 with the ports bound, or -1 after every attempt failed.
int BindTrackPair(bool video, SOCKET* rtpFd, SOCKET* rtcpFd, int camRtp, int camRtcp,
                  uint16_t* rtpPort, uint16_t* rtcpPort) {
  uint16_t want = static_cast<uint16_t>(camRtp);
  for (int attempt = 0; attempt < RTSP_SETUP_ATTEMPTS; attempt++) {
    uint16_t rtp = want;
    int rv = SocketOpenBind(SOCK_DGRAM, rtpFd, PROXY_MEDIA_ADDR, &rtp, RTSP_RTP_BIND_STEP,
                            RTSP_RTP_BIND_RETRIES);
    if (*rtpFd > 0) want = rtp;  // the next attempt starts from the port last bound
    if (rv < 0) {
      ClosePair(rtpFd, rtcpFd);
      continue;
    }
    bool rtpMoved = rtp != camRtp;
    uint16_t rtcp = static_cast<uint16_t>(rtpMoved ? rtp + 1 : camRtcp);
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
      want = static_cast<uint16_t>(rtp + RTSP_RTP_BIND_STEP);
      continue;
    }
    *rtpPort = rtp;
    *rtcpPort = rtcp;
    return 0;
  }
  return -1;
}
}  // namespace

int RtspSetupResponse(char* text, int len) {
  if (len <= 0) return -1;
  std::string_view view(text, static_cast<size_t>(len));
  if (!RtspStartsWith(view, "RTSP/1.0 200 OK")) return -1;
  RtspTransport t;
  if (ParseRtspTransportPorts(view, RTSP_SERVER_PORT_KEY, false, &t) != RTSP_PARSE_OK) return -4;
  if (t.rtpPort > UINT16_MAX || t.rtcpPort > UINT16_MAX) return -4;  // five digits, no port

  // A response without a CSeq answers no SETUP we know of.
  bool video;
  if (t.cseq >= 0 && t.cseq == rtsp_client.videoCSeq)
    video = true;
  else if (t.cseq >= 0 && t.cseq == rtsp_client.audioCSeq)
    video = false;
  else
    return -4;
  SOCKET* rtpFd = video ? &rtsp_client.rtpV_srv_fd : &rtsp_client.rtpA_srv_fd;
  SOCKET* rtcpFd = video ? &rtsp_client.rtcpV_srv_fd : &rtsp_client.rtcpA_srv_fd;
  if (*rtpFd != 0) return -4;

  uint16_t rtp = 0, rtcp = 0;
  if (BindTrackPair(video, rtpFd, rtcpFd, t.rtpPort, t.rtcpPort, &rtp, &rtcp) != 0)
    return video ? -2 : -3;
  if (rtp == t.rtpPort && rtcp == t.rtcpPort) return 0;

  LogMessage("\n bind to another RTCP port %d (org %d) for %s\n", rtcp, t.rtcpPort,
             video ? "Video" : "Audio");
  return RewriteServerPort(text, len, t.rtpPort, t.rtcpPort, rtp, rtcp);
}
