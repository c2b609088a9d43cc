// Relay packets from the camera on window 0's streaming channel, as the main loop hands
// them over: acknowledgements, RTSP texts (SETUP responses are bound and rewritten in
// place), media and control. Direct channel for even lengths, tunnel channel for odd.
// Each input is also tried as the tail of a SETUP response's Transport header, so the
// binding and the rewrite are reached without a seed corpus.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/log.h"
#include "core/netif.h"
#include "core/service.h"
#include "core/states.h"
#include "core/tables.h"
#include "media/rtsp_context.h"
#include "media/rtsp_proxy.h"

namespace {
using namespace std::literals;
// The relay header holds a zero byte: the view keeps its whole length.
constexpr std::string_view RESPONSE_HEAD =
    "\x01\x02\x07\x00RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;server_port="sv;

struct Peers {
  SockInfo* channel;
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
    SockInfo* e = GetFreeSockInfo("fuzz channel");
    e->sockfd = SockUdp();
    e->peer = q.sink;
    e->ch_type = CH_MEDIA;
    e->tunnelID = 0x01020304;
    windowInfo[0].viewerSockfd = 1;
    windowInfo[0].mediaSockInfo = e;
    q.channel = e;
    // Camera ports held here make SETUP responses naming them move and be rewritten.
    for (uint16_t port : {6970, 9995, 554}) {
      SOCKET held = SockUdp();
      SockBind(held, htonl(INADDR_LOOPBACK), port);
    }
    return q;
  }();
  return p;
}

bool PortChar(uint8_t c) { return (c >= '0' && c <= '9') || c == '-'; }

void OnePacket(const uint8_t* data, size_t size, bool tunnel) {
  Peers& p = Setup();
  // Close the track sockets the last packet bound, keeping the player's stand-in.
  rtsp_client.fd = 0;
  ResetRtspContext();
  rtsp_client.fd = p.player;
  rtsp_client.videoCSeq = 3;
  rtsp_client.audioCSeq = 4;
  for (sockaddr_in* a : {&rtsp_client.rtpV_player, &rtsp_client.rtcpV_player,
                         &rtsp_client.rtpA_player, &rtsp_client.rtcpA_player})
    *a = p.sink;

  SockInfo* e = p.channel;
  e->sockfd_type = tunnel ? SOCK_TYPE_HTTP_TUNNEL : SOCK_TYPE_P2P;
  e->state = tunnel ? STATE_HT_FW_VIDEO : STATE_STREAMING;
  e->txMsg_len = 10;
  e->reTx_cnt = 5;

  // Exactly the bytes received: a read past them shows.
  std::unique_ptr<uint8_t[]> pkt(new uint8_t[size ? size : 1]);
  if (size) memcpy(pkt.get(), data, size);
  int rv = HandleRtspRelayPacket(pkt.get(), static_cast<int>(size), e);

  bool ack = size >= 2 && data[1] == 3;
  if (rv != (!ack && size < 4 ? -1 : 0)) __builtin_trap();
  if (ack && (e->txMsg_len != 0 || e->reTx_cnt != 0)) __builtin_trap();
  // The only change to a packet is a server_port rewrite of the same length; a control
  // answer over the media channel (type 0x99) is unscrambled in place.
  const bool control = size > 0 && data[0] == 0x99;
  for (size_t i = 0; i < size && !control; i++)
    if (pkt[i] != data[i] && (i < 4 || !PortChar(pkt[i]) || !PortChar(data[i]))) __builtin_trap();
  // A track's RTP and RTCP sockets are made together.
  if ((rtsp_client.rtpV_srv_fd == 0) != (rtsp_client.rtcpV_srv_fd == 0)) __builtin_trap();
  if ((rtsp_client.rtpA_srv_fd == 0) != (rtsp_client.rtcpA_srv_fd == 0)) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MAIN_LOOP_RX_BUF) return 0;  // the main loop reads no more
  logSinks = 0;
  logCategories = 0xFFFFFFFFu;
  bool tunnel = size & 1;
  OnePacket(data, size, tunnel);

  static uint8_t response[MAIN_LOOP_RX_BUF];
  size_t room = MAIN_LOOP_RX_BUF - RESPONSE_HEAD.size();
  size_t tail = size < room ? size : room;
  memcpy(response, RESPONSE_HEAD.data(), RESPONSE_HEAD.size());
  memcpy(response + RESPONSE_HEAD.size(), data, tail);
  OnePacket(response, RESPONSE_HEAD.size() + tail, tunnel);
  return 0;
}
