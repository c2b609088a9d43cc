// Serving a player that takes RTP inside its RTSP connection: its byte stream split into
// RTSP text and frames, its SETUP heads rewritten both ways, the tracks' media routed to
// and from its connection; and which sender the proxy's track sockets listen to.
#include "media/rtsp_interleaved.h"

#include <cstring>

#include "core/drops.h"
#include "core/log.h"
#include "media/player_input.h"
#include "media/player_queue.h"
#include "media/rtsp_channel.h"
#include "media/rtsp_context.h"
#include "media/rtsp_proxy.h"
#include "media/rtsp_text.h"

namespace {
constexpr int TRACKS = 2;                       // video (trackID=1), audio (trackID=2)
constexpr int REWRITE_MAX = RTSP_DATA_SIZE + 64;

struct TrackChannels {
  bool on;       // the track's media travels inside the connection
  uint8_t rtp;   // its channels
  uint8_t rtcp;
};
TrackChannels tracks[TRACKS];
PlayerInput input;  // main thread only

int TrackOfType(uint8_t relayType) { return relayType >= RELAY_AUDIO_RTP ? 1 : 0; }
bool IsRtcp(uint8_t relayType) { return relayType == RELAY_VIDEO_RTCP || relayType == RELAY_AUDIO_RTCP; }

void Drop(const char* why) { CountDrop(DROP_MEDIA, why, &rtsp_client.clientAddr); }

const sockaddr_in& NotedPlayerPort(uint8_t relayType) {
  switch (relayType) {
    case RELAY_VIDEO_RTP: return rtsp_client.rtpV_player;
    case RELAY_VIDEO_RTCP: return rtsp_client.rtcpV_player;
    case RELAY_AUDIO_RTP: return rtsp_client.rtpA_player;
    default: return rtsp_client.rtcpA_player;
  }
}

// The track's player port is still open for the first SETUP (as the proxy notes it).
bool TrackFree(int track) {
  return (track == 1 ? rtsp_client.rtpV_player : rtsp_client.rtpA_player).sin_port == 0;
}

// Text of the player to the camera in relay packets of at most the channel's capacity; a
// SETUP head that asks for the connection goes rewritten and, once noted, puts its
// track inside the connection.
void TextToCamera(const uint8_t* text, int len) {
  std::string_view view(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
  SockInfo* e = RtspChannel();
  int room = e && RtspChannelStreaming(e) ? RtspChannelCapacity(e) : RTSP_DATA_SIZE;
  if (RtspStartsWith(view, "SETUP")) {
    static char rewritten[REWRITE_MAX];
    uint8_t a = 0, b = 0;
    int n = InterleavedSetupRequest(view, rewritten, room, &a, &b);
    if (n > 0) {
      RtspTransport t;
      std::string_view r(rewritten, static_cast<size_t>(n));
      bool noted = ParseRtspTransportPorts(r, RTSP_CLIENT_PORT_KEY, true, &t) == RTSP_PARSE_OK &&
                   (t.track == 1 || t.track == 2) && TrackFree(t.track);
      memcpy(rtsp_client.data, rewritten, static_cast<size_t>(n));
      RelayRtspRequest(n);
      if (noted && !TrackFree(t.track)) tracks[t.track - 1] = {true, a, b};
      return;
    }
  }
  for (int at = 0; at < len; at += room) {
    int n = len - at < room ? len - at : room;
    memcpy(rtsp_client.data, text + at, static_cast<size_t>(n));
    RelayRtspRequest(n);
  }
}

// A frame on one of a track's channels goes to the camera as that track's RTP or RTCP.
void FrameToCamera(uint8_t channel, const uint8_t* data, int len) {
  uint8_t type = 0;
  for (int i = 0; i < TRACKS && type == 0; i++) {
    if (!tracks[i].on) continue;
    if (channel == tracks[i].rtp) type = i == 0 ? RELAY_VIDEO_RTP : RELAY_AUDIO_RTP;
    else if (channel == tracks[i].rtcp) type = i == 0 ? RELAY_VIDEO_RTCP : RELAY_AUDIO_RTCP;
  }
  if (type == 0) return Drop("interleaved frame on a channel no SETUP named");
  SockInfo* e = RtspChannel();
  if (!RtspChannelStreaming(e)) return;  // nobody to carry it, as a UDP player's datagram
  if (len > RtspChannelCapacity(e)) return Drop("interleaved frame longer than a relay packet");
  SendPlayerMedia(e, type, data, len);
}

void FromPlayer(void*, PlayerInputKind kind, uint8_t channel, const uint8_t* data, int len) {
  switch (kind) {
    case PLAYER_IN_TEXT: return TextToCamera(data, len);
    case PLAYER_IN_FRAME: return FrameToCamera(channel, data, len);
    case PLAYER_IN_FRAME_LONG: return Drop("interleaved frame longer than a relay packet");
  }
}

}  // namespace

void PlayerStreamIn(int n) {
  // The parser hands text on through rtsp_client.data, so it reads a copy.
  static uint8_t in[RTSP_DATA_SIZE];
  if (n <= 0 || n > RTSP_DATA_SIZE) return;
  memcpy(in, rtsp_client.data, static_cast<size_t>(n));
  PlayerInputFeed(&input, in, n, FromPlayer, nullptr);
}

bool RtspTextToPlayer(const char* text, int len) {
  std::string_view view(text, static_cast<size_t>(len));
  if (RtspStartsWith(view, "RTSP/1.0 200")) {
    // The CSeq as the proxy read it from the player's SETUP and matched the camera's
    // answer to it (the CSeq is read whatever the transport holds).
    RtspTransport t;
    ParseRtspTransportPorts(view, RTSP_SERVER_PORT_KEY, false, &t);
    const int cseq = t.cseq;
    for (int i = 0; i < TRACKS && cseq >= 0; i++) {
      const RtspClient& c = rtsp_client;
      if (!tracks[i].on || cseq != (i == 0 ? c.videoCSeq : c.audioCSeq)) continue;
      static char out[REWRITE_MAX];
      int n = InterleavedSetupAnswer(view, tracks[i].rtp, tracks[i].rtcp, out, sizeof out);
      if (n > 0) return PlayerQueueText(reinterpret_cast<const uint8_t*>(out), n) == PLAYER_QUEUED;
    }
  }
  return PlayerQueueText(reinterpret_cast<const uint8_t*>(text), len) == PLAYER_QUEUED;
}

bool MediaToPlayerConnection(uint8_t relayType, const uint8_t* data, int len) {
  const TrackChannels& t = tracks[TrackOfType(relayType)];
  if (!t.on) return false;
  int rv = PlayerQueueFrame(IsRtcp(relayType) ? t.rtcp : t.rtp, data, len);
  if (rv == PLAYER_NO_CONNECTION || rv == PLAYER_TOO_LONG) LogMessage("\n FAIELD to send interleaved media to player!\n");
  return true;
}

bool TrackInConnection(uint8_t relayType) { return tracks[TrackOfType(relayType)].on; }

bool TrackDatagramFromPlayer(uint8_t relayType, const sockaddr_in& from) {
  if (tracks[TrackOfType(relayType)].on) return false;
  const sockaddr_in& noted = NotedPlayerPort(relayType);
  if (noted.sin_port == 0 || from.sin_port != noted.sin_port) return false;
  // The player is where its connection comes from; the address the proxy sends its
  // media to (bindingIPText) is one of its own as well.
  uint32_t ip = from.sin_addr.s_addr;
  return ip == rtsp_client.clientAddr.sin_addr.s_addr || ip == noted.sin_addr.s_addr;
}

void ResetPlayerStream() {
  memset(tracks, 0, sizeof tracks);
  PlayerInputReset(&input);
  PlayerQueueReset();
}
