// Tunnel channel entries in the retransmission check: resends, the keep-alive through
// the tunnel, the next rendezvous server, and giving a tunnel up.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "core/states.h"
#include "p2p/channel_entries.h"
#include "platform/system.h"
#include "rendezvous/p2pd_state.h"
#include "support/tunnel_window.h"
#include "viewer/close_reason.h"

using namespace support;

namespace {

class TunnelRetransmit : public TunnelWindowTest {
 protected:
  Tunnel listed{};
  void SetUp() override {
    TunnelWindowTest::SetUp();
    UseFakeClock();
    ServiceMutexCreate();
    listed.tunnelID = kTunnelId;
    tunnelList = &listed;
  }
  void TearDown() override {
    tunnelList = nullptr;
    p2pd_ip_count = 0;
    UseRealClock();
    TunnelWindowTest::TearDown();
  }
  static void Keep(SockInfo* e, uint8_t op, int tries) {
    WriteTunnelThreadHeader(e->txMsg, TUNNEL_THREAD_HEADER_LEN, {op, e->ch_type, e->tunnelID, e->tunnelSrvMagicID, 0});
    e->txMsg[TUNNEL_THREAD_HEADER_LEN + PKT_OP] = op;
    e->txMsg_len = TT_SHORT_LEN;
    e->reTx_cnt = static_cast<int8_t>(tries);
    e->nextTx = static_cast<uint64_t>(fakeNowMs);
  }
};

TEST_F(TunnelRetransmit, ADueRequestIsResentEverySecondWhileTriesLast) {
  SockInfo* e = TunnelEntry(CH_MEDIA, STATE_HT_USE);
  Keep(e, USE_OP, 2);
  LoopTurns(200);
  auto d = tunnelThread.Take();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, Bytes(e->txMsg, e->txMsg + e->txMsg_len));
  EXPECT_EQ(e->reTx_cnt, 1);
  // The second resend uses the last try, 2 to 1 to 0, and the state still holds. Giving up comes
  // when an entry falls due with no try left, as in the tests that keep a message with 0 tries.
  LoopTurns(1000);
  EXPECT_TRUE(tunnelThread.Take());
  EXPECT_EQ(e->reTx_cnt, 0);
  EXPECT_EQ(e->state, STATE_HT_USE);
}

TEST_F(TunnelRetransmit, ALostKeepAliveStopsAndClosesTheCameraThroughTheTunnel) {
  SockInfo* media = TunnelEntry(CH_MEDIA, STATE_HT_FW_VIDEO);
  SockInfo* c = TunnelEntry(CH_CONTROL, STATE_HT_KEEP_ALIVE);
  (void)media;
  Keep(c, KEEP_ALIVE_REQ_OP, 0);
  memcpy(c->keepAliveMsg, c->txMsg, TT_SHORT_LEN);
  c->keepAliveMsg_len = TT_SHORT_LEN;
  c->reTx_cnt = 1;
  LoopTurns(200);
  std::vector<int> ops;
  for (const Bytes& d : tunnelThread.TakeAll()) ops.push_back(d[TT_OP]);
  // The whole list is compared, so order and number count: both stops go before the closes, and no
  // keep-alive is sent among them.
  EXPECT_EQ(ops, (std::vector<int>{STOP_OP, STOP_OP, CLOSE_OP, CLOSE_OP}));
  EXPECT_EQ(c->state, STATE_HT_CLOSE) << "waits for the tunnel thread's confirmation";
  const auto got = ViewerGot();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].type, kWindowClosed);
  // The viewer has been told already, but the window must stay open until the tunnel thread
  // confirms the close.
  EXPECT_NE(windowInfo[0].viewerSockfd, 0);
  // The confirmation ends the window and releases the tunnel.
  Bytes conf = FromRelay(c, CONTROL_CONF_OP, 40, TUNNEL_THREAD_MAGIC_ID);
  Deliver(c, conf);
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
  EXPECT_EQ(listed.released, 1);
}

// Which end a lost keep-alive blames. The keep-alive goes to the camera, directly or
// through the relay's tunnel: unanswered over a direct channel or a tunnel that still
// carries, the camera is gone; relay only when the tunnel itself has ended.
TEST_F(TunnelRetransmit, ALostKeepAliveClosesWithTheReasonOfTheEndThatFailed) {
  enum class Via : uint8_t { DIRECT_CONTROL, DIRECT_MEDIA, TUNNEL_CONTROL, TUNNEL_MEDIA };
  struct Case {
    const char* what;
    Via via;
    bool tunnelEnded;
    const char* reason;
  };
  const Case cases[] = {
      {"direct control channel", Via::DIRECT_CONTROL, false, "camera"},
      {"direct media channel (fast connect)", Via::DIRECT_MEDIA, false, "camera"},
      {"control channel through a tunnel that carries", Via::TUNNEL_CONTROL, false, "camera"},
      {"control channel through a tunnel that ended", Via::TUNNEL_CONTROL, true, "relay"},
      {"media channel through a tunnel that carries (fast connect)", Via::TUNNEL_MEDIA, false, "camera"},
      {"media channel through a tunnel that ended (fast connect)", Via::TUNNEL_MEDIA, true, "relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenWindow(0);
    listed.released = c.tunnelEnded ? 1 : 0;
    const bool tunnel = c.via == Via::TUNNEL_CONTROL || c.via == Via::TUNNEL_MEDIA;
    const bool overMedia = c.via == Via::DIRECT_MEDIA || c.via == Via::TUNNEL_MEDIA;
    SockInfo* media = tunnel ? TunnelEntry(CH_MEDIA, STATE_HT_FW_VIDEO, overMedia)
                             : Channel(CH_MEDIA, STATE_STREAMING);
    SockInfo* k = media;  // the entry whose keep-alive runs out
    if (overMedia) {
      media->fastConnect = 1;
      media->ctrlState = tunnel ? STATE_HT_KEEP_ALIVE : STATE_KEEP_ALIVE;
      media->ctrlCnt = 0;
      media->ctrlNextTx = static_cast<uint64_t>(fakeNowMs);
    } else {
      k = tunnel ? TunnelEntry(CH_CONTROL, STATE_HT_KEEP_ALIVE) : Channel(CH_CONTROL, STATE_KEEP_ALIVE);
      Keep(k, KEEP_ALIVE_REQ_OP, tunnel ? 1 : 0);
      memcpy(k->keepAliveMsg, k->txMsg, TT_SHORT_LEN);
      k->keepAliveMsg_len = TT_SHORT_LEN;
    }
    LoopTurns(200);
    const auto got = ViewerGot();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].type, kWindowClosed);
    const std::string want(c.reason);
    EXPECT_EQ(got[0].Var(VAR_CLOSE_REASON), Bytes(want.begin(), want.end()));
    for (SockInfo& e : sockInfo)
      if (e.inUse) FreeSockInfo(&e);
    tunnelThread.TakeAll();
    camera.TakeAll();
  }
}

TEST_F(TunnelRetransmit, GivingUpATunnelAlreadyGoneFinishesTheWindowAtOnce) {
  TunnelEntry(CH_MEDIA, STATE_HT_FW_VIDEO);
  SockInfo* c = TunnelEntry(CH_CONTROL, STATE_HT_KEEP_ALIVE);
  c->keepAliveMsg_len = 0;  // nothing to keep alive with
  c->nextTx = static_cast<uint64_t>(fakeNowMs);
  // This is what differs from the test above: with the tunnel already released the entry does not
  // stay in STATE_HT_CLOSE but is freed within the same turns.
  listed.released = 1;      // the relay ended it
  LoopTurns(200);
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0) << "no confirmation would ever come";
  EXPECT_FALSE(c->inUse);
}

// A relayed media channel that logged in waits for its control channel on the same
// tunnel. The digest the camera answered is never sent again, however long the control
// channel takes (resent, it would log the camera in once more); the TRY_OP that follows
// is kept and resent as every request is.
TEST_F(TunnelRetransmit, TheAnsweredDigestIsNeverResentTheTryThatFollowsIs) {
  SockInfo* media = TunnelEntry(CH_MEDIA, state_ht_login);
  Deliver(media, FromRelay(media, CHALLENGE_OP, 40));
  Deliver(media, FromRelay(media, LOGIN_OK_OP));
  SockInfo* control = windowInfo[0].controlSockInfo;
  ASSERT_NE(control, nullptr);
  control->nextTx = UINT64_MAX;  // the control channel's answers are slow to come
  tunnelThread.TakeAll();
  LoopTurns(3 * TUNNEL_KEEP_ALIVE_MS);
  for (const Bytes& d : tunnelThread.TakeAll())
    EXPECT_NE(d[TT_CH_TYPE], CH_MEDIA) << "the media channel sent op " << int(d[TT_OP]);
  EXPECT_NE(windowInfo[0].viewerSockfd, 0) << "the window waits for its control channel";
  EXPECT_EQ(listed.released, 0);

  control->state = STATE_HT_CONTROL;
  Deliver(control, FromRelay(control, CONF_OP));
  ASSERT_EQ(media->state, STATE_HT_PLAY);
  tunnelThread.TakeAll();
  LoopTurns(TUNNEL_KEEP_ALIVE_MS);
  int tries = 0;
  for (const Bytes& d : tunnelThread.TakeAll())
    if (d[TT_CH_TYPE] == CH_MEDIA) {
      EXPECT_EQ(d[TT_OP], TRY_OP);
      tries++;
    }
  EXPECT_EQ(tries, 1) << "the unanswered TRY_OP is resent after the keep-alive period";
}

// Without a control channel (it could not be opened) the wait ends when it is next
// looked at, as a request out of tries ends, and still nothing of the login goes again.
TEST_F(TunnelRetransmit, ALoggedInMediaChannelWithoutItsControlChannelEndsItsWait) {
  SockInfo* media = TunnelEntry(CH_MEDIA, state_ht_login);
  Deliver(media, FromRelay(media, CHALLENGE_OP, 40));
  Deliver(media, FromRelay(media, LOGIN_OK_OP));
  FreeChannelEntry(windowInfo[0].controlSockInfo);
  tunnelThread.TakeAll();
  LoopTurns(TUNNEL_KEEP_ALIVE_MS - 200);
  EXPECT_NE(windowInfo[0].viewerSockfd, 0);
  LoopTurns(400);
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0) << "no rendezvous server left: the window closes";
  for (const Bytes& d : tunnelThread.TakeAll()) EXPECT_NE(d[TT_OP], DIGEST_OP);
}

TEST_F(TunnelRetransmit, AMediaChannelOutOfTriesMovesToTheNextRendezvousServer) {
  p2pd_ip[0] = Ip("127.0.0.2");
  p2pd_ip[1] = Ip("127.0.0.3");
  p2pd_ip_count = 2;
  p2pd_reachable = 0;
  SockInfo* e = TunnelEntry(CH_MEDIA, STATE_HT_PORT_INFO);
  Keep(e, PORT_INFO_REQ_OP, 0);
  LoopTurns(200);
  EXPECT_EQ(listed.released, 1) << "the old tunnel goes";
  SockInfo* next = windowInfo[0].p2pdSockInfo;
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->state, STATE_CREATE_HTTP_TUNNEL);
  EXPECT_EQ(next->tunnelSrvMagicID, P2PD_TUNNEL_SERVER_MAGIC_ID);
  EXPECT_EQ(windowInfo[0].current_using_p2pd_index, 1);
  auto d = tunnelThread.Take();
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[TT_OP], TT_CREATE_OP);
  EXPECT_EQ(Hex(d->data() + TUNNEL_THREAD_HEADER_LEN + 14, 4), "7F 00 00 03");
  p2pd_ip[0] = 0;
  p2pd_ip[1] = 0;
}

TEST_F(TunnelRetransmit, WithNoServerLeftTheWindowCloses) {
  SockInfo* e = TunnelEntry(CH_MEDIA, STATE_HT_PORT_INFO);
  Keep(e, PORT_INFO_REQ_OP, 0);
  LoopTurns(200);
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
  const auto got = ViewerGot();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].type, kWindowClosed);
}

}  // namespace

namespace {

// A relay request over UDP that nobody answers ends the play as a path that cannot be
// opened: after a second attempt the window closes, else the play fails with reason 10.
TEST_F(TunnelRetransmit, AnUnansweredRelayRequestEndsThePlayInsteadOfWaitingForEver) {
  for (bool secondTry : {false, true}) {
    SCOPED_TRACE(secondTry ? "after a second attempt" : "first attempt");
    Peer p2pd("127.0.0.2");
    available_ports[0] = p2pd.port();
    p2pd_reachable = 3;
    if (secondTry) windowInfo[0].windowFlags |= WINDOW_SECOND_TRY;
    uint8_t cam[3] = {};
    SockInfo* e = RequestHttpRelayServer(sockInfo, cam, nullptr, "secret", 0, p2pd.addr().sin_addr.s_addr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(p2pd.TakeAll().size(), 2u);
    LoopTurns(2800);
    EXPECT_TRUE(e->inUse) << "the answer has three seconds";
    // 2800 and 400 make 3200 ms, just past the three seconds, while the check before it fell just
    // short of them.
    LoopTurns(400);
    EXPECT_FALSE(e->inUse);
    EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
    const auto got = ViewerGot();
    ASSERT_EQ(got.size(), 1u);
    if (secondTry) {
      EXPECT_EQ(got[0].type, kWindowClosed);
    } else {
      EXPECT_EQ(got[0].type, VTL_PLAY_REPLY);
      EXPECT_EQ(got[0].Var(VAR_REASON), Bytes{10});
    }
    available_ports[0] = 0;
    // The pass has closed window 0, so it is opened again for the next one.
    OpenWindow(0);
  }
}

}  // namespace
