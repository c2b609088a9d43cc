// The camera settings exchange: the request's bytes for a read and a write, and what the
// camera's answers (and answers that are not the camera's) do to the viewer and window 1.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/drops.h"
#include "core/netif.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "p2p/channel.h"
#include "rendezvous/query_table.h"
#include "rendezvous/seams.h"
#include "service/request.h"
#include "settings/settings_3gpp.h"
#include "support/fake_clock.h"
#include "support/fake_rendezvous.h"
#include "support/p2p_window.h"
#include "support/query_turns.h"
#include "support/settings_env.h"
#include "support/viewer_messages.h"
#include "viewer/frame.h"
#include "viewer/settings_record.h"

namespace {

using namespace support;

// A record whose every byte tells where it came from: byte i holds 0x80 + i, the two
// texts are 24 characters long ("ABCDEFGHIJKLMNOPQRSTUVWX", "abcd..."), so a cut at
// 20 shows.
std::vector<uint8_t> MarkedRecord() {
  std::vector<uint8_t> r(SETTINGS_RECORD_SIZE);
  for (int i = 0; i < SETTINGS_RECORD_SIZE; i++) r[i] = static_cast<uint8_t>(0x80 + i);
  // Byte 0 must hold a real kind, so it loses its mark. Each text then fills 20 bytes without a
  // closing zero: record 8..27 holds 'A' to 'T' and 28..47 holds 'a' to 't'. The other bytes keep
  // their marks, for example 0x80 + 68 = 0xC4 at byte 68.
  r[0] = SETTINGS_TYPE_VIDEO_INFO;
  for (int i = 0; i < 20; i++) {
    r[8 + i] = static_cast<uint8_t>('A' + i);
    r[28 + i] = static_cast<uint8_t>('a' + i);
  }
  return r;
}

// One expected byte of a request. A list of these names just the bytes that are set, and
// ExpectLayout takes the rest as zero.
struct Placed {
  int offset;
  uint8_t value;
};

// The leading bytes that a read and a write share, apart from the op at 3. Byte 2 is the sequence
// number the tests pass in, 6..8 are kCam and 9..12 are kMediaId. Byte 0 is not listed, so the
// clear request must hold zero there.
std::vector<Placed> Header(uint8_t op) {
  return {{1, SETTINGS_REQ_LEN}, {2, 0x21}, {3, op}, {4, 1}, {5, P2PC_MAGIC_ID},
          {6, 0x10}, {7, 0x20}, {8, 0x30}, {9, 0x11}, {10, 0x22}, {11, 0x33}, {12, 0x44}};
}

// Every byte of the clear request: those listed hold their value, all others are zero.
void ExpectLayout(const uint8_t* out, const std::vector<Placed>& placed) {
  // Starting from zeros makes the check cover gaps too: a byte written where nothing belongs fails
  // just as a missing one does. The comparison goes on after a mismatch, so one run shows every
  // wrong offset.
  std::vector<int> want(SETTINGS_REQ_LEN, 0);
  for (const Placed& p : placed) want[p.offset] = p.value;
  for (int i = 0; i < SETTINGS_REQ_LEN; i++) EXPECT_EQ(out[i], want[i]) << "request byte " << i;
}

TEST(SettingsRequest, WriteCarriesEachRecordByteAtItsOffsetAndCutsTextsAt20) {
  std::vector<uint8_t> record = MarkedRecord();
  uint8_t out[SETTINGS_REQ_LEN];
  BuildSettingsRequest(out, SET_3GPP_SETTINGS_OP, 0x21, kCam, kMediaId, record.data());
  std::vector<Placed> placed = Header(SET_3GPP_SETTINGS_OP);
  // The request keeps 20 bytes for each text, so the first takes 13..32 and the second 33..52.
  // Bytes 53..62 are not listed and must stay zero.
  for (int i = 0; i < 20; i++) {
    placed.push_back({13 + i, static_cast<uint8_t>('A' + i)});  // record 8..27
    placed.push_back({33 + i, static_cast<uint8_t>('a' + i)});  // record 28..47
  }
  // Request offset <- record byte, for the values only a write carries.
  const struct { int offset, record; } values[] = {
      {63, 1}, {64, 2}, {65, 3}, {66, 4}, {67, 5}, {68, 6}, {69, 7}, {70, 68}, {71, 69}, {72, 84},
  };
  // The mark gives away the source of a value: request byte 70 must hold 0x80 + 68 = 0xC4, which
  // can only have come from record byte 68.
  for (const auto& v : values) placed.push_back({v.offset, static_cast<uint8_t>(0x80 + v.record)});
  ExpectLayout(out, placed);
}

TEST(SettingsRequest, ShortTextsEndWithZerosAndReadCarriesNoValues) {
  std::vector<uint8_t> record = MarkedRecord();
  // Forty bytes from record byte 8 clear both texts, 8..47. With "cam" in the first, request bytes
  // 13..15 hold it, and 16..62 cover the rest of that text, the empty second one and the gap
  // behind it.
  memset(record.data() + 8, 0, 40);
  memcpy(record.data() + 8, "cam", 3);
  uint8_t out[SETTINGS_REQ_LEN];
  BuildSettingsRequest(out, SET_3GPP_SETTINGS_OP, 0x21, kCam, kMediaId, record.data());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 13), 3), "cam");
  for (int i = 16; i < 63; i++) EXPECT_EQ(out[i], 0) << "request byte " << i;

  // A read's record has only its kind: the request is the header and identities alone,
  // whatever else the record would hold.
  uint8_t readRecord[SETTINGS_RECORD_SIZE] = {SETTINGS_TYPE_VIDEO_INFO};
  BuildSettingsRequest(out, GET_3GPP_SETTINGS_OP, 0x21, kCam, kMediaId, readRecord);
  ExpectLayout(out, Header(GET_3GPP_SETTINGS_OP));
  // A full record is given to a read here, to show that the op and not an empty record keeps the
  // values out. Just bytes 63..79 are compared, so this says nothing of the texts.
  BuildSettingsRequest(out, GET_3GPP_SETTINGS_OP, 0x21, kCam, kMediaId, MarkedRecord().data());
  for (int i = 63; i < 80; i++) EXPECT_EQ(out[i], 0) << "a read carries no value at byte " << i;
}

// Starts in the middle of an exchange: Wait builds the entry that a sent request would have left,
// CameraAnswer makes a matching answer, and FromServer runs it through the loop as if it came from
// the rendezvous peer. Tests then read the viewer's side and look at window 1 and the entry.
class SettingsAnswerTest : public P2pWindowTest {
 protected:
  Peer rendezvous;
  SockInfo* entry = nullptr;

  // Window 1 with its settings entry waiting in state, as the request leaves it.
  void Wait(uint8_t state) {
    OpenWindow(1);
    SOCKET s = SockUdp();
    entry = NetworkEntry("settings", state, SOCK_TYPE_P2PD, 0, kMediaId, s, rendezvous.addr());
    ASSERT_EQ(SockBind(s, Ip("127.0.0.1"), 0), 0);
    // The answer must repeat this sequence number. The tries and a deadline one second ahead keep
    // the entry from being due for a resend or given up while the answer is handled.
    entry->seqno = kSeq;
    entry->reTx_cnt = 3;
    entry->nextTx = static_cast<uint64_t>(fakeNowMs + 1000);
    windowInfo[1].p2pdSockInfo2 = entry;
  }
  // The values are filled in for each op, refusals included, but the tests look for them in the
  // viewer's reply to a successful read only. Each value has bytes of its own, so a mix-up of two
  // fields shows.
  Bytes CameraAnswer(uint8_t op) {
    Bytes p = Answer(entry, op, SETTINGS_REQ_LEN);
    p[PKT_MAGIC] = P2PD_MAGIC_ID;  // passed on by the rendezvous server
    p[63] = 25;                     // value 7
    p[64] = 128;                    // bit rate 128, low byte first
    p[66] = 0x01; p[67] = 0x40;     // value 4
    p[68] = 0xF0; p[69] = 0x00;     // value 5
    p[70] = 7; p[71] = 8; p[72] = 9;
    return p;
  }
  // Without a sender given, the packet comes from the address the entry was set up with. A test
  // passes another address to play a stranger.
  void FromServer(const Bytes& p, const sockaddr_in* from = nullptr) {
    const sockaddr_in src = from ? *from : rendezvous.addr();
    Loop(entry, p, true, &src);
  }
};

TEST_F(SettingsAnswerTest, EachAnswerGivesItsReplyAndEndsWindow1) {
  struct Case {
    const char* name;
    uint8_t state, op, type;
    bool failed;
    uint8_t code;
  } cases[] = {
      {"written", STATE_SET_3GPP_SETTINGS, SET_3GPP_SETTINGS_OK_OP, 52, false, 0},
      {"write refused", STATE_SET_3GPP_SETTINGS, SET_3GPP_SETTINGS_FAIL_OP, 52, true, 4},
      {"read", STATE_GET_3GPP_SETTINGS, GET_3GPP_SETTINGS_OK_OP, 50, false, 0},
      {"read refused", STATE_GET_3GPP_SETTINGS, GET_3GPP_SETTINGS_FAIL_OP, 50, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has closed window 1 and freed its entry, so each case sets up both anew.
    Wait(c.state);
    FromServer(CameraAnswer(c.op));
    auto got = viewer.Recv();
    ASSERT_TRUE(got.has_value());
    ViewerMsg m = ParseViewer(*got);
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.Var(1), Bytes{1});
    EXPECT_EQ(m.Var(9), Bytes{static_cast<uint8_t>(c.failed)});
    // The reason must be missing on success, not just zero: variable 10 is present exactly when
    // variable 9 says failed.
    EXPECT_EQ(m.Has(10), c.failed);
    if (c.failed) {
      EXPECT_EQ(m.Var(10), Bytes{c.code});
    }
    if (c.op == GET_3GPP_SETTINGS_OK_OP) {
      // Values 4 and 5 reach the viewer in the byte order the camera sent. The bit rate does not:
      // 128 arrives as a number and leaves as its table index.
      EXPECT_EQ(m.Var(4), (Bytes{0x01, 0x40}));
      EXPECT_EQ(m.Var(5), (Bytes{0xF0, 0x00}));
      EXPECT_EQ(m.Var(6), (Bytes{0x00, 0x02}));  // index 2 of the bit-rate table
      EXPECT_EQ(m.Var(7), Bytes{25});
      EXPECT_EQ(m.Var(18), Bytes{7});
      EXPECT_EQ(m.Var(19), Bytes{8});
      EXPECT_EQ(m.Var(69), Bytes{9});
    }
    EXPECT_TRUE(viewer.Quiet());
    EXPECT_EQ(windowInfo[1].viewerSockfd, 0) << "window 1 is closed";
    EXPECT_FALSE(entry->inUse) << "its entry is freed";
  }
}

TEST_F(SettingsAnswerTest, AnswersNotFromTheExchangeAreDroppedAndCounted) {
  Peer stranger("127.0.0.1");
  struct Case {
    const char* name;
    // Each change spoils one thing in an answer that is otherwise right, so a drop can be put down
    // to that alone. For the stranger the bytes stay as they are and only the source address
    // differs.
    std::function<void(Bytes&)> change;
    bool fromStranger;
  } cases[] = {
      {"another sender", [](Bytes&) {}, true},
      {"another seqno", [](Bytes& p) { p[PKT_SEQNO]++; }, false},
      {"another identity", [](Bytes& p) { p[12] ^= 1; }, false},
      {"the write's answer to a read", [](Bytes& p) { p[PKT_OP] = SET_3GPP_SETTINGS_OK_OP; }, false},
      {"another kind of sender", [](Bytes& p) { p[PKT_MAGIC] = P2PC_MAGIC_ID; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wait(STATE_GET_3GPP_SETTINGS);
    // Counts would add up over the cases, and each case expects exactly one drop.
    ResetDropCounts();
    Bytes p = CameraAnswer(GET_3GPP_SETTINGS_OK_OP);
    c.change(p);
    FromServer(p, c.fromStranger ? &stranger.addr() : nullptr);
    EXPECT_TRUE(viewer.Quiet());
    EXPECT_EQ(DropCount(DROP_CHANNEL), 1u);
    EXPECT_TRUE(entry->inUse);
    EXPECT_EQ(entry->state, STATE_GET_3GPP_SETTINGS);
    EXPECT_NE(windowInfo[1].viewerSockfd, 0) << "window 1 still waits";
    // The real answer still ends the exchange.
    FromServer(CameraAnswer(GET_3GPP_SETTINGS_OK_OP));
    // Shows that the dropped packet has used nothing up. It also closes the exchange, so the next
    // case can begin afresh.
    auto got = viewer.Recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(ParseViewer(*got).type, 50);
  }
}

// The request itself, from the viewer's request on: where it goes, what the entry and
// window 1 keep, and the replies of a request that cannot be under way.
class SettingsRequestTest : public P2pWindowTest {
 protected:
  std::optional<SettingsRequestEnv> env;
  void SetUp() override {
    P2pWindowTest::SetUp();
    env.emplace();
    OpenWindow(1);
  }
  void TearDown() override {
    env.reset();
    P2pWindowTest::TearDown();
  }
  // A server that holds the camera (or, with camIp 0, does not) and keeps the rest.
  static Responder Holding(uint32_t camIp) {
    return [camIp](const Request& q) {
      if (q.bytes.size() < 6 || q.bytes[PKT_OP] != LOCATE_CAM_REQ_OP) return std::vector<Reply>{};
      // Update time 3: fresh.
      return std::vector<Reply>{LocateReply({{kCam[0], kCam[1], kCam[2]}, camIp, 3, 0, 0, 0, 0})};
    };
  }
  static std::vector<Request> SettingsRequests(FakeP2Pd& server) {
    std::vector<Request> found;
    for (int i = 0; i < 200 && found.empty(); i++) {
      for (const Request& q : server.Requests())
        if (q.bytes.size() > PKT_OP && (q.bytes[PKT_OP] == GET_3GPP_SETTINGS_OP || q.bytes[PKT_OP] == SET_3GPP_SETTINGS_OP))
          found.push_back(q);
      if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return found;
  }
  // The viewer's request of type for window, as the main loop hands it over.
  void Hand(uint8_t type, uint8_t window = 1) {
    SockInfo* link = GetFreeSockInfo("viewer link");
    link->sockfd = viewerLink;
    link->linkKind = LINK_VIEWER;
    link->sockfd_type = SOCK_TYPE_VIEWER;
    ViewerRequest req{};
    req.type = type;
    req.windowNo = window;
    memcpy(req.ipc_id, "016032048", 9);  // kCam
    memcpy(req.ipc_passwd, "secret", 6);
    const sockaddr_in from = viewer.addr();
    ProcessRxInternalMsg(sockInfo, link, &req, nullptr, &from);
  }
  // The viewer's settings request of type, and the location passes it starts.
  void ViewerAsks(uint8_t type) {
    Hand(type);
    support::RunQueryTurns();  // the location passes run in the main loop
  }
  void ExpectReply(uint8_t type, uint8_t code) {
    auto got = viewer.Recv(3000);
    ASSERT_TRUE(got.has_value());
    ViewerMsg m = ParseViewer(*got);
    EXPECT_EQ(m.type, type);
    EXPECT_EQ(m.Var(1), Bytes{1});
    EXPECT_EQ(m.Var(9), Bytes{1});
    EXPECT_EQ(m.Var(10), Bytes{code});
  }
  static int EntriesInUse() {
    int n = 0;
    for (const SockInfo& e : sockInfo) n += e.inUse && e.linkKind != LINK_VIEWER;
    return n;
  }
};

TEST_F(SettingsRequestTest, GoesScrambledToTheServerThatHoldsTheCameraAndWaitsThere) {
  FakeP2Pd server(TestIp(1), {27540}, Holding(Ip("10.1.0.5")));
  REQUIRE_BOUND(server);
  uint8_t record[SETTINGS_RECORD_SIZE] = {SETTINGS_TYPE_VIDEO_INFO};
  ASSERT_EQ(SettingsRequestAfterLocating({.camId = kCam,
                                          .password = "secret",
                                          .vtlId = kMediaId,
                                          .window = 1,
                                          .state = STATE_GET_3GPP_SETTINGS,
                                          .settings = record,
                                          .op = GET_3GPP_SETTINGS_OP}),
            SETTINGS_OK);
  SockInfo* e = windowInfo[1].p2pdSockInfo2;
  ASSERT_NE(e, nullptr) << "the entry is remembered in window 1";
  EXPECT_EQ(e->state, STATE_GET_3GPP_SETTINGS);
  EXPECT_EQ(e->peer.sin_addr.s_addr, TestIp(1));
  EXPECT_EQ(e->peer.sin_port, htons(27540));
  EXPECT_EQ(windowInfo[1].camLocation.p2pdIp, TestIp(1));
  std::vector<Request> sent = SettingsRequests(server);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].raw, Bytes(e->txMsg, e->txMsg + e->txMsg_len)) << "kept scrambled for resending";
  const Bytes& q = sent[0].bytes;
  ASSERT_EQ(q.size(), static_cast<size_t>(SETTINGS_REQ_LEN));
  EXPECT_EQ(q[PKT_SEQNO], e->seqno);
  EXPECT_EQ(Bytes(q.begin() + 9, q.begin() + 13), Bytes(kMediaId, kMediaId + 4));
}

TEST_F(SettingsRequestTest, ARequestThatCannotBeUnderWayAnswersTheViewerAndEndsWindow1) {
  struct Case {
    const char* name;
    std::function<Responder()> server;
    int fill;  // table entries taken first
    uint8_t code;
  } cases[] = {
      {"the camera registered nowhere", [] { return Holding(0); }, 0, 10},
      // Only the first entry is free: none is left for the tunnel channel.
      {"no server answers and no entry is left for a tunnel",
       [] { return [](const Request&) { return std::vector<Reply>{}; }; }, MAX_SOCK_INFO - 2, 3},
      {"no free entry", [] { return Holding(Ip("10.1.0.5")); }, MAX_SOCK_INFO - 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeP2Pd server(TestIp(1), {27540}, c.server());
    REQUIRE_BOUND(server);
    std::vector<SockInfo*> fillers;
    for (int i = 0; i < c.fill; i++) fillers.push_back(GetFreeSockInfo("filler"));
    ViewerAsks(VTL_SET_3GPP);
    ExpectReply(VTL_SET_3GPP_REPLY, c.code);
    EXPECT_TRUE(viewer.Quiet());
    EXPECT_EQ(windowInfo[1].viewerSockfd, 0) << "window 1 is closed";
    for (SockInfo* f : fillers) FreeSockInfo(f);
    EXPECT_EQ(EntriesInUse(), 0);
    // The viewer-link entry lends the fixture's socket: freed without closing it, or the
    // next case's server could get its number and lose its socket to the fixture's close.
    for (SockInfo& e : sockInfo) {
      if (!e.inUse) continue;
      if (e.linkKind == LINK_VIEWER) e.sockfd = 0;
      FreeSockInfo(&e);
    }
  }
}

// Window 1 streaming, or its play still locating the camera: the settings request is
// refused and the play goes on (a play cut while locating would never be answered).
TEST_F(SettingsRequestTest, WhileWindow1PlaysItIsRefusedAndThePlayKept) {
  struct Case {
    const char* name;
    bool streaming;  // else the play's location query is under way
  } cases[] = {{"a camera streams in window 1", true}, {"window 1's play locates its camera", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server that never answers: a play's location waits on it.
    FakeP2Pd server(TestIp(1), {27540}, c.streaming ? Holding(Ip("10.1.0.5")) : Responder([](const Request&) {
      return std::vector<Reply>{};
    }));
    REQUIRE_BOUND(server);
    SockInfo* media = nullptr;
    if (c.streaming) {
      media = GetFreeSockInfo("window 1 media");
      media->state = STATE_STREAMING;
      windowInfo[1].mediaSockInfo = media;
    } else {
      windowInfo[1] = WindowInfo{};  // the play request fills window 1 itself
      Hand(VTL_PLAY, 1);
      ASSERT_TRUE(ChannelOpenWaiting(1));
    }
    Hand(VTL_GET_3GPP);
    ExpectReply(VTL_GET_3GPP_REPLY, 3);
    EXPECT_NE(windowInfo[1].viewerSockfd, 0) << "window 1 is kept";
    if (c.streaming) {
      support::RunQueryTurns();
      EXPECT_EQ(windowInfo[1].mediaSockInfo, media);
      EXPECT_TRUE(media->inUse);
      EXPECT_EQ(media->state, STATE_STREAMING);
    } else {
      EXPECT_TRUE(ChannelOpenWaiting(1)) << "the play still waits for its location";
      CancelChannelOpens(1);
    }
    EXPECT_TRUE(SettingsRequests(server).empty()) << "nothing was sent";
    EXPECT_TRUE(viewer.Quiet());
    for (SockInfo& e : sockInfo)
      if (e.inUse && e.linkKind != LINK_VIEWER) FreeSockInfo(&e);
    OpenWindow(1);
  }
}

// No usable local address: the refusal (play reason 9, settings code 9) comes after a
// pause of the main loop, not of the thread, and closes the window; a request that
// comes during the pause gets its answer after that refusal.
int NoHostAddress(uint32_t*, int) { return 0; }
int NoAdapter(uint32_t*, uint8_t*, int) { return 0; }
const AddressSource kNoAddress{.hostAddresses = NoHostAddress, .adapters = NoAdapter};

TEST_F(SettingsRequestTest, WithoutALocalAddressTheRefusalComesAfterAPauseOfTheLoop) {
  struct Case {
    const char* name;
    uint8_t type, window, replyType;
  } cases[] = {
      {"play", VTL_PLAY, 0, VTL_PLAY_REPLY},
      {"settings read", VTL_GET_3GPP, 1, VTL_GET_3GPP_REPLY},
      {"settings write", VTL_SET_3GPP, 1, VTL_SET_3GPP_REPLY},
  };
  struct Restore {
    ~Restore() {
      UseRealClock();
      SetAddressSourceForTest(nullptr);
    }
  } restore;
  SetAddressSourceForTest(&kNoAddress);
  UseFakeClock();
  myLocalIP = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windowInfo[c.window] = WindowInfo{};
    Hand(c.type, c.window);
    EXPECT_TRUE(viewer.Quiet(50)) << "nothing yet: the loop goes on";
    EXPECT_NE(windowInfo[c.window].viewerSockfd, 0) << "the window waits";
    EXPECT_EQ(RendezvousQueryDeadlineMs(), fakeNowMs + 3000);
    fakeNowMs += 2999;
    RendezvousQueryTimers();
    EXPECT_TRUE(viewer.Quiet(50));
    fakeNowMs += 1;
    RendezvousQueryTimers();
    auto got = viewer.Recv(1000);
    ASSERT_TRUE(got.has_value());
    ViewerMsg m = ParseViewer(*got);
    EXPECT_EQ(m.type, c.replyType);
    EXPECT_EQ(m.Var(1), Bytes{c.window});
    EXPECT_EQ(windowInfo[c.window].viewerSockfd, 0) << "the window is closed";
    EXPECT_EQ(RendezvousQueryDeadlineMs(), -1);
    EXPECT_TRUE(viewer.Quiet(50));
  }

  // A stop during the pause: the refusal first, then the stop's reply, as the viewer asked.
  Hand(VTL_PLAY, 0);
  ASSERT_GE(RendezvousQueryDeadlineMs(), 0);
  Hand(VTL_STOP, 0);
  std::vector<uint8_t> order;
  for (int i = 0; i < 2; i++) {
    auto got = viewer.Recv(1000);
    ASSERT_TRUE(got.has_value());
    order.push_back(ParseViewer(*got).type);
  }
  EXPECT_EQ(order, (std::vector<uint8_t>{VTL_PLAY_REPLY, VTL_STOP_REPLY}));
  EXPECT_EQ(RendezvousQueryDeadlineMs(), -1) << "the pause is over";
}

}  // namespace
