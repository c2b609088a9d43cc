// Bytes as one read from the player's RTSP connection delivers them, through the request
// path: the SETUP ports are noted and the bytes go to the camera as one relay packet, on
// a direct channel (even lengths) or a tunnel channel (odd lengths). Each input is also
// tried as the tail of a SETUP's Transport header, so the port parsing is reached
// without a seed corpus.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "core/netif.h"
#include "core/states.h"
#include "core/tables.h"
#include "media/rtsp_context.h"
#include "media/rtsp_proxy.h"
#include "media/rtsp_text.h"
#include "window_entries.h"

namespace {
constexpr std::string_view SETUP_HEAD =
    "SETUP rtsp://127.0.0.1:554/live/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
    "Transport: RTP/AVP/UDP;unicast;client_port=";

void CheckParse(std::string_view text, const char* key, bool withTrack) {
  RtspTransport t;
  int rv = ParseRtspTransportPorts(text, key, withTrack, &t);
  if (rv < -7 || rv > 0) __builtin_trap();
  if (rv == 0 && (t.rtpPort < 1 || t.rtpPort > 99999 || t.rtcpPort < 1 || t.rtcpPort > 99999))
    __builtin_trap();
  if (t.cseq < -1 || t.cseq > 99999) __builtin_trap();
}

void OneRead(const uint8_t* data, size_t size, bool tunnel) {
  SockInfo* e = FuzzRtspChannel();
  e->sockfd_type = tunnel ? SOCK_TYPE_HTTP_TUNNEL : SOCK_TYPE_P2P;
  e->state = tunnel ? STATE_HT_FW_VIDEO : STATE_STREAMING;
  e->txMsg_len = 0;
  // A fresh player: no track ports known yet (the context holds no socket here).
  memset(&rtsp_client, 0, sizeof(rtsp_client));

  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckParse(text, RTSP_CLIENT_PORT_KEY, true);
  CheckParse(text, RTSP_SERVER_PORT_KEY, false);

  memcpy(rtsp_client.data, data, size);
  uint8_t seqBefore = e->seqno;
  RelayRtspRequest(static_cast<int>(size));

  if (e->txMsg_len > TX_MSG_SIZE) __builtin_trap();
  bool fits = static_cast<int>(size) <= RtspChannelCapacity(e);
  if (fits != (e->txMsg_len != 0)) __builtin_trap();  // every read that fits is sent
  if (fits && e->seqno != static_cast<uint8_t>(seqBefore + 1)) __builtin_trap();
  if (fits && memcmp(e->txMsg + e->txMsg_len - size, data, size) != 0) __builtin_trap();
  // A track's RTP and RTCP addresses are set together, never to port 0.
  for (auto [rtp, rtcp] : {std::pair{&rtsp_client.rtpV_player, &rtsp_client.rtcpV_player},
                           std::pair{&rtsp_client.rtpA_player, &rtsp_client.rtcpA_player}})
    if ((rtp->sin_port == 0) != (rtcp->sin_port == 0)) __builtin_trap();
  // A track's SETUP is awaited exactly when its ports were noted.
  if ((rtsp_client.videoSetup == RTSP_SETUP_ASKED) != (rtsp_client.rtpV_player.sin_port != 0)) __builtin_trap();
  if ((rtsp_client.audioSetup == RTSP_SETUP_ASKED) != (rtsp_client.rtpA_player.sin_port != 0)) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > RTSP_DATA_SIZE) return 0;  // one read never holds more
  // Every category on but no sink: the log lines are formatted, and nothing is written.
  logSinks = 0;
  logCategories = 0xFFFFFFFFu;
  bool tunnel = size & 1;
  OneRead(data, size, tunnel);

  static uint8_t setup[RTSP_DATA_SIZE];
  size_t tail = size < RTSP_DATA_SIZE - SETUP_HEAD.size() ? size : RTSP_DATA_SIZE - SETUP_HEAD.size();
  memcpy(setup, SETUP_HEAD.data(), SETUP_HEAD.size());
  memcpy(setup + SETUP_HEAD.size(), data, tail);
  OneRead(setup, SETUP_HEAD.size() + tail, tunnel);
  return 0;
}
