// The camera's side of the proxy: relay packets arriving on a streaming channel, of which
// only window 0's feed the player.
#include "core/drops.h"
#include "core/log.h"
#include "media/media_batch.h"
#include "media/rtsp_channel.h"
#include "media/rtsp_context.h"
#include "media/rtsp_interleaved.h"
#include "media/rtsp_proxy.h"
#include "media/rtsp_replay.h"
#include "media/rtsp_session_ids.h"
#include "p2p/control_msg.h"

namespace {
void Drop(const SockInfo* entry, const char* why) { CountDrop(DROP_MEDIA, why, &entry->peer); }

// Whether txMsg holds the player's RTSP request waiting for its acknowledgement (its
// relay header in *pending), not nothing or a control request over the media channel.
bool PendingRtspRequest(const SockInfo* entry, RelayHeader* pending = nullptr) {
  int at = 0;
  if (IsTunnel(entry)) {
    TunnelThreadHeader h;
    if (ReadTunnelThreadHeader(entry->txMsg, entry->txMsg_len, &h) != TTH_OK || h.op != RTSP_DATA_OP) return false;
    at = TUNNEL_THREAD_HEADER_LEN;
  }
  RelayHeader r;
  if (!ReadRelayHeader(entry->txMsg + at, entry->txMsg_len - at, &r)) return false;
  if (pending) *pending = r;
  return r.type == RELAY_RTSP && r.kind == RELAY_KIND_DATA;
}

// An acknowledgement ends the pending request only when it is for an RTSP request and,
// when it carries a sequence byte, for that request's sequence. A two-byte one carries
// nothing more to match: the caller's sender check is what guards it.
void AckFromCamera(const RelayHeader& ack, SockInfo* entry) {
  RelayHeader pending;
  if (!PendingRtspRequest(entry, &pending)) return Drop(entry, "acknowledgement without a pending RTSP request");
  if (ack.type != RELAY_RTSP) return Drop(entry, "acknowledgement of another type");
  if (ack.have >= 3 && ack.seq != pending.seq) return Drop(entry, "acknowledgement of another sequence");
  entry->reTx_cnt = 0;
  entry->txMsg_len = 0;
}

// The camera's RTSP text: acknowledged at once, then passed to the player, a SETUP answer
// possibly with its server ports rewritten first; a copy of an answer already matched, or
// one naming ports the proxy does not bind, is not passed.
void RtspTextFromCamera(const RelayHeader& rh, uint8_t* pkt, int len, SockInfo* entry) {
  SetRelayHeader(RELAY_RTSP, RELAY_KIND_ACK, rh.seq);
  uint8_t ack[TUNNEL_THREAD_HEADER_LEN + RELAY_HEADER_LEN];
  int ackLen = BuildRelayPacket(entry, ack, nullptr, 0);
  SendOnChannel(entry, ack, ackLen);
  // An answer means the request arrived.
  if (PendingRtspRequest(entry)) entry->txMsg_len = 0;

  char* text = reinterpret_cast<char*>(pkt + RELAY_HEADER_LEN);
  int textLen = len - RELAY_HEADER_LEN;
  // The answer to a request sent again on a re-opened channel is the proxy's own.
  if (RtspCameraAnswerTaken({text, static_cast<size_t>(textLen)})) return;
  int rv = RtspSetupResponse(text, &textLen);
  if (rv == RTSP_SETUP_REPEATED) return Drop(entry, "SETUP answer already matched");
  if (rv == RTSP_SETUP_REFUSED) return Drop(entry, "SETUP answer names a privileged port");
  // The player keeps the session id it was first given.
  const std::string_view toPlayer = RtspSessionToPlayer({text, static_cast<size_t>(textLen)});
  if (rtsp_client.fd <= 0 || !RtspTextToPlayer(toPlayer.data(), static_cast<int>(toPlayer.size())))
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
  if (fd <= 0) {
    LogMessage("%s", route.notReady);
    return;
  }
  int n = len - RELAY_HEADER_LEN;
  const sockaddr_in* to = &(rtsp_client.*route.player);
  if (MediaBatchHold(fd, pkt + RELAY_HEADER_LEN, n, to, route.sendFailed)) return;
  if (SockSendTo(fd, pkt + RELAY_HEADER_LEN, n, to) != n) LogMessage("%s", route.sendFailed);
}
}  // namespace

int HandleRtspRelayPacket(uint8_t* pkt, int len, SockInfo* entry) {
  // Only window 0's streaming channel feeds the player and carries its requests.
  const bool playerChannel = entry == RtspChannel() && RtspChannelStreaming(entry);
  RelayHeader rh;
  const bool whole = ReadRelayHeader(pkt, len, &rh);
  if (rh.have >= 2 && rh.kind == RELAY_KIND_ACK) {
    if (!playerChannel) Drop(entry, "acknowledgement on another window's channel");
    else AckFromCamera(rh, entry);
    return 0;
  }
  if (!whole) return -1;
  switch (rh.type) {
    case RELAY_RTSP:
    case RELAY_VIDEO_RTP:
    case RELAY_VIDEO_RTCP:
    case RELAY_AUDIO_RTP:
    case RELAY_AUDIO_RTCP:
      if (!playerChannel) {
        Drop(entry, "RTSP or media on another window's channel");
        break;
      }
      if (rh.type == RELAY_RTSP)
        RtspTextFromCamera(rh, pkt, len, entry);
      else if (!MediaToPlayerConnection(rh.type, pkt + RELAY_HEADER_LEN, len - RELAY_HEADER_LEN))
        MediaFromCamera(MEDIA_ROUTES[rh.type - RELAY_VIDEO_RTP], pkt, len);
      break;
    case RELAY_CONTROL:
      // A control answer over the media channel (fast connect), of either window.
      HandleControlMsgOverMedia(entry, pkt, len);
      break;
    default:
      break;  // anything else is not ours
  }
  return 0;
}
