// The retransmission check on direct entries: what is resent and when, what is never
// resent or timed out, entries without a window, the second attempt at a channel and the
// settings time-outs. A fake clock stands for the time; loopback sockets stand for the
// camera, the rendezvous server and the viewer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/globals.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "p2p/channel.h"
#include "p2p/retransmit.h"
#include "platform/net.h"
#include "rendezvous/port_prediction.h"
#include "support/bytes.h"
#include "support/fake_clock.h"
#include "support/p2p_window.h"
#include "support/viewer_messages.h"

namespace {

using namespace support;

const uint8_t kStrangerId[4] = {0xDE, 0xAD, 0xBE, 0xEF};
constexpr uint8_t kPortInfoWaiting = 255;

class P2pRetransmitTest : public P2pWindowTest {
 protected:
  Peer rendezvous;

  void SetUp() override {
    UseFakeClock();
    P2pWindowTest::SetUp();
    // A second attempt goes straight to the rendezvous server that holds the camera:
    // no NAT, public address known, camera location known.
    g_nat_type = NAT_TYPE_NONE;
    myLocalIP = Ip("127.0.0.1");
    myWanIP = Ip("127.0.0.1");
  }
  void TearDown() override {
    P2pWindowTest::TearDown();
    UseRealClock();
  }

  void OpenWindow(int w) override {
    P2pWindowTest::OpenWindow(w);
    WindowInfo& win = windowInfo[w];
    strcpy(win.ipc_passwd, "secret");
    win.camLocation.p2pdIp = rendezvous.addr().sin_addr.s_addr;
    win.camLocation.p2pdPort = rendezvous.addr().sin_port;
  }

  // An entry of window 0 (or of none) with a kept request of len bytes due now.
  SockInfo* Entry(uint8_t ch, uint8_t sockfdType, uint8_t state, bool inWindow = true) {
    SOCKET s = SockUdp();
    EXPECT_EQ(SockBind(s, Ip("127.0.0.1"), 0), 0);
    const uint8_t* id = !inWindow ? kStrangerId : ch == CH_MEDIA ? kMediaId : kControlId;
    SockInfo* e = NetworkEntry("test entry", state, sockfdType, ch, id, s,
                               sockfdType == SOCK_TYPE_P2PD ? rendezvous.addr() : camera.addr());
    e->nextTx = static_cast<uint64_t>(fakeNowMs);
    if (inWindow) {
      WindowInfo& w = windowInfo[0];
      SockInfo*& ref = sockfdType == SOCK_TYPE_P2PD ? (ch == CH_MEDIA ? w.p2pdSockInfo : w.p2pdSockInfo2)
                                                    : (ch == CH_MEDIA ? w.mediaSockInfo : w.controlSockInfo);
      ref = e;
    }
    return e;
  }
  // A request kept scrambled in e's txMsg, as every request is.
  static void KeepRequest(SockInfo* e, uint8_t op, int8_t tries) {
    MakeP2PRequest(e, op, kCam, kMediaId);
    EncryptPkt(e->txMsg, e->txMsg_len);
    e->reTx_cnt = tries;
    e->nextTx = static_cast<uint64_t>(fakeNowMs);
  }

  static int InUse() {
    int n = 0;
    for (const SockInfo& e : sockInfo) n += e.inUse;
    return n;
  }
};

// ---------------------------------------------------------------------------------------
// Resending: the kept bytes, unchanged, at the interval of the entry's kind.

struct ResendCase {
  const char* name;
  uint8_t sockfdType;
  uint8_t state;
  int64_t interval;
  bool keepAlive;  // the kept keep-alive goes out, not txMsg
};
void PrintTo(const ResendCase& c, std::ostream* os) { *os << c.name; }

const ResendCase kResends[] = {
    {"a claim every second", SOCK_TYPE_P2P, STATE_USE, 1000, false},
    {"a port-information request every second", SOCK_TYPE_P2PD, STATE_PORT_INFO, 1000, false},
    {"a settings request every second", SOCK_TYPE_P2PD, STATE_GET_3GPP_SETTINGS, 1000, false},
    {"an RTSP request on a streaming entry every three seconds", SOCK_TYPE_P2P, STATE_STREAMING, 3000, false},
    {"the kept keep-alive in keep-alive every second", SOCK_TYPE_P2P, STATE_KEEP_ALIVE, 1000, true},
};

class P2pRetransmitResend : public P2pRetransmitTest, public ::testing::WithParamInterface<ResendCase> {};

TEST_P(P2pRetransmitResend, SendsTheKeptBytesAtTheInterval) {
  const ResendCase& c = GetParam();
  SockInfo* e = Entry(CH_MEDIA, c.sockfdType, c.state);
  Bytes expected;
  if (c.keepAlive) {
    MakeP2PRequest(e, KEEP_ALIVE_REQ_OP, kCam, kMediaId);  // also keeps the keep-alive
    expected = Bytes(e->keepAliveMsg, e->keepAliveMsg + e->keepAliveMsg_len);
    KeepRequest(e, CAM_CONTROL_OP, 3);  // a later control request is not resent
  } else {
    KeepRequest(e, USE_OP, 3);
    expected = Bytes(e->txMsg, e->txMsg + e->txMsg_len);
  }
  e->nextTx = static_cast<uint64_t>(fakeNowMs + 200);
  RetransmitCheck(sockInfo);
  Peer& to = c.sockfdType == SOCK_TYPE_P2PD ? rendezvous : camera;
  EXPECT_FALSE(to.Take().has_value()) << "nothing before it is due";

  for (int8_t left = 2; left >= 0; left--) {
    const int64_t due = static_cast<int64_t>(e->nextTx);
    fakeNowMs = due - 200;
    RetransmitCheck(sockInfo);
    EXPECT_FALSE(to.Take().has_value());
    fakeNowMs = due;
    RetransmitCheck(sockInfo);
    std::vector<Bytes> sent = to.TakeAll();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], expected);
    EXPECT_EQ(e->reTx_cnt, left);
    EXPECT_EQ(e->nextTx, static_cast<uint64_t>(due + c.interval));
  }
  EXPECT_FALSE(viewer.Take().has_value());
}

INSTANTIATE_TEST_SUITE_P(P2pRetransmit, P2pRetransmitResend, ::testing::ValuesIn(kResends));

// ---------------------------------------------------------------------------------------
// Entries that wait without a limit.

class P2pRetransmitWaiting : public P2pRetransmitTest {};

TEST_F(P2pRetransmitWaiting, AnEntryWaitingForItsControlChannelIsNeverResent) {
  SockInfo* e = Entry(CH_MEDIA, SOCK_TYPE_P2P, STATE_WAIT_CONTROL);
  KeepRequest(e, DIGEST_OP, 3);  // the last request of its login is still kept
  e->nextTx = 0;
  Bytes before = Snapshot(*e), window = Snapshot(windowInfo[0]);
  LoopTurns(30000);
  EXPECT_FALSE(camera.Take().has_value());
  EXPECT_EQ(Snapshot(*e), before);
  EXPECT_EQ(Snapshot(windowInfo[0]), window);
}

TEST_F(P2pRetransmitWaiting, AMediaEntryWithoutItsPortInformationIsNeverTimedOut) {
  // As OpenP2PChannel leaves it: one try, nothing kept, no peer yet.
  SockInfo* e = Entry(CH_MEDIA, SOCK_TYPE_P2P, STATE_HELLO);
  e->reTx_cnt = 1;
  e->portRetryCnt = kPortInfoWaiting;
  e->nextTx = 0;
  Bytes before = Snapshot(*e), window = Snapshot(windowInfo[0]);
  LoopTurns(60000);
  EXPECT_EQ(Snapshot(*e), before);
  EXPECT_EQ(Snapshot(windowInfo[0]), window) << "no second attempt, no close";
  EXPECT_FALSE(viewer.Take().has_value());
  EXPECT_FALSE(rendezvous.Take().has_value());
}

TEST_F(P2pRetransmitWaiting, AnsweredRendezvousQueryIsLeftAlone) {
  SockInfo* e = Entry(CH_MEDIA, SOCK_TYPE_P2PD, STATE_IDLE);
  KeepRequest(e, USE_OP, 0);
  LoopTurns(10000);
  EXPECT_TRUE(e->inUse);
  EXPECT_NE(windowInfo[0].viewerSockfd, 0);
}

// ---------------------------------------------------------------------------------------
// An entry that no window owns is freed at its fourth time-out, unsent.

struct OrphanCase {
  const char* name;
  uint8_t sockfdType;
  uint8_t state;
  int8_t tries;
};
void PrintTo(const OrphanCase& c, std::ostream* os) { *os << c.name; }

const OrphanCase kOrphans[] = {
    {"with tries left", SOCK_TYPE_P2P, STATE_USE, 3},
    {"out of tries in the login", SOCK_TYPE_P2P, STATE_LOGIN, 0},
    {"out of tries in keep-alive", SOCK_TYPE_P2P, STATE_KEEP_ALIVE, 0},
    {"a port-information request out of tries", SOCK_TYPE_P2PD, STATE_PORT_INFO, 0},
};

class P2pRetransmitOrphan : public P2pRetransmitTest, public ::testing::WithParamInterface<OrphanCase> {};

TEST_P(P2pRetransmitOrphan, IsFreedAtItsFourthTimeOut) {
  const OrphanCase& c = GetParam();
  SockInfo* e = Entry(CH_MEDIA, c.sockfdType, c.state, false);
  KeepRequest(e, USE_OP, c.tries);
  Bytes window = Snapshot(windowInfo[0]);
  for (int timeOut = 1; timeOut <= 3; timeOut++) {
    RetransmitCheck(sockInfo);
    ASSERT_TRUE(e->inUse) << "time-out " << timeOut;
    EXPECT_EQ(e->orphanCnt, timeOut);
  }
  RetransmitCheck(sockInfo);
  EXPECT_FALSE(e->inUse);
  EXPECT_FALSE(camera.Take().has_value()) << "nothing is sent for no window";
  EXPECT_FALSE(rendezvous.Take().has_value());
  EXPECT_FALSE(viewer.Take().has_value());
  EXPECT_EQ(Snapshot(windowInfo[0]), window);
}

INSTANTIATE_TEST_SUITE_P(P2pRetransmit, P2pRetransmitOrphan, ::testing::ValuesIn(kOrphans));

// ---------------------------------------------------------------------------------------
// A channel whose answer never comes gets one second attempt with a new identity, new
// entries and a new port exchange; when that fails too, the window closes.

struct LossCase {
  const char* name;
  uint8_t ch;
  uint8_t sockfdType;
  uint8_t state;
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

const LossCase kLosses[] = {
    {"lost port-information answer", CH_MEDIA, SOCK_TYPE_P2PD, STATE_PORT_INFO},
    {"lost greeting", CH_MEDIA, SOCK_TYPE_P2P, STATE_HELLO},
    {"lost claim", CH_MEDIA, SOCK_TYPE_P2P, STATE_USE},
    {"lost challenge", CH_MEDIA, SOCK_TYPE_P2P, STATE_LOGIN},
    {"lost play confirmation", CH_MEDIA, SOCK_TYPE_P2P, STATE_PLAY},
    {"lost port-information answer of the control channel", CH_CONTROL, SOCK_TYPE_P2PD, STATE_PORT_INFO},
    {"lost greeting on the control channel", CH_CONTROL, SOCK_TYPE_P2P, STATE_HELLO},
    {"lost control confirmation", CH_CONTROL, SOCK_TYPE_P2P, STATE_CONTROL},
};

class P2pRetransmitSecondAttempt : public P2pRetransmitTest, public ::testing::WithParamInterface<LossCase> {
 protected:
  SockInfo* media1 = nullptr;  // channel 1 while channel 2 opens

  // The entry whose tries ran out, with the rest of its channel as it would be.
  SockInfo* Lost(const LossCase& c) {
    if (c.ch == CH_CONTROL) {
      media1 = Entry(CH_MEDIA, SOCK_TYPE_P2P, STATE_WAIT_CONTROL);
      media1->nextTx = 0;
    }
    SockInfo* e = Entry(c.ch, c.sockfdType, c.state);
    KeepRequest(e, c.sockfdType == SOCK_TYPE_P2PD ? PORT_INFO_REQ_OP : USE_OP, 0);
    if (c.sockfdType == SOCK_TYPE_P2P) {
      e->portRetryCnt = 0;  // the port information had arrived
      e->needControlCh = 1;
    } else {
      SockInfo* m = Entry(c.ch, SOCK_TYPE_P2P, STATE_HELLO);  // its media_sock, still waiting
      m->portRetryCnt = kPortInfoWaiting;
      m->nextTx = 0;
    }
    return e;
  }
};

TEST_P(P2pRetransmitSecondAttempt, OpensTheChannelAgainOnceThenClosesTheWindow) {
  const LossCase& c = GetParam();
  Lost(c);
  WindowInfo& w = windowInfo[0];
  RetransmitCheck(sockInfo);

  EXPECT_TRUE(w.windowFlags & WINDOW_SECOND_TRY);
  const uint8_t* newId = c.ch == CH_MEDIA ? w.mediaVtlId : w.controlVtlId;
  EXPECT_NE(Id(newId), Id(c.ch == CH_MEDIA ? kMediaId : kControlId)) << "a new identity";
  if (c.ch == CH_CONTROL) {
    EXPECT_EQ(Id(w.mediaVtlId), Id(kMediaId));
    EXPECT_EQ(w.mediaSockInfo, media1) << "channel 1 stays";
  }
  SockInfo* query = c.ch == CH_MEDIA ? w.p2pdSockInfo : w.p2pdSockInfo2;
  SockInfo* media = c.ch == CH_MEDIA ? w.mediaSockInfo : w.controlSockInfo;
  ASSERT_NE(query, nullptr);
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(query->state, STATE_PORT_INFO);
  EXPECT_EQ(Id(query->vtl_id), Id(newId));
  EXPECT_EQ(media->state, STATE_HELLO);
  EXPECT_EQ(Id(media->vtl_id), Id(newId));
  EXPECT_EQ(InUse(), c.ch == CH_MEDIA ? 2 : 3) << "the old entries are freed";
  std::vector<Bytes> asked = rendezvous.TakeAll();
  ASSERT_EQ(asked.size(), 1u);
  Bytes r = Unscrambled(asked[0]);
  ASSERT_EQ(r.size(), 44u);
  EXPECT_EQ(r[PKT_OP], PORT_INFO_REQ_OP);
  EXPECT_EQ(Id(&r[30]), Id(newId));
  EXPECT_FALSE(viewer.Take().has_value());

  // The new exchange goes unanswered too: three resends, then the window closes.
  LoopTurns(4000);
  std::vector<Bytes> resent = rendezvous.TakeAll();
  EXPECT_EQ(resent.size(), 3u) << "no third attempt";
  for (const Bytes& d : resent) EXPECT_EQ(d, asked[0]);
  auto closed = viewer.Take();
  ASSERT_TRUE(closed.has_value());
  ViewerMsg v = ParseViewer(*closed);
  EXPECT_EQ(v.type, kWindowClosed);
  EXPECT_EQ(v.Var(1), Bytes{0});
  EXPECT_EQ(w.viewerSockfd, 0);
  EXPECT_EQ(InUse(), 0);
}

// A failed send closed the entry's socket: there is nothing to resend on, so the channel
// gets its second attempt at once instead of "resending" on handle 0.
TEST_F(P2pRetransmitTest, AnEntryWhoseSocketIsGoneIsOutOfTries) {
  SockInfo* e = Entry(CH_MEDIA, SOCK_TYPE_P2P, STATE_USE);
  KeepRequest(e, USE_OP, 3);
  e->portRetryCnt = 0;
  SockClose(e->sockfd);
  e->sockfd = 0;
  RetransmitCheck(sockInfo);
  EXPECT_TRUE(windowInfo[0].windowFlags & WINDOW_SECOND_TRY);
  EXPECT_FALSE(camera.Take().has_value()) << "nothing resent";
  EXPECT_EQ(rendezvous.TakeAll().size(), 1u) << "the second attempt's port exchange";
}

TEST_P(P2pRetransmitSecondAttempt, AfterTheSecondAttemptTheSameLossClosesTheWindow) {
  const LossCase& c = GetParam();
  Lost(c);
  windowInfo[0].windowFlags |= WINDOW_SECOND_TRY;
  RetransmitCheck(sockInfo);
  EXPECT_FALSE(rendezvous.Take().has_value());
  EXPECT_FALSE(camera.Take().has_value());
  auto closed = viewer.Take();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(ParseViewer(*closed).type, kWindowClosed);
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
  EXPECT_EQ(InUse(), 0);
}

INSTANTIATE_TEST_SUITE_P(P2pRetransmit, P2pRetransmitSecondAttempt, ::testing::ValuesIn(kLosses));

// ---------------------------------------------------------------------------------------
// A settings request that is never answered: the requester gets a failure with code 5.

struct SettingsCase {
  const char* name;
  uint8_t state;
  uint8_t replyType;
};
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

const SettingsCase kSettings[] = {
    {"a write", STATE_SET_3GPP_SETTINGS, 52},
    {"a read", STATE_GET_3GPP_SETTINGS, 50},
};

class P2pRetransmitSettings : public P2pRetransmitTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(P2pRetransmitSettings, TimedOutFailsWithCodeFiveAndClosesWindowOne) {
  const SettingsCase& c = GetParam();
  OpenWindow(1);
  SockInfo* e = GetFreeSockInfo("settings");
  e->sockfd = SockUdp();
  e->sockfd_type = SOCK_TYPE_P2PD;
  e->state = c.state;
  e->peer = rendezvous.addr();
  memcpy(e->vtl_id, kMediaId, 4);
  windowInfo[1].p2pdSockInfo2 = e;
  KeepRequest(e, USE_OP, 0);
  RetransmitCheck(sockInfo);
  auto reply = viewer.Take();
  ASSERT_TRUE(reply.has_value());
  ViewerMsg v = ParseViewer(*reply);
  EXPECT_EQ(v.type, c.replyType);
  EXPECT_EQ(v.Var(1), Bytes{1});
  EXPECT_EQ(v.Var(9), Bytes{1}) << "failed";
  EXPECT_EQ(v.Var(10), Bytes{5});
  EXPECT_EQ(windowInfo[1].viewerSockfd, 0);
  EXPECT_FALSE(e->inUse);
  EXPECT_NE(windowInfo[0].viewerSockfd, 0) << "window 0 is left alone";
}

INSTANTIATE_TEST_SUITE_P(P2pRetransmit, P2pRetransmitSettings, ::testing::ValuesIn(kSettings));

}  // namespace
