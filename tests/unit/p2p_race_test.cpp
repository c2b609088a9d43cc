// The relay raced against the direct channel: when it starts, which path carries the
// window, how the other is closed, and the cameras remembered as needing the relay.
#include <gtest/gtest.h>

#include <cstring>

#include "core/clock.h"
#include "p2p/channel_entries.h"
#include "p2p/race.h"
#include "p2p/relay_memory.h"
#include "rendezvous/p2pd_state.h"
#include "rendezvous/port_info.h"
#include "rendezvous/port_prediction.h"
#include "support/tunnel_window.h"
#include "transport/tunnel_pkt.h"
#include "viewer/frame.h"

using namespace support;

namespace {
constexpr uint8_t kDirectId[4] = {0x91, 0x92, 0x93, 0x94};
constexpr uint8_t kRelayId[4] = {0xA1, 0xA2, 0xA3, 0xA4};
constexpr uint16_t kCamWanPort = 0x1234;  // network order, as the answer carries it

class Race : public TunnelWindowTest {
 protected:
  Peer rendezvous;  // answers the relay request over UDP
  SockInfo* direct = nullptr;
  uint32_t savedP2pd = 0;
  uint8_t savedCount = 0;
  uint16_t savedPort = 0;

  void SetUp() override {
    TunnelWindowTest::SetUp();
    UseFakeClock();
    ResetRaces();
    ClearRelayMemory();
    savedP2pd = p2pd_ip[0];
    savedCount = p2pd_ip_count;
    savedPort = available_ports[0];
    p2pd_ip[0] = Ip("127.0.0.1");
    p2pd_ip_count = 1;
    available_ports[0] = rendezvous.port();
    myWanIP = Ip("203.0.113.11");
    WindowInfo& win = windowInfo[0];
    win.camLocation.p2pdIp = Ip("127.0.0.1");
    win.camLocation.p2pdPort = htons(rendezvous.port());
    NewDirect();
  }
  void TearDown() override {
    ResetRaces();
    ClearRelayMemory();
    p2pd_ip[0] = savedP2pd;
    p2pd_ip_count = savedCount;
    available_ports[0] = savedPort;
    TunnelWindowTest::TearDown();
    UseRealClock();
  }

  // Window 0's direct media channel as the port-information answer leaves it: it has
  // greeted the camera, whose greeting it awaits.
  void NewDirect() {
    direct = Channel(CH_MEDIA, STATE_HELLO);
    memcpy(direct->vtl_id, kDirectId, 4);
    memcpy(windowInfo[0].mediaVtlId, kDirectId, 4);
    strcpy(direct->ipc_passwd, "secret");
    direct->portRetryCnt = 0;
    direct->reTx_cnt = 1;
    direct->nextTx = static_cast<uint64_t>(fakeNowMs + 2000);  // the greeting's own time-out
  }

  // The answer that pointed it at a camera behind camNat at 198.51.100.50.
  static Bytes PortInfo(uint8_t camNat, uint16_t wanPort = kCamWanPort) {
    Bytes p(44, 0);
    p[PKT_OP] = PORT_INFO_RESP_OP;
    memcpy(&p[PI_CAM_ID], kCam, 3);
    const uint32_t wan = Ip("198.51.100.50");
    memcpy(&p[PI_WAN_IP], &wan, 4);
    memcpy(&p[PI_WAN_PORT], &wanPort, 2);
    p[PI_NAT_ORDER] = camNat;
    memcpy(&p[PI_VTL_ID], kDirectId, 4);
    return p;
  }

  void Answered(int8_t ours, uint8_t camNat, uint16_t wanPort = kCamWanPort) {
    g_nat_type = ours;
    const Bytes p = PortInfo(camNat, wanPort);
    RacePortInfoAnswered(0, p.data(), static_cast<int>(p.size()));
  }

  // The relay request that went out over UDP, if one did.
  bool RelayAsked() {
    bool asked = false;
    for (const Bytes& d : rendezvous.TakeAll()) {
      const Bytes p = Unscrambled(d);
      if (!p.empty() && p[PKT_OP] == HTTP_TUNNEL_REQ_OP) asked = true;
    }
    return asked;
  }

  // The relay has moved on to a tunnel channel in state, as its answer makes it.
  SockInfo* RelayAt(uint8_t state, bool fast = false) {
    FreeChannelEntry(windowInfo[0].p2pdSockInfo);
    SockInfo* t = TunnelEntry(CH_MEDIA, state, fast);
    memcpy(t->vtl_id, kRelayId, 4);
    memcpy(windowInfo[0].mediaVtlId, kRelayId, 4);
    return t;
  }

  // What the camera got on the direct channel, as the ops of its packets (a control
  // request over the media channel behind its marker).
  std::vector<int> CameraOps() {
    std::vector<int> ops;
    for (const Bytes& d : camera.TakeAll()) {
      const bool marked = d.size() == 48 && d[0] == 0x99;
      const Bytes p = Unscrambled(d, marked ? 4 : 0);
      ops.push_back(p.empty() ? -1 : p[PKT_OP]);
    }
    return ops;
  }
  // The same through the tunnel: a request over the media channel sits behind the
  // header and the marker.
  std::vector<int> TunnelOps(const SockInfo* e) {
    std::vector<int> ops;
    for (const Bytes& d : tunnelThread.TakeAll()) {
      const size_t at = TUNNEL_THREAD_HEADER_LEN + (d.size() > TUNNEL_THREAD_HEADER_LEN && d[TUNNEL_THREAD_HEADER_LEN] == 0x99 ? 4 : 0);
      const bool ours = d.size() > at + PKT_OP && ReadTunnelID(d.data()) == e->tunnelID && d[TT_OP] == d[at + PKT_OP];
      ops.push_back(ours ? d[TT_OP] : -1);
    }
    return ops;
  }
};

TEST(RaceClasses, OnlyAPortGroupNatAgainstAConeRulesTheDirectChannelOut) {
  struct Case {
    int8_t ours;
    uint8_t camera;
    bool ruledOut;
  } cases[] = {
      {NAT_TYPE_TWO_GROUPS, NAT_TYPE_CONE, true},   // our new port per destination, the camera filters by port
      {NAT_TYPE_CONE, NAT_TYPE_TWO_GROUPS, true},   // the reverse
      {NAT_TYPE_TWO_GROUPS, NAT_TYPE_NONE, false},  // a side without NAT is always reached
      {NAT_TYPE_NONE, NAT_TYPE_TWO_GROUPS, false},
      {NAT_TYPE_CONE, NAT_TYPE_CONE, false},        // two cones meet
      {NAT_TYPE_TWO_GROUPS, NAT_TYPE_TWO_GROUPS, false},  // relayed before any greeting
      {NAT_TYPE_NOT_MEASURED, NAT_TYPE_CONE, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClassesRuleOutDirect(c.ours, c.camera), c.ruledOut) << int(c.ours) << " / " << int(c.camera);
}

TEST_F(Race, RuledOutClassesAskForTheRelayAtOnceBesideTheDirectChannel) {
  Answered(NAT_TYPE_TWO_GROUPS, NAT_TYPE_CONE);
  EXPECT_TRUE(RaceRunning(0));
  EXPECT_TRUE(RelayAsked());
  ASSERT_NE(windowInfo[0].p2pdSockInfo, nullptr);
  EXPECT_EQ(windowInfo[0].p2pdSockInfo->state, STATE_HT_RELAY_REQ);
  EXPECT_EQ(windowInfo[0].mediaSockInfo, direct) << "the direct channel goes on";
  EXPECT_EQ(direct->state, STATE_HELLO);
}

TEST_F(Race, AGreetingUnansweredForASecondStartsTheRaceAnAnsweredOneDoesNot) {
  Answered(NAT_TYPE_CONE, NAT_TYPE_CONE);
  EXPECT_FALSE(RaceRunning(0));
  LoopTurns(800);
  EXPECT_FALSE(RaceRunning(0));
  EXPECT_FALSE(RelayAsked());
  LoopTurns(200);
  EXPECT_TRUE(RaceRunning(0)) << "no answer to the greeting within " << RACE_GREETING_WAIT_MS << " ms";
  EXPECT_TRUE(RelayAsked());
  EXPECT_EQ(windowInfo[0].mediaSockInfo, direct);

  CloseWindowInfo(0);
  OpenWindow(0);
  NewDirect();
  Answered(NAT_TYPE_CONE, NAT_TYPE_CONE);
  direct->state = STATE_USE;  // the camera's greeting came
  LoopTurns(1200);
  EXPECT_FALSE(RaceRunning(0));
  EXPECT_FALSE(RelayAsked());
}

TEST_F(Race, ADirectChannelThatGivesUpLeavesTheRelayAloneWithoutASecondAttempt) {
  Answered(NAT_TYPE_TWO_GROUPS, NAT_TYPE_CONE);
  SockInfo* relay = windowInfo[0].p2pdSockInfo;
  LoopTurns(2000);  // the greeting's time-out
  EXPECT_FALSE(RaceRunning(0));
  EXPECT_EQ(windowInfo[0].mediaSockInfo, nullptr);
  EXPECT_EQ(windowInfo[0].p2pdSockInfo, relay) << "the relay request waits on";
  EXPECT_EQ(windowInfo[0].windowFlags & WINDOW_SECOND_TRY, 0) << "no second direct attempt";
  EXPECT_TRUE(ViewerGot().empty());
}

TEST_F(Race, ADirectLoginFirstClosesTheRelayThroughItsTunnelWhichIsThenReleased) {
  Answered(NAT_TYPE_TWO_GROUPS, NAT_TYPE_CONE);
  SockInfo* relay = RelayAt(STATE_HT_USE);
  direct->state = STATE_DIGEST;
  direct->seqno = kSeq;
  direct->needControlCh = 0;
  Loop(direct, Answer(direct, LOGIN_OK_OP));
  EXPECT_EQ(direct->state, STATE_PLAY);
  EXPECT_EQ(CameraOps(), std::vector<int>{TRY_OP});
  EXPECT_FALSE(RaceRunning(0));
  EXPECT_EQ(windowInfo[0].p2pdSockInfo, nullptr);
  EXPECT_EQ(memcmp(windowInfo[0].mediaVtlId, kDirectId, 4), 0) << "the window's identity is the direct channel's";
  EXPECT_EQ(relay->state, STATE_HT_CLOSE);
  EXPECT_EQ(TunnelOps(relay), (std::vector<int>{CLOSE_OP, CLOSE_OP}));
  EXPECT_EQ(FindWindowNo(relay, relay->vtl_id), -1);

  // The tunnel thread confirms the close: the entry goes, and its tunnel with it.
  Bytes conf = FromRelay(relay, CONTROL_CONF_OP, 32, TUNNEL_THREAD_MAGIC_ID);
  Deliver(relay, conf);
  EXPECT_FALSE(relay->inUse);
  EXPECT_EQ(windowInfo[0].mediaSockInfo, direct) << "the window is the direct channel's";
  EXPECT_TRUE(ViewerGot().empty()) << "the play reply comes from the direct channel's play";
}

TEST_F(Race, ARelayLoginFirstClosesTheDirectChannelAndGivesOnePlayReply) {
  Answered(NAT_TYPE_TWO_GROUPS, NAT_TYPE_CONE);
  direct->state = STATE_USE;  // greeted both ways, its claim unanswered
  SockInfo* relay = RelayAt(STATE_HT_PLAY, true);
  Deliver(relay, FromRelay(relay, CONF_OP));
  EXPECT_EQ(CameraOps(), (std::vector<int>{CLOSE_OP, CLOSE_OP}));
  EXPECT_EQ(windowInfo[0].mediaSockInfo, nullptr);
  EXPECT_FALSE(direct->inUse);
  EXPECT_EQ(relay->state, STATE_HT_FW_VIDEO);
  const auto got = ViewerGot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, VTL_PLAY_REPLY);
  EXPECT_EQ(got[0].Var(VAR_FAILED), Bytes{0});
}

TEST_F(Race, ARelayThatFailsWhileTheDirectChannelRunsLeavesTheWindowToIt) {
  Answered(NAT_TYPE_TWO_GROUPS, NAT_TYPE_CONE);
  SockInfo* relay = RelayAt(STATE_CREATE_HTTP_TUNNEL);
  Deliver(relay, FromRelay(relay, HTTP_TUNNEL_CREATE_FAIL_OP, 40, TUNNEL_THREAD_MAGIC_ID));
  EXPECT_TRUE(ViewerGot().empty()) << "no failed play reply while the direct channel may still play";
  EXPECT_FALSE(relay->inUse);
  EXPECT_EQ(windowInfo[0].mediaSockInfo, direct);
  EXPECT_NE(windowInfo[0].viewerSockfd, 0u) << "the window stays open";
  EXPECT_EQ(memcmp(windowInfo[0].mediaVtlId, kDirectId, 4), 0);
}

TEST_F(Race, ClosingTheWindowWhileBothRunClosesBothWithCloseOp) {
  Answered(NAT_TYPE_TWO_GROUPS, NAT_TYPE_CONE);
  direct->state = STATE_USE;
  SockInfo* relay = RelayAt(STATE_HT_DIGEST);
  CloseWindowInfo(0);  // a stop, or a new play of the window
  EXPECT_EQ(CameraOps(), (std::vector<int>{CLOSE_OP, CLOSE_OP}));
  EXPECT_EQ(TunnelOps(relay), (std::vector<int>{CLOSE_OP, CLOSE_OP}));
  EXPECT_FALSE(direct->inUse);
  EXPECT_FALSE(RaceRunning(0));
  // An unconfirmed close is given up after a while: the entry and its tunnel go.
  ASSERT_TRUE(relay->inUse);
  LoopTurns(RACE_CLOSE_WAIT_MS);
  EXPECT_FALSE(relay->inUse);
}

// The relay a camera needed is asked for at once the next time, for as long as nothing
// it depends on changes; the direct path working forgets it.
TEST_F(Race, ARememberedRelayIsAskedAtOnceUntilTheClassOrRegistrationChanges) {
  // The greeting unanswered for a second; the relay plays while it is still unanswered.
  Answered(NAT_TYPE_CONE, NAT_TYPE_CONE);
  LoopTurns(RACE_GREETING_WAIT_MS);
  ASSERT_TRUE(RaceRunning(0));
  SockInfo* relay = RelayAt(STATE_HT_PLAY, true);
  Deliver(relay, FromRelay(relay, CONF_OP));
  ASSERT_EQ(relay->state, STATE_HT_FW_VIDEO);

  struct Case {
    const char* what;
    int8_t ours;
    uint16_t wanPort;
    bool atOnce;
  } cases[] = {
      {"the same classes and registration", NAT_TYPE_CONE, kCamWanPort, true},
      {"another public port of the camera", NAT_TYPE_CONE, 0x4321, false},
      {"the first registration again, now forgotten", NAT_TYPE_CONE, kCamWanPort, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CloseWindowInfo(0);
    OpenWindow(0);
    windowInfo[0].camLocation.p2pdIp = Ip("127.0.0.1");
    windowInfo[0].camLocation.p2pdPort = htons(rendezvous.port());
    NewDirect();
    rendezvous.TakeAll();
    Answered(c.ours, NAT_TYPE_CONE, c.wanPort);
    EXPECT_EQ(RaceRunning(0), c.atOnce);
    EXPECT_EQ(RelayAsked(), c.atOnce);
  }
}

TEST_F(Race, ADirectLoginForgetsARememberedRelay) {
  RelayMemoryKey key{};
  memcpy(key.cam_id, kCam, 3);
  key.ourNat = NAT_TYPE_CONE;
  key.camNat = NAT_TYPE_CONE;
  key.p2pdIp = windowInfo[0].camLocation.p2pdIp;
  key.p2pdPort = windowInfo[0].camLocation.p2pdPort;
  key.camWanIp = Ip("198.51.100.50");
  key.camWanPort = kCamWanPort;
  RememberRelayed(key);
  Answered(NAT_TYPE_CONE, NAT_TYPE_CONE);
  ASSERT_TRUE(RaceRunning(0));
  direct->state = STATE_DIGEST;
  direct->seqno = kSeq;
  direct->needControlCh = 0;
  Loop(direct, Answer(direct, LOGIN_OK_OP));
  EXPECT_FALSE(RaceRunning(0));
  EXPECT_FALSE(RelayRemembered(key));
}

TEST(RelayMemory, ForgetsACameraWhoseClassesOrRegistrationChangedAndReplacesTheOldest) {
  ClearRelayMemory();
  auto key = [](uint8_t cam) {
    RelayMemoryKey k{};
    k.cam_id[2] = cam;
    k.ourNat = NAT_TYPE_CONE;
    k.camNat = NAT_TYPE_TWO_GROUPS;
    k.p2pdIp = 0x0A0000C6;
    k.p2pdPort = htons(27540);
    k.camWanIp = 0x320064C6;
    k.camWanPort = htons(40000);
    return k;
  };
  struct Change {
    const char* what;
    void (*apply)(RelayMemoryKey&);
  } changes[] = {
      {"our NAT class", [](RelayMemoryKey& k) { k.ourNat = NAT_TYPE_TWO_GROUPS; }},
      {"the camera's NAT class", [](RelayMemoryKey& k) { k.camNat = NAT_TYPE_CONE; }},
      {"its rendezvous server", [](RelayMemoryKey& k) { k.p2pdIp = 0x0B0000C6; }},
      {"its public address", [](RelayMemoryKey& k) { k.camWanIp = 0x330064C6; }},
      {"its public port", [](RelayMemoryKey& k) { k.camWanPort = htons(40001); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    RememberRelayed(key(1));
    EXPECT_TRUE(RelayRemembered(key(1)));
    RelayMemoryKey changed = key(1);
    c.apply(changed);
    EXPECT_FALSE(RelayRemembered(changed));
    EXPECT_FALSE(RelayRemembered(key(1))) << "forgotten, not kept beside the new values";
  }

  for (uint8_t cam = 1; cam <= RELAY_MEMORY_SIZE + 1; cam++) RememberRelayed(key(cam));
  EXPECT_FALSE(RelayRemembered(key(1))) << "the oldest made room";
  for (uint8_t cam = 2; cam <= RELAY_MEMORY_SIZE + 1; cam++) EXPECT_TRUE(RelayRemembered(key(cam))) << int(cam);
  ClearRelayMemory();
}
}  // namespace
