// The tunnel state machine: an entry driven through its states by canned packets from
// the tunnel thread, what it sends back into the tunnel, and what the viewer hears.
#include <algorithm>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "core/states.h"
#include "p2p/digest.h"
#include "support/tunnel_window.h"

using namespace support;

namespace {

// Puts tunnel entries of window 0 directly into a state, delivers packets built by FromRelay to
// them, and then reads both outputs: the datagrams that reached tunnelThread and the messages that
// reached the viewer. The table covers single steps from a preset state. The fixture tests after
// it cover what one row cannot express: rejected packets, the digest in a fast connect, the
// handover between the media and control channels, and failed tunnel creation. An entry's seqno
// must match the packet delivered to it, so tests that reuse an entry put its seqno back first.
constexpr int kNone = -1;

struct Step {
  const char* what;
  uint8_t ch;
  uint8_t state;
  bool fast;
  uint8_t op;            // what the tunnel thread hands on
  uint8_t nextState;     // 0: the window is gone
  int sent;              // op sent into the tunnel, or kNone
  int viewerType;        // kNone, VTL_PLAY_REPLY or kWindowClosed
  int reason;            // of a failed play reply, or kNone
};

// The same op can end differently depending on state and channel, so the rows come in contrasting
// pairs. CLOSE_OP in STATE_HT_USE gives a failed play reply with reason 3, while in
// STATE_HT_FW_VIDEO, where the play has already been answered, the viewer gets kWindowClosed
// instead.
const Step kSteps[] = {
    {"port answer: greet the camera", CH_MEDIA, STATE_HT_PORT_INFO, false, PORT_INFO_RESP_OP, state_ht_try, HELLO_OP,
     kNone, kNone},
    {"camera greets: claim it", CH_MEDIA, state_ht_try, false, HELLO_OP, STATE_HT_USE, USE_OP, kNone, kNone},
    {"fast connect: the greeting leads to TRY_OP", CH_MEDIA, state_ht_try, true, HELLO_OP, STATE_HT_PLAY, TRY_OP,
     kNone, kNone},
    {"claim confirmed: log in", CH_MEDIA, STATE_HT_USE, false, CONF_OP, state_ht_login, LOGIN_OP, kNone, kNone},
    {"claim refused: reason 2", CH_MEDIA, STATE_HT_USE, false, FAIL_OP, 0, kNone, VTL_PLAY_REPLY, 2},
    {"challenge: digest", CH_MEDIA, state_ht_login, false, CHALLENGE_OP, STATE_HT_DIGEST, DIGEST_OP, kNone, kNone},
    {"media login refused: reason 1", CH_MEDIA, STATE_HT_DIGEST, false, LOGIN_FAIL_OP, 0, kNone, VTL_PLAY_REPLY, 1},
    {"control logged in: CONTROL_OP", CH_CONTROL, STATE_HT_DIGEST, false, LOGIN_OK_OP, STATE_HT_CONTROL, CONTROL_OP,
     kNone, kNone},
    {"control login refused: window closed, no play reply", CH_CONTROL, STATE_HT_DIGEST, false, LOGIN_FAIL_OP, 0,
     kNone, kWindowClosed, kNone},
    {"control refused: window closed", CH_CONTROL, STATE_HT_CONTROL, false, FAIL_OP, 0, kNone, kWindowClosed, kNone},
    {"play refused: reason 2", CH_MEDIA, STATE_HT_PLAY, false, FAIL_OP, 0, kNone, VTL_PLAY_REPLY, 2},
    {"close while claiming: reason 3", CH_MEDIA, STATE_HT_USE, false, CLOSE_OP, 0, kNone, VTL_PLAY_REPLY, 3},
    {"close while playing: window closed", CH_MEDIA, STATE_HT_FW_VIDEO, false, CLOSE_OP, 0, kNone, kWindowClosed,
     kNone},
    {"close on the control channel while the media one waits: reason 3", CH_CONTROL, STATE_HT_KEEP_ALIVE, false,
     CLOSE_OP, 0, kNone, VTL_PLAY_REPLY, 3},
    {"an op the state does not await changes nothing", CH_MEDIA, STATE_HT_USE, false, CHALLENGE_OP, STATE_HT_USE,
     kNone, kNone, kNone},
    {"keep-alive answered", CH_CONTROL, STATE_HT_KEEP_ALIVE, false, KEEP_ALIVE_RESP_OP, STATE_HT_KEEP_ALIVE, kNone,
     kNone, kNone},
    {"close confirmed by the tunnel thread: the window ends quietly", CH_CONTROL, STATE_HT_CLOSE, false,
     CONTROL_CONF_OP, 0, kNone, kNone, kNone},
};

// gtest builds a new fixture for each row, so a row that closes the window leaves nothing behind
// for the next one.
class TunnelStateTable : public TunnelWindowTest, public ::testing::WithParamInterface<Step> {};

TEST_P(TunnelStateTable, MovesSendsAndTells) {
  const Step& s = GetParam();
  SockInfo* e = TunnelEntry(s.ch, s.state, s.fast);
  // The other channel of the window, where the step needs it.
  SockInfo* media = s.ch == CH_CONTROL ? TunnelEntry(CH_MEDIA, STATE_HT_DIGEST) : e;
  if (s.op == CLOSE_OP && s.ch == CH_MEDIA) media->state = s.state;
  Bytes pkt = FromRelay(e, s.op, s.op == CHALLENGE_OP || s.op == HELLO_OP ? 40 : 32);
  if (s.op == CLOSE_OP) {
    // The tunnel thread's close notice: it names the window's media channel.
    memcpy(&pkt[9], kMediaId, 4);
    pkt[PKT_MAGIC] = TUNNEL_THREAD_MAGIC_ID;
  }
  Deliver(e, pkt);

  if (s.nextState == 0) {
    EXPECT_EQ(windowInfo[0].viewerSockfd, 0) << "the window should be closed";
    EXPECT_FALSE(e->inUse);
  } else {
    ASSERT_TRUE(e->inUse);
    EXPECT_EQ(e->state, s.nextState);
  }
  const auto sent = tunnelThread.TakeAll();
  if (s.sent == kNone) {
    for (const Bytes& d : sent) EXPECT_NE(d[TT_OP], CONTROL_CONF_OP) << "nothing is answered into the tunnel";
    if (s.nextState != 0) {
      EXPECT_TRUE(sent.empty());
    }
  } else {
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][TT_OP], s.sent);
    EXPECT_EQ(sent[0][TUNNEL_THREAD_HEADER_LEN + PKT_OP], s.sent);
    EXPECT_EQ(sent[0][TT_ID], TUNNEL_THREAD_ID);
    EXPECT_EQ(ReadTunnelID(sent[0].data()), kTunnelId);
    EXPECT_EQ(sent[0][TT_CH_TYPE], s.ch);
    EXPECT_NE(sent[0][TUNNEL_THREAD_HEADER_LEN + PKT_KEY], 0x99);
    EXPECT_EQ(sent[0][TUNNEL_THREAD_HEADER_LEN + PKT_SEQNO], kSeq + 1) << "a request carries the entry's next seqno";
    EXPECT_EQ(memcmp(&sent[0][TUNNEL_THREAD_HEADER_LEN + 6], kCam, 3), 0);
    EXPECT_EQ(memcmp(&sent[0][TUNNEL_THREAD_HEADER_LEN + 9], e->vtl_id, 4), 0);
    EXPECT_EQ(Bytes(e->txMsg, e->txMsg + e->txMsg_len), sent[0]) << "kept for retransmission";
  }
  const auto got = ViewerGot();
  if (s.viewerType == kNone) {
    EXPECT_TRUE(got.empty());
  } else {
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].type, s.viewerType);
    if (s.reason != kNone) {
      EXPECT_EQ(got[0].Var(VAR_FAILED), Bytes{1});
      EXPECT_EQ(got[0].Var(VAR_REASON), Bytes{static_cast<uint8_t>(s.reason)});
    }
  }
}

// Names follow the row's position: "claim refused" is Step4. A row inserted in the middle renames
// those after it, which matters to test filters.
INSTANTIATE_TEST_SUITE_P(Steps, TunnelStateTable, ::testing::ValuesIn(kSteps),
                         [](const ::testing::TestParamInfo<Step>& i) { return "Step" + std::to_string(i.index); });

class TunnelState : public TunnelWindowTest {};

// CONF_OP is what STATE_HT_USE awaits, and the table shows it moving the entry on. Each packet
// here is wrong in one respect only, so an unchanged state proves that this one check stopped it.
TEST_F(TunnelState, AnswersForAnotherIdentityOrSeqnoOrFromElsewhereAreDroppedAndCounted) {
  SockInfo* e = TunnelEntry(CH_MEDIA, STATE_HT_USE);
  Bytes other = FromRelay(e, CONF_OP);
  other[9] ^= 1;
  Bytes stale = FromRelay(e, CONF_OP);
  stale[PKT_SEQNO]++;
  Deliver(e, other);
  Deliver(e, stale);
  // The packet itself is valid; only the sender's address, the camera's instead of the tunnel
  // thread's, is wrong.
  Deliver(e, FromRelay(e, CONF_OP), &camera.addr());
  EXPECT_EQ(e->state, STATE_HT_USE);
  EXPECT_TRUE(tunnelThread.Quiet());
  EXPECT_EQ(DropCount(DROP_TUNNEL), 3u);
}

TEST_F(TunnelState, FastConnectTryCarriesTheDigestOfTheCamerasNonce) {
  SockInfo* e = TunnelEntry(CH_MEDIA, state_ht_try, true);
  Bytes hello = FromRelay(e, HELLO_OP, 40);
  for (int i = 0; i < NONCE_LEN; i++) hello[DIGEST_OFFSET + i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t want[DIGEST_LEN];
  ASSERT_EQ(AuthDigest(&hello[DIGEST_OFFSET], "secret", want), 0);
  Deliver(e, hello);
  auto d = tunnelThread.Take();
  ASSERT_TRUE(d);
  EXPECT_EQ(TunnelOp(*d, e), TRY_OP);
  EXPECT_EQ(Hex(&(*d)[TUNNEL_THREAD_HEADER_LEN + DIGEST_OFFSET], DIGEST_LEN), Hex(want, DIGEST_LEN));
  EXPECT_EQ((*d)[TUNNEL_THREAD_HEADER_LEN + DIGEST_OFFSET + DIGEST_LEN], 0);
  EXPECT_EQ(windowInfo[0].controlSockInfo, nullptr) << "fast connect opens no control channel";
}

// A packet cut short is decided where it is read: without its identity it is dropped;
// a cut nonce keeps the bytes it has and the rest reads as zero, whatever the receive
// buffer holds behind the datagram.
TEST_F(TunnelState, ShortAnswersAreReadOnlyAsFarAsTheyGo) {
  struct Case {
    const char* what;
    uint8_t state, op;
    size_t cutTo;
    bool dropped;
  };
  const Case cases[] = {
      {"no whole identity", STATE_HT_USE, CONF_OP, 12, true},
      {"port answer without its identity at 30", STATE_HT_PORT_INFO, PORT_INFO_RESP_OP, 33, true},
      {"challenge with half its nonce", state_ht_login, CHALLENGE_OP, DIGEST_OFFSET + NONCE_LEN / 2, false},
      {"challenge without its nonce", state_ht_login, CHALLENGE_OP, DIGEST_OFFSET, false},
  };
  for (const Case& c : cases) {
    SockInfo* e = TunnelEntry(CH_MEDIA, c.state);
    Bytes d = FromRelay(e, c.op, 40);
    for (int i = 0; i < NONCE_LEN; i++) d[DIGEST_OFFSET + i] = static_cast<uint8_t>(0xB0 + i);
    d.resize(c.cutTo);
    uint8_t nonce[NONCE_LEN] = {};
    if (d.size() > static_cast<size_t>(DIGEST_OFFSET))
      memcpy(nonce, &d[DIGEST_OFFSET], std::min<size_t>(NONCE_LEN, d.size() - DIGEST_OFFSET));
    ResetDropCounts();
    Deliver(e, d);
    EXPECT_EQ(DropCount(DROP_TUNNEL), c.dropped ? 1u : 0u) << c.what;
    auto sent = tunnelThread.Take();
    if (c.dropped) {
      EXPECT_FALSE(sent) << c.what;
      EXPECT_EQ(e->state, c.state) << c.what;
    } else {
      ASSERT_TRUE(sent) << c.what;
      uint8_t want[DIGEST_LEN];
      ASSERT_EQ(AuthDigest(nonce, "secret", want), 0);
      EXPECT_EQ(Hex(&(*sent)[TUNNEL_THREAD_HEADER_LEN + DIGEST_OFFSET], DIGEST_LEN), Hex(want, DIGEST_LEN)) << c.what;
    }
    tunnelThread.TakeAll();
    FreeSockInfo(e);
  }
}

// Two channels from the media login to flowing media.
TEST_F(TunnelState, MediaLoginOpensTheControlChannelWhoseConfirmationStartsThePlay) {
  SockInfo* media = TunnelEntry(CH_MEDIA, STATE_HT_DIGEST);
  Deliver(media, FromRelay(media, LOGIN_OK_OP));
  EXPECT_EQ(media->state, STATE_HT_DIGEST);
  SockInfo* control = windowInfo[0].controlSockInfo;
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->state, STATE_HT_PORT_INFO);
  EXPECT_EQ(control->tunnelID, kTunnelId) << "the control channel joins the media channel's tunnel";
  auto reg = tunnelThread.Take();
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->size(), static_cast<size_t>(TT_PORT_INFO_LEN));
  EXPECT_EQ(TunnelOp(*reg, control), PORT_INFO_REQ_OP);
  EXPECT_EQ((*reg)[TUNNEL_THREAD_HEADER_LEN + 27], 9);
  EXPECT_EQ(memcmp(&(*reg)[TUNNEL_THREAD_HEADER_LEN + 30], control->vtl_id, 4), 0);
  // A LOGIN_OK_OP again (the digest resent) opens no second control channel.
  media->seqno = kSeq;
  Deliver(media, FromRelay(media, LOGIN_OK_OP));
  EXPECT_EQ(windowInfo[0].controlSockInfo, control);

  control->state = STATE_HT_CONTROL;
  control->seqno = kSeq;
  Deliver(control, FromRelay(control, CONF_OP));
  EXPECT_EQ(control->state, STATE_HT_KEEP_ALIVE);
  EXPECT_EQ(media->state, STATE_HT_PLAY);
  auto sent = tunnelThread.TakeAll();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size(), static_cast<size_t>(TUNNEL_THREAD_HEADER_LEN + 44));
  EXPECT_EQ(TunnelOp(sent[0], control), KEEP_ALIVE_REQ_OP);
  EXPECT_EQ(memcmp(&sent[0][TUNNEL_THREAD_HEADER_LEN + 13], media->vtl_id, 4), 0) << "media_id";
  EXPECT_EQ(Bytes(control->keepAliveMsg, control->keepAliveMsg + control->keepAliveMsg_len), sent[0]);
  EXPECT_EQ(TunnelOp(sent[1], media), TRY_OP);
  EXPECT_EQ(Bytes(media->txMsg, media->txMsg + media->txMsg_len), sent[1]) << "a lost TRY_OP is resent";

  Deliver(media, FromRelay(media, CONF_OP));
  EXPECT_EQ(media->state, STATE_HT_FW_VIDEO);
  const auto got = ViewerGot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, VTL_PLAY_REPLY);
  EXPECT_EQ(got[0].Var(VAR_FAILED), Bytes{0});
  const Bytes port = got[0].Var(VAR_MEDIA_PORT);
  ASSERT_EQ(port.size(), 2u);
  const int p = port[0] << 8 | port[1];  // sent most significant byte first
  EXPECT_GE(p, 40000);
  EXPECT_LE(p, 59999);
}

TEST_F(TunnelState, CreationFailureOfARelayServerFailsAtOnce) {
  SockInfo* e = TunnelEntry(CH_MEDIA, STATE_CREATE_HTTP_TUNNEL);
  Deliver(e, FromRelay(e, HTTP_TUNNEL_CREATE_FAIL_OP, 40, TUNNEL_THREAD_MAGIC_ID));
  const auto got = ViewerGot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Var(VAR_REASON), Bytes{3});
  // Each camera id byte becomes three decimal digits, zero-padded: 17, 33 and 49 give "017033049".
  const std::string id = "017033049";  // kCam, from 7..9 of the notice
  EXPECT_EQ(got[0].Var(VAR_CAM_ID), Bytes(id.begin(), id.end()));
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
}

TEST_F(TunnelState, CreationFailureOfARendezvousTunnelServerTriesTheNextServerThenGivesUp) {
  p2pd_ip[0] = Ip("127.0.0.2");
  p2pd_ip[1] = Ip("127.0.0.3");
  p2pd_ip_count = 2;
  SockInfo* e = TunnelEntry(CH_MEDIA, STATE_CREATE_HTTP_TUNNEL);
  e->tunnelSrvMagicID = P2PD_TUNNEL_SERVER_MAGIC_ID;
  e->callback = HttpTunnelRequestCallBack;
  p2pd_reachable = 0;  // no UDP relay request: a tunnel to the next server's tunnel server
  Deliver(e, FromRelay(e, HTTP_TUNNEL_CREATE_FAIL_OP, 40, TUNNEL_THREAD_MAGIC_ID));
  SockInfo* next = windowInfo[0].p2pdSockInfo;
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->state, STATE_CREATE_HTTP_TUNNEL);
  EXPECT_EQ(windowInfo[0].current_using_p2pd_index, 1);
  auto create = tunnelThread.Take();
  ASSERT_TRUE(create);
  ASSERT_EQ(create->size(), static_cast<size_t>(TT_CREATE_LEN));
  EXPECT_EQ((*create)[TT_OP], TT_CREATE_OP);
  EXPECT_EQ(Hex(&(*create)[TUNNEL_THREAD_HEADER_LEN + 14], 6), Hex("\x7F\x00\x00\x03\x00\x50", 6)) << "127.0.0.3 port 80";
  EXPECT_TRUE(ViewerGot().empty());

  p2pd_reachable = 3;  // so that the viewer hears the reason itself
  Deliver(next, FromRelay(next, HTTP_TUNNEL_CREATE_FAIL_OP, 40, TUNNEL_THREAD_MAGIC_ID));
  const auto got = ViewerGot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Var(VAR_REASON), Bytes{3});
  p2pd_ip_count = 0;
  p2pd_ip[0] = 0;
  p2pd_ip[1] = 0;
}

}  // namespace
