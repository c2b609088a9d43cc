// Control requests to the camera: camera control, the viewer's stop, the requests a
// control channel refuses, and their form over the media channel and through a tunnel.
// Loopback sockets stand for the camera and the viewer; a fake clock for the time.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/globals.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "media/rtsp_context.h"
#include "p2p/control_msg.h"
#include "p2p/p2p_msg.h"
#include "p2p/retransmit.h"
#include "service/request.h"
#include "support/bytes.h"
#include "support/fake_clock.h"
#include "support/p2p_window.h"
#include "viewer/frame.h"

namespace {

using namespace support;

// Shared fixture for the control tests. The two camera ends are separate sockets, so which one
// receives a datagram shows which channel carried it. Tests place an entry in a chosen state with
// the helpers, trigger a request directly or through ViewerRequest_, then read what arrived with
// TakeAll, which also empties the socket for the next check.
class P2pControlTest : public P2pWindowTest {
 protected:
  Peer mediaCam;  // the media channel's end; camera is the control channel's
  SockInfo viewerEntry{};  // the viewer-link entry a request arrives on

  // The fake clock goes in before the base SetUp and comes out after the base TearDown, so both
  // run on fake time. viewerLink is read after the base SetUp has run.
  void SetUp() override {
    UseFakeClock();
    P2pWindowTest::SetUp();
    viewerEntry.sockfd = viewerLink;
  }
  void TearDown() override {
    P2pWindowTest::TearDown();
    UseRealClock();
  }

  // Wraps the base helper and points the entry at its own camera socket: CH_MEDIA sends to
  // mediaCam, any other channel to camera.
  SockInfo* Channel(uint8_t ch, uint8_t state) {
    SockInfo* e = P2pWindowTest::Channel(ch, state);
    e->peer = ch == CH_MEDIA ? mediaCam.addr() : camera.addr();
    return e;
  }
  // The control channel in keep-alive, its keep-alive kept and the next one due in 10 s.
  SockInfo* ControlInKeepAlive() {
    SockInfo* c = Channel(CH_CONTROL, STATE_KEEP_ALIVE);
    // Building the keep-alive uses up a sequence number: the entry starts at kSeq, the keep-alive
    // takes kSeq + 1, and the next request is therefore expected to carry kSeq + 2.
    MakeP2PRequest(c, KEEP_ALIVE_REQ_OP, kCam, kMediaId);
    // Deliberately below 5, so that a countdown started again at 5 can be told from one left
    // untouched.
    c->reTx_cnt = 2;
    c->nextTx = static_cast<uint64_t>(fakeNowMs + 10000);
    return c;
  }
  // A fast-connect media channel streaming, its keep-alive kept and not yet due.
  SockInfo* FastConnectMedia() {
    SockInfo* m = Channel(CH_MEDIA, STATE_STREAMING);
    m->fastConnect = 1;
    // The real call fills keepAliveMsg, which the camera control test later compares with what is
    // sent. It needs a peer that can be reached, so a test that breaks the address must do so
    // after this helper.
    EXPECT_EQ(ControlMsg2IPCOverMediaCH(m, 0, KEEP_ALIVE_REQ_OP, STATE_KEEP_ALIVE, nullptr), 0);
    m->txMsg_len = 0;  // as the play step leaves it
    m->ctrlCnt = 5;
    m->ctrlNextTx = static_cast<uint64_t>(fakeNowMs + 10000);
    // Drops the keep-alive datagrams just sent, so that a test counts nothing but its own
    // requests.
    mediaCam.TakeAll();
    return m;
  }

  // Feeds one request through the viewer-link handler as if it came from the viewer's address, and
  // expects it to be accepted with 0. Variable 42 comes before 41 in the arguments, matching their
  // order in the camera packet (offsets 20 and 21).
  void ViewerRequest_(uint8_t type, uint8_t window, uint8_t v42 = 0, uint8_t v41 = 0) {
    ViewerRequest req{};
    req.type = type;
    req.windowNo = window;
    req.byte42 = v42;
    req.byte41 = v41;
    sockaddr_in from = viewer.addr();
    EXPECT_EQ(ProcessRxInternalMsg(sockInfo, &viewerEntry, &req, nullptr, &from), 0);
  }
};

// ---------------------------------------------------------------------------------------
// Camera control: sent twice at once, never resent; the keep-alive goes on.

class P2pControlCamControl : public P2pControlTest, public ::testing::WithParamInterface<bool> {};

TEST_P(P2pControlCamControl, IsSentTwiceAndNeverResent) {
  const bool overMedia = GetParam();
  SockInfo* e = overMedia ? FastConnectMedia() : ControlInKeepAlive();
  Peer& to = overMedia ? mediaCam : camera;
  // Copied before the request goes out, so the later comparison does not depend on what the entry
  // holds by then.
  const Bytes keepAlive(e->keepAliveMsg, e->keepAliveMsg + e->keepAliveMsg_len);
  const uint64_t nextTx = e->nextTx;

  ViewerRequest_(VTL_CAM_CONTROL, 0, 0x07, 0x03);
  std::vector<Bytes> sent = to.TakeAll();
  ASSERT_EQ(sent.size(), 2u);
  // Identical bytes mean both copies share one sequence number: it advances per request, not per
  // datagram.
  EXPECT_EQ(sent[0], sent[1]);
  // The request itself is 44 bytes on either path; the media channel puts 4 marker bytes in front,
  // giving 48. Unscrambling starts after the marker, at offset 4, because the marker travels
  // plain.
  ASSERT_EQ(sent[0].size(), overMedia ? 48u : 44u);
  if (overMedia) {
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 4), Bytes(4, 0x99)) << "the plain marker";
  }
  Bytes r = Unscrambled(sent[0], overMedia ? 4 : 0);
  ASSERT_EQ(r.size(), 44u);
  EXPECT_EQ(r[PKT_OP], CAM_CONTROL_OP);
  EXPECT_EQ(r[PKT_SEQNO], kSeq + 2) << "after the keep-alive";
  EXPECT_EQ(r[PKT_MAGIC], P2PC_MAGIC_ID);
  EXPECT_EQ(Bytes(&r[6], &r[9]), Bytes(kCam, kCam + 3));
  EXPECT_EQ(r[20], 0x07) << "variable 42";
  EXPECT_EQ(r[21], 0x03) << "variable 41";
  // The id at offset 9 follows the channel that carries the request, while the one at offset 13 is
  // the media id on both paths.
  EXPECT_EQ(Id(&r[9]), Id(overMedia ? kMediaId : kControlId));
  EXPECT_EQ(Id(&r[13]), Id(kMediaId));
  EXPECT_TRUE(viewer.TakeAll().empty()) << "no reply";
  EXPECT_EQ(e->state, overMedia ? STATE_STREAMING : STATE_KEEP_ALIVE);
  if (overMedia) {
    EXPECT_EQ(e->txMsg_len, 0);
    EXPECT_EQ(e->ctrlCnt, 5);
  } else {
    // The count goes from the helper's 2 back to 5, but the due time stays as it was: camera
    // control must not delay the keep-alive.
    EXPECT_EQ(e->reTx_cnt, 5) << "the keep-alive countdown starts again";
    EXPECT_EQ(e->nextTx, nextTx);
  }

  // Whatever goes out next is the kept keep-alive.
  LoopTurns(60 * 200);
  std::vector<Bytes> later = to.TakeAll();
  // Without this check the loop below would pass on an empty list. A resent camera control would
  // differ from the saved copy in its operation and sequence number.
  ASSERT_FALSE(later.empty());
  for (const Bytes& d : later) EXPECT_EQ(d, keepAlive);
}

INSTANTIATE_TEST_SUITE_P(P2pControl, P2pControlCamControl, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "OverTheMediaChannel" : "OverTheControlChannel";
                         });

// ---------------------------------------------------------------------------------------
// What a control channel takes outside keep-alive.

struct RefusalCase {
  const char* name;
  uint8_t state;
  uint8_t op;
  // STATE_UNCHANGED asks for a request that leaves the channel's state alone and, in this test,
  // skips the check of the resend schedule.
  uint8_t newState;
  int rv;
  uint8_t stateAfter;
};
// GoogleTest finds this overload by argument type and prints the case name instead of the struct's
// raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// -3 is the refusal. STATE_CONTROL turns down camera control and keep-alive requests but takes a
// stop, so a channel can be shut down before it ever reaches keep-alive.
const RefusalCase kRefusals[] = {
    {"camera control in keep-alive", STATE_KEEP_ALIVE, CAM_CONTROL_OP, STATE_UNCHANGED, 0, STATE_KEEP_ALIVE},
    {"camera control before keep-alive", STATE_CONTROL, CAM_CONTROL_OP, STATE_UNCHANGED, -3, STATE_CONTROL},
    {"a keep-alive request before keep-alive", STATE_CONTROL, KEEP_ALIVE_REQ_OP, STATE_KEEP_ALIVE, -3,
     STATE_CONTROL},
    {"stop before keep-alive", STATE_CONTROL, STOP_OP, STATE_STOP, 0, STATE_STOP},
    {"close after stop", STATE_STOP, CLOSE_OP, STATE_CLOSE, 0, STATE_CLOSE},
};

class P2pControlRefusal : public P2pControlTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(P2pControlRefusal, SendsOnlyWhatTheStateTakes) {
  const RefusalCase& c = GetParam();
  SockInfo* e = Channel(CH_CONTROL, c.state);
  e->txMsg_len = 1;  // a kept request the refusal leaves alone
  EXPECT_EQ(ControlMsg2IPC(sockInfo, 0, c.op, MEDIA_ID_MEDIA, c.newState, nullptr), c.rv);
  EXPECT_EQ(e->state, c.stateAfter);
  std::vector<Bytes> sent = camera.TakeAll();
  if (c.rv != 0) {
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(e->txMsg_len, 1);
    // A refused request must not use up a sequence number, so the next accepted one still follows
    // on from kSeq.
    EXPECT_EQ(e->seqno, kSeq);
    return;
  }
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(Unscrambled(sent[0])[PKT_OP], c.op);
  // A request that changes the state is kept for resending: 3 tries left, the next due 1000 ms
  // from now.
  if (c.newState != STATE_UNCHANGED) {
    EXPECT_EQ(e->reTx_cnt, 3);
    EXPECT_EQ(e->nextTx, static_cast<uint64_t>(fakeNowMs + 1000));
  }
}

INSTANTIATE_TEST_SUITE_P(P2pControl, P2pControlRefusal, ::testing::ValuesIn(kRefusals));

class P2pControlWindow : public P2pControlTest {};

TEST_F(P2pControlWindow, NeedsAWindowWithAControlChannel) {
  // Window -1 gives -1; a real window without a control entry gives -2. The streaming media entry
  // added in between is no substitute, and its socket stays silent.
  EXPECT_EQ(ControlMsg2IPC(sockInfo, -1, STOP_OP, MEDIA_ID_MEDIA, STATE_STOP, nullptr), -1);
  Channel(CH_MEDIA, STATE_STREAMING);
  EXPECT_EQ(ControlMsg2IPC(sockInfo, 0, STOP_OP, MEDIA_ID_MEDIA, STATE_STOP, nullptr), -2);
  EXPECT_TRUE(mediaCam.TakeAll().empty());
}

// ---------------------------------------------------------------------------------------
// The viewer's stop: STOP_OP then CLOSE_OP, each twice, on the channel that carries
// control; the viewer gets its reply.

class P2pControlStop : public P2pControlTest, public ::testing::WithParamInterface<bool> {};

TEST_P(P2pControlStop, SendsStopThenCloseOnTheRightChannel) {
  const bool fastConnect = GetParam();
  SockInfo* m = fastConnect ? FastConnectMedia() : Channel(CH_MEDIA, STATE_STREAMING);
  // The fast-connect case gets no control entry, so its requests have to travel over the media
  // channel.
  if (!fastConnect) ControlInKeepAlive();
  ViewerRequest_(VTL_STOP, 0);

  Peer& control = fastConnect ? mediaCam : camera;
  Peer& other = fastConnect ? camera : mediaCam;
  std::vector<Bytes> sent = control.TakeAll();
  ASSERT_EQ(sent.size(), 4u);
  // Both copies of the stop come before the first close; interleaved copies would fail here.
  const uint8_t ops[4] = {STOP_OP, STOP_OP, CLOSE_OP, CLOSE_OP};
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(sent[i].size(), fastConnect ? 48u : 44u);
    Bytes r = Unscrambled(sent[i], fastConnect ? 4 : 0);
    ASSERT_EQ(r.size(), 44u) << i;
    EXPECT_EQ(r[PKT_OP], ops[i]);
    EXPECT_EQ(Id(&r[9]), Id(fastConnect ? kMediaId : kControlId));
    EXPECT_EQ(Id(&r[13]), Id(kMediaId));
  }
  EXPECT_TRUE(other.TakeAll().empty());

  std::vector<Bytes> reply = viewer.TakeAll();
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0], (Bytes{0xA0, 0x0A, 0x00, 0x0B, 0x01, 0x0A, 0x01, 0x01, 0x00, 0x09, 0x01, 0x00, 0xFE, 0x01, 0x00}))
      << "stop reply, window 0, not failed";
  // The entry can still be read after the close: freeing it clears inUse and the window's pointers
  // to it.
  EXPECT_FALSE(m->inUse);
  EXPECT_EQ(windowInfo[0].mediaSockInfo, nullptr);
  EXPECT_EQ(windowInfo[0].controlSockInfo, nullptr);
}

INSTANTIATE_TEST_SUITE_P(P2pControl, P2pControlStop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "FastConnect" : "ControlChannel";
                         });

// The streaming player belongs to window 0: window 1's stop leaves its connection open
// (window 0 plays on), window 0's own stop closes it.
TEST_F(P2pControlWindow, OnlyWindow0sStopClosesThePlayer) {
  rtsp_client.fd = UdpOn();  // stands for the player's connection
  const SOCKET player = rtsp_client.fd;
  ViewerRequest_(VTL_STOP, 1);
  EXPECT_EQ(rtsp_client.fd, player);
  // Removes whatever window 1's stop sent back, before window 0's turn.
  viewer.TakeAll();
  ViewerRequest_(VTL_STOP, 0);
  EXPECT_EQ(rtsp_client.fd, 0);
}

// ---------------------------------------------------------------------------------------
// Over the media channel.

class P2pControlMedia : public P2pControlTest {};

TEST_F(P2pControlMedia, CloseFreesTheMediaEntry) {
  SockInfo* m = FastConnectMedia();
  windowInfo[0].mediaSockInfo = nullptr;  // found by its identity all the same
  ASSERT_EQ(ControlMsg2IPCOverMediaCH(m, -1, CLOSE_OP, STATE_CLOSE, nullptr), 0);
  EXPECT_EQ(mediaCam.TakeAll().size(), 2u);
  EXPECT_FALSE(m->inUse);
  EXPECT_EQ(windowInfo[0].mediaSockInfo, nullptr);
  EXPECT_NE(windowInfo[0].viewerSockfd, 0) << "the window itself is the caller's";
}

TEST_F(P2pControlMedia, WithoutAWindowNothingIsSent) {
  SockInfo* m = FastConnectMedia();
  windowInfo[0].mediaSockInfo = nullptr;
  // With the window's pointer cleared as well, overwriting the identity removes the last way to
  // find the window, so the call returns -1 and the entry stays in use.
  memset(m->vtl_id, 0xEE, 4);
  EXPECT_EQ(ControlMsg2IPCOverMediaCH(m, -1, STOP_OP, STATE_STOP, nullptr), -1);
  EXPECT_TRUE(mediaCam.TakeAll().empty());
  EXPECT_TRUE(m->inUse);
}

TEST_F(P2pControlMedia, AnUnsentRequestIsReported) {
  SockInfo* m = FastConnectMedia();
  m->peer = sockaddr_in{};  // address 0 refuses every send
  m->peer.sin_family = AF_INET;
  EXPECT_EQ(ControlMsg2IPCOverMediaCH(m, 0, CLOSE_OP, STATE_CLOSE, nullptr), -3);
  EXPECT_TRUE(m->inUse) << "only a sent close frees the entry";
}

// ---------------------------------------------------------------------------------------
// Through a tunnel: the tunnel-thread header in front, the request left plain, the
// tunnel's own states.

class P2pControlTunnel : public P2pControlTest {};

// Four different bytes make the order visible: the header carries them lowest first, as 44 33 22
// 11.
constexpr uint32_t kTunnelId = 0x11223344;

// Changes the entry in place and returns the same pointer. The state is left alone, so the caller
// has to pick a tunnel state itself.
SockInfo* AsTunnel(SockInfo* e) {
  e->sockfd_type = SOCK_TYPE_HTTP_TUNNEL;
  e->linkKind = LINK_TUNNEL;
  e->tunnelID = kTunnelId;
  e->tunnelSrvMagicID = 0xAA;
  return e;
}

TEST_F(P2pControlTunnel, ControlChannelStopCarriesTheHeader) {
  SockInfo* c = AsTunnel(Channel(CH_CONTROL, STATE_HT_KEEP_ALIVE));
  ASSERT_EQ(ControlMsg2IPC(sockInfo, 0, STOP_OP, MEDIA_ID_MEDIA, STATE_STOP, nullptr), 0);
  std::vector<Bytes> sent = camera.TakeAll();
  ASSERT_EQ(sent.size(), 2u);
  // 10 header bytes and the 44-byte request. The request is read below without unscrambling, since
  // it goes through the tunnel plain.
  ASSERT_EQ(sent[0].size(), 54u);
  EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 10),
            (Bytes{0x22, STOP_OP, CH_CONTROL, 0, 0x44, 0x33, 0x22, 0x11, 0xAA, 0}));
  Bytes r(sent[0].begin() + 10, sent[0].end());  // left plain
  EXPECT_EQ(r[PKT_LENGTH], 44);
  EXPECT_EQ(r[PKT_OP], STOP_OP);
  EXPECT_EQ(Id(&r[9]), Id(kControlId));
  // The caller passed STATE_STOP; a tunnel entry records its own counterpart instead. The kept
  // message is 54 bytes long, so it includes the header.
  EXPECT_EQ(c->state, STATE_HT_STOP);
  EXPECT_EQ(c->txMsg_len, 54);
}

TEST_F(P2pControlTunnel, RelayedFastConnectWindowSendsOverItsTunnelChannel) {
  SockInfo* t = Channel(CH_MEDIA, STATE_HT_FW_VIDEO);
  windowInfo[0].mediaSockInfo = nullptr;
  windowInfo[0].p2pdSockInfo = AsTunnel(t);  // a relayed window has no media entry
  t->fastConnect = 1;
  EXPECT_EQ(SendControlMsg(0, STOP_OP, MEDIA_ID_MEDIA, STATE_STOP, nullptr), 0);
  std::vector<Bytes> sent = mediaCam.TakeAll();
  ASSERT_EQ(sent.size(), 2u);
  // 10 header bytes, 4 marker bytes and the 44-byte request: 58, with the request starting at
  // offset 14. The header's last byte is 1 here, where the control channel's stop has 0.
  ASSERT_EQ(sent[0].size(), 58u);
  EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 14),
            (Bytes{0x22, STOP_OP, CH_MEDIA, 0, 0x44, 0x33, 0x22, 0x11, 0xAA, 1, 0x99, 0x99, 0x99, 0x99}));
  EXPECT_EQ(sent[0][14 + PKT_OP], STOP_OP) << "left plain";
  EXPECT_EQ(t->ctrlState, STATE_HT_STOP);
  EXPECT_EQ(t->state, STATE_HT_STOP) << "the entry takes the tunnel's stop state too";
  EXPECT_TRUE(camera.TakeAll().empty());
}

// Freeing the tunnel entry after its close would release the tunnel, which the tunnel
// thread may then destroy before it has written the close: the entry waits for the
// tunnel thread's confirmation (STATE_HT_CLOSE), which ends the window.
TEST_F(P2pControlTunnel, RelayedFastConnectCloseKeepsItsEntryForTheConfirmation) {
  SockInfo* t = Channel(CH_MEDIA, STATE_HT_FW_VIDEO);
  windowInfo[0].mediaSockInfo = nullptr;
  windowInfo[0].p2pdSockInfo = AsTunnel(t);
  t->fastConnect = 1;
  EXPECT_EQ(StopCameraOfWindow(0, nullptr), STOP_CLOSE_IN_TUNNEL);
  std::vector<Bytes> sent = mediaCam.TakeAll();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0][1], STOP_OP);
  EXPECT_EQ(sent[2][1], CLOSE_OP);
  EXPECT_TRUE(t->inUse);
  EXPECT_EQ(windowInfo[0].p2pdSockInfo, t);
  EXPECT_EQ(t->state, STATE_HT_CLOSE);
}

}  // namespace
