// The camera's side of the proxy: relay packets arriving on window 0's streaming channel.
#include "core/log.h"
#include "media/rtsp_channel.h"
#include "media/rtsp_context.h"
#include "media/rtsp_proxy.h"
#include "p2p/control_msg.h"

namespace {
// The camera's RTSP text: acknowledged at once, then passed to the player, a SETUP answer
// possibly with its server ports rewritten first.
void RtspTextFromCamera(uint8_t* pkt, int len, SockInfo* entry) {
  SetRelayHeader(RELAY_RTSP, RELAY_KIND_ACK, pkt[2]);
  uint8_t ack[TUNNEL_PKT_HEADER_LEN + RELAY_HEADER_LEN];
  int ackLen = BuildRelayPacket(entry, ack, nullptr, 0);
  SockSendTo(entry->sockfd, ack, ackLen, &entry->peer);
  entry->txMsg_len = 0;  // an answer means the request arrived

  char* text = reinterpret_cast<char*>(pkt + RELAY_HEADER_LEN);
  int textLen = len - RELAY_HEADER_LEN;
  if (rtsp_client.rtpV_srv_fd == 0 || rtsp_client.rtpA_srv_fd == 0) RtspSetupResponse(text, textLen);
  if (rtsp_client.fd <= 0 || SockSend(rtsp_client.fd, text, textLen) != textLen)
    LogMessage("\n FAIELD to send RTSP response to player!\n");
}

struct MediaRoute {
  SOCKET RtspClient::*fd;
  sockaddr_in RtspClient::*player;
  const char* notReady;
  const char* sendFailed;
};

// Types 2..5 in order.
constexpr MediaRoute MEDIA_ROUTES[] = {
    {&RtspClient::rtpV_srv_fd, &RtspClient::rtpV_player,
     "\n Err - comes in video data, but rtpV_srv_fd is not ready!\n",
     "\n FAIELD to send Video RTP to player!\n"},
    {&RtspClient::rtcpV_srv_fd, &RtspClient::rtcpV_player,
     "\n Err - comes in video data, but rtcpV_srv_fd is not ready!\n",
     "\n FAIELD to send Video RTCP to player!\n"},
    {&RtspClient::rtpA_srv_fd, &RtspClient::rtpA_player,
     "\n Err - comes in Audio data, but rtpA_srv_fd is not ready!\n",
     "\n FAIELD to send Audio RTP to player!\n"},
    {&RtspClient::rtcpA_srv_fd, &RtspClient::rtcpA_player,
     "\n Err - comes in Audio data, but rtcpA_srv_fd is not ready!\n",
     "\n FAIELD to send Audio RTCP to player!\n"},
};

// RTP/RTCP goes to the player straight from the received datagram, from the proxy's
// socket of that track.
void MediaFromCamera(const MediaRoute& route, const uint8_t* pkt, int len) {
  SOCKET fd = rtsp_client.*route.fd;
  if (fd == 0) {
    LogMessage("%s", route.notReady);
    return;
  }
  int n = len - RELAY_HEADER_LEN;
  if (SockSendTo(fd, pkt + RELAY_HEADER_LEN, n, &(rtsp_client.*route.player)) != n)
    LogMessage("%s", route.sendFailed);
}
}  // namespace

int HandleRtspRelayPacket(uint8_t* pkt, int len, SockInfo* entry) {
  if (len >= 2 && pkt[1] == RELAY_KIND_ACK) {
    // The pending RTSP request is done.
    entry->reTx_cnt = 0;
    entry->txMsg_len = 0;
    return 0;
  }
  if (len < RELAY_HEADER_LEN) return -1;
  switch (pkt[0]) {
    case RELAY_RTSP:
      RtspTextFromCamera(pkt, len, entry);
      break;
    case RELAY_VIDEO_RTP:
    case RELAY_VIDEO_RTCP:
    case RELAY_AUDIO_RTP:
    case RELAY_AUDIO_RTCP:
      MediaFromCamera(MEDIA_ROUTES[pkt[0] - RELAY_VIDEO_RTP], pkt, len);
      break;
    case RELAY_CONTROL:
      // A control answer over the media channel (fast connect).
      HandleControlMsgOverMedia(entry, pkt, len);
      break;
    default:
      break;  // anything else is not ours
  }
  return 0;
}
