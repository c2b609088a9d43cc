// Who a channel listens to: every datagram goes through the main loop's dispatch from a
// chosen sender, and is either acted on or dropped and counted. Each table crosses the
// sender (the channel's peer or not), the identity and the seqno the packet carries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/drops.h"
#include "core/globals.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "media/rtsp_proxy.h"
#include "p2p/control_msg.h"
#include "p2p/p2p_msg.h"
#include "p2p/path_check.h"
#include "p2p/retransmit.h"
#include "platform/net.h"
#include "service/service.h"
#include "support/bytes.h"
#include "support/loopback_peer.h"
#include "support/p2p_window.h"

namespace {

using namespace support;

// Outcome letters: A acted on, D dropped and counted, - not acted on and not counted
// (a packet the state does not await, the loop's ordinary case), C dropped and counted,
// and the sender asked with a peer check (a keep-alive carrying the channel's identity,
// and nothing else; p2p/path_check.h).
// A row gives the outcome of the eight senders x identity x seqno combinations, in the
// order of Combos below.
struct Combo {
  bool sender, identity, seqno;
};
constexpr Combo kCombos[8] = {{true, true, true},   {true, true, false},   {true, false, true},
                              {true, false, false}, {false, true, true},   {false, true, false},
                              {false, false, true}, {false, false, false}};
std::string Describe(const Combo& c) {
  return std::string(c.sender ? "peer" : "stranger") + (c.identity ? "/our id" : "/other id") +
         (c.seqno ? "/our seqno" : "/other seqno");
}

class PeerCheckTest : public P2pWindowTest {
 protected:
  Peer stranger{"127.0.0.2"};

  void SetUp() override {
    P2pWindowTest::SetUp();
    ResetDropCounts();
    PathCheckReset();
  }

  // A peer check of e: one keep-alive behind the media marker with e's identity.
  static bool IsPathCheck(const std::vector<Bytes>& got, const SockInfo* e) {
    if (got.size() != 1 || got[0].size() != static_cast<size_t>(CONTROL_OVER_MEDIA_LEN)) return false;
    const Bytes p = Unscrambled(got[0], CONTROL_OVER_MEDIA_MARKER_LEN);
    return !p.empty() && p[PKT_OP] == KEEP_ALIVE_REQ_OP && memcmp(&p[P2P_VTL_ID], e->vtl_id, 4) == 0;
  }

  // What a datagram did: 'A', 'D', 'C' or '-'.
  char Outcome(SockInfo* e, const Bytes& d, bool scramble, const sockaddr_in& from) {
    const Bytes entryBefore = Snapshot(*e), windowBefore = Snapshot(windowInfo[0]);
    const uint64_t dropsBefore = DropCountTotal();
    Loop(e, d, scramble, &from);
    const bool changed = Snapshot(*e) != entryBefore || Snapshot(windowInfo[0]) != windowBefore;
    const std::vector<Bytes> toStranger = stranger.TakeAll();
    const bool checked = IsPathCheck(toStranger, e);
    const bool spoke =
        !camera.TakeAll().empty() | !viewer.TakeAll().empty() | (!toStranger.empty() && !checked);
    const uint64_t drops = DropCountTotal() - dropsBefore;
    if (changed || spoke) return drops == 0 ? 'A' : '?';
    if (checked) return drops == 1 ? 'C' : '?';
    return drops == 1 ? 'D' : drops == 0 ? '-' : '?';
  }

  // The camera's answer to e's last request, spoiled as the combination says.
  static Bytes Spoiled(const SockInfo* e, uint8_t op, const Combo& c, size_t len = 32) {
    Bytes p = Answer(e, op, len);
    if (!c.identity) p[P2P_VTL_ID + 3] ^= 0x40;
    if (!c.seqno) p[PKT_SEQNO] = static_cast<uint8_t>(p[PKT_SEQNO] - 5);
    return p;
  }
};

// ---------------------------------------------------------------------------------------
// The dialogue after the greeting.

struct DialogueCase {
  const char* name;
  uint8_t ch;
  uint8_t state;
  uint8_t op;
  const char* outcomes;
};
void PrintTo(const DialogueCase& c, std::ostream* os) { *os << c.name; }

const DialogueCase kDialogue[] = {
    {"claim confirmed", CH_MEDIA, STATE_USE, CONF_OP, "ADDDDDDD"},
    {"claim refused", CH_MEDIA, STATE_USE, FAIL_OP, "ADDDDDDD"},
    {"challenge", CH_MEDIA, STATE_LOGIN, CHALLENGE_OP, "ADDDDDDD"},
    {"login accepted", CH_MEDIA, STATE_DIGEST, LOGIN_OK_OP, "ADDDDDDD"},
    {"login refused", CH_MEDIA, STATE_DIGEST, LOGIN_FAIL_OP, "ADDDDDDD"},
    {"control channel confirmed", CH_CONTROL, STATE_CONTROL, CONF_OP, "ADDDDDDD"},
    {"play confirmed", CH_MEDIA, STATE_PLAY, CONF_OP, "ADDDDDDD"},
    {"stop confirmed", CH_CONTROL, STATE_STOP, CONTROL_CONF_OP, "ADDDDDDD"},
    // The camera may answer an earlier keep-alive: its seqno is not held against it.
    {"keep-alive answered", CH_CONTROL, STATE_KEEP_ALIVE, KEEP_ALIVE_RESP_OP, "AADDDDDD"},
};

class PeerCheckDialogue : public PeerCheckTest, public ::testing::WithParamInterface<DialogueCase> {};

TEST_P(PeerCheckDialogue, ActsOnlyOnThePeerWithItsIdentityAndSeqno) {
  const DialogueCase& c = GetParam();
  for (int i = 0; i < 8; i++) {
    const Combo& k = kCombos[i];
    ClearTables();
    OpenWindow(0);
    SockInfo* e = Channel(c.ch, c.state);
    e->reTx_cnt = 2;
    e->fastConnect = 1;  // a confirmed play needs no control channel then
    const sockaddr_in from = k.sender ? camera.addr() : stranger.addr();
    EXPECT_EQ(Outcome(e, Spoiled(e, c.op, k), true, from), c.outcomes[i]) << Describe(k);
    for (SockInfo& s : sockInfo)
      if (s.inUse) FreeSockInfo(&s);
  }
}

INSTANTIATE_TEST_SUITE_P(P2p, PeerCheckDialogue, ::testing::ValuesIn(kDialogue),
                         [](const ::testing::TestParamInfo<DialogueCase>& i) { return std::to_string(i.index); });

// ---------------------------------------------------------------------------------------
// Error, notice and close: no seqno of ours, but the peer's and the identity.

const DialogueCase kUnsolicited[] = {
    {"error", CH_CONTROL, STATE_KEEP_ALIVE, Error_OP, "AADDDDDD"},
    {"notice", CH_CONTROL, STATE_KEEP_ALIVE, CONTROL_NOTICE_OP, "AADDDDDD"},
    // The camera closes with a seqno of its own; one echoing ours is not awaited here.
    {"close", CH_CONTROL, STATE_KEEP_ALIVE, CLOSE_OP, "-ADDDDDD"},
    {"error during the login", CH_MEDIA, STATE_LOGIN, Error_OP, "AADDDDDD"},
};

class PeerCheckUnsolicited : public PeerCheckTest, public ::testing::WithParamInterface<DialogueCase> {};

TEST_P(PeerCheckUnsolicited, ActsOnlyOnThePeerWithItsIdentity) {
  const DialogueCase& c = GetParam();
  for (int i = 0; i < 8; i++) {
    const Combo& k = kCombos[i];
    ClearTables();
    OpenWindow(0);
    Channel(CH_MEDIA, c.ch == CH_MEDIA ? c.state : static_cast<uint8_t>(STATE_STREAMING));
    SockInfo* e = c.ch == CH_MEDIA ? windowInfo[0].mediaSockInfo : Channel(c.ch, c.state);
    e->reTx_cnt = 2;
    const sockaddr_in from = k.sender ? camera.addr() : stranger.addr();
    EXPECT_EQ(Outcome(e, Spoiled(e, c.op, k), true, from), c.outcomes[i]) << Describe(k);
    for (SockInfo& s : sockInfo)
      if (s.inUse) FreeSockInfo(&s);
  }
}

INSTANTIATE_TEST_SUITE_P(P2p, PeerCheckUnsolicited, ::testing::ValuesIn(kUnsolicited),
                         [](const ::testing::TestParamInfo<DialogueCase>& i) { return std::to_string(i.index); });

// A window whose control identity was never drawn is closed by no zero identity.
TEST_F(PeerCheckTest, AZeroIdentityClosesNoFastConnectWindow) {
  memset(windowInfo[0].controlVtlId, 0, 4);
  SockInfo* e = Channel(CH_MEDIA, STATE_PLAY);
  Bytes close = Answer(e, CLOSE_OP);
  close[PKT_SEQNO] = 3;
  memset(&close[P2P_VTL_ID], 0, 4);
  EXPECT_EQ(Outcome(e, close, true, camera.addr()), 'D');
  EXPECT_NE(windowInfo[0].viewerSockfd, 0);
}

// ---------------------------------------------------------------------------------------
// The greeting: the one packet that may come from elsewhere than the announced address,
// and the one that fixes the peer.

class PeerCheckHello : public PeerCheckTest {
 protected:
  Peer mapped;  // the camera's real mapped port, not the one announced
};

TEST_F(PeerCheckHello, IsTakenFromAnySenderWithTheIdentityAndCameraId) {
  struct {
    const char* name;
    bool identity, camId;
    char outcome;
  } cases[] = {
      {"ours", true, true, 'A'},
      {"another camera", true, false, 'D'},
      {"another channel", false, true, 'D'},
      {"neither", false, false, 'D'},
  };
  for (const auto& c : cases) {
    for (bool announced : {true, false}) {
      ClearTables();
      OpenWindow(0);
      SockInfo* e = Channel(CH_MEDIA, STATE_HELLO);  // peer: the announced address
      Bytes hello = Answer(e, HELLO_OP);
      hello[PKT_SEQNO] = 0x99;  // a greeting answers no request
      if (!c.identity) hello[P2P_VTL_ID] ^= 1;
      if (!c.camId) hello[P2P_CAM_ID + 2] ^= 1;
      const sockaddr_in from = announced ? camera.addr() : mapped.addr();
      const char got = Outcome(e, hello, true, from);
      EXPECT_EQ(got, c.outcome) << c.name << (announced ? " from the announced port" : " from another port");
      if (c.outcome == 'A') {
        EXPECT_EQ(e->state, STATE_USE);
        EXPECT_TRUE(SameEndpoint(e->peer, from)) << "the greeting's sender is the peer";
      }
      for (SockInfo& s : sockInfo)
        if (s.inUse) FreeSockInfo(&s);
    }
  }
}

TEST_F(PeerCheckHello, FixesThePeerOnce) {
  SockInfo* e = Channel(CH_MEDIA, STATE_HELLO);
  Bytes hello = Answer(e, HELLO_OP);
  ASSERT_EQ(Outcome(e, hello, true, mapped.addr()), 'A');
  ASSERT_TRUE(mapped.Take().has_value()) << "the claim goes to the mapped port";

  // A second greeting, even with the identity and camera id, moves nothing.
  EXPECT_EQ(Outcome(e, hello, true, stranger.addr()), 'D');
  EXPECT_TRUE(SameEndpoint(e->peer, mapped.addr()));
  // The announced port is no longer the peer either.
  EXPECT_EQ(Outcome(e, Answer(e, CONF_OP), true, camera.addr()), 'D');
  EXPECT_EQ(e->state, STATE_USE);
  EXPECT_EQ(Outcome(e, Answer(e, CONF_OP), true, mapped.addr()), 'A');
  EXPECT_EQ(e->state, STATE_LOGIN);
}

TEST_F(PeerCheckHello, NothingElseIsTakenBeforeIt) {
  for (uint8_t op : {Error_OP, CONTROL_NOTICE_OP, CONF_OP, CLOSE_OP}) {
    SockInfo* e = Channel(CH_MEDIA, STATE_HELLO);
    EXPECT_EQ(Outcome(e, Answer(e, op), true, camera.addr()), 'D') << "op " << int(op);
    EXPECT_EQ(e->state, STATE_HELLO);
    FreeSockInfo(e);
    OpenWindow(0);
  }
}

// ---------------------------------------------------------------------------------------
// The media-arrived pseudo packet, made of a datagram that does not unscramble.

TEST_F(PeerCheckTest, MediaConfirmsThePlayOnlyFromThePeer) {
  const Bytes sync = {0x47};
  const Bytes signature = {0x21, 0x43, 0x65, 0x87, 0, 0, 0, 0};
  struct {
    const char* name;
    Bytes datagram;
    uint8_t state;
    bool peer;
    char outcome;
  } cases[] = {
      {"sync byte from the peer", sync, STATE_PLAY, true, 'A'},
      {"sync byte from a stranger", sync, STATE_PLAY, false, 'D'},
      {"signature from the peer", signature, STATE_PLAY, true, 'A'},
      {"signature from a stranger", signature, STATE_PLAY, false, 'D'},
      {"sync byte before the play was asked", sync, STATE_USE, true, '-'},
  };
  for (const auto& c : cases) {
    ClearTables();
    OpenWindow(0);
    SockInfo* e = Channel(CH_MEDIA, c.state);
    e->needControlCh = 1;  // its control channel is already open
    EXPECT_EQ(Outcome(e, c.datagram, false, c.peer ? camera.addr() : stranger.addr()), c.outcome) << c.name;
    if (c.outcome == 'A') {
      EXPECT_EQ(e->state, STATE_STREAMING) << c.name;
    }
    for (SockInfo& s : sockInfo)
      if (s.inUse) FreeSockInfo(&s);
  }
}

// ---------------------------------------------------------------------------------------
// A streaming channel: relay packets and control answers over the media channel.

class PeerCheckStreaming : public PeerCheckTest {
 protected:
  SockInfo* Streaming() {
    SockInfo* e = Channel(CH_MEDIA, STATE_STREAMING);
    e->fastConnect = 1;
    return e;
  }
  // e's answer over the media channel: the marker, then the scrambled packet.
  static Bytes OverMedia(const SockInfo* e, uint8_t op, const Combo& k, bool checksum = true) {
    Bytes p = Spoiled(e, op, k, 44);
    p[PKT_KEY] = 0x3A;
    EncryptPkt(p.data(), static_cast<uint16_t>(p.size()));
    if (!checksum) p.back() ^= 1;
    Bytes d(CONTROL_OVER_MEDIA_MARKER_LEN + p.size(), CONTROL_OVER_MEDIA_MARKER);
    memcpy(d.data() + CONTROL_OVER_MEDIA_MARKER_LEN, p.data(), p.size());
    return d;
  }
};

// A stranger that carries the channel's identity gets a peer check, and nothing more.
TEST_F(PeerCheckStreaming, ACloseOverMediaNeedsThePeerAndTheIdentity) {
  const char outcomes[] = "AADDCCDD";  // no seqno is checked over the media channel
  for (int i = 0; i < 8; i++) {
    const Combo& k = kCombos[i];
    ClearTables();
    PathCheckReset();
    OpenWindow(0);
    SockInfo* e = Streaming();
    EXPECT_EQ(Outcome(e, OverMedia(e, CLOSE_OP, k), false, k.sender ? camera.addr() : stranger.addr()), outcomes[i])
        << Describe(k);
    for (SockInfo& s : sockInfo)
      if (s.inUse) FreeSockInfo(&s);
  }
}

TEST_F(PeerCheckStreaming, AControlAnswerWithABadChecksumIsDropped) {
  SockInfo* e = Streaming();
  e->ctrlState = STATE_STOP;
  EXPECT_EQ(Outcome(e, OverMedia(e, CONTROL_CONF_OP, kCombos[0], false), false, camera.addr()), 'D');
  EXPECT_EQ(Outcome(e, OverMedia(e, CONTROL_CONF_OP, kCombos[0]), false, camera.addr()), 'A');
  EXPECT_EQ(e->ctrlState, STATE_HT_KEEP_ALIVE);
}

TEST_F(PeerCheckStreaming, RelayPacketsComeFromThePeerOnly) {
  SockInfo* e = Streaming();
  e->txMsg_len = 20;  // an RTSP request of the player waits for the camera
  e->txMsg[0] = RELAY_RTSP;
  e->txMsg[1] = RELAY_KIND_DATA;
  e->reTx_cnt = 3;
  const Bytes ack = {0x01, 0x03};
  EXPECT_EQ(Outcome(e, ack, false, stranger.addr()), 'D');
  EXPECT_EQ(DropCount(DROP_MEDIA), 1u);
  EXPECT_EQ(e->txMsg_len, 20);
  EXPECT_EQ(Outcome(e, ack, false, camera.addr()), 'A');
  EXPECT_EQ(e->txMsg_len, 0);
}

// ---------------------------------------------------------------------------------------
// A tunnel channel hears the tunnel thread, whatever peer it names.

TEST_F(PeerCheckTest, ATunnelChannelHearsTheTunnelThreadOnly) {
  SockInfo* c = Channel(CH_CONTROL, STATE_HT_KEEP_ALIVE);
  c->sockfd_type = SOCK_TYPE_HTTP_TUNNEL;
  c->reTx_cnt = 2;
  const sockaddr_in tunnelThread = MakeAddr(htonl(INADDR_LOOPBACK), htons(tunnelThreadPort));
  const Bytes resp = Answer(c, KEEP_ALIVE_RESP_OP);  // already unscrambled by the tunnel thread
  EXPECT_EQ(Outcome(c, resp, false, camera.addr()), 'D');
  EXPECT_EQ(DropCount(DROP_TUNNEL), 1u);
  EXPECT_EQ(Outcome(c, resp, false, tunnelThread), 'A');
  EXPECT_EQ(c->reTx_cnt, KEEP_ALIVE_TRIES);
}

// ---------------------------------------------------------------------------------------
// Handle 0: an entry whose socket was closed after a failed send has none. Handle 0 is
// made a socket here, so a send on it would reach the camera.

class HandleZero : public P2pWindowTest {
 protected:
  void SetUp() override {
    P2pWindowTest::SetUp();
    saved_ = dup(0);
    ASSERT_GE(saved_, 0);
    SOCKET s = SockUdp();
    ASSERT_EQ(dup2(s, 0), 0);
    SockClose(s);
  }
  void TearDown() override {
    dup2(saved_, 0);
    close(saved_);
    P2pWindowTest::TearDown();
  }
  int saved_ = -1;
};

TEST_F(HandleZero, NoStopCloseOrKeepAliveGoesOutOnIt) {
  SockInfo* media = Channel(CH_MEDIA, STATE_STREAMING);
  SockInfo* c = Channel(CH_CONTROL, STATE_KEEP_ALIVE);
  SockClose(c->sockfd);
  c->sockfd = 0;
  EXPECT_EQ(ControlMsg2IPC(sockInfo, 0, STOP_OP, MEDIA_ID_MEDIA, STATE_STOP, nullptr), -3);
  EXPECT_EQ(ControlMsg2IPC(sockInfo, 0, CLOSE_OP, MEDIA_ID_MEDIA, STATE_CLOSE, nullptr), -3);

  SockClose(media->sockfd);
  media->sockfd = 0;
  media->fastConnect = 1;
  EXPECT_EQ(ControlMsg2IPCOverMediaCH(media, 0, KEEP_ALIVE_REQ_OP, STATE_KEEP_ALIVE, nullptr), -3);
  media->ctrlNextTx = 0;  // its keep-alive is due now
  media->nextTx = UINT64_MAX / 2;
  RetransmitCheck(sockInfo);
  EXPECT_TRUE(camera.Quiet(200));
}

}  // namespace
