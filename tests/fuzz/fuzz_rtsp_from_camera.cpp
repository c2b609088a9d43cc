// Relay packets from a camera on a streaming channel, as the main loop hands them over:
// acknowledgements, RTSP texts (SETUP answers are bound and rewritten in place), media
// and control. Direct channel for even lengths, tunnel channel for odd. Each input goes to
// window 0's channel and to window 1's, whose RTSP and media never reach the player.
// Each input is also tried as the tail of a SETUP answer's Transport header, with the
// player's SETUPs noted and without, so the binding and the rewrite are reached without
// a seed corpus.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/log.h"
#include "core/netif.h"
#include "core/states.h"
#include "core/tables.h"
#include "media/rtsp_context.h"
#include "media/rtsp_proxy.h"
#include "media/rtsp_text.h"
#include "record_checks.h"
#include "service/service.h"

namespace {
using namespace std::literals;
// The relay header holds a zero byte: the view keeps its whole length.
constexpr std::string_view RESPONSE_HEAD =
    "\x01\x02\x07\x00RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;server_port="sv;

struct Peers {
  SOCKET player;  // stands for the player's connection: connected to a socket nobody reads
  sockaddr_in sink;
};

Peers& Setup() {
  static Peers p = [] {
    Peers q{};
    ClearTables();
    ResetRtspContext();
    strcpy(bindingIPText, "127.0.0.1");
    SOCKET sink = SockUdp();
    SockBind(sink, htonl(INADDR_LOOPBACK), 0);
    SockLocalAddr(sink, &q.sink);
    q.player = SockUdp();
    SockConnect(q.player, &q.sink);
    // Camera ports held here make SETUP answers naming them move and be rewritten.
    for (uint16_t port : {6970, 9995, 9999, 554}) {
      SOCKET held = SockUdp();
      SockBind(held, htonl(INADDR_LOOPBACK), port);
    }
    return q;
  }();
  return p;
}

// Window w's streaming media entry, made again whatever the last packet did to it (a
// control message may close it).
SockInfo* Channel(int w, bool tunnel) {
  Peers& p = Setup();
  SockInfo* e = &sockInfo[w];
  if (!e->inUse || e->sockfd == 0) {
    FreeSockInfo(e);
    e->inUse = 1;
    e->sockfd = SockUdp();
  }
  e->peer = p.sink;
  e->ch_type = CH_MEDIA;
  e->tunnelID = 0x01020304;
  e->sockfd_type = tunnel ? SOCK_TYPE_HTTP_TUNNEL : SOCK_TYPE_P2P;
  e->state = tunnel ? STATE_HT_FW_VIDEO : STATE_STREAMING;
  WindowInfo& win = windowInfo[w];
  win.viewerSockfd = 1;
  win.mediaSockInfo = e;
  // An RTSP request waiting for its acknowledgement, sequence 7.
  const uint8_t request[] = {1, 2, 7, 0, 'O', 'P', 'T'};
  int at = tunnel ? 10 : 0;
  if (tunnel) {
    const uint8_t head[10] = {0x22, 2, CH_MEDIA, 0, 4, 3, 2, 1, 0, 0};
    memcpy(e->txMsg, head, sizeof(head));
  }
  memcpy(e->txMsg + at, request, sizeof(request));
  e->txMsg_len = static_cast<uint16_t>(at + sizeof(request));
  e->reTx_cnt = 5;
  return e;
}

// The rule for what the proxy binds: a pair P, P + 1 with P at least RTSP_MIN_MEDIA_PORT.
void CheckPair(SOCKET rtp, SOCKET rtcp) {
  if ((rtp == 0) != (rtcp == 0)) __builtin_trap();  // made together
  if (rtp == 0) return;
  sockaddr_in a{}, b{};
  SockLocalAddr(rtp, &a);
  SockLocalAddr(rtcp, &b);
  int p = ntohs(a.sin_port);
  if (p < RTSP_MIN_MEDIA_PORT || ntohs(b.sin_port) != p + 1) __builtin_trap();
}

void OnePacket(const uint8_t* data, size_t size, bool tunnel, int window, bool asked) {
  Peers& p = Setup();
  // Close the track sockets the last packet bound, keeping the player's stand-in.
  rtsp_client.fd = 0;
  ResetRtspContext();
  rtsp_client.fd = p.player;
  if (asked) {
    rtsp_client.videoCSeq = 3;
    rtsp_client.audioCSeq = 4;
    rtsp_client.videoSetup = rtsp_client.audioSetup = RTSP_SETUP_ASKED;
  }
  for (sockaddr_in* a : {&rtsp_client.rtpV_player, &rtsp_client.rtcpV_player,
                         &rtsp_client.rtpA_player, &rtsp_client.rtcpA_player})
    *a = p.sink;
  SockInfo* zero = Channel(0, tunnel);
  SockInfo* one = Channel(1, tunnel);
  SockInfo* e = window == 0 ? zero : one;
  const uint16_t pendingLen = e->txMsg_len;

  // Exactly the bytes received: a read past them shows.
  std::unique_ptr<uint8_t[]> pkt(new uint8_t[size ? size : 1]);
  if (size) memcpy(pkt.get(), data, size);
  int rv = HandleRtspRelayPacket(pkt.get(), static_cast<int>(size), e);

  const bool ack = size >= 2 && data[1] == 3;
  const bool control = !ack && size > 0 && data[0] == 0x99;
  if (rv != (!ack && size < 4 ? -1 : 0)) __builtin_trap();
  // Only the request's own acknowledgement ends it, on window 0's channel only.
  const bool ownAck = ack && window == 0 && data[0] == 1 && (size < 3 || data[2] == 7);
  if (ownAck && (e->txMsg_len != 0 || e->reTx_cnt != 0)) __builtin_trap();
  if (ack && !ownAck && e->inUse && e->txMsg_len != pendingLen) __builtin_trap();
  // The relay header is never changed but by a control message's unscrambling.
  if (!control && size >= 4 && memcmp(pkt.get(), data, 4) != 0) __builtin_trap();
  if (window == 1 && !control && (rtsp_client.rtpV_srv_fd != 0 || rtsp_client.rtpA_srv_fd != 0 ||
                                  (e->inUse && e->txMsg_len != pendingLen)))
    __builtin_trap();
  if (!asked && (rtsp_client.rtpV_srv_fd != 0 || rtsp_client.rtpA_srv_fd != 0)) __builtin_trap();
  CheckPair(rtsp_client.rtpV_srv_fd, rtsp_client.rtcpV_srv_fd);
  CheckPair(rtsp_client.rtpA_srv_fd, rtsp_client.rtcpA_srv_fd);
}

// A SETUP answer's rewrite changes the port digits the parser read and nothing else, and
// tells the player the pair really bound.
void CheckRewrite(const uint8_t* data, size_t size) {
  rtsp_client.fd = 0;
  ResetRtspContext();
  rtsp_client.videoCSeq = 3;
  rtsp_client.audioCSeq = 4;
  rtsp_client.videoSetup = rtsp_client.audioSetup = RTSP_SETUP_ASKED;
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  if (size) memcpy(text.get(), data, size);
  int len = static_cast<int>(size);
  int rv = RtspSetupResponse(text.get(), &len);
  const bool video = rtsp_client.rtpV_srv_fd != 0;
  SOCKET rtpFd = video ? rtsp_client.rtpV_srv_fd : rtsp_client.rtpA_srv_fd;
  CheckPair(rtsp_client.rtpV_srv_fd, rtsp_client.rtcpV_srv_fd);
  CheckPair(rtsp_client.rtpA_srv_fd, rtsp_client.rtcpA_srv_fd);
  if (rv != RTSP_SETUP_REWRITTEN) {
    if (len != static_cast<int>(size) || (size && memcmp(text.get(), data, size) != 0)) __builtin_trap();
    return;
  }
  if (len > static_cast<int>(size) || rtpFd == 0) __builtin_trap();
  std::string_view before(reinterpret_cast<const char*>(data), size);
  std::string_view after(text.get(), static_cast<size_t>(len));
  RtspTransport was, now;
  if (ParseRtspTransportPorts(before, RTSP_SERVER_PORT_KEY, false, &was) != RTSP_PARSE_OK) __builtin_trap();
  if (ParseRtspTransportPorts(after, RTSP_SERVER_PORT_KEY, false, &now) != RTSP_PARSE_OK) __builtin_trap();
  sockaddr_in bound{};
  SockLocalAddr(rtpFd, &bound);
  if (now.rtpPort != ntohs(bound.sin_port) || now.rtcpPort != now.rtpPort + 1) __builtin_trap();
  const size_t rtpAt = static_cast<size_t>(was.rtpAt);
  const size_t gapAt = static_cast<size_t>(was.rtpAt + was.rtpDigits);
  const size_t gapLen = static_cast<size_t>(was.rtcpAt) - gapAt;
  const size_t tailAt = static_cast<size_t>(was.rtcpAt + was.rtcpDigits);
  if (now.rtpAt != was.rtpAt || after.substr(0, rtpAt) != before.substr(0, rtpAt)) __builtin_trap();
  if (after.substr(static_cast<size_t>(now.rtpAt + now.rtpDigits), gapLen) != before.substr(gapAt, gapLen))
    __builtin_trap();
  if (after.substr(static_cast<size_t>(now.rtcpAt + now.rtcpDigits)) != before.substr(tailAt)) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MAIN_LOOP_RX_BUF) return 0;  // the main loop reads no more
  record_checks::RelayHeaderRecord(data, size);
  logSinks = 0;
  logCategories = 0xFFFFFFFFu;
  bool tunnel = size & 1;
  OnePacket(data, size, tunnel, 0, true);
  OnePacket(data, size, tunnel, 1, true);

  static uint8_t response[MAIN_LOOP_RX_BUF];
  size_t room = MAIN_LOOP_RX_BUF - RESPONSE_HEAD.size();
  size_t tail = size < room ? size : room;
  memcpy(response, RESPONSE_HEAD.data(), RESPONSE_HEAD.size());
  memcpy(response + RESPONSE_HEAD.size(), data, tail);
  size_t total = RESPONSE_HEAD.size() + tail;
  OnePacket(response, total, tunnel, 0, true);
  OnePacket(response, total, tunnel, 0, false);
  OnePacket(response, total, tunnel, 1, true);
  CheckRewrite(response + 4, total - 4);
  CheckRewrite(data, size);
  return 0;
}
