// The proxy between a player and the camera, with sockets on 127.0.0.1 standing in for
// both: the player's RTSP connection and track ports, and the camera's end of window 0's
// channel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/drops.h"
#include "core/globals.h"
#include "core/netif.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "media/rtsp_context.h"
#include "media/rtsp_proxy.h"
#include "media/rtsp_replay.h"
#include "platform/net.h"
#include "platform/readset.h"
#include "support/bytes.h"
#include "support/loopback_peer.h"
#include "support/player_connection.h"
#include "support/sock_entry.h"

namespace {

using namespace support;

// Readable right now: what the main loop's select would mark.
ReadSet ReadableNow(std::initializer_list<SOCKET> socks) {
  // SockSelect with a wait of 0 returns at once and leaves in the set just the sockets that are
  // readable. Data still on its way would be missed, so callers that expect some wait with
  // Readable first.
  ReadSet set;
  ReadSetZero(&set);
  for (SOCKET s : socks) ReadSetAdd(&set, s);
  SockSelect(0, &set, 0);
  return set;
}

// Gives an empty string on a timeout, on a closed connection and on an error alike. It reads once,
// so the text expected must fit the 2048-byte buffer.
std::string RecvText(SOCKET s, uint32_t waitMs = 1000) {
  if (!Readable(s, waitMs)) return {};
  char buf[2048];
  int n = SockRecv(s, buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string{};
}

Bytes Concat(Bytes head, const std::string& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

constexpr uint8_t kNoId[4] = {};
const std::string kVideoSetup =
    "SETUP rtsp://127.0.0.1:554/live/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
    "Transport: RTP/AVP/UDP;unicast;client_port=5000-5001\r\n\r\n";

class MediaRtspProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearTables();
    ResetRtspContext();
    ReadSetZero(&g_readSet);
    strcpy(bindingIPText, "127.0.0.1");

    camera = UdpOn();
    channel = StreamingChannel("test channel", 0, camera);

    player = ConnectPlayer();
    ASSERT_GT(rtsp_client.fd, 0);
  }

  // Window w in use, its media channel streaming from the camera socket cam.
  static SockInfo* StreamingChannel(const char* name, int w, SOCKET cam) {
    SockInfo* e = NetworkEntry(name, STATE_STREAMING, SOCK_TYPE_P2P, CH_MEDIA, kNoId, UdpOn(), AddrOf(cam));
    windowInfo[w].viewerSockfd = 99 - w;  // in use: a number of its own for each window
    windowInfo[w].mediaSockInfo = e;
    return e;
  }

  void TearDown() override {
    viewerAddr = sockaddr_in{};
    // Frees entries before ClearTables, while their handles are still known. The sockets opened by
    // the test itself are closed separately below, and a value of 0 means there is none.
    for (SockInfo& e : sockInfo)
      if (e.inUse) FreeSockInfo(&e);
    ResetRtspContext();
    ClearTables();
    for (SOCKET s : {camera, player, viewer}) if (s > 0) SockClose(s);
    if (sockfd2ap > 0) SockClose(sockfd2ap);
    sockfd2ap = 0;
    bindingIPText[0] = 0;
  }

  // The player writes text; the proxy serves its connection once.
  void PlayerSends(const std::string& text) {
    ASSERT_EQ(SockSend(player, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    // Waits for the bytes to arrive, since ReadableNow does not wait and would otherwise hand the
    // proxy an empty set.
    ASSERT_TRUE(Readable(rtsp_client.fd));
    ReadSet set = ReadableNow({rtsp_client.fd});
    HandleRtspProxySockets(&set);
  }
  // The camera's relay packet arrives on the channel.
  int CameraSends(Bytes pkt) {
    // The packet is taken by value because the proxy may rewrite a SETUP response in its buffer;
    // the caller's bytes stay as sent.
    return HandleRtspRelayPacket(pkt.data(), static_cast<int>(pkt.size()), channel);
  }
  // What the player's SETUP for a track leaves in the context.
  void PlayerSetUpVideo(uint16_t rtp, uint16_t rtcp, int cseq) {
    // MakeAddr is given address and port in network byte order, hence the conversions of both.
    rtsp_client.rtpV_player = MakeAddr(htonl(INADDR_LOOPBACK), htons(rtp));
    rtsp_client.rtcpV_player = MakeAddr(htonl(INADDR_LOOPBACK), htons(rtcp));
    rtsp_client.videoCSeq = cseq;
    // The CSeq alone does not say that a SETUP was sent, as 0 is also what an untouched context
    // holds; this state does.
    rtsp_client.videoSetup = RTSP_SETUP_ASKED;
  }
  void PlayerSetUpAudio(uint16_t rtp, uint16_t rtcp, int cseq) {
    rtsp_client.rtpA_player = MakeAddr(htonl(INADDR_LOOPBACK), htons(rtp));
    rtsp_client.rtcpA_player = MakeAddr(htonl(INADDR_LOOPBACK), htons(rtcp));
    rtsp_client.audioCSeq = cseq;
    rtsp_client.audioSetup = RTSP_SETUP_ASKED;
  }
  // The tracks as a new player finds them, its connection kept.
  void ForgetTracks() {
    // Closes each track socket before its handle is zeroed, so a table of cases can start afresh
    // without leaking sockets. The player's connection, rtsp_client.fd, is left out on purpose.
    for (SOCKET* s : {&rtsp_client.rtpV_srv_fd, &rtsp_client.rtcpV_srv_fd, &rtsp_client.rtpA_srv_fd,
                      &rtsp_client.rtcpA_srv_fd}) {
      if (*s > 0) SockClose(*s);
      *s = 0;
    }
    for (sockaddr_in* a : {&rtsp_client.rtpV_player, &rtsp_client.rtcpV_player, &rtsp_client.rtpA_player,
                           &rtsp_client.rtcpA_player})
      *a = sockaddr_in{};
    rtsp_client.videoCSeq = rtsp_client.audioCSeq = 0;
    rtsp_client.videoSetup = rtsp_client.audioSetup = RTSP_SETUP_NONE;
  }
  // An RTSP request of the player waiting for its acknowledgement, relay sequence seq.
  void PendingRequest(SockInfo* e, uint8_t seq) {
    // Relay header as the tests use it: type 1 for RTSP, 2 for data (3 would acknowledge), the
    // sequence, then 0. The body is filler, and length 60 and count 5 are there so that any change
    // to them shows.
    const uint8_t head[4] = {1, 2, seq, 0};
    memset(e->txMsg, 'x', 60);
    memcpy(e->txMsg, head, 4);
    e->txMsg_len = 60;
    e->reTx_cnt = 5;
  }

  SOCKET camera = 0;
  SOCKET player = 0;
  SOCKET viewer = 0;
  SockInfo* channel = nullptr;
};

// Player to camera.

TEST_F(MediaRtspProxy, PlayerRequestTravelsAsARelayPacketKeptForResending) {
  const std::string req = "OPTIONS rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  // The sequence goes up before the packet is built, so 7 here appears as 8 in the header the
  // camera receives.
  channel->seqno = 7;
  int64_t before = NowMs();
  PlayerSends(req);
  int64_t after = NowMs();

  EXPECT_EQ(RecvDatagram(camera), Concat({1, 2, 8, 0}, req));
  EXPECT_EQ(channel->seqno, 8) << "the entry's seqno is incremented and stored";
  // The copy kept for resending includes the 4-byte relay header, which is why the text is
  // compared from offset 4.
  EXPECT_EQ(channel->txMsg_len, 4 + req.size());
  EXPECT_EQ(memcmp(channel->txMsg + 4, req.data(), req.size()), 0);
  EXPECT_EQ(channel->reTx_cnt, 5);
  // The resend time is 3000 ms after a moment between the two clock readings, so it is bounded
  // from both sides instead of compared exactly.
  EXPECT_GE(channel->nextTx, static_cast<uint64_t>(before + 3000));
  EXPECT_LE(channel->nextTx, static_cast<uint64_t>(after + 3000));
}

TEST_F(MediaRtspProxy, SetupRequestRecordsThePlayerPortsOncePerTrack) {
  // trackID=1 fills the video fields and trackID=2, further down, the audio ones. The port pair
  // gives RTP first and RTCP second. Both spellings of the transport, with and without /UDP, are
  // read.
  PlayerSends(
      "SETUP rtsp://127.0.0.1:554/live/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
      "Transport: RTP/AVP/UDP;unicast;client_port=5000-5001\r\n\r\n");
  EXPECT_EQ(ntohs(rtsp_client.rtpV_player.sin_port), 5000);
  EXPECT_EQ(ntohs(rtsp_client.rtcpV_player.sin_port), 5001);
  EXPECT_EQ(rtsp_client.rtpV_player.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << "bindingIPText";
  EXPECT_EQ(rtsp_client.videoCSeq, 3);
  EXPECT_FALSE(RecvDatagram(camera).empty()) << "the SETUP itself goes to the camera";

  // The first SETUP of a track wins: CSeq 4 and ports 6000-6001 must not replace CSeq 3 and
  // 5000-5001, by which the camera's answer is recognised.
  PlayerSends(
      "SETUP rtsp://127.0.0.1:554/live/trackID=1 RTSP/1.0\r\nCSeq: 4\r\n"
      "Transport: RTP/AVP;unicast;client_port=6000-6001\r\n\r\n");
  EXPECT_EQ(ntohs(rtsp_client.rtpV_player.sin_port), 5000) << "a second SETUP changes nothing";
  EXPECT_EQ(rtsp_client.videoCSeq, 3);

  PlayerSends(
      "SETUP rtsp://127.0.0.1:554/live/trackID=2 RTSP/1.0\r\nCSeq: 5\r\n"
      "Transport: RTP/AVP;unicast;client_port=5002-5003\r\n\r\n");
  EXPECT_EQ(ntohs(rtsp_client.rtpA_player.sin_port), 5002);
  EXPECT_EQ(ntohs(rtsp_client.rtcpA_player.sin_port), 5003);
  EXPECT_EQ(rtsp_client.audioCSeq, 5);
}

TEST_F(MediaRtspProxy, RequestWhileTheChannelDoesNotStreamIsDropped) {
  channel->state = STATE_PLAY;
  channel->seqno = 7;
  PlayerSends("OPTIONS rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_EQ(channel->seqno, 7);
  EXPECT_EQ(channel->txMsg_len, 0);
  // The request is taken off the connection even though it is not relayed. Left there, it would
  // keep the socket readable for every later select.
  EXPECT_GT(rtsp_client.dataLen, 0) << "read all the same";
}

TEST_F(MediaRtspProxy, RequestOnATunnelChannelGoesInsideATunnelThreadPacket) {
  // A relayed window: no media entry, the tunnel channel is its p2pdSockInfo.
  windowInfo[0].mediaSockInfo = nullptr;
  windowInfo[0].p2pdSockInfo = channel;
  channel->sockfd_type = SOCK_TYPE_HTTP_TUNNEL;
  channel->linkKind = LINK_TUNNEL;
  channel->state = STATE_HT_FW_VIDEO;
  channel->tunnelID = 0x11223344;
  // The sequence is one byte in the header, so the increment from 0xFF wraps to 0.
  channel->seqno = 0xFF;
  const std::string req = "PLAY rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 6\r\n\r\n";
  PlayerSends(req);
  // The tunnel header takes 10 bytes, with tunnelID 0x11223344 least significant byte first at
  // offsets 4 to 7. The usual relay header 1, 2, sequence, 0 follows, so the wrapped sequence 0 is
  // at offset 12.
  Bytes want = Concat({0x22, 2, 1, 0, 0x44, 0x33, 0x22, 0x11, 0, 0, 1, 2, 0, 0}, req);
  EXPECT_EQ(RecvDatagram(camera), want);
  EXPECT_EQ(channel->txMsg_len, want.size());
}

TEST_F(MediaRtspProxy, PlayerClosingEndsWindowZero) {
  viewer = UdpOn();
  viewerAddr = AddrOf(viewer);
  sockfd2ap = SockUdp();
  PlayerSends(kVideoSetup);  // it has played
  rtsp_client.rtpV_srv_fd = UdpOn();
  SockClose(player);
  player = 0;
  ASSERT_TRUE(Readable(rtsp_client.fd));
  ReadSet set = ReadableNow({rtsp_client.fd});
  HandleRtspProxySockets(&set);
  EXPECT_EQ(rtsp_client.fd, 0);
  EXPECT_EQ(rtsp_client.rtpV_srv_fd, 0);
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0) << "window 0 is closed";
  EXPECT_EQ(channel->inUse, 0) << "and its entries freed";
  EXPECT_FALSE(RecvDatagram(viewer).empty()) << "the viewer is told";
}

// A player that probes (OPTIONS, DESCRIBE) and closes before any SETUP leaves window 0
// alone: nothing goes to the camera or the viewer, and the next connection is served.
TEST_F(MediaRtspProxy, ProbeThatClosesBeforeSetupKeepsWindowZero) {
  viewer = UdpOn();
  viewerAddr = AddrOf(viewer);
  sockfd2ap = SockUdp();
  const std::string options = "OPTIONS rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  const std::string describe = "DESCRIBE rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 2\r\n\r\n";
  PlayerSends(options);
  PlayerSends(describe);
  EXPECT_EQ(RecvDatagram(camera).size(), 4 + options.size());
  EXPECT_EQ(RecvDatagram(camera).size(), 4 + describe.size());
  SockClose(player);
  player = 0;
  ASSERT_TRUE(Readable(rtsp_client.fd));
  ReadSet set = ReadableNow({rtsp_client.fd});
  HandleRtspProxySockets(&set);

  EXPECT_EQ(rtsp_client.fd, 0) << "the probe's connection is closed";
  EXPECT_NE(windowInfo[0].viewerSockfd, 0) << "window 0 stays";
  EXPECT_TRUE(channel->inUse);
  EXPECT_EQ(channel->state, STATE_STREAMING);
  EXPECT_TRUE(RecvDatagram(camera, 100).empty()) << "no stop or close for the camera";
  EXPECT_TRUE(RecvDatagram(viewer, 100).empty()) << "no close notice for the viewer";

  // The player that comes next is served through the same channel.
  SockInfo* listener = NetworkEntry("test listener", 0, SOCK_TYPE_RTSP, 0, kNoId, SockTcp(), sockaddr_in{});
  SockBind(listener->sockfd, htonl(INADDR_LOOPBACK), 0);
  SockListen(listener->sockfd, 1);
  player = SockTcp();
  sockaddr_in to = AddrOf(listener->sockfd);
  ASSERT_EQ(SockConnect(player, &to), 0);
  AcceptRtspPlayer(listener);
  ASSERT_GT(rtsp_client.fd, 0);
  const std::string req = "OPTIONS rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  channel->seqno = 20;
  PlayerSends(req);
  EXPECT_EQ(RecvDatagram(camera), Concat({1, 2, 21, 0}, req));
}

// The player that leaves after a SETUP has played: its camera is told at once, with the
// STOP_OP and CLOSE_OP the viewer's stop request sends, on the channel that carries
// control; the viewer hears that window 0 closed.
struct LeaveCase {
  const char* name;
  bool fastConnect;  // control over the media channel, else a control channel
  bool tunnel;       // that channel runs through an HTTP tunnel
};
constexpr LeaveCase kLeaveCases[] = {
    {"FastConnect", true, false},
    {"ControlChannel", false, false},
    {"RelayedControlChannel", false, true},
};

class MediaRtspProxyLeave : public MediaRtspProxy, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(MediaRtspProxyLeave, PlayerLeavingStopsAndClosesTheCamera) {
  const LeaveCase& c = GetParam();
  static const uint8_t kControlId[4] = {0x55, 0x66, 0x77, 0x88};
  viewer = UdpOn();
  viewerAddr = AddrOf(viewer);
  sockfd2ap = SockUdp();
  SOCKET controlCam = UdpOn();
  SockInfo* control = nullptr;
  channel->fastConnect = c.fastConnect ? 1 : 0;
  if (c.tunnel) {
    // A relayed window has no media entry: its tunnel channel is its p2pdSockInfo.
    windowInfo[0].mediaSockInfo = nullptr;
    windowInfo[0].p2pdSockInfo = channel;
    channel->sockfd_type = SOCK_TYPE_HTTP_TUNNEL;
    channel->linkKind = LINK_TUNNEL;
    channel->state = STATE_HT_FW_VIDEO;
  }
  if (!c.fastConnect) {
    control = NetworkEntry("test control", c.tunnel ? STATE_HT_KEEP_ALIVE : STATE_KEEP_ALIVE,
                           c.tunnel ? SOCK_TYPE_HTTP_TUNNEL : SOCK_TYPE_P2P, CH_CONTROL, kControlId, UdpOn(),
                           AddrOf(controlCam));
    if (c.tunnel) control->linkKind = LINK_TUNNEL;
    windowInfo[0].controlSockInfo = control;
    memcpy(windowInfo[0].controlVtlId, kControlId, 4);
  }
  PlayerSends(kVideoSetup);
  ASSERT_FALSE(RecvDatagram(camera).empty()) << "the SETUP";
  SockClose(player);
  player = 0;
  ASSERT_TRUE(Readable(rtsp_client.fd));
  ReadSet set = ReadableNow({rtsp_client.fd});
  HandleRtspProxySockets(&set);

  const SOCKET to = c.fastConnect ? camera : controlCam;
  const size_t skip = c.tunnel ? 10 : c.fastConnect ? 4 : 0;
  const uint8_t ops[4] = {STOP_OP, STOP_OP, CLOSE_OP, CLOSE_OP};
  for (int i = 0; i < 4; i++) {
    Bytes d = RecvDatagram(to);
    ASSERT_GT(d.size(), skip) << "request " << i;
    Bytes r(d.begin() + static_cast<long>(skip), d.end());
    if (!c.tunnel) {  // the tunnel thread scrambles what goes through it
      ASSERT_EQ(DecryptPkt(r.data(), static_cast<uint16_t>(r.size())), 0) << "request " << i;
    }
    ASSERT_EQ(r.size(), 44u) << "request " << i;
    EXPECT_EQ(r[PKT_OP], ops[i]) << "request " << i;
  }
  EXPECT_TRUE(RecvDatagram(c.fastConnect ? controlCam : camera, 100).empty()) << "nothing on the other channel";
  EXPECT_EQ(rtsp_client.fd, 0);
  EXPECT_FALSE(RecvDatagram(viewer).empty()) << "the viewer is told";
  if (c.tunnel) {
    // Closing the window now would release the tunnel before the tunnel thread wrote the
    // close: the tunnel's confirmation ends it.
    EXPECT_NE(windowInfo[0].viewerSockfd, 0);
    EXPECT_EQ(control->state, STATE_HT_CLOSE);
  } else {
    EXPECT_EQ(windowInfo[0].viewerSockfd, 0) << "window 0 is closed";
    EXPECT_EQ(channel->inUse, 0);
  }
  SockClose(controlCam);
}

INSTANTIATE_TEST_SUITE_P(MediaRtspProxy, MediaRtspProxyLeave, ::testing::ValuesIn(kLeaveCases),
                         [](const ::testing::TestParamInfo<LeaveCase>& i) { return std::string(i.param.name); });

// While window 0 does not stream, a player's request gets the proxy's own error answer
// with its CSeq, and the connection closes after it; the window is not touched and the
// camera hears nothing.
struct RefusalCase {
  const char* name;
  std::vector<std::string> parts;  // what the player writes, one write each
  std::string cseqLine;            // the answer's CSeq line ("" none)
};
const RefusalCase kRefusalCases[] = {
    {"CSeqEchoed", {"OPTIONS rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: x\r\n\r\n"}, "CSeq: 2\r\n"},
    {"NoCSeq", {"OPTIONS rtsp://127.0.0.1:554/live RTSP/1.0\r\nUser-Agent: x\r\n\r\n"}, ""},
    {"SplitRequest",
     {"DESCRIBE rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSe", "q: 417\r\nAccept: application/sdp\r\n", "\r\n"},
     "CSeq: 417\r\n"},
};

class MediaRtspProxyRefusal : public MediaRtspProxy, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MediaRtspProxyRefusal, RequestWithoutAStreamGetsAnErrorAnswerAndTheConnectionCloses) {
  const RefusalCase& c = GetParam();
  channel->state = STATE_PLAY;  // the camera has not confirmed the play yet
  for (size_t i = 0; i < c.parts.size(); i++) {
    PlayerSends(c.parts[i]);
    if (i + 1 < c.parts.size()) {
      EXPECT_GT(rtsp_client.fd, 0) << "no answer before the head is whole";
    }
  }
  EXPECT_EQ(RecvText(player), "RTSP/1.0 503 Service Unavailable\r\n" + c.cseqLine + "Content-Length: 0\r\n\r\n");
  char rest[16];
  EXPECT_EQ(SockRecv(player, rest, sizeof(rest)), 0) << "then the connection is closed";
  EXPECT_EQ(rtsp_client.fd, 0);
  EXPECT_NE(windowInfo[0].viewerSockfd, 0) << "window 0 goes on starting";
  EXPECT_TRUE(channel->inUse);
  EXPECT_EQ(channel->txMsg_len, 0);
  EXPECT_TRUE(RecvDatagram(camera, 100).empty());
}

INSTANTIATE_TEST_SUITE_P(MediaRtspProxy, MediaRtspProxyRefusal, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

// No window at all (before any play, after one ended): the same answer.
TEST_F(MediaRtspProxy, RequestWithNoWindowGetsAnErrorAnswer) {
  FreeSockInfo(channel);
  windowInfo[0] = WindowInfo{};
  PlayerSends("OPTIONS rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_EQ(RecvText(player), "RTSP/1.0 503 Service Unavailable\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(rtsp_client.fd, 0);
}

// Camera to player.

// A camera's SETUP response. Each test names camera ports of its own (below the
// ephemeral range), so that tests run in parallel do not meet.
std::string SetupResponse(int cseq, int rtp, int rtcp) {
  // Only the CSeq and the server ports vary. Tests can therefore build the expected rewritten text
  // with a second call and compare whole messages.
  return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) +
         "\r\nTransport: RTP/AVP;unicast;client_port=5000-5001;server_port=" + std::to_string(rtp) +
         "-" + std::to_string(rtcp) + ";ssrc=1A2B3C4D\r\nSession: 12345678\r\n\r\n";
}

TEST_F(MediaRtspProxy, SetupResponseOnFreePortsPassesUnchanged) {
  const std::string resp = SetupResponse(3, 28970, 28971);
  PlayerSetUpVideo(5000, 5001, 3);
  // The request waits under sequence 7 while the camera's text carries its own sequence 9. The
  // answer still ends the resending: the two sides number their packets separately.
  PendingRequest(channel, 7);
  EXPECT_EQ(CameraSends(Concat({1, 2, 9, 0}, resp)), 0);
  EXPECT_EQ(RecvDatagram(camera), (Bytes{1, 3, 9, 0})) << "acknowledged with its sequence";
  EXPECT_EQ(channel->txMsg_len, 0);
  EXPECT_EQ(RecvText(player), resp);
  ASSERT_GT(rtsp_client.rtpV_srv_fd, 0);
  EXPECT_EQ(PortOf(rtsp_client.rtpV_srv_fd), 28970);
  EXPECT_EQ(PortOf(rtsp_client.rtcpV_srv_fd), 28971);
  EXPECT_EQ(rtsp_client.rtpA_srv_fd, 0);
}

TEST_F(MediaRtspProxy, SetupResponseIsRewrittenInPlaceWhenTheCameraPortIsTaken) {
  // Occupying the camera's RTP port forces the proxy to another pair. Here it goes up by 10, from
  // 28870-28871 to 28880-28881, and both numbers keep five digits, so the text keeps its length.
  SOCKET taken = UdpOn(28870);
  PlayerSetUpVideo(5000, 5001, 3);
  CameraSends(Concat({1, 2, 9, 0}, SetupResponse(3, 28870, 28871)));
  EXPECT_EQ(RecvText(player), SetupResponse(3, 28880, 28881))
      << "same length, same place, nothing else changed";
  EXPECT_EQ(PortOf(rtsp_client.rtpV_srv_fd), 28880);
  EXPECT_EQ(PortOf(rtsp_client.rtcpV_srv_fd), 28881);
  SockClose(taken);
}

TEST_F(MediaRtspProxy, SetupResponseForTheAudioTrackMakesTheAudioPair) {
  // Both tracks have asked, with CSeq 3 and 4. An answer with CSeq 4 must make the audio pair and
  // leave the video one at 0.
  PlayerSetUpVideo(5000, 5001, 3);
  PlayerSetUpAudio(5002, 5003, 4);
  const std::string resp = SetupResponse(4, 28770, 28771);
  CameraSends(Concat({1, 2, 1, 0}, resp));
  EXPECT_EQ(RecvText(player), resp);
  EXPECT_EQ(rtsp_client.rtpV_srv_fd, 0);
  ASSERT_GT(rtsp_client.rtpA_srv_fd, 0);
  EXPECT_EQ(PortOf(rtsp_client.rtpA_srv_fd), 28770);
  EXPECT_EQ(PortOf(rtsp_client.rtcpA_srv_fd), 28771);
}

TEST_F(MediaRtspProxy, ResponsesThatAnswerNoSetupPassUnchanged) {
  // With the port occupied, an attempt to bind a pair would show up as a rewritten response, not
  // just as an open socket.
  SOCKET taken = UdpOn(28670);
  PlayerSetUpVideo(5000, 5001, 5);  // the SETUP had CSeq 5
  const std::string resp = SetupResponse(3, 28670, 28671);
  CameraSends(Concat({1, 2, 1, 0}, resp));
  EXPECT_EQ(RecvText(player), resp);
  EXPECT_EQ(rtsp_client.rtpV_srv_fd, 0);

  std::string notOk = resp;
  // Both status texts are 15 characters, so the rest of the response stays in place. The CSeq
  // matches this time, which leaves the status as the one reason not to bind.
  notOk.replace(0, 15, "RTSP/1.0 454 NF");
  PlayerSetUpVideo(5000, 5001, 3);
  CameraSends(Concat({1, 2, 2, 0}, notOk));
  EXPECT_EQ(RecvText(player), notOk);
  EXPECT_EQ(rtsp_client.rtpV_srv_fd, 0);
  SockClose(taken);
}

TEST_F(MediaRtspProxy, OnceBothPairsExistResponsesPassUnchanged) {
  PlayerSetUpVideo(5000, 5001, 3);
  // The two RTP handles are enough to count as both pairs; the RTCP ones stay 0 here. With one
  // pair missing, a repeated SETUP answer is dropped instead, as the table of SETUP answers below
  // shows.
  rtsp_client.rtpV_srv_fd = UdpOn();
  rtsp_client.rtpA_srv_fd = UdpOn();
  SOCKET taken = UdpOn(28570);
  const std::string resp = SetupResponse(3, 28570, 28571);
  CameraSends(Concat({1, 2, 1, 0}, resp));
  EXPECT_EQ(RecvText(player), resp);
  SockClose(taken);
}

// The camera gives a re-opened channel's session a new id: the replayed second SETUP and
// PLAY and the player's later requests carry it, the player's answers keep the first id.
TEST_F(MediaRtspProxy, AReopenedSessionsNewIdIsMappedBothWays) {
  auto toCamera = [&] {  // the next request; the acknowledgements of answers are passed over
    Bytes d = RecvDatagram(camera);
    while (d.size() >= 4 && d[1] == 3) d = RecvDatagram(camera);
    return d.size() < 4 ? std::string{} : std::string(d.begin() + 4, d.end());
  };
  auto answer = [](int cseq, const std::string& id) {
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: " + id + ";timeout=60\r\n\r\n";
  };
  const std::string setupA = "SETUP rtsp://127.0.0.1:554/live/trackID=2 RTSP/1.0\r\nCSeq: 4\r\n"
                             "Transport: RTP/AVP;unicast;client_port=5002-5003\r\nSession: 0A0B0C0D\r\n\r\n";
  const std::string play = "PLAY rtsp://127.0.0.1:554/live/ RTSP/1.0\r\nCSeq: 5\r\nSession: 0A0B0C0D\r\n\r\n";
  auto withNewId = [](std::string t) { return t.replace(t.find("0A0B0C0D"), 8, "NEW-ID.42"); };

  // Before a re-open nothing changes on the wire.
  PlayerSends(kVideoSetup);
  EXPECT_EQ(toCamera(), kVideoSetup);
  CameraSends(Concat({1, 2, 1, 0}, answer(3, "0A0B0C0D")));
  EXPECT_EQ(RecvText(player), answer(3, "0A0B0C0D"));
  for (const std::string& req : {setupA, play}) {
    PlayerSends(req);
    EXPECT_EQ(toCamera(), req);
  }

  ASSERT_TRUE(RtspReplayStart());
  EXPECT_EQ(toCamera(), kVideoSetup);
  CameraSends(Concat({1, 2, 2, 0}, answer(3, "NEW-ID.42")));
  EXPECT_EQ(toCamera(), withNewId(setupA)) << "the second SETUP names the camera's new session";
  CameraSends(Concat({1, 2, 3, 0}, answer(4, "NEW-ID.42")));
  EXPECT_EQ(toCamera(), withNewId(play));
  CameraSends(Concat({1, 2, 4, 0}, answer(5, "NEW-ID.42")));
  EXPECT_FALSE(RtspReplaying());
  EXPECT_EQ(RecvText(player, 0), "") << "the answers sent again stay with the proxy";

  const std::string keepAlive = "GET_PARAMETER rtsp://127.0.0.1:554/live/ RTSP/1.0\r\nCSeq: 6\r\nSession: 0A0B0C0D\r\n\r\n";
  PlayerSends(keepAlive);
  EXPECT_EQ(toCamera(), withNewId(keepAlive));
  CameraSends(Concat({1, 2, 5, 0}, answer(6, "NEW-ID.42")));
  EXPECT_EQ(RecvText(player), answer(6, "0A0B0C0D"));
}

// A player's request during the replay would still name the camera's old session: it
// waits for the replay to end and then goes mapped; past the room for held requests the
// player gets 503 with its CSeq.
TEST_F(MediaRtspProxy, RequestsDuringTheReplayWaitForTheNewSessionThenGoMapped) {
  auto toCamera = [&](int timeoutMs = 1000) {  // the next request; acknowledgements passed over
    Bytes d = RecvDatagram(camera, timeoutMs);
    while (d.size() >= 4 && d[1] == 3) d = RecvDatagram(camera, timeoutMs);
    return d.size() < 4 ? std::string{} : std::string(d.begin() + 4, d.end());
  };
  auto answer = [](int cseq, const std::string& id) {
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: " + id + ";timeout=60\r\n\r\n";
  };
  auto keepAlive = [](int cseq) {
    return "GET_PARAMETER rtsp://127.0.0.1:554/live/ RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
           "\r\nSession: 0A0B0C0D\r\n\r\n";
  };
  auto withNewId = [](std::string t) { return t.replace(t.find("0A0B0C0D"), 8, "NEW-ID.42"); };

  PlayerSends(kVideoSetup);
  EXPECT_EQ(toCamera(), kVideoSetup);
  CameraSends(Concat({1, 2, 1, 0}, answer(3, "0A0B0C0D")));
  EXPECT_EQ(RecvText(player), answer(3, "0A0B0C0D"));

  ASSERT_TRUE(RtspReplayStart());
  EXPECT_EQ(toCamera(), kVideoSetup);
  // Before the camera's answer: held, nothing reaches the camera.
  for (int i = 0; i < RTSP_HELD_MAX; i++) PlayerSends(keepAlive(10 + i));
  EXPECT_EQ(toCamera(0), "") << "a request naming the old session went to the camera";
  // One more than there is room for: refused at once with its CSeq.
  PlayerSends(keepAlive(20));
  const std::string refused = RecvText(player);
  EXPECT_EQ(refused.rfind("RTSP/1.0 503", 0), 0u) << refused;
  EXPECT_NE(refused.find("CSeq: 20\r\n"), std::string::npos) << refused;

  CameraSends(Concat({1, 2, 2, 0}, answer(3, "NEW-ID.42")));
  EXPECT_FALSE(RtspReplaying());
  for (int i = 0; i < RTSP_HELD_MAX; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(toCamera(), withNewId(keepAlive(10 + i))) << "held requests go in order, mapped";
  }
  CameraSends(Concat({1, 2, 3, 0}, answer(10, "NEW-ID.42")));
  EXPECT_EQ(RecvText(player), answer(10, "0A0B0C0D"));
}

TEST_F(MediaRtspProxy, CameraMediaGoesToThePlayersTrackPortFromTheTracksSocket) {
  // Pointers to members let one loop cover the four tracks: relay types 2 and 3 are video RTP and
  // RTCP, 4 and 5 the same for audio.
  struct Track {
    uint8_t type;
    SOCKET RtspClient::*fd;
    sockaddr_in RtspClient::*to;
  };
  const Track tracks[] = {
      {2, &RtspClient::rtpV_srv_fd, &RtspClient::rtpV_player},
      {3, &RtspClient::rtcpV_srv_fd, &RtspClient::rtcpV_player},
      {4, &RtspClient::rtpA_srv_fd, &RtspClient::rtpA_player},
      {5, &RtspClient::rtcpA_srv_fd, &RtspClient::rtcpA_player},
  };
  SOCKET playerPorts[4];
  // All sockets and addresses exist before the first packet is sent, so a packet sent to the wrong
  // track would reach a live port and be noticed.
  for (int i = 0; i < 4; i++) {
    rtsp_client.*tracks[i].fd = UdpOn();
    playerPorts[i] = UdpOn();
    rtsp_client.*tracks[i].to = AddrOf(playerPorts[i]);
  }
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(static_cast<int>(tracks[i].type));
    // The fourth byte differs for each track, so a payload delivered to the wrong port cannot pass
    // for the right one.
    Bytes rtp = {0x80, 0x60, 0x00, static_cast<uint8_t>(i), 0xDE, 0xAD};
    Bytes pkt = {tracks[i].type, 2, 0, 0};
    pkt.insert(pkt.end(), rtp.begin(), rtp.end());
    EXPECT_EQ(CameraSends(pkt), 0);
    sockaddr_in from{};
    EXPECT_EQ(RecvDatagram(playerPorts[i], 1000, &from), rtp) << "the payload, without the relay header";
    // The sender's port matters as well: the player was told this port in the SETUP response and
    // expects the media to come from it.
    EXPECT_EQ(from.sin_port, AddrOf(rtsp_client.*tracks[i].fd).sin_port);
  }
  for (SOCKET s : playerPorts) SockClose(s);
}

TEST_F(MediaRtspProxy, CameraMediaBeforeTheSetupResponseIsDropped) {
  SOCKET playerRtp = UdpOn();
  // The player's address is known but no track socket exists, so the missing socket alone has to
  // stop the packet.
  rtsp_client.rtpV_player = AddrOf(playerRtp);
  EXPECT_EQ(CameraSends({2, 2, 0, 0, 0x80, 0x60}), 0);
  ReadSet set = ReadableNow({playerRtp});
  EXPECT_EQ(set.fd_count, 0u) << "no track socket yet, nothing sent";
  SockClose(playerRtp);
}

TEST_F(MediaRtspProxy, DatagramShorterThanTheRelayHeaderIsIgnored) {
  channel->txMsg_len = 60;
  channel->reTx_cnt = 5;
  // Text and media need the full 4-byte header. An acknowledgement may be shorter, as the table of
  // acknowledgements below shows. The pending request must survive the refusal.
  EXPECT_EQ(CameraSends({1, 2, 8}), -1);
  EXPECT_EQ(channel->txMsg_len, 60);
  EXPECT_EQ(channel->reTx_cnt, 5);
}

TEST_F(MediaRtspProxy, PlayerMediaGoesToTheCameraContinuingTheSharedSequence) {
  SOCKET RtspClient::*const fds[] = {&RtspClient::rtpV_srv_fd, &RtspClient::rtcpV_srv_fd,
                                     &RtspClient::rtpA_srv_fd, &RtspClient::rtcpA_srv_fd};
  SOCKET playerPort = UdpOn();
  for (auto fd : fds) rtsp_client.*fd = UdpOn();
  // The player's SETUPs named playerPort for each socket: the sockets hear only it.
  for (sockaddr_in* a : {&rtsp_client.rtpV_player, &rtsp_client.rtcpV_player, &rtsp_client.rtpA_player,
                         &rtsp_client.rtcpA_player})
    *a = AddrOf(playerPort);
  rtsp_client.relayHeader[2] = 41;  // left there by the last packet to the camera
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    channel->txMsg_len = 60;
    Bytes rtcp = {0x81, 0xC9, 0x00, static_cast<uint8_t>(i)};
    sockaddr_in to = AddrOf(rtsp_client.*fds[i]);
    SockSendTo(playerPort, rtcp.data(), static_cast<int>(rtcp.size()), &to);
    ASSERT_TRUE(Readable(rtsp_client.*fds[i]));
    ReadSet set = ReadableNow({rtsp_client.*fds[i]});
    HandleRtspProxySockets(&set);
    Bytes want = {static_cast<uint8_t>(2 + i), 2, static_cast<uint8_t>(42 + i), 0};
    want.insert(want.end(), rtcp.begin(), rtcp.end());
    EXPECT_EQ(RecvDatagram(camera), want);
    EXPECT_EQ(channel->txMsg_len, 60) << "a pending RTSP request keeps its resending";
  }
  SockClose(playerPort);
}

// Only window 0's channel.

TEST_F(MediaRtspProxy, OnlyWindowZerosChannelFeedsThePlayer) {
  // Window 1 streams from a camera of its own; a player request waits on both channels.
  SOCKET camera1 = UdpOn();
  SockInfo* other = StreamingChannel("window 1 channel", 1, camera1);
  SOCKET playerRtp = UdpOn();
  rtsp_client.rtpV_srv_fd = UdpOn();
  rtsp_client.rtpV_player = AddrOf(playerRtp);
  const std::string text = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n";

  enum What { TEXT, MEDIA, ACK };
  struct Case {
    const char* name;
    What what;
    bool windowZero;
  };
  const Case cases[] = {
      {"RTSP text on window 0's channel reaches the player", TEXT, true},
      {"RTSP text on window 1's channel is dropped", TEXT, false},
      {"video RTP on window 0's channel reaches the player's port", MEDIA, true},
      {"video RTP on window 1's channel is dropped", MEDIA, false},
      {"an acknowledgement on window 0's channel ends its request", ACK, true},
      {"an acknowledgement on window 1's channel changes nothing", ACK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SockInfo* on = c.windowZero ? channel : other;
    SOCKET cam = c.windowZero ? camera : camera1;
    // Both requests are renewed for each case, since an earlier case may have ended one of them.
    PendingRequest(channel, 8);
    PendingRequest(other, 8);
    uint64_t drops = DropCount(DROP_MEDIA);
    // The text carries sequence 4, unlike the pending 8, as a camera's answer may; the
    // acknowledgement must carry 8 itself.
    Bytes pkt = c.what == TEXT ? Concat({1, 2, 4, 0}, text)
              : c.what == MEDIA ? Bytes{2, 2, 0, 0, 0x80, 0x60, 0x00, 0x01}
                                : Bytes{1, 3, 8, 0};
    EXPECT_EQ(HandleRtspRelayPacket(pkt.data(), static_cast<int>(pkt.size()), on), 0);

    // A packet on window 1's channel counts as one media drop, yet the handler still returns 0:
    // dropping is not an error.
    EXPECT_EQ(DropCount(DROP_MEDIA), drops + (c.windowZero ? 0 : 1));
    // On window 0 either the answer text or the acknowledgement ends the request; media leaves it
    // waiting.
    EXPECT_EQ(on->txMsg_len, c.windowZero && c.what != MEDIA ? 0 : 60) << "the pending request";
    EXPECT_EQ(other->txMsg_len, 60) << "window 1's own request is never touched";
    if (c.what == TEXT) {
      // Expected data gets up to 1000 ms and expected silence 100 ms, which keeps the negative
      // cases short.
      EXPECT_EQ(RecvText(player, c.windowZero ? 1000 : 100), c.windowZero ? text : "");
      EXPECT_EQ(RecvDatagram(cam, c.windowZero ? 1000 : 100), c.windowZero ? (Bytes{1, 3, 4, 0}) : Bytes{})
          << "acknowledged only when taken";
    }
    if (c.what == MEDIA) {
      // The 8-byte packet loses its 4-byte relay header, so 4 bytes arrive.
      EXPECT_EQ(RecvDatagram(playerRtp, c.windowZero ? 1000 : 100).size(), c.windowZero ? 4u : 0u);
    }
  }
  SockClose(camera1);
  SockClose(playerRtp);
}

// Acknowledgements.

TEST_F(MediaRtspProxy, OnlyTheAcknowledgementThePendingRequestExpectsEndsIt) {
  // The third byte is 0x99, and the case for it sends an acknowledgement with sequence 0x99.
  // Comparing sequences alone would end this request; its first bytes must also be those of an
  // RTSP packet.
  const Bytes controlOverMedia = {0x99, 0x99, 0x99, 0x99, 0x5A, 0x2C};
  enum Pending { RTSP_REQUEST, TUNNEL_RTSP_REQUEST, CONTROL_REQUEST, NOTHING };
  struct Case {
    const char* name;
    Pending pending;
    Bytes ack;
    bool ends;
  };
  const Case cases[] = {
      {"the request's own acknowledgement", RTSP_REQUEST, {1, 3, 8, 0}, true},
      {"three bytes with the request's sequence", RTSP_REQUEST, {1, 3, 8}, true},
      // Two bytes carry no sequence: the sender check before the proxy is their guard.
      {"two bytes of an RTSP acknowledgement", RTSP_REQUEST, {1, 3}, true},
      {"another sequence (a late copy for an earlier request)", RTSP_REQUEST, {1, 3, 7, 0}, false},
      {"another type", RTSP_REQUEST, {2, 3, 8, 0}, false},
      {"a tunnel channel's request, acknowledged", TUNNEL_RTSP_REQUEST, {1, 3, 8, 0}, true},
      {"a tunnel channel's request, another sequence", TUNNEL_RTSP_REQUEST, {1, 3, 9, 0}, false},
      {"a control request over the media channel waits", CONTROL_REQUEST, {1, 3, 0x99, 0}, false},
      {"nothing waits", NOTHING, {1, 3, 8, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Type and state are set in every round because the cases share one channel and a tunnel case
    // would otherwise leak into the next.
    channel->sockfd_type = c.pending == TUNNEL_RTSP_REQUEST ? SOCK_TYPE_HTTP_TUNNEL : SOCK_TYPE_P2P;
    channel->state = c.pending == TUNNEL_RTSP_REQUEST ? STATE_HT_FW_VIDEO : STATE_STREAMING;
    PendingRequest(channel, 8);
    if (c.pending == TUNNEL_RTSP_REQUEST) {
      // In a tunnel channel the request's sequence sits at offset 12, behind the tunnel header, so
      // the acknowledgement's 8 is compared with that byte and not with the one at offset 2.
      const uint8_t tunnelHead[14] = {0x22, 2, 1, 0, 4, 3, 2, 1, 0, 0, 1, 2, 8, 0};
      memcpy(channel->txMsg, tunnelHead, sizeof(tunnelHead));
    } else if (c.pending == CONTROL_REQUEST) {
      memcpy(channel->txMsg, controlOverMedia.data(), controlOverMedia.size());
    }
    // For NOTHING just the length is 0, while the old bytes with sequence 8 and the count 5 stay.
    // A matching acknowledgement must still be dropped: the length says whether a request waits.
    const uint16_t lenBefore = c.pending == NOTHING ? 0 : 60;
    channel->txMsg_len = lenBefore;
    uint64_t drops = DropCount(DROP_MEDIA);

    EXPECT_EQ(CameraSends(c.ack), 0);
    EXPECT_EQ(channel->txMsg_len, c.ends ? 0 : lenBefore);
    EXPECT_EQ(channel->reTx_cnt, c.ends ? 0 : 5);
    EXPECT_EQ(DropCount(DROP_MEDIA), drops + (c.ends ? 0 : 1));
  }
}

// SETUP answers.

TEST_F(MediaRtspProxy, SetupAnswerBindsOnlyForASetupThePlayerSentAndOnlyOnce) {
  // Each case's camera ports are its own; "held" ones are taken on 127.0.0.1 first.
  struct Case {
    const char* name;
    int askedCSeq;     // the player's video SETUP; -1: it sent none
    int answerCSeq;
    int rtp, rtcp;     // what the camera names
    int answers;       // how many copies of the answer arrive
    bool holdRtp;
    int boundRtp;      // the pair bound (boundRtp, boundRtp + 1); 0: none
    const char* shown; // the server_port text of the last answer the player gets; nullptr: none
  };
  // A held port moves the pair by 10, up from 28380 to 28390 but down from 9999 to 9989. In the
  // last case 9999-10000 becomes 9989-9990, one character less, so the rest of the message has to
  // close up.
  const Case cases[] = {
      {"the answer to the player's SETUP", 3, 3, 28370, 28371, 1, false, 28370, "28370-28371"},
      {"CSeq 0 before any player SETUP", -1, 0, 28372, 28373, 1, false, 0, "28372-28373"},
      {"a CSeq the player did not use", 3, 4, 28374, 28375, 1, false, 0, "28374-28375"},
      {"a second copy of the answer is dropped", 3, 3, 28376, 28377, 2, false, 28376, nullptr},
      {"a second copy after a rewrite is dropped", 3, 3, 28380, 28381, 2, true, 28390, nullptr},
      {"an RTCP port not right after RTP becomes RTP + 1", 3, 3, 28378, 28300, 1, false, 28378,
       "28378-28379"},
      {"a privileged RTP port binds nothing and is dropped", 3, 3, 554, 555, 1, false, 0, nullptr},
      {"a privileged RTP port of four digits likewise", 3, 3, 1000, 1001, 1, false, 0, nullptr},
      {"RTCP with one more digit: the moved pair is written shorter", 3, 3, 9999, 10000, 1, true, 9989,
       "9989-9990"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetTracks();
    // For -1 the stored CSeq is 0 after ForgetTracks and equals the CSeq 0 of that case's answer.
    // The setup state then has to prevent the bind.
    if (c.askedCSeq >= 0) PlayerSetUpVideo(5000, 5001, c.askedCSeq);
    SOCKET held = c.holdRtp ? UdpOn(static_cast<uint16_t>(c.rtp)) : 0;
    const std::string answer = SetupResponse(c.answerCSeq, c.rtp, c.rtcp);
    uint64_t drops = DropCount(DROP_MEDIA);
    SOCKET firstPair = 0;
    for (int i = 0; i < c.answers; i++) {
      // Before the second copy arrives, the bound handle is noted and the first copy is read away.
      // What RecvText finds afterwards can then come from the second copy alone.
      if (i == 1) {
        firstPair = rtsp_client.rtpV_srv_fd;
        RecvText(player);  // the first copy, already checked by the single-copy cases
      }
      CameraSends(Concat({1, 2, static_cast<uint8_t>(i), 0}, answer));
    }
    std::string want;
    if (c.shown) {
      want = answer;
      std::string named = std::to_string(c.rtp) + "-" + std::to_string(c.rtcp);
      // The offset 12 is the length of "server_port=", so just the port pair is replaced and the
      // remaining text must match the camera's answer exactly.
      want.replace(want.find("server_port=") + 12, named.size(), c.shown);
    }
    EXPECT_EQ(RecvText(player, c.shown ? 1000 : 100), want);
    // For two copies the count still rises by one, because the first was delivered and the second
    // dropped.
    EXPECT_EQ(DropCount(DROP_MEDIA), drops + (c.shown ? 0 : 1));
    if (c.boundRtp == 0) {
      EXPECT_EQ(rtsp_client.rtpV_srv_fd, 0);
      EXPECT_EQ(rtsp_client.rtcpV_srv_fd, 0);
    } else {
      ASSERT_GT(rtsp_client.rtpV_srv_fd, 0);
      EXPECT_EQ(PortOf(rtsp_client.rtpV_srv_fd), c.boundRtp);
      EXPECT_EQ(PortOf(rtsp_client.rtcpV_srv_fd), c.boundRtp + 1);
      if (c.answers > 1) {
        EXPECT_EQ(rtsp_client.rtpV_srv_fd, firstPair) << "the copy binds nothing";
      }
    }
    EXPECT_EQ(rtsp_client.rtpA_srv_fd, 0);
    if (held) SockClose(held);
  }
}

// No socket of the channel's: nothing is sent on handle 0.

TEST_F(MediaRtspProxy, AChannelWithoutASocketSendsNothingOnHandleZero) {
  // Handle 0 made a live socket here, so that a send on it would reach the camera.
  int savedStdin = dup(0);
  ASSERT_GE(savedStdin, 0);
  SOCKET zero = UdpOn();
  // Handle 0 now names a working UDP socket. The channel still has the camera's address, so a send
  // that did not check for 0 would succeed and be seen there.
  ASSERT_EQ(dup2(zero, 0), 0);
  channel->sockfd = 0;  // closed after a failed send
  SOCKET playerRtp = UdpOn();
  rtsp_client.rtpV_srv_fd = UdpOn();
  rtsp_client.rtpV_player = AddrOf(playerRtp);

  PlayerSends("OPTIONS rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_TRUE(RecvDatagram(camera, 100).empty()) << "the player's request";

  const Bytes rtcp = {0x81, 0xC9, 0x00, 0x01};
  sockaddr_in to = AddrOf(rtsp_client.rtpV_srv_fd);
  // The second way to the camera: player media, which does not pass through the code for RTSP
  // requests and needs its own check for handle 0.
  SockSendTo(playerRtp, rtcp.data(), static_cast<int>(rtcp.size()), &to);
  ASSERT_TRUE(Readable(rtsp_client.rtpV_srv_fd));
  ReadSet set = ReadableNow({rtsp_client.rtpV_srv_fd});
  HandleRtspProxySockets(&set);
  EXPECT_TRUE(RecvDatagram(camera, 100).empty()) << "the player's RTP";

  const std::string text = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
  // The packet is handed to the proxy directly, so the channel needs no socket to receive it. Just
  // the acknowledgement falls away; the text travels over the player's TCP connection.
  CameraSends(Concat({1, 2, 5, 0}, text));
  EXPECT_TRUE(RecvDatagram(camera, 100).empty()) << "the acknowledgement";
  EXPECT_EQ(RecvText(player), text) << "the camera's answer still reaches the player";

  dup2(savedStdin, 0);
  close(savedStdin);
  SockClose(zero);
  SockClose(playerRtp);
}

// The listener and the read set.

TEST(MediaRtspListener, ListensOnLoopbackAndAcceptsAPlayer) {
  ClearTables();
  ResetRtspContext();
  // Port 0: the system picks a free one while the listener binds, so that tests running
  // side by side never race for a port found free before.
  rtspListenPort = 0;
  ListenForRTSP();
  SockInfo* e = &sockInfo[0];
  ASSERT_EQ(e->inUse, 1);
  EXPECT_EQ(e->sockfd_type, SOCK_TYPE_RTSP);
  EXPECT_EQ(e->linkKind, LINK_NETWORK);
  EXPECT_EQ(e->state, 0);
  EXPECT_EQ(AddrOf(e->sockfd).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  const uint16_t port = PortOf(e->sockfd);
  ASSERT_NE(port, 0);

  SOCKET c = SockTcp();
  sockaddr_in to = MakeAddr(htonl(INADDR_LOOPBACK), htons(port));
  ASSERT_EQ(SockConnect(c, &to), 0);
  AcceptRtspPlayer(e);
  EXPECT_GT(rtsp_client.fd, 0);

  // The port is now taken (by the listener itself): a second listener gives its entry back.
  rtspListenPort = port;
  ListenForRTSP();
  EXPECT_EQ(sockInfo[1].inUse, 0);

  SockClose(c);
  FreeSockInfo(e);
  ResetRtspContext();
  rtspListenPort = 554;
}

TEST(MediaRtspListener, ProxySocketsJoinTheReadSetOnlyWithAPlayer) {
  ResetRtspContext();
  ReadSet set;
  ReadSetZero(&set);
  // Starts at 3 so that the final 50 shows the maximum being raised to the largest handle added.
  SOCKET maxFd = 3;
  rtsp_client.rtpV_srv_fd = 40;
  AddRtspProxySockets(&set, &maxFd);
  EXPECT_EQ(set.fd_count, 0u) << "no player connection: nothing";
  rtsp_client.fd = 30;
  // The video RTP handle 40 is still set, so with the connection 30 three handles count. They are
  // added in a fixed order, connection, video, audio, and the tracks at 0 are skipped.
  rtsp_client.rtcpA_srv_fd = 50;
  AddRtspProxySockets(&set, &maxFd);
  ASSERT_EQ(set.fd_count, 3u);
  EXPECT_EQ(set.fd_array[0], 30);
  EXPECT_EQ(set.fd_array[1], 40);
  EXPECT_EQ(set.fd_array[2], 50);
  EXPECT_EQ(maxFd, 50);
  memset(&rtsp_client, 0, sizeof(rtsp_client));  // the handles were never opened
}
}  // namespace
