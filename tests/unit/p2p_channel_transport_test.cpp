// The transport of a channel entry: the same dialogue request leaves a direct channel
// scrambled and a tunnel channel in clear behind the tunnel-thread header, with the
// tries and the wait of its kind; and the one digest step fills the request of both.
#include <gtest/gtest.h>

#include "core/timeouts.h"
#include "p2p/channel_transport.h"
#include "p2p/digest.h"
#include "support/tunnel_window.h"

using namespace support;

namespace {

class ChannelTransportTest : public TunnelWindowTest {
 protected:
  void SetUp() override {
    TunnelWindowTest::SetUp();
    UseFakeClock();
  }
  void TearDown() override {
    UseRealClock();
    TunnelWindowTest::TearDown();
  }
  // The P2P packet of what e sent, after the transport's wrapping is taken off.
  Bytes SentPacket(const SockInfo* e) {
    if (!IsTunnel(e)) {
      auto d = camera.Recv();
      return d ? Unscrambled(*d) : Bytes{};
    }
    auto d = tunnelThread.Recv();
    if (!d || d->size() < TUNNEL_THREAD_HEADER_LEN) return {};
    EXPECT_EQ(TunnelOp(*d, e), (*d)[TUNNEL_THREAD_HEADER_LEN + PKT_OP]);
    EXPECT_EQ((*d)[TT_KIND], e->tunnelSrvMagicID);
    EXPECT_EQ((*d)[TT_FC], e->fastConnect);
    return Bytes(d->begin() + TUNNEL_THREAD_HEADER_LEN, d->end());
  }
};

TEST_F(ChannelTransportTest, TheSameRequestLeavesEachKindAsItsPeerReadsIt) {
  SockInfo* direct = Channel(CH_MEDIA, STATE_LOGIN);
  SockInfo* relayed = TunnelEntry(CH_CONTROL, state_ht_login, true);
  for (SockInfo* e : {direct, relayed}) {
    BuildChannelRequest(e, LOGIN_OP, kCam);
    ASSERT_TRUE(SendChannelRequest(e, 3));
    const Bytes p = SentPacket(e);
    ASSERT_EQ(p.size(), size_t{SHORT_REQ_LEN}) << "tunnel " << IsTunnel(e);
    EXPECT_EQ(p[PKT_LENGTH], SHORT_REQ_LEN);
    EXPECT_EQ(p[PKT_SEQNO], kSeq + 1);
    EXPECT_EQ(p[PKT_OP], LOGIN_OP);
    EXPECT_EQ(p[PKT_MAGIC], P2PC_MAGIC_ID);
    EXPECT_EQ(Bytes(p.begin() + 6, p.begin() + 9), Bytes(kCam, kCam + 3));
    EXPECT_EQ(Bytes(p.begin() + 9, p.begin() + 13), Bytes(e->vtl_id, e->vtl_id + 4));
    EXPECT_EQ(e->reTx_cnt, 3);
  }
  EXPECT_EQ(direct->nextTx, static_cast<uint64_t>(fakeNowMs + RESEND_INTERVAL_MS));
  EXPECT_EQ(relayed->nextTx, static_cast<uint64_t>(fakeNowMs + TUNNEL_REQUEST_RESEND_MS));
}

TEST_F(ChannelTransportTest, TheDigestStepWritesThePasswordsDigestOverTheNonceForBothKinds) {
  const uint8_t nonce[NONCE_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t want[DIGEST_LEN];
  ASSERT_EQ(AuthDigest(nonce, "secret", want), 0);
  SockInfo* direct = Channel(CH_MEDIA, STATE_DIGEST);
  strcpy(direct->ipc_passwd, "secret");
  SockInfo* relayed = TunnelEntry(CH_MEDIA, STATE_HT_DIGEST);
  for (SockInfo* e : {direct, relayed}) {
    ASSERT_TRUE(BuildDigestRequest(e, DIGEST_OP, kCam, nonce));
    ASSERT_TRUE(SendChannelRequest(e, 3));
    const Bytes p = SentPacket(e);
    ASSERT_EQ(p.size(), size_t{SHORT_REQ_LEN});
    EXPECT_EQ(p[PKT_OP], DIGEST_OP);
    EXPECT_EQ(Bytes(p.begin() + DIGEST_OFFSET, p.begin() + DIGEST_OFFSET + DIGEST_LEN), Bytes(want, want + DIGEST_LEN))
        << "tunnel " << IsTunnel(e);
  }
}

TEST_F(ChannelTransportTest, AFailedDirectSendClosesTheSocketATunnelOneKeepsIt) {
  SockInfo* direct = Channel(CH_MEDIA, STATE_LOGIN);
  SockInfo* relayed = TunnelEntry(CH_CONTROL, state_ht_login);
  for (SockInfo* e : {direct, relayed}) {
    BuildChannelRequest(e, LOGIN_OP, kCam);
    e->peer.sin_port = 0;  // nowhere to go: the send fails
  }
  const SOCKET tunnelSocket = relayed->sockfd;
  EXPECT_FALSE(SendChannelRequest(direct, 3));
  EXPECT_EQ(direct->sockfd, 0);
  EXPECT_FALSE(SendChannelRequest(relayed, 3));
  EXPECT_EQ(relayed->sockfd, tunnelSocket);
}

}  // namespace
