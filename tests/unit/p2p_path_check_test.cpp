// A streaming channel whose camera comes from a new source: nothing from there is acted
// on; a packet with the channel's identity starts a check (a keep-alive to that source),
// and only the answer to it, from there, with the identity and the check's sequence,
// moves the channel. Everything goes through the main loop's dispatch.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "core/drops.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "media/rtsp_proxy.h"
#include "p2p/control_msg.h"
#include "p2p/p2p_msg.h"
#include "p2p/path_check.h"
#include "support/bytes.h"
#include "support/fake_clock.h"
#include "support/loopback_peer.h"
#include "support/p2p_window.h"

namespace {

using namespace support;

class PathCheckTest : public P2pWindowTest {
 protected:
  Peer moved;               // the camera's new port
  Peer other{"127.0.0.2"};  // somewhere else
  SockInfo* e = nullptr;

  void SetUp() override {
    P2pWindowTest::SetUp();
    UseFakeClock();
    PathCheckReset();
    ResetDropCounts();
    e = Channel(CH_MEDIA, STATE_STREAMING);
    e->fastConnect = 1;
    e->ctrlCnt = 2;  // keep-alives to the old port went unanswered
  }
  void TearDown() override {
    UseRealClock();
    P2pWindowTest::TearDown();
  }

  // A camera packet over the media channel: the marker, then the scrambled packet.
  Bytes FromCamera(uint8_t op, uint8_t seqno, bool ourIdentity = true, bool ourCamera = true) const {
    Bytes p(LONG_REQ_LEN, 0);
    p[PKT_LENGTH] = LONG_REQ_LEN;
    p[PKT_SEQNO] = seqno;
    p[PKT_OP] = op;
    p[PKT_VERSION] = 1;
    p[PKT_MAGIC] = IPC_MAGIC_ID;
    memcpy(&p[P2P_CAM_ID], kCam, 3);
    if (!ourCamera) p[P2P_CAM_ID] ^= 1;
    memcpy(&p[P2P_VTL_ID], e->vtl_id, 4);
    if (!ourIdentity) p[P2P_VTL_ID + 2] ^= 0x10;
    p[PKT_KEY] = 0x4E;
    EncryptPkt(p.data(), static_cast<uint16_t>(p.size()));
    Bytes d(CONTROL_OVER_MEDIA_MARKER_LEN + p.size(), CONTROL_OVER_MEDIA_MARKER);
    memcpy(d.data() + CONTROL_OVER_MEDIA_MARKER_LEN, p.data(), p.size());
    return d;
  }
  void Arrives(const Bytes& d, const Peer& from) { Loop(e, d, false, &from.addr()); }

  // The check that reached peer: the sequence byte of a keep-alive with the channel's
  // identity, sent from the channel's socket; none when nothing came.
  std::optional<uint8_t> CheckAt(Peer& peer) {
    sockaddr_in src{};
    auto d = peer.Recv(200, &src);
    if (!d) return std::nullopt;
    EXPECT_EQ(d->size(), static_cast<size_t>(CONTROL_OVER_MEDIA_LEN));
    if (d->size() != static_cast<size_t>(CONTROL_OVER_MEDIA_LEN)) return std::nullopt;
    EXPECT_EQ(Bytes(d->begin(), d->begin() + 4), Bytes(4, CONTROL_OVER_MEDIA_MARKER));
    Bytes p = Unscrambled(*d, CONTROL_OVER_MEDIA_MARKER_LEN);
    EXPECT_FALSE(p.empty()) << "scrambled as the channel's packets";
    if (p.empty()) return std::nullopt;
    EXPECT_EQ(p[PKT_OP], KEEP_ALIVE_REQ_OP);
    EXPECT_EQ(p[PKT_MAGIC], P2PC_MAGIC_ID);
    EXPECT_EQ(Bytes(p.begin() + P2P_CAM_ID, p.begin() + P2P_CAM_ID + 3), Bytes(kCam, kCam + 3));
    EXPECT_EQ(Bytes(p.begin() + P2P_VTL_ID, p.begin() + P2P_VTL_ID + 4), Bytes(e->vtl_id, e->vtl_id + 4));
    sockaddr_in channel{};
    SockLocalAddr(e->sockfd, &channel);
    EXPECT_EQ(src.sin_port, channel.sin_port) << "from the channel's socket";
    return p[PKT_SEQNO];
  }
  bool PeerIs(const Peer& p) const { return SameEndpoint(e->peer, p.addr()); }
};

TEST_F(PathCheckTest, OnlyTheAnswerToTheCheckFromTheNewSourceMovesTheChannel) {
  Arrives(FromCamera(KEEP_ALIVE_REQ_OP, 7), moved);
  const std::optional<uint8_t> seq = CheckAt(moved);
  ASSERT_TRUE(seq.has_value()) << "a packet with the identity starts a check";
  EXPECT_TRUE(PeerIs(camera)) << "and is not acted on";
  EXPECT_EQ(DropCount(DROP_MEDIA), 1u);
  EXPECT_EQ(PathChecksSent(), 1u);

  struct Case {
    const char* name;
    Bytes datagram;
    const Peer* from;
  } cases[] = {
      {"the right answer from elsewhere", FromCamera(KEEP_ALIVE_RESP_OP, *seq), &other},
      {"another sequence", FromCamera(KEEP_ALIVE_RESP_OP, static_cast<uint8_t>(*seq + 1)), &moved},
      {"another identity", FromCamera(KEEP_ALIVE_RESP_OP, *seq, false), &moved},
      {"another camera", FromCamera(KEEP_ALIVE_RESP_OP, *seq, true, false), &moved},
      {"not the keep-alive answer", FromCamera(CONTROL_CONF_OP, *seq), &moved},
      {"relay media", Bytes{RELAY_VIDEO_RTP, RELAY_KIND_DATA, 1, 0, 0x80, 0x60}, &moved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t drops = DropCount(DROP_MEDIA);
    Arrives(c.datagram, *c.from);
    EXPECT_TRUE(PeerIs(camera));
    EXPECT_EQ(DropCount(DROP_MEDIA), drops + 1);
    EXPECT_TRUE(moved.Quiet() && other.Quiet()) << "no second check within the interval";
  }
  EXPECT_EQ(PathPeerMoves(), 0u);

  const uint64_t drops = DropCount(DROP_MEDIA);
  Arrives(FromCamera(KEEP_ALIVE_RESP_OP, *seq), moved);
  EXPECT_TRUE(PeerIs(moved));
  EXPECT_EQ(DropCount(DROP_MEDIA), drops) << "the answer is acted on";
  EXPECT_EQ(PathPeerMoves(), 1u);
  EXPECT_EQ(e->ctrlCnt, KEEP_ALIVE_TRIES) << "a keep-alive answer";
  EXPECT_EQ(e->ctrlNextTx, static_cast<uint64_t>(fakeNowMs + KEEP_ALIVE_INTERVAL_MS));
  // From now on the new source is the peer, and the old one a stranger.
  Arrives(Bytes{RELAY_VIDEO_RTP, RELAY_KIND_DATA, 1, 0, 0x80, 0x60}, moved);
  EXPECT_EQ(DropCount(DROP_MEDIA), drops);
  Arrives(Bytes{RELAY_VIDEO_RTP, RELAY_KIND_DATA, 1, 0, 0x80, 0x60}, camera);
  EXPECT_EQ(DropCount(DROP_MEDIA), drops + 1);
}

TEST_F(PathCheckTest, WithoutTheChannelsIdentityNothingIsChecked) {
  Bytes badChecksum = FromCamera(KEEP_ALIVE_RESP_OP, 1);
  badChecksum.back() ^= 1;
  Bytes ourOwn = FromCamera(KEEP_ALIVE_REQ_OP, 1);
  Bytes clear(ourOwn.begin() + 4, ourOwn.end());
  ASSERT_EQ(DecryptPkt(clear.data(), static_cast<uint16_t>(clear.size())), 0);
  clear[PKT_MAGIC] = P2PC_MAGIC_ID;  // a service's packet, not a camera's
  EncryptPkt(clear.data(), static_cast<uint16_t>(clear.size()));
  memcpy(ourOwn.data() + CONTROL_OVER_MEDIA_MARKER_LEN, clear.data(), clear.size());
  const Bytes cases[] = {
      {RELAY_VIDEO_RTP, RELAY_KIND_DATA, 1, 0, 0x80, 0x60},  // media carries no identity
      badChecksum,
      FromCamera(KEEP_ALIVE_RESP_OP, 1, false),
      FromCamera(KEEP_ALIVE_RESP_OP, 1, true, false),
      ourOwn,
  };
  uint64_t drops = 0;
  for (const Bytes& d : cases) {
    Arrives(d, moved);
    EXPECT_EQ(DropCount(DROP_MEDIA), ++drops);
    fakeNowMs += PATH_CHECK_INTERVAL_MS;  // the pace is not what holds it back
  }
  EXPECT_TRUE(moved.Quiet(50));
  EXPECT_EQ(PathChecksSent(), 0u);
  EXPECT_TRUE(PeerIs(camera));
}

TEST_F(PathCheckTest, ChecksStartAtMostOnceAnInterval) {
  Arrives(FromCamera(KEEP_ALIVE_REQ_OP, 1), moved);
  const std::optional<uint8_t> first = CheckAt(moved);
  ASSERT_TRUE(first.has_value());
  fakeNowMs += PATH_CHECK_INTERVAL_MS - 1;
  Arrives(FromCamera(KEEP_ALIVE_REQ_OP, 2), moved);
  Arrives(FromCamera(KEEP_ALIVE_REQ_OP, 3), other);
  EXPECT_TRUE(moved.Quiet(50) && other.Quiet(0));
  fakeNowMs += 1;
  // The next one replaces the first: one check at a time.
  Arrives(FromCamera(KEEP_ALIVE_REQ_OP, 4), other);
  const std::optional<uint8_t> second = CheckAt(other);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(moved.Quiet(0));
  EXPECT_EQ(PathChecksSent(), 2u);
  Arrives(FromCamera(KEEP_ALIVE_RESP_OP, *first), moved);
  EXPECT_TRUE(PeerIs(camera)) << "the first check is over";
  Arrives(FromCamera(KEEP_ALIVE_RESP_OP, *second), other);
  EXPECT_TRUE(PeerIs(other));
}

// A camera that moves twice in a row: each move is checked on its own, and after the
// second one the first new source is as much a stranger as the old one.
TEST_F(PathCheckTest, ASecondMoveIsCheckedAsTheFirst) {
  struct Move {
    const char* name;
    Peer* to;
    const Peer* left;  // the source before it: a stranger from then on
  } moves[] = {{"the first move", &moved, &camera}, {"the second move", &other, &moved}};
  uint64_t n = 0;
  for (const Move& m : moves) {
    SCOPED_TRACE(m.name);
    fakeNowMs += PATH_CHECK_INTERVAL_MS;
    Arrives(FromCamera(KEEP_ALIVE_REQ_OP, 9), *m.to);
    const std::optional<uint8_t> seq = CheckAt(*m.to);
    ASSERT_TRUE(seq.has_value());
    EXPECT_TRUE(PeerIs(*m.left)) << "not before the answer";
    Arrives(FromCamera(KEEP_ALIVE_RESP_OP, *seq), *m.to);
    EXPECT_TRUE(PeerIs(*m.to));
    EXPECT_EQ(PathPeerMoves(), ++n);
    const uint64_t drops = DropCount(DROP_MEDIA);
    Arrives(Bytes{RELAY_VIDEO_RTP, RELAY_KIND_DATA, 1, 0, 0x80, 0x60}, *m.left);
    EXPECT_EQ(DropCount(DROP_MEDIA), drops + 1) << "the source it left is a stranger";
    // A stale answer from the source it left moves nothing back.
    Arrives(FromCamera(KEEP_ALIVE_RESP_OP, *seq), *m.left);
    EXPECT_TRUE(PeerIs(*m.to));
  }
  EXPECT_EQ(PathChecksSent(), 2u);
}

}  // namespace
