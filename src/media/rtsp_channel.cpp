// Window 0's channel as the proxy sees it, and the packets it sends on it.
#include "media/rtsp_channel.h"

#include <cstring>

#include "core/log.h"

#include "core/states.h"
#include "media/rtsp_context.h"
#include "media/rtsp_proxy.h"

SockInfo* RtspChannel() {
  WindowInfo& w = windowInfo[0];
  SockInfo* e = w.mediaSockInfo ? w.mediaSockInfo : w.p2pdSockInfo;
  // A media entry that is set but not in use yields nullptr; there is no second look at
  // p2pdSockInfo.
  return e && e->inUse ? e : nullptr;
}

bool RtspChannelStreaming(const SockInfo* entry) {
  return entry && (entry->state == STATE_STREAMING || entry->state == STATE_HT_FW_VIDEO);
}

int RtspChannelCapacity(const SockInfo* entry) {
  int room = TX_MSG_SIZE - RELAY_HEADER_LEN;
  if (IsTunnel(entry)) room -= TUNNEL_THREAD_HEADER_LEN;
  return room < RTSP_DATA_SIZE ? room : RTSP_DATA_SIZE;
}

void SetRelayHeader(uint8_t type, uint8_t kind, uint8_t seq) {
  ByteWriter w(rtsp_client.relayHeader, sizeof rtsp_client.relayHeader);
  WriteRelayHeader(w, {type, kind, seq, RELAY_HEADER_LEN});
}

int BuildRelayPacket(const SockInfo* entry, uint8_t* out, const uint8_t* data, int len) {
  int at = 0;
  if (IsTunnel(entry)) {
    // The tunnel thread carries RTSP_DATA_OP packets as they are, without scrambling.
    at = WriteTunnelThreadHeader(out, TUNNEL_THREAD_HEADER_LEN, {RTSP_DATA_OP, entry->ch_type, entry->tunnelID, 0, 0});
  }
  memcpy(out + at, rtsp_client.relayHeader, RELAY_HEADER_LEN);
  at += RELAY_HEADER_LEN;
  if (len > 0) memcpy(out + at, data, static_cast<size_t>(len));
  return at + (len > 0 ? len : 0);
}

int SendOnChannel(const SockInfo* entry, const uint8_t* pkt, int len) {
  if (entry->sockfd <= 0) return -1;
  return SockSendTo(entry->sockfd, pkt, len, &entry->peer);
}

void SendPlayerMedia(const SockInfo* entry, uint8_t type, const uint8_t* data, int len) {
  static const char* const LABELS[] = {"Video RTP", "Video RTCP", "AUDIO RTP", "AUDIO RTCP"};
  // The header is shared: the sequence goes on from whatever was put there last.
  RelayHeader last;
  ReadRelayHeader(rtsp_client.relayHeader, sizeof rtsp_client.relayHeader, &last);
  SetRelayHeader(type, RELAY_KIND_DATA, static_cast<uint8_t>(last.seq + 1));
  // Built apart from txMsg: an RTSP request waiting there for its acknowledgement must
  // keep being resent, however many RTCP reports the player sends meanwhile.
  uint8_t packet[TX_MSG_SIZE];
  int total = BuildRelayPacket(entry, packet, data, len);
  int sent = SendOnChannel(entry, packet, total);
  if (sent != total) LogMessage("\n sendto %d bytes %s failed!\n", total, LABELS[(type - RELAY_VIDEO_RTP) & 3]);
}
