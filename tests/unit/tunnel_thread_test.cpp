// The tunnel thread's side: the packets between the two threads, byte by byte; who may
// speak to the tunnel thread; what a relay's frames and its end become for the main
// thread.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "core/clock.h"
#include "core/states.h"
#include "media/player_route.h"
#include "media/rtsp_context.h"
#include "media/rtsp_proxy.h"
#include "platform/system.h"
#include "support/fake_clock.h"
#include "support/tunnel_opens.h"
#include "support/tunnel_server.h"
#include "support/tunnel_window.h"
#include "transport/http_connect.h"
#include "transport/tunnel.h"
#include "transport/tunnel_direct.h"
#include "transport/tunnel_handoff.h"
#include "transport/tunnel_proxy.h"
#include "transport/tunnel_thread.h"

using namespace support;

namespace {

struct MakeCase {
  uint8_t op;
  bool mediaId;  // bytes 13..16 written
  bool known;
};
const MakeCase kMake[] = {
    {HELLO_OP, false, true}, {USE_OP, false, true},          {LOGIN_OP, false, true}, {DIGEST_OP, false, true},
    {CONTROL_OP, false, true}, {110, false, true},           {TRY_OP, false, true},   {STOP_OP, true, true},
    {CLOSE_OP, true, true},  {KEEP_ALIVE_REQ_OP, true, true}, {128, true, true},      {130, true, true},
    {PORT_INFO_REQ_OP, false, false}, {125, false, false},
};

TEST(TunnelThreadPkt, MakeNormalWritesTheShortOrMediaFormAndReadsItsInputsFirst) {
  for (const MakeCase& c : kMake) {
    SCOPED_TRACE(static_cast<int>(c.op));
    // The received packet sits at the start of the buffer: its camera id and identity
    // are the inputs, and the request is written over them.
    uint8_t b[64];
    memset(b, 0xEE, sizeof b);
    const uint8_t cam[3] = {1, 2, 3}, vtl[4] = {4, 5, 6, 7}, media[4] = {8, 9, 10, 11};
    memcpy(b + 6, cam, 3);
    memcpy(b + 9, vtl, 4);
    memcpy(b + 13, media, 4);
    uint8_t before[64];
    memcpy(before, b, sizeof b);
    EXPECT_EQ(MakeNormalTunnelThreadPkt(b, c.op, b + 6, b + 9, b + 13), 0);
    EXPECT_EQ(b[TT_OP], c.op);
    const uint8_t* p = b + TUNNEL_THREAD_HEADER_LEN;
    if (!c.known) {
      EXPECT_EQ(Hex(p, 32), Hex(before + TUNNEL_THREAD_HEADER_LEN, 32)) << "nothing written";
      continue;
    }
    EXPECT_NE(p[PKT_KEY], 0x99);
    EXPECT_EQ(p[PKT_LENGTH], 32);
    EXPECT_EQ(p[PKT_SEQNO], vtl[3]) << "left as it was (there, the received identity's last byte)";
    EXPECT_EQ(p[PKT_OP], c.op);
    EXPECT_EQ(p[PKT_VERSION], 1);
    EXPECT_EQ(p[PKT_MAGIC], P2PC_MAGIC_ID);
    EXPECT_EQ(Hex(p + 6, 3), Hex(cam, 3));
    EXPECT_EQ(Hex(p + 9, 4), Hex(vtl, 4));
    EXPECT_EQ(Hex(p + 13, 4), c.mediaId ? Hex(media, 4) : "00 00 00 00");
    EXPECT_EQ(p[31], 0);
    EXPECT_EQ(b[TUNNEL_THREAD_HEADER_LEN + 32], 0xEE) << "32 bytes and no more";
  }
  EXPECT_EQ(MakeNormalTunnelThreadPkt(nullptr, HELLO_OP, nullptr, nullptr, nullptr), -1);
}

TEST(TunnelThreadPkt, HeaderCarriesTheIdentityLeastSignificantByteFirst) {
  uint8_t b[TUNNEL_THREAD_HEADER_LEN];
  WriteTunnelThreadHeader(b, TUNNEL_THREAD_HEADER_LEN, {TT_CREATE_OP, 2, 0x11223344, 0xAA, 1});
  EXPECT_EQ(Hex(b, TUNNEL_THREAD_HEADER_LEN), "22 D0 02 00 44 33 22 11 AA 01");
  EXPECT_EQ(ReadTunnelID(b), 0x11223344u);
}

// The tunnel thread's own socket, and a tunnel whose output connection is one end of a
// socket pair (the relay's end is read by the test).
class TunnelThreadTest : public TunnelWindowTest {
 protected:
  Peer threadSock;  // stands for the tunnel thread's socket
  int relay[2] = {-1, -1};
  Tunnel* t = nullptr;

  void SetUp() override {
    TunnelWindowTest::SetUp();
    ServiceMutexCreate();
  }
  void TearDown() override {
    if (t) {
      {
        std::lock_guard<std::mutex> lock(ServiceMutex());
        UnlinkTunnel(t);
      }
      tunnel_destroy(t);
    }
    if (relay[1] >= 0) close(relay[1]);
    TunnelWindowTest::TearDown();
  }

  // A listed tunnel kTunnelId whose media channel is entry m.
  Tunnel* ListTunnel(const SockInfo* m) {
    t = tunnel_new_client("127.0.0.1", 1, nullptr, 0, TUNNEL_CONTENT_LENGTH);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, relay), 0);
    TunnelIo(t)->out_fd = relay[0];
    t->tunnelID = kTunnelId;
    t->mediaSock = threadSock.fd();
    t->mediaAddr = AddrOf(m->sockfd);
    std::lock_guard<std::mutex> lock(ServiceMutex());
    t->next = tunnelList;
    tunnelList = t;
    return t;
  }

  // The frames the relay received so far, as (code, payload).
  std::vector<std::pair<int, Bytes>> RelayGot() {
    std::vector<std::pair<int, Bytes>> frames;
    uint8_t buf[8192];
    ssize_t n = recv(relay[1], buf, sizeof buf, MSG_DONTWAIT);
    for (ssize_t i = 0; n > 0 && i + 3 <= n;) {
      const int len = buf[i + 1] << 8 | buf[i + 2];
      frames.push_back({buf[i], Bytes(buf + i + 3, buf + i + 3 + len)});
      i += 3 + len;
    }
    return frames;
  }

  int FromEntry(const SockInfo* e, const Bytes& d) {
    Bytes copy = d;
    const sockaddr_in from = AddrOf(e->sockfd);
    return ProcessP2PcMainThreadPackets(threadSock.fd(), copy.data(), static_cast<int>(copy.size()), &from);
  }

  // A tunnel-thread packet from e: header, then a short request for op.
  static Bytes Packet(const SockInfo* e, uint8_t op, size_t p2pLen = 32) {
    Bytes d(TUNNEL_THREAD_HEADER_LEN + p2pLen, 0);
    WriteTunnelThreadHeader(d.data(), TUNNEL_THREAD_HEADER_LEN, {op, e->ch_type, e->tunnelID, e->tunnelSrvMagicID, e->fastConnect});
    uint8_t* p = d.data() + TUNNEL_THREAD_HEADER_LEN;
    p[PKT_KEY] = 0x31;
    p[PKT_LENGTH] = static_cast<uint8_t>(p2pLen);
    p[PKT_OP] = op;
    p[PKT_VERSION] = 1;
    p[PKT_MAGIC] = P2PC_MAGIC_ID;
    memcpy(p + 6, kCam, 3);
    memcpy(p + 9, e->vtl_id, 4);
    return d;
  }

  // A creation request from e for a tunnel to 127.0.0.1:port.
  static Bytes Creation(const SockInfo* e, int port) {
    Bytes d = Packet(e, TT_CREATE_OP, TT_CREATE_P2P_LEN);
    memcpy(&d[TUNNEL_THREAD_HEADER_LEN + 7], kCam, 3);
    memcpy(&d[TUNNEL_THREAD_HEADER_LEN + 10], e->vtl_id, 4);
    const uint8_t relayAddr[4] = {127, 0, 0, 1};
    memcpy(&d[TUNNEL_THREAD_HEADER_LEN + 14], relayAddr, 4);
    d[TUNNEL_THREAD_HEADER_LEN + 18] = static_cast<uint8_t>(port >> 8);
    d[TUNNEL_THREAD_HEADER_LEN + 19] = static_cast<uint8_t>(port);
    return d;
  }
};

TEST_F(TunnelThreadTest, OnlyTheServicesTunnelEntriesAreHeard) {
  SockInfo* m = TunnelEntry(CH_MEDIA, STATE_HT_USE);
  ListTunnel(m);
  Peer stranger;  // on 127.0.0.1 too, but no entry of the service
  Bytes d = Packet(m, USE_OP);
  EXPECT_EQ(ProcessP2PcMainThreadPackets(threadSock.fd(), d.data(), static_cast<int>(d.size()), &stranger.addr()), -1);
  EXPECT_EQ(DropCount(DROP_TUNNEL), 1u);
  // Another entry of the service may not speak for this tunnel's media channel.
  SockInfo* other = TunnelEntry(CH_MEDIA, STATE_HT_USE);
  EXPECT_EQ(FromEntry(other, Packet(m, USE_OP)), -1);
  EXPECT_EQ(DropCount(DROP_TUNNEL), 2u);
  EXPECT_TRUE(RelayGot().empty());
  // Cut short, too long, not a tunnel-thread packet.
  EXPECT_EQ(FromEntry(m, Bytes(TUNNEL_THREAD_HEADER_LEN + 5, 0x22)), -1);
  Bytes big(TT_PKT_MAX + 1, 0);
  big[0] = TUNNEL_THREAD_ID;
  EXPECT_EQ(FromEntry(m, big), -1);
  Bytes wrongId = Packet(m, USE_OP);
  wrongId[TT_ID] = 0x23;
  EXPECT_EQ(FromEntry(m, wrongId), -1);
  EXPECT_EQ(FromEntry(m, Packet(m, USE_OP)), 0);
  auto frames = RelayGot();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, REQ_MEDIA_DATA);
  EXPECT_EQ(frames[0].second.size(), 32u);
  Bytes p = frames[0].second;
  ASSERT_EQ(DecryptPkt(p.data(), 32), 0) << "the tunnel thread scrambles";
  EXPECT_EQ(p[PKT_OP], USE_OP);
}

// The proxy's acknowledgement of the camera's RTSP answer is a relay header alone behind
// the tunnel-thread header: it goes into the tunnel as it stands.
TEST_F(TunnelThreadTest, AnRtspAcknowledgementGoesIntoTheTunnel) {
  SockInfo* m = TunnelEntry(CH_MEDIA, STATE_HT_FW_VIDEO);
  ListTunnel(m);
  Bytes ack(TUNNEL_THREAD_HEADER_LEN + 4, 0);
  WriteTunnelThreadHeader(ack.data(), TUNNEL_THREAD_HEADER_LEN, {2, CH_MEDIA, kTunnelId, HTTP_RELAY_SERVER_MAGIC_ID, 0});
  const uint8_t relayHeader[4] = {1, 3, 7, 0};  // RTSP, acknowledgement, sequence 7
  memcpy(&ack[TUNNEL_THREAD_HEADER_LEN], relayHeader, 4);
  EXPECT_EQ(FromEntry(m, ack), 0);
  EXPECT_EQ(DropCount(DROP_TUNNEL), 0u);
  auto frames = RelayGot();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, REQ_MEDIA_DATA);
  EXPECT_EQ(frames[0].second, Bytes(relayHeader, relayHeader + 4));
  // Shorter than a relay header is still cut short.
  ack.resize(TUNNEL_THREAD_HEADER_LEN + 3);
  EXPECT_EQ(FromEntry(m, ack), -1);
  EXPECT_EQ(DropCount(DROP_TUNNEL), 1u);
}

TEST_F(TunnelThreadTest, ACreationWithoutACameraIsRefusedWithoutAConnection) {
  SockInfo* m = TunnelEntry(CH_MEDIA, STATE_CREATE_HTTP_TUNNEL);
  Bytes d = Packet(m, TT_CREATE_OP, TT_CREATE_P2P_LEN);
  memset(&d[TUNNEL_THREAD_HEADER_LEN + 7], 0, 3);
  memcpy(&d[TUNNEL_THREAD_HEADER_LEN + 10], m->vtl_id, 4);
  const uint8_t relayAddr[6] = {127, 0, 0, 1, 0, 1};
  memcpy(&d[TUNNEL_THREAD_HEADER_LEN + 14], relayAddr, 6);
  EXPECT_EQ(FromEntry(m, d), -2);
  const Bytes answer = RecvDatagram(m->sockfd);
  ASSERT_EQ(answer.size(), static_cast<size_t>(TT_NOTICE_LEN));
  EXPECT_EQ(answer[PKT_OP], HTTP_TUNNEL_CREATE_FAIL_OP);
  EXPECT_EQ(answer[PKT_MAGIC], TUNNEL_THREAD_MAGIC_ID);
  EXPECT_EQ(Hex(&answer[10], 4), Hex(m->vtl_id, 4));
  EXPECT_EQ(tunnelList, nullptr);
  // Through the main loop the refusal moves the relay entry to its failure.
  Deliver(m, answer);
  EXPECT_FALSE(m->inUse);

  // A request cut after its relay port is echoed as far as it goes: nothing of what
  // lies behind the datagram comes back.
  SockInfo* cut = TunnelEntry(CH_MEDIA, STATE_CREATE_HTTP_TUNNEL);
  constexpr size_t kCut = 22;
  Bytes c = d;
  std::fill(c.begin() + TUNNEL_THREAD_HEADER_LEN + kCut, c.end(), 0xA5);
  const sockaddr_in from = AddrOf(cut->sockfd);
  EXPECT_EQ(ProcessP2PcMainThreadPackets(threadSock.fd(), c.data(), static_cast<int>(TUNNEL_THREAD_HEADER_LEN + kCut),
                                         &from),
            -2);
  const Bytes echo = RecvDatagram(cut->sockfd);
  ASSERT_EQ(echo.size(), static_cast<size_t>(TT_NOTICE_LEN));
  EXPECT_EQ(Bytes(echo.begin() + kCut, echo.end()), Bytes(TT_NOTICE_LEN - kCut, 0));
}

TEST_F(TunnelThreadTest, ACloseIsWrittenIntoTheTunnelAndConfirmedAtOnce) {
  SockInfo* m = TunnelEntry(CH_MEDIA, STATE_HT_FW_VIDEO);
  SockInfo* c = TunnelEntry(CH_CONTROL, STATE_HT_KEEP_ALIVE);
  ListTunnel(m);
  // The control channel registers with its port request.
  Bytes reg = Packet(c, PORT_INFO_REQ_OP, 44);
  EXPECT_EQ(FromEntry(c, reg), 0);
  EXPECT_EQ(t->controlSock, threadSock.fd());
  EXPECT_TRUE(SameEndpoint(t->controlAddr, AddrOf(c->sockfd)));
  Bytes close = Packet(c, CLOSE_OP, 44);
  EXPECT_EQ(FromEntry(c, close), 0);
  auto frames = RelayGot();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].first, REQ_CONTROL_DATA);
  EXPECT_EQ(frames[1].first, REQ_CONTROL_DATA);
  Bytes carried = frames[1].second;
  ASSERT_EQ(DecryptPkt(carried.data(), static_cast<uint16_t>(carried.size())), 0);
  EXPECT_EQ(carried[PKT_OP], CLOSE_OP);
  const Bytes conf = RecvDatagram(c->sockfd);
  ASSERT_EQ(conf.size(), static_cast<size_t>(TT_NOTICE_LEN));
  EXPECT_EQ(conf[PKT_OP], CONTROL_CONF_OP);
  EXPECT_EQ(conf[PKT_MAGIC], TUNNEL_THREAD_MAGIC_ID);
  EXPECT_EQ(Hex(&conf[9], 4), Hex(c->vtl_id, 4)) << "the close, in clear";
}

TEST_F(TunnelThreadTest, AFastConnectControlPacketLeavesTheMediaOpAndIsScrambledBehindItsMarker) {
  SockInfo* m = TunnelEntry(CH_MEDIA, STATE_HT_FW_VIDEO, true);
  ListTunnel(m);
  t->fc = 1;
  t->sockinfo_op = TT_MEDIA_FLOWING_OP;
  Bytes d(TUNNEL_THREAD_HEADER_LEN + 48, 0);
  WriteTunnelThreadHeader(d.data(), TUNNEL_THREAD_HEADER_LEN, {KEEP_ALIVE_REQ_OP, CH_MEDIA, kTunnelId, HTTP_RELAY_SERVER_MAGIC_ID, 1});
  memset(&d[TUNNEL_THREAD_HEADER_LEN], 0x99, 4);
  uint8_t* p = &d[TUNNEL_THREAD_HEADER_LEN + 4];
  p[PKT_KEY] = 0x99;  // a key the service never sends
  p[PKT_LENGTH] = 44;
  p[PKT_OP] = KEEP_ALIVE_REQ_OP;
  p[PKT_MAGIC] = P2PC_MAGIC_ID;
  EXPECT_EQ(FromEntry(m, d), 0);
  EXPECT_EQ(t->sockinfo_op, TT_MEDIA_FLOWING_OP);
  auto frames = RelayGot();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, REQ_MEDIA_DATA);
  Bytes got = frames[0].second;
  ASSERT_EQ(got.size(), 48u);
  EXPECT_EQ(Hex(got.data(), 4), "99 99 99 99");
  EXPECT_NE(got[4], 0x99);
  ASSERT_EQ(DecryptPkt(got.data() + 4, 44), 0);
  EXPECT_EQ(got[4 + PKT_OP], KEEP_ALIVE_REQ_OP);

  // A close over the media channel is confirmed with the close itself, not its marker.
  p[PKT_OP] = CLOSE_OP;
  d[TT_OP] = CLOSE_OP;
  memcpy(p + 9, m->vtl_id, 4);
  EXPECT_EQ(FromEntry(m, d), 0);
  const Bytes conf = RecvDatagram(m->sockfd);
  ASSERT_EQ(conf.size(), static_cast<size_t>(TT_NOTICE_LEN));
  EXPECT_EQ(conf[PKT_OP], CONTROL_CONF_OP);
  EXPECT_EQ(Hex(&conf[9], 4), Hex(m->vtl_id, 4));
}

TEST_F(TunnelThreadTest, ARelayThatEndsTheTunnelSendsOneCloseNoticeToTheControlChannelIfAny) {
  for (bool control : {false, true}) {
    SCOPED_TRACE(control ? "control registered" : "media only");
    SockInfo* m = TunnelEntry(CH_MEDIA, STATE_HT_FW_VIDEO);
    SockInfo* c = control ? TunnelEntry(CH_CONTROL, STATE_HT_KEEP_ALIVE) : nullptr;
    ListTunnel(m);
    memcpy(t->camid, kCam, 3);
    memcpy(t->mediaVtlId, kMediaId, 4);
    if (c) {
      t->controlSock = threadSock.fd();
      t->controlAddr = AddrOf(c->sockfd);
    }
    HandleTunnelRead(t, -1);
    EXPECT_EQ(t->released, 1);
    if (c) {
      EXPECT_FALSE(Readable(m->sockfd, 0)) << "one notice, on the control channel";
    }
    const Bytes notice = RecvDatagram(c ? c->sockfd : m->sockfd);
    ASSERT_EQ(notice.size(), static_cast<size_t>(TT_CLOSE_NOTICE_LEN));
    EXPECT_NE(notice[PKT_KEY], 0x99);
    EXPECT_EQ(Hex(&notice[1], 5), "20 00 7B 01 22");
    EXPECT_EQ(Hex(&notice[6], 7), Hex(kCam, 3) + " " + Hex(kMediaId, 4));
    EXPECT_EQ(Hex(&notice[13], 19), Hex(Bytes(19, 0).data(), 19));
    // The main loop ends the window on it.
    Deliver(c ? c : m, notice);
    EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
    EXPECT_FALSE(ViewerGot().empty());
    DestroyReleasedTunnels();
    EXPECT_EQ(tunnelList, nullptr);
    t = nullptr;
    close(relay[1]);
    relay[1] = -1;
    OpenWindow(0);
  }
}

TEST_F(TunnelThreadTest, RelayFramesReachTheRightEntryUnscrambledOrAsRawMedia) {
  SockInfo* m = TunnelEntry(CH_MEDIA, STATE_HT_PLAY);
  ListTunnel(m);
  TunnelTransport* io = TunnelIo(t);
  // The camera's CONF_OP answer to TRY_OP: unscrambled, and media flows from now on.
  t->sockinfo_op = TRY_OP;
  Bytes conf = FromRelay(m, CONF_OP);
  conf[PKT_KEY] = 0x42;
  EncryptPkt(conf.data(), 32);
  memcpy(io->buf, conf.data(), 32);
  io->req = REQ_MEDIA_DATA;
  HandleTunnelRead(t, 32);
  Bytes got = RecvDatagram(m->sockfd);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[PKT_OP], CONF_OP);
  EXPECT_EQ(t->sockinfo_op, TT_MEDIA_FLOWING_OP);
  // Later media is passed on as it came.
  const Bytes media = {0x02, 0x02, 0x07, 0x00, 0x80, 0x60};
  memcpy(io->buf, media.data(), media.size());
  HandleTunnelRead(t, static_cast<int>(media.size()));
  EXPECT_EQ(RecvDatagram(m->sockfd), media);
  // Before that, a payload that does not unscramble is dropped, unless TRY_OP waits and
  // it starts with an MPEG-TS sync byte.
  t->sockinfo_op = USE_OP;
  memcpy(io->buf, media.data(), media.size());
  HandleTunnelRead(t, static_cast<int>(media.size()));
  EXPECT_FALSE(Readable(m->sockfd, 0));
  t->sockinfo_op = TRY_OP;
  io->buf[0] = 0x47;
  HandleTunnelRead(t, static_cast<int>(media.size()));
  EXPECT_EQ(RecvDatagram(m->sockfd).size(), media.size());
  EXPECT_EQ(t->sockinfo_op, TT_MEDIA_FLOWING_OP);
}

// One readable turn of a tunnel's input: every frame one receive brought reaches the
// entry, in order, across more than one hand-off batch, and the relay's close comes
// behind them as the notice.
TEST_F(TunnelThreadTest, TheFramesOfOneReceiveReachTheEntryInOrderBeforeTheClose) {
  SockInfo* m = TunnelEntry(CH_MEDIA, STATE_HT_FW_VIDEO);
  ListTunnel(m);
  t->sockinfo_op = TT_MEDIA_FLOWING_OP;
  int in[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, in), 0);
  TunnelIo(t)->in_fd = in[0];  // closed with the tunnel
  SockSetNonBlocking(in[0], true);
  const int count = 2 * HANDOFF_MAX + 5;
  std::vector<Bytes> sent;
  Bytes wire;
  for (int i = 0; i < count; i++) {
    Bytes media = {0x02, 0x02, static_cast<uint8_t>(i), 0x00};
    media.resize(4 + 100 + static_cast<size_t>(i), static_cast<uint8_t>(i));
    sent.push_back(media);
    const Bytes frame = {REQ_MEDIA_DATA, static_cast<uint8_t>(media.size() >> 8), static_cast<uint8_t>(media.size())};
    wire.insert(wire.end(), frame.begin(), frame.end());
    wire.insert(wire.end(), media.begin(), media.end());
  }
  wire.push_back(REQ_CLOSE);
  ASSERT_EQ(write(in[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
  ReadTunnelInput(t);
  for (int i = 0; i < count; i++) ASSERT_EQ(RecvDatagram(m->sockfd, 0), sent[static_cast<size_t>(i)]) << i;
  const Bytes notice = RecvDatagram(m->sockfd, 0);
  ASSERT_EQ(notice.size(), static_cast<size_t>(TT_CLOSE_NOTICE_LEN));
  EXPECT_EQ(notice[PKT_OP], CLOSE_OP);
  EXPECT_EQ(t->released, 1);
  EXPECT_FALSE(Readable(m->sockfd, 0));
  close(in[1]);
}

// A tunnel whose next POST cannot join, or whose output a write found closed, ends as
// when the relay ends it: one close notice to its entry, and it is released. One whose
// POST joins goes on.
TEST_F(TunnelThreadTest, ATunnelLeftWithoutOutputEndsWithTheCloseNotice) {
  enum Kind { REFUSED, CLOSED, JOINS };
  for (Kind kind : {REFUSED, CLOSED, JOINS}) {
    SCOPED_TRACE(kind == REFUSED ? "the next POST is refused" : kind == CLOSED ? "the output closed" : "it joins");
    SockInfo* m = TunnelEntry(CH_MEDIA, STATE_HT_FW_VIDEO);
    ListTunnel(m);
    TunnelTransport* io = TunnelIo(t);
    SockClose(io->out_fd);
    io->out_fd = INVALID_SOCKET;
    SOCKET listener = SockTcp();
    ASSERT_EQ(SockBind(listener, htonl(INADDR_LOOPBACK), 0), 0);
    if (kind == JOINS) {
      ASSERT_EQ(SockListen(listener, 1), 0);
    }
    const sockaddr_in to = AddrOf(listener);
    if (kind != CLOSED) io->join_fd = do_connect_start(&to);  // refused at once or when decided
    for (int turn = 0; turn < 50 && !t->released && io->join_fd >= 0; turn++) {
      ReadSet set;
      ReadSetZero(&set);
      ReadSetAddConnect(&set, io->join_fd);
      StepTunnelJoins(&t, 1, &set, SockSelect(0, &set, 100000) > 0);
    }
    ReadSet none;
    ReadSetZero(&none);
    StepTunnelJoins(&t, 1, &none, false);
    if (kind == JOINS) {
      EXPECT_GE(io->out_fd, 0);
      EXPECT_FALSE(t->released);
      EXPECT_FALSE(Readable(m->sockfd, 0));
    } else {
      const Bytes notice = RecvDatagram(m->sockfd, 0);
      ASSERT_EQ(notice.size(), static_cast<size_t>(TT_CLOSE_NOTICE_LEN));
      EXPECT_EQ(notice[PKT_OP], CLOSE_OP);
      EXPECT_EQ(t->released, 1);
    }
    SockClose(listener);
    {
      std::lock_guard<std::mutex> lock(ServiceMutex());
      UnlinkTunnel(t);
    }
    tunnel_destroy(t);
    t = nullptr;
    close(relay[1]);
    relay[1] = -1;
  }
}

// A tunnel released while its next POST connects to a relay that drops SYNs (a listener
// whose accept queue is full), beside another tunnel whose relay sends frames. The
// service clock stands still unless a test moves it, so only the connect ends the wait.
class LingeringTunnelTest : public TunnelThreadTest {
 protected:
  static constexpr uint32_t kLingeringId = kTunnelId + 1;
  Tunnel* lingering = nullptr;
  SockInfo* lingeringEntry = nullptr;
  SockInfo* otherEntry = nullptr;
  sockaddr_in relayAt{};
  int dropping = -1, filler = -1;
  int lingeringIn[2] = {-1, -1}, otherIn[2] = {-1, -1};  // inputs: the tunnel's end, the relay's

  void SetUp() override {
    TunnelThreadTest::SetUp();
    UseFakeClock();
    dropping = TcpListenerOn(0, &relayAt);
    filler = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&relayAt), sizeof relayAt), 0);  // fills the queue
    lingeringEntry = TunnelEntry(CH_CONTROL, STATE_HT_KEEP_ALIVE);
    otherEntry = TunnelEntry(CH_MEDIA, STATE_HT_FW_VIDEO);
    ListLingering();
    ListTunnel(otherEntry);
    t->sockinfo_op = TT_MEDIA_FLOWING_OP;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, otherIn), 0);
    TunnelIo(t)->in_fd = otherIn[0];  // closed with the tunnel
    SockSetNonBlocking(otherIn[0], true);
    ASSERT_NE(ReleaseTunnelLocked(kLingeringId), nullptr);
  }
  void TearDown() override {
    if (Listed(lingering)) {
      {
        std::lock_guard<std::mutex> lock(ServiceMutex());
        UnlinkTunnel(lingering);
      }
      tunnel_destroy(lingering);
    }
    UseRealClock();
    for (int fd : {dropping, filler, lingeringIn[1], otherIn[1]})
      if (fd >= 0) close(fd);
    TunnelThreadTest::TearDown();
  }

  static bool Listed(const Tunnel* x) {
    std::lock_guard<std::mutex> lock(ServiceMutex());
    for (const Tunnel* l = tunnelList; l; l = l->next)
      if (l == x) return true;
    return false;
  }

  // The tunnel to be released: its next POST connecting to the relay, one frame held
  // for it, and a frame of the relay's waiting on its input.
  void ListLingering() {
    lingering = tunnel_new_client("127.0.0.1", ntohs(relayAt.sin_port), nullptr, 0, TUNNEL_CONTENT_LENGTH);
    ASSERT_NE(lingering, nullptr);
    lingering->tunnelID = kLingeringId;
    lingering->mediaSock = threadSock.fd();
    lingering->mediaAddr = AddrOf(lingeringEntry->sockfd);
    lingering->sockinfo_op = TT_MEDIA_FLOWING_OP;
    TunnelTransport* io = TunnelIo(lingering);
    io->join_fd = do_connect_start(&io->address);
    ASSERT_GE(io->join_fd, 0);
    io->join_deadline = NowMs() + TUNNEL_CONNECT_TIMEOUT_MS;
    ASSERT_EQ(tunnel_write_media_data(lingering, kHeld.data(), static_cast<int>(kHeld.size())), 1) << "held";
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, lingeringIn), 0);
    io->in_fd = lingeringIn[0];
    SockSetNonBlocking(lingeringIn[0], true);
    ASSERT_EQ(write(lingeringIn[1], kFrame.data(), kFrame.size()), static_cast<ssize_t>(kFrame.size()));
    std::lock_guard<std::mutex> lock(ServiceMutex());
    lingering->next = tunnelList;
    tunnelList = lingering;
  }

  // Turns of the tunnel thread (while the lingering tunnel's POST connects, unless it is
  // gone): each frame the other relay sends is handed on in the turn that reads it.
  void OtherTunnelFlows(bool whileItLingers = true) {
    for (uint8_t i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      Bytes frame = kFrame;
      frame[5] = i;
      ASSERT_EQ(write(otherIn[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
      TunnelThreadTurn(threadSock.fd());
      EXPECT_EQ(RecvDatagram(otherEntry->sockfd, 0), Bytes(frame.begin() + 3, frame.end()));
      if (!whileItLingers) continue;
      ASSERT_TRUE(Listed(lingering)) << "it lingers for its POST";
      EXPECT_GE(TunnelIo(lingering)->join_fd, 0);
    }
  }

  // Nothing of the lingering tunnel reached its entry: neither the relay's frame nor a
  // close notice.
  void ItsEntryHeardNothing() { EXPECT_FALSE(Readable(lingeringEntry->sockfd, 0)); }

  inline static const std::string kHeld = std::string{0x02, 0x02, 0x07, 0x00} + "held for the next POST";
  // A media frame of the relay's: code, length, payload.
  inline static const Bytes kFrame = {REQ_MEDIA_DATA, 0x00, 0x06, 0x02, 0x02, 0x00, 0x00, 0x80, 0x60};
};

TEST_F(LingeringTunnelTest, HoldsUpNoOtherTunnelAndSendsItsHeldFramesAndTheCloseOnceItsPostJoins) {
  ASSERT_NO_FATAL_FAILURE(OtherTunnelFlows());
  // The relay's host takes connections again: the POST's SYN, sent again, gets through.
  close(accept(dropping, nullptr, nullptr));
  for (int turn = 0; turn < 100 && Listed(lingering); turn++) TunnelThreadTurn(threadSock.fd());
  ASSERT_FALSE(Listed(lingering)) << "closed and destroyed once joined";
  lingering = nullptr;
  ASSERT_TRUE(Readable(dropping, 5000)) << "the POST connected";
  const int post = accept(dropping, nullptr, nullptr);
  ASSERT_GE(post, 0);
  timeval tv{5, 0};
  setsockopt(post, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(ReadHead(post).rfind("POST ", 0), 0u);
  const std::string heldFrame = std::string{REQ_MEDIA_DATA, 0, static_cast<char>(kHeld.size())} + kHeld;
  EXPECT_EQ(ReadToClose(post), heldFrame + "\x46") << "the held frame, then the close request";
  close(post);
  ItsEntryHeardNothing();
  EXPECT_EQ(FindTunnel(kTunnelId), t) << "the other tunnel goes on";
}

TEST_F(LingeringTunnelTest, GivesUpItsPostAtTheBoundFromItsReleaseWithoutANotice) {
  ASSERT_NO_FATAL_FAILURE(OtherTunnelFlows());
  fakeNowMs += TUNNEL_CLOSE_JOIN_WAIT_MS;
  TunnelThreadTurn(threadSock.fd());
  EXPECT_FALSE(Listed(lingering)) << "destroyed without its POST";
  lingering = nullptr;
  ItsEntryHeardNothing();
  OtherTunnelFlows(false);
}

// Packets held for the main thread leave in the order held: a full batch is sent and a
// new one starts, and a packet from another socket sends what came before it first.
TEST(TunnelHandOff, KeepsTheOrderAndDropsNothingAcrossFullBatches) {
  Peer entry, a, b;
  std::vector<Bytes> held;
  auto hold = [&](const Peer& from, int i) {
    const Bytes d(static_cast<size_t>(1 + i), static_cast<uint8_t>(i));
    ASSERT_TRUE(HandOffHold(from.fd(), d.data(), static_cast<int>(d.size()), &entry.addr()));
    held.push_back(d);
  };
  for (int i = 0; i < HANDOFF_MAX + 8; i++) hold(a, i);
  hold(b, 200);
  for (int i = 0; i < 3; i++) hold(a, 210 + i);
  HandOffFlush();
  std::vector<Bytes> got;
  while (auto d = entry.Recv(0)) got.push_back(*d);
  EXPECT_EQ(got, held);
  const uint8_t x[1] = {0};
  EXPECT_FALSE(HandOffHold(a.fd(), x, 0, &entry.addr()));
  EXPECT_FALSE(HandOffHold(a.fd(), x, TUNNEL_BUF_SIZE + 1, &entry.addr()));
  HandOffFlush();
  EXPECT_FALSE(entry.Recv(0)) << "nothing was held";
}

// The main loop's end: a streaming tunnel channel drains what the tunnel thread handed
// over in batches and sends the player's RTP on in order; a datagram from anyone else
// on the loopback address is dropped and counted.
TEST_F(TunnelThreadTest, HandedOverMediaReachesThePlayerInOrderFromTheTunnelThreadAlone) {
  SockInfo* m = TunnelEntry(CH_MEDIA, STATE_HT_FW_VIDEO);
  windowInfo[0].mediaSockInfo = nullptr;  // relayed: the tunnel channel feeds the player
  Peer player, stranger;
  rtsp_client.rtpV_srv_fd = UdpOn();
  rtsp_client.rtpV_player = player.addr();
  const sockaddr_in to = AddrOf(m->sockfd);
  const int count = HANDOFF_MAX + 8;
  for (int i = 0; i < count; i++) {
    const Bytes d = {RELAY_VIDEO_RTP, RELAY_KIND_DATA, static_cast<uint8_t>(i), 0, 0x80, static_cast<uint8_t>(i)};
    ASSERT_TRUE(HandOffHold(tunnelThread.fd(), d.data(), static_cast<int>(d.size()), &to));
    if (i == 3) {
      const Bytes forged = {RELAY_VIDEO_RTP, RELAY_KIND_DATA, 0xEE, 0, 0x80, 0xEE};
      ASSERT_EQ(SockSendTo(stranger.fd(), forged.data(), static_cast<int>(forged.size()), &to), 6);
    }
  }
  HandOffFlush();
  std::vector<uint8_t> seen;
  for (int turn = 0; turn < 3 && Readable(m->sockfd, 0); turn++) {
    HandleReadableEntry(SockIndex(m));
    while (auto d = player.Recv(0)) seen.push_back(d->back());
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; i++) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
  EXPECT_EQ(DropCount(DROP_TUNNEL), 1u);
  SockClose(rtsp_client.rtpV_srv_fd);
  rtsp_client.rtpV_srv_fd = 0;
}

// A relayed window 0 that streams to a player on UDP (video only: its RTP and RTCP
// ports named), its tunnel's media flowing.
class DirectMediaTest : public TunnelThreadTest {
 protected:
  Peer rtpPlayer, rtcpPlayer;
  SockInfo* m = nullptr;

  void SetUp() override {
    TunnelThreadTest::SetUp();
    m = TunnelEntry(CH_MEDIA, STATE_HT_FW_VIDEO);
    windowInfo[0].viewerSockfd = viewerLink;
    windowInfo[0].mediaSockInfo = nullptr;  // relayed: the tunnel channel feeds the player
    ListTunnel(m);
    t->sockinfo_op = TT_MEDIA_FLOWING_OP;
    rtsp_client.rtpV_srv_fd = UdpOn();
    rtsp_client.rtcpV_srv_fd = UdpOn();
    rtsp_client.rtpV_player = rtpPlayer.addr();
    rtsp_client.rtcpV_player = rtcpPlayer.addr();
    SyncPlayerRoute();
  }

  // One frame of the relay, read by the tunnel thread.
  void Relay(uint8_t req, const Bytes& payload) {
    memcpy(TunnelIo(t)->buf, payload.data(), payload.size());
    TunnelIo(t)->req = req;
    HandleTunnelRead(t, static_cast<int>(payload.size()));
  }
};

TEST_F(DirectMediaTest, OnlyTheCamerasRtpAndRtcpForAUdpPlayerGoStraightToIt) {
  enum Where { RTP_PLAYER, RTCP_PLAYER, ENTRY, NOWHERE };
  struct Case {
    const char* what;
    uint8_t req;
    Bytes payload;
    Where where;
  };
  const Case cases[] = {
      {"video RTP", REQ_MEDIA_DATA, {RELAY_VIDEO_RTP, RELAY_KIND_DATA, 1, 0, 0x80, 0x60, 0xAA}, RTP_PLAYER},
      {"video RTCP", REQ_MEDIA_DATA, {RELAY_VIDEO_RTCP, RELAY_KIND_DATA, 2, 0, 0x80, 0xC8, 0xBB}, RTCP_PLAYER},
      {"audio RTP, a track the player did not set up", REQ_MEDIA_DATA, {RELAY_AUDIO_RTP, RELAY_KIND_DATA, 3, 0, 0x80}, ENTRY},
      {"the camera's RTSP answer", REQ_MEDIA_DATA, {RELAY_RTSP, RELAY_KIND_DATA, 4, 0, 'R', 'T', 'S', 'P'}, ENTRY},
      {"an acknowledgement", REQ_MEDIA_DATA, {RELAY_VIDEO_RTP, RELAY_KIND_ACK, 5, 0, 0x80}, ENTRY},
      {"a control answer over the media channel", REQ_MEDIA_DATA, {RELAY_CONTROL, RELAY_KIND_DATA, 6, 0, 1, 2}, ENTRY},
      {"a relay header with nothing behind it", REQ_MEDIA_DATA, {RELAY_VIDEO_RTP, RELAY_KIND_DATA, 7, 0}, ENTRY},
      {"RTP in a control-channel frame (does not unscramble)", REQ_CONTROL_DATA,
       {RELAY_VIDEO_RTP, RELAY_KIND_DATA, 8, 0, 0x80}, NOWHERE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Relay(c.req, c.payload);
    const Bytes behind(c.payload.begin() + RELAY_HEADER_LEN, c.payload.end());
    EXPECT_EQ(RecvDatagram(rtpPlayer.fd(), 0), c.where == RTP_PLAYER ? behind : Bytes{});
    EXPECT_EQ(RecvDatagram(rtcpPlayer.fd(), 0), c.where == RTCP_PLAYER ? behind : Bytes{});
    EXPECT_EQ(RecvDatagram(m->sockfd, 0), c.where == ENTRY ? c.payload : Bytes{});
  }
  // What went straight left from the proxy's own track socket, as the main loop sends it.
  Relay(REQ_MEDIA_DATA, {RELAY_VIDEO_RTP, RELAY_KIND_DATA, 9, 0, 0x80});
  sockaddr_in from{};
  EXPECT_EQ(RecvDatagram(rtpPlayer.fd(), 0, &from), Bytes({0x80}));
  EXPECT_TRUE(SameEndpoint(from, AddrOf(rtsp_client.rtpV_srv_fd)));
}

// Every frame of one receive: the player's RTP in order straight from the tunnel
// thread, across more than one batch, the rest to the entry; the close notice last.
TEST_F(DirectMediaTest, TheMediaOfOneReceiveReachesThePlayerInOrderBesideTheHandOff) {
  int in[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, in), 0);
  TunnelIo(t)->in_fd = in[0];
  SockSetNonBlocking(in[0], true);
  Bytes wire;
  auto frame = [&](const Bytes& p) {
    const Bytes head = {REQ_MEDIA_DATA, static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size())};
    wire.insert(wire.end(), head.begin(), head.end());
    wire.insert(wire.end(), p.begin(), p.end());
  };
  const int count = DIRECT_MAX + 9;
  for (int i = 0; i < count; i++) {
    frame({RELAY_VIDEO_RTP, RELAY_KIND_DATA, static_cast<uint8_t>(i), 0, 0x80, static_cast<uint8_t>(i)});
    if (i == 5) frame({RELAY_RTSP, RELAY_KIND_DATA, 0x55, 0, 'R'});
  }
  wire.push_back(REQ_CLOSE);
  ASSERT_EQ(write(in[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
  ReadTunnelInput(t);
  for (int i = 0; i < count; i++) ASSERT_EQ(RecvDatagram(rtpPlayer.fd(), 0), Bytes({0x80, static_cast<uint8_t>(i)})) << i;
  EXPECT_EQ(RecvDatagram(m->sockfd, 0), Bytes({RELAY_RTSP, RELAY_KIND_DATA, 0x55, 0, 'R'}));
  EXPECT_EQ(RecvDatagram(m->sockfd, 0).size(), static_cast<size_t>(TT_CLOSE_NOTICE_LEN));
  close(in[1]);
}

// The route follows the window: gone once the channel stops streaming, once the window
// closes (and with it the proxy's track sockets), and a route of a later window with the
// same tunnel identity but another entry carries nothing of the old tunnel's media.
TEST_F(DirectMediaTest, NothingGoesStraightOnceTheStreamOrTheWindowEnds) {
  const Bytes rtp = {RELAY_VIDEO_RTP, RELAY_KIND_DATA, 1, 0, 0x80, 0x61};
  m->state = STATE_HT_CLOSE;  // the viewer's stop: the close is on its way
  SyncPlayerRoute();
  EXPECT_EQ(PlayerRouteTunnel(), 0u);
  Relay(REQ_MEDIA_DATA, rtp);
  EXPECT_EQ(RecvDatagram(m->sockfd, 0), rtp) << "the main loop decides, as before";
  EXPECT_FALSE(rtpPlayer.Recv(0));

  m->state = STATE_HT_FW_VIDEO;
  SyncPlayerRoute();
  ASSERT_EQ(PlayerRouteTunnel(), kTunnelId);
  // A route published and the window closed before the main loop's next look at it.
  CloseWindowInfo(0);
  EXPECT_EQ(PlayerRouteTunnel(), 0u) << "cleared with the track sockets";
  Relay(REQ_MEDIA_DATA, rtp);
  EXPECT_FALSE(rtpPlayer.Recv(0));

  // Window 0 again, the same tunnel identity on a new entry with a new player.
  SockInfo* next = TunnelEntry(CH_MEDIA, STATE_HT_FW_VIDEO);
  ASSERT_NE(AddrOf(next->sockfd).sin_port, t->mediaAddr.sin_port);
  windowInfo[0].viewerSockfd = viewerLink;
  rtsp_client.rtpV_srv_fd = UdpOn();
  rtsp_client.rtpV_player = rtpPlayer.addr();
  SyncPlayerRoute();
  ASSERT_EQ(PlayerRouteTunnel(), kTunnelId);
  Relay(REQ_MEDIA_DATA, rtp);
  EXPECT_FALSE(rtpPlayer.Recv(0)) << "the old tunnel feeds another entry";
}

// A creation request opens the tunnel (through the window's proxy when it has one),
// lists it with the entry as its media channel and answers HTTP_TUNNEL_CREATED_OP.
// The entry gives up (and is freed) while the tunnel is still opening: the tunnel that
// then opens has no owner and is released at once, and nothing is announced.
TEST_F(TunnelThreadTest, ATunnelOpenedForAnEntryThatIsGoneIsReleased) {
  SockInfo* m = TunnelEntry(CH_MEDIA, STATE_CREATE_HTTP_TUNNEL);
  const int index = SockIndex(m);
  TunnelServer server("HTTP/1.1 200 OK\r\n\r\n", false, [index] { SetTunnelEntryPort(index, 0); });
  PublishTunnelProxy(0, m->vtl_id);
  Bytes d = Packet(m, TT_CREATE_OP, TT_CREATE_P2P_LEN);
  memcpy(&d[TUNNEL_THREAD_HEADER_LEN + 7], kCam, 3);
  memcpy(&d[TUNNEL_THREAD_HEADER_LEN + 10], m->vtl_id, 4);
  const uint8_t relayAddr[4] = {127, 0, 0, 1};
  memcpy(&d[TUNNEL_THREAD_HEADER_LEN + 14], relayAddr, 4);
  d[TUNNEL_THREAD_HEADER_LEN + 18] = static_cast<uint8_t>(server.port() >> 8);
  d[TUNNEL_THREAD_HEADER_LEN + 19] = static_cast<uint8_t>(server.port());
  EXPECT_EQ(FromEntry(m, d), 0);  // under way
  DriveTunnelOpens();
  server.Join();
  t = tunnelList;  // freed by the fixture
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->released);
  EXPECT_EQ(FindTunnel(kTunnelId), nullptr);
  EXPECT_TRUE(RecvDatagram(m->sockfd, 200).empty()) << "no creation notice";
}

TEST_F(TunnelThreadTest, WithLoggingOffAPacketIntoTheTunnelPrintsNothing) {
  SockInfo* m = TunnelEntry(CH_MEDIA, STATE_HT_USE);
  ListTunnel(m);
  logSinks = 0;
  logCategories = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(FromEntry(m, Packet(m, USE_OP)), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(RelayGot().size(), 1u);
}

TEST_F(TunnelThreadTest, ACreationOpensAndListsTheTunnelThroughTheWindowsProxy) {
  enum Via { Straight, ProxyWithCredentials, ProxyWithout };
  for (Via via : {Straight, ProxyWithCredentials, ProxyWithout}) {
    SCOPED_TRACE(via == Straight ? "straight" : via == ProxyWithCredentials ? "through a proxy" : "through a proxy without credentials");
    const bool proxy = via != Straight;
    TunnelServer server("HTTP/1.1 200 OK\r\n\r\n");
    SockInfo* m = TunnelEntry(CH_MEDIA, STATE_CREATE_HTTP_TUNNEL);
    WindowInfo& win = windowInfo[0];
    if (proxy) {
      strcpy(win.proxyHost, "127.0.0.1");
      win.proxyPort = static_cast<uint16_t>(server.port());
      memset(win.proxyAuth, 0, sizeof win.proxyAuth);
      if (via == ProxyWithCredentials) strcpy(win.proxyAuth, "bob:hunter2");
    }
    PublishTunnelProxy(0, m->vtl_id);
    Bytes d = Packet(m, TT_CREATE_OP, TT_CREATE_P2P_LEN);
    memcpy(&d[TUNNEL_THREAD_HEADER_LEN + 7], kCam, 3);
    memcpy(&d[TUNNEL_THREAD_HEADER_LEN + 10], m->vtl_id, 4);
    // The relay: 127.0.0.7 (never connected through the proxy) or the server itself.
    const uint8_t relayAddr[4] = {127, 0, 0, static_cast<uint8_t>(proxy ? 7 : 1)};
    memcpy(&d[TUNNEL_THREAD_HEADER_LEN + 14], relayAddr, 4);
    const uint16_t port = proxy ? 8080 : static_cast<uint16_t>(server.port());
    d[TUNNEL_THREAD_HEADER_LEN + 18] = static_cast<uint8_t>(port >> 8);
    d[TUNNEL_THREAD_HEADER_LEN + 19] = static_cast<uint8_t>(port);
    EXPECT_EQ(FromEntry(m, d), 0);
    EXPECT_TRUE(RecvDatagram(m->sockfd, 0).empty()) << "no answer before the tunnel is open";
    DriveTunnelOpens();
    server.Join();
    t = tunnelList;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->tunnelID, kTunnelId);
    EXPECT_EQ(Hex(t->camid, 3), Hex(kCam, 3));
    EXPECT_EQ(Hex(t->mediaVtlId, 4), Hex(m->vtl_id, 4));
    EXPECT_TRUE(SameEndpoint(t->mediaAddr, AddrOf(m->sockfd)));
    EXPECT_EQ(t->sockinfo_op, TT_CREATE_OP);
    const Bytes answer = RecvDatagram(m->sockfd);
    ASSERT_EQ(answer.size(), static_cast<size_t>(TT_NOTICE_LEN));
    EXPECT_EQ(answer[PKT_OP], HTTP_TUNNEL_CREATED_OP);
    EXPECT_EQ(answer[PKT_MAGIC], TUNNEL_THREAD_MAGIC_ID);
    const std::string& head = server.postHead();
    if (via == ProxyWithCredentials) {
      EXPECT_NE(head.find("127.0.0.7:8080"), std::string::npos) << head;
      EXPECT_NE(head.find("Proxy-Authorization:Basic Ym9iOmh1bnRlcjI=\r\n"), std::string::npos) << head;
      EXPECT_NE(head.find("User-Agent:Pelkor-P2Pc\r\n"), std::string::npos) << head;
    } else if (via == ProxyWithout) {
      EXPECT_NE(head.find(" http://127.0.0.7:8080/index.html"), std::string::npos) << head;
      EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
      EXPECT_NE(head.find("User-Agent:Pelkor-P2Pc\r\n"), std::string::npos) << head;
    } else {
      EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
      EXPECT_EQ(head.find("User-Agent"), std::string::npos) << "sent on proxied tunnels only";
    }
    {
      std::lock_guard<std::mutex> lock(ServiceMutex());
      UnlinkTunnel(t);
    }
    tunnel_destroy(t);
    t = nullptr;
    FreeSockInfo(m);
    OpenWindow(0);
  }
}

// Two creations at once, the first towards a relay whose SYNs are dropped (a listener
// whose accept queue is full): the second tunnel opens, is listed and announced while
// the first is still connecting; the first is refused alone, at its connect time.
TEST_F(TunnelThreadTest, ACreationStuckInItsConnectHoldsUpNoOther) {
  sockaddr_in a{};
  const int dropping = TcpListenerOn(0, &a);
  const int filler = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // fills the queue

  SockInfo* stuck = TunnelEntry(CH_MEDIA, STATE_CREATE_HTTP_TUNNEL);
  SockInfo* other = TunnelEntry(CH_CONTROL, STATE_CREATE_HTTP_TUNNEL);
  PublishTunnelProxy(0, stuck->vtl_id);
  PublishTunnelProxy(1, other->vtl_id);
  TunnelServer server("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(FromEntry(stuck, Creation(stuck, ntohs(a.sin_port))), 0);
  EXPECT_EQ(FromEntry(other, Creation(other, server.port())), 0);
  EXPECT_EQ(TunnelOpensUnderWay(), 2);
  for (int turn = 0; turn < 50 && TunnelOpensUnderWay() == 2; turn++) {
    ReadSet set;
    ReadSetZero(&set);
    long waitUs = 100000;
    WatchTunnelOpens(&set, &waitUs);
    StepTunnelOpens(&set, SockSelect(0, &set, waitUs) > 0);
  }
  server.Join();
  EXPECT_EQ(TunnelOpensUnderWay(), 1) << "the stuck one is still connecting";
  t = tunnelList;  // the open one; freed by the fixture
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->next, nullptr) << "only the open tunnel is listed";
  EXPECT_TRUE(SameEndpoint(t->mediaAddr, AddrOf(other->sockfd)));
  EXPECT_EQ(RecvDatagram(other->sockfd)[PKT_OP], HTTP_TUNNEL_CREATED_OP);
  EXPECT_TRUE(RecvDatagram(stuck->sockfd, 0).empty());

  // The connect's time passes (on the service clock).
  support::UseFakeClock(NowMs() + TUNNEL_CONNECT_TIMEOUT_MS + 1);
  ReadSet set;
  ReadSetZero(&set);
  long waitUs = 0;
  WatchTunnelOpens(&set, &waitUs);
  StepTunnelOpens(&set, false);
  support::UseRealClock();
  EXPECT_EQ(TunnelOpensUnderWay(), 0);
  const Bytes refusal = RecvDatagram(stuck->sockfd);
  ASSERT_EQ(refusal.size(), static_cast<size_t>(TT_NOTICE_LEN));
  EXPECT_EQ(refusal[PKT_OP], HTTP_TUNNEL_CREATE_FAIL_OP);
  EXPECT_EQ(tunnelList, t) << "the refused one never was listed";
  ForgetTunnelProxy(1);
  close(filler);
  close(dropping);
}

}  // namespace
