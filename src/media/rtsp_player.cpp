// The player's side of the proxy: its RTSP connection and the track sockets it sends
// RTP/RTCP to.
#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/clock.h"
#include "core/drops.h"
#include "core/log.h"
#include "core/netif.h"
#include "media/rtsp_channel.h"
#include "media/player_queue.h"
#include "media/rtsp_context.h"
#include "media/rtsp_interleaved.h"
#include "media/rtsp_leave.h"
#include "media/rtsp_proxy.h"
#include "media/rtsp_refuse.h"
#include "media/rtsp_replay.h"
#include "media/rtsp_session_ids.h"
#include "media/rtsp_text.h"

namespace {
// Where a track's RTP/RTCP goes: the player's address bindingIPText, or the address the
// player connected from while no such address has been chosen.
sockaddr_in PlayerAddr(int port) {
  uint32_t ip = 0;
  if (ParseDottedIp(bindingIPText, &ip) != 0) ip = rtsp_client.clientAddr.sin_addr.s_addr;
  return MakeAddr(ip, htons(static_cast<uint16_t>(port)));
}

// The first SETUP per track tells where the player wants that track's RTP and RTCP.
// The track it was taken for, else 0.
int NotePlayerSetup(std::string_view text) {
  RtspTransport t;
  if (ParseRtspTransportPorts(text, RTSP_CLIENT_PORT_KEY, true, &t) != RTSP_PARSE_OK) return 0;
  if (t.rtpPort > UINT16_MAX || t.rtcpPort > UINT16_MAX) return 0;
  RtspClient& c = rtsp_client;
  if (t.track == 1 && c.rtpV_player.sin_port == 0) {
    c.rtpV_player = PlayerAddr(t.rtpPort);
    c.rtcpV_player = PlayerAddr(t.rtcpPort);
    c.videoCSeq = t.cseq;
    c.videoSetup = RTSP_SETUP_ASKED;
    return 1;
  }
  if (t.track == 2 && c.rtpA_player.sin_port == 0) {
    c.rtpA_player = PlayerAddr(t.rtpPort);
    c.rtcpA_player = PlayerAddr(t.rtcpPort);
    c.audioCSeq = t.cseq;
    c.audioSetup = RTSP_SETUP_ASKED;
    return 2;
  }
  return 0;
}

void ReadPlayerConnection(SockInfo* channel) {
  // Nobody behind the proxy to answer: the player gets the proxy's own error answer.
  if (rtsp_client.refusing || !RtspChannelStreaming(channel)) {
    ReadRefusedPlayer();
    return;
  }
  // On a tunnel channel a read takes only what fits behind the tunnel-thread header; the
  // rest stays queued for the next read.
  int n = SockRecv(rtsp_client.fd, rtsp_client.data, RtspChannelCapacity(channel));
  if (n == 0) {
    RtspPlayerClosed();
    return;
  }
  if (n < 0) {
    LogMessage("\n error on recv() rtsp_client.fd = %d\n", rtsp_client.fd);
    return;
  }
  PlayerStreamIn(n);  // RTSP text and, from a player that asked for it, '$' frames
}

struct TrackSocket {
  SOCKET RtspClient::*fd;
  uint8_t type;
  const char* name;   // for the log lines
};
constexpr TrackSocket TRACK_SOCKETS[] = {
    {&RtspClient::rtpV_srv_fd, RELAY_VIDEO_RTP, "rtpV_srv_fd"},
    {&RtspClient::rtcpV_srv_fd, RELAY_VIDEO_RTCP, "rtcpV_srv_fd"},
    {&RtspClient::rtpA_srv_fd, RELAY_AUDIO_RTP, "rtpA_srv_fd"},
    {&RtspClient::rtcpA_srv_fd, RELAY_AUDIO_RTCP, "rtcpA_srv_fd"},
};

// One RTP/RTCP datagram from the player goes to the camera as it is, not kept.
void RelayPlayerDatagram(const TrackSocket& track, SockInfo* channel) {
  SOCKET fd = rtsp_client.*track.fd;
  int room = channel ? RtspChannelCapacity(channel) : RTSP_DATA_SIZE;
  sockaddr_in from{};
  int fromLen = sizeof(from);
  int n = SockRecvFrom(fd, rtsp_client.data, room, &from, &fromLen);
  if (n > 0 && !TrackDatagramFromPlayer(track.type, from))
    return CountDrop(DROP_MEDIA, "track datagram not from the player's SETUP port", &from);
  if (!channel) return;  // read only so that it does not stay readable
  if (n == 0) {
    LogMessage("\n p2pc closes the %s!\n", track.name);
    return;
  }
  if (n < 0) {
    LogMessage("\n recv failed on %s \n", track.name);
    return;
  }
  SendPlayerMedia(channel, track.type, rtsp_client.data, n);
}
}  // namespace

void RtspPlayerAddressRenew() {
  RtspClient& c = rtsp_client;
  for (sockaddr_in* a : {&c.rtpV_player, &c.rtcpV_player, &c.rtpA_player, &c.rtcpA_player})
    if (a->sin_port != 0) *a = PlayerAddr(ntohs(a->sin_port));
}

void RelayRtspRequest(int len) {
  RtspClient& c = rtsp_client;
  if (len <= 0 || len > RTSP_DATA_SIZE) return;
  c.dataLen = len;
  std::string_view text(reinterpret_cast<const char*>(c.data), static_cast<size_t>(len));
  int setupTrack = 0;
  if (RtspStartsWith(text, "SETUP")) {
    c.setupSeen = 1;  // from now on its leaving ends window 0
    setupTrack = NotePlayerSetup(text);
  }
  if (RtspHoldDuringReplay(text, setupTrack)) return;
  if (RtspChannelStreaming(RtspChannel())) RtspNotePlayerRequest(text, setupTrack);
  SendRtspText(c.data, len);
}

void SendRtspText(const uint8_t* data, int len) {
  SockInfo* e = RtspChannel();
  if (!RtspChannelStreaming(e)) return;  // nobody to carry it: dropped
  // The camera's session id in place of the player's; a text that would no longer fit
  // goes as it is.
  const std::string_view mapped =
      RtspSessionToCamera({reinterpret_cast<const char*>(data), static_cast<size_t>(len)});
  if (static_cast<int>(mapped.size()) <= RtspChannelCapacity(e)) {
    data = reinterpret_cast<const uint8_t*>(mapped.data());
    len = static_cast<int>(mapped.size());
  }
  if (len > RtspChannelCapacity(e)) return;
  e->seqno++;
  SetRelayHeader(RELAY_RTSP, RELAY_KIND_DATA, e->seqno);
  int total = BuildRelayPacket(e, e->txMsg, data, len);
  e->txMsg_len = static_cast<uint16_t>(total);
  // Kept until the camera acknowledges it; the retransmission check resends it.
  e->reTx_cnt = RTSP_REQ_RETRIES;
  e->nextTx = static_cast<uint64_t>(NowMs() + RTSP_REQ_RESEND_MS);
  int sent = SendOnChannel(e, e->txMsg, total);
  if (sent != total)
    LogMessage("\n send RTSP failed, sockInfo = %p, dest port = %d, errno = %d\n",
               static_cast<void*>(e), ntohs(e->peer.sin_port), SockLastError());
}

void HandleRtspProxySockets(const ReadSet* set) {
  if (ReadSetWritable(set, rtsp_client.fd)) PlayerQueueFlush();
  if (rtsp_client.fd > 0 && ReadSetHas(set, rtsp_client.fd)) ReadPlayerConnection(RtspChannel());
  for (const TrackSocket& track : TRACK_SOCKETS) {
    SOCKET fd = rtsp_client.*track.fd;
    if (fd == 0 || !ReadSetHas(set, fd)) continue;
    RelayPlayerDatagram(track, RtspChannel());
  }
}
