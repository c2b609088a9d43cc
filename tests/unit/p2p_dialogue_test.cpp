// The dialogue tables: the runner tries a state's awaited op, then its fallback; each
// state of a channel has one row across the tables its dispatch runs; and an answer
// that a row does not await changes nothing on either kind of channel (but fails a play).
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "core/states.h"
#include "p2p/channel_entries.h"
#include "p2p/channel_transport.h"
#include "p2p/dialogue.h"
#include "p2p/p2p_msg.h"
#include "relay/relay.h"
#include "service/service.h"
#include "support/tunnel_window.h"

using namespace support;

namespace {

// A handler that records the ops it is called with and answers as told.
std::vector<uint8_t> calls;
int answerForAwaited = 0;
int answerForFallback = 0;
int Recording(const DialogueInput&, uint8_t op) {
  calls.push_back(op);
  return calls.size() == 1 ? answerForAwaited : answerForFallback;
}

struct RunCase {
  const char* what;
  DialogueRow row;
  int awaitedResult;
  std::vector<uint8_t> expectCalls;
  int expectResult;
};

const RunCase kRunCases[] = {
    {"the awaited op handled: no fallback", {STATE_USE, CONF_OP, FAIL_OP, Recording}, 0, {CONF_OP}, 0},
    {"another op: the fallback is tried", {STATE_USE, CONF_OP, FAIL_OP, Recording}, DIALOGUE_UNEXPECTED_OP,
     {CONF_OP, FAIL_OP}, 7},
    {"another op without a fallback: the result stands", {STATE_LOGIN, CHALLENGE_OP, 0, Recording},
     DIALOGUE_UNEXPECTED_OP, {CHALLENGE_OP}, DIALOGUE_UNEXPECTED_OP},
    {"a refusal that is not about the op: no fallback", {STATE_USE, CONF_OP, FAIL_OP, Recording}, -83, {CONF_OP},
     -83},
    {"a row awaiting any datagram is run once with op 0", {STATE_STREAMING, 0, 0, Recording}, 0, {0}, 0},
};

class DialogueRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(DialogueRun, TriesTheAwaitedOpThenTheFallback) {
  const RunCase& c = GetParam();
  calls.clear();
  answerForAwaited = c.awaitedResult;
  answerForFallback = 7;
  const DialogueInput in = {0, nullptr, 0, nullptr};
  EXPECT_EQ(RunDialogueRow(c.row, in), c.expectResult);
  EXPECT_EQ(calls, c.expectCalls);
}

INSTANTIATE_TEST_SUITE_P(Cases, DialogueRun, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

int First(const DialogueInput&, uint8_t) { return 1; }
int Second(const DialogueInput&, uint8_t) { return 2; }

TEST(DialogueTables, TheFirstTableWithARowForTheStateIsRun) {
  constexpr DialogueRow front[] = {{STATE_DIGEST, LOGIN_OK_OP, 0, First}};
  constexpr DialogueRow back[] = {{STATE_DIGEST, LOGIN_OK_OP, 0, Second}, {STATE_LOGIN, CHALLENGE_OP, 0, Second}};
  const DialogueInput in = {0, nullptr, 0, nullptr};
  EXPECT_EQ(RunDialogue({front, back}, STATE_DIGEST, in), 1);
  EXPECT_EQ(RunDialogue({front, back}, STATE_LOGIN, in), 2);
  EXPECT_EQ(RunDialogue({front, back}, STATE_PLAY, in), DIALOGUE_NO_ROW);
}

// Every state a channel of the kind can be in has one row across the tables its
// dispatch runs, so no row hides behind another.
void ExpectOneRowEach(std::initializer_list<DialogueTable> tables, std::initializer_list<uint8_t> states) {
  std::multiset<uint8_t> seen;
  for (DialogueTable t : tables)
    for (const DialogueRow& r : t) seen.insert(r.state);
  for (uint8_t s : states) EXPECT_EQ(seen.count(s), 1u) << "state " << int(s);
  EXPECT_EQ(seen.size(), states.size()) << "a row for a state of another kind";
}

TEST(DialogueTables, EachDirectStateHasOneRow) {
  ExpectOneRowEach({MainLoopDialogue(), DirectDialogue()},
                   {STATE_IDLE, STATE_PORT_INFO, STATE_HELLO, STATE_USE, STATE_LOGIN, STATE_DIGEST, STATE_CONTROL,
                    STATE_PLAY, STATE_STOP, STATE_CLOSE, STATE_KEEP_ALIVE, STATE_WAIT_CONTROL, STATE_STREAMING,
                    STATE_SET_3GPP_SETTINGS, STATE_GET_3GPP_SETTINGS, STATE_HT_RELAY_REQ, STATE_VTL_AUTH});
}

TEST(DialogueTables, EachRelayedStateHasOneRow) {
  ExpectOneRowEach({RelaySetUpDialogue(), RelayedDialogue()},
                   {STATE_CREATE_HTTP_TUNNEL, STATE_HT_CONNECT, STATE_HT_PORT_INFO, state_ht_try, STATE_HT_USE,
                    state_ht_login, STATE_HT_DIGEST, STATE_HT_CONTROL, STATE_HT_PLAY, STATE_HT_STOP, STATE_HT_CLOSE,
                    STATE_HT_KEEP_ALIVE, STATE_HT_FW_VIDEO, STATE_HT_SET_3GPP_SETTINGS, STATE_HT_GET_3GPP_SETTINGS});
}

// An op no state awaits (a request of ours, never an answer).
constexpr uint8_t kNotAnAnswer = TRY_OP;

class UnawaitedOp : public TunnelWindowTest {};

TEST_F(UnawaitedOp, LeavesEveryDirectDialogueStateAsItWas) {
  for (const DialogueTable t : {MainLoopDialogue(), DirectDialogue()}) {
    for (const DialogueRow& r : t) {
      if (r.awaited == 0 || r.state == STATE_HT_RELAY_REQ) continue;  // those take any datagram
      SockInfo* e = Channel(CH_MEDIA, r.state);
      Loop(e, Answer(e, kNotAnAnswer));
      if (r.state == STATE_PLAY) {
        // Neither the confirmation nor a refusal of the login: the play fails.
        EXPECT_FALSE(e->inUse);
        EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
        viewer.TakeAll();
        OpenWindow(0);
        continue;
      }
      ASSERT_TRUE(e->inUse) << "state " << int(r.state);
      EXPECT_EQ(e->state, r.state);
      EXPECT_TRUE(camera.TakeAll().empty()) << "state " << int(r.state) << " sent something";
      FreeChannelEntry(e);
      OpenWindow(0);
    }
  }
}

TEST_F(UnawaitedOp, LeavesEveryRelayedDialogueStateAsItWas) {
  for (const DialogueRow& r : RelayedDialogue()) {
    SockInfo* e = TunnelEntry(CH_MEDIA, r.state);
    Deliver(e, FromRelay(e, kNotAnAnswer));
    ASSERT_TRUE(e->inUse) << "state " << int(r.state);
    EXPECT_EQ(e->state, r.state);
    EXPECT_TRUE(tunnelThread.TakeAll().empty()) << "state " << int(r.state) << " sent something";
    FreeChannelEntry(e);
    OpenWindow(0);
  }
}

}  // namespace

namespace {

// A transport that records the ops it is handed instead of sending them.
std::vector<uint8_t> sentOps;
bool Record(SockInfo*, uint8_t op, int) {
  sentOps.push_back(op);
  return true;
}
ChannelTransport Recording(const ChannelTransport& real) {
  ChannelTransport t = real;
  t.send = Record;
  return t;
}
const ChannelTransport kRecordingUdp = Recording(kUdpTransport);
const ChannelTransport kRecordingTunnel = Recording(kTunnelThreadTransport);

// One answer of the camera, and the step state of the channel's kind it leads to.
struct Turn {
  uint8_t answer;
  uint8_t DialogueStates::*next;
};

class SharedDialogue : public TunnelWindowTest {
 protected:
  void SetUp() override {
    TunnelWindowTest::SetUp();
    sentOps.clear();
  }
  SockInfo* Direct(uint8_t ch, bool fast) {
    SockInfo* e = Channel(ch, STATE_HELLO);
    e->fastConnect = fast ? 1 : 0;
    e->transport = &kRecordingUdp;
    strcpy(e->ipc_passwd, "secret");
    return e;
  }
  SockInfo* Relayed(uint8_t ch, bool fast) {
    SockInfo* e = TunnelEntry(ch, state_ht_try, fast);
    e->transport = &kRecordingTunnel;
    return e;
  }
  // The answers in turn, each from e's peer, each followed by the state it leads to.
  void Run(SockInfo* e, std::initializer_list<Turn> turns) {
    const DialogueStates& s = TransportOf(e).states;
    for (const Turn& t : turns) {
      const size_t len = t.answer == HELLO_OP || t.answer == CHALLENGE_OP ? 40 : 32;
      if (IsTunnel(e))
        Deliver(e, FromRelay(e, t.answer, len));
      else
        Loop(e, Answer(e, t.answer, len));
      ASSERT_TRUE(e->inUse) << "after op " << int(t.answer);
      EXPECT_EQ(e->state, s.*t.next) << "after op " << int(t.answer) << (IsTunnel(e) ? " relayed" : " direct");
    }
  }
};

TEST_F(SharedDialogue, UnderFastConnectBothKindsPlayOnTheGreeting) {
  for (SockInfo* e : {Direct(CH_MEDIA, true), Relayed(CH_MEDIA, true)}) {
    sentOps.clear();
    Run(e, {{HELLO_OP, &DialogueStates::play}});
    EXPECT_EQ(sentOps, std::vector<uint8_t>{TRY_OP});
    FreeChannelEntry(e);
  }
}

TEST_F(SharedDialogue, BothKindsClaimAndLogInOnTheSameSteps) {
  for (SockInfo* e : {Direct(CH_MEDIA, false), Relayed(CH_MEDIA, false)}) {
    sentOps.clear();
    Run(e, {{HELLO_OP, &DialogueStates::claim},
            {CONF_OP, &DialogueStates::login},
            {CHALLENGE_OP, &DialogueStates::digest}});
    EXPECT_EQ(sentOps, (std::vector<uint8_t>{USE_OP, LOGIN_OP, DIGEST_OP}));
    FreeChannelEntry(e);
  }
}

TEST_F(SharedDialogue, AfterTheLoginADirectMediaChannelPlaysARelayedOneWaitsForItsControlChannel) {
  SockInfo* direct = Direct(CH_MEDIA, false);
  Run(direct, {{HELLO_OP, &DialogueStates::claim},
               {CONF_OP, &DialogueStates::login},
               {CHALLENGE_OP, &DialogueStates::digest},
               {LOGIN_OK_OP, &DialogueStates::play}});
  EXPECT_EQ(sentOps, (std::vector<uint8_t>{USE_OP, LOGIN_OP, DIGEST_OP, TRY_OP}));

  sentOps.clear();
  SockInfo* relayed = Relayed(CH_MEDIA, false);
  Run(relayed, {{HELLO_OP, &DialogueStates::claim},
                {CONF_OP, &DialogueStates::login},
                {CHALLENGE_OP, &DialogueStates::digest},
                {LOGIN_OK_OP, &DialogueStates::digest}});
  EXPECT_EQ(sentOps, (std::vector<uint8_t>{USE_OP, LOGIN_OP, DIGEST_OP}));
  // The control channel joins the same tunnel: its port request went to the tunnel thread.
  ASSERT_NE(windowInfo[0].controlSockInfo, nullptr);
  EXPECT_EQ(windowInfo[0].controlSockInfo->tunnelID, kTunnelId);
}

TEST_F(SharedDialogue, AControlChannelOfEitherKindAsksForTheControlChannelAfterItsLogin) {
  for (bool relayed : {false, true}) {
    // One at a time: the window has one control channel.
    SockInfo* e = relayed ? Relayed(CH_CONTROL, false) : Direct(CH_CONTROL, false);
    sentOps.clear();
    Run(e, {{HELLO_OP, &DialogueStates::claim},
            {CONF_OP, &DialogueStates::login},
            {CHALLENGE_OP, &DialogueStates::digest},
            {LOGIN_OK_OP, &DialogueStates::control}});
    EXPECT_EQ(sentOps, (std::vector<uint8_t>{USE_OP, LOGIN_OP, DIGEST_OP, CONTROL_OP}));
    FreeChannelEntry(e);
  }
}

}  // namespace

namespace {

class RelayAnswer : public TunnelWindowTest {};

// The relay request's answer passes the P2P checks and is left to the relay, which the
// main loop hands it to: the P2P layer changes nothing.
TEST_F(RelayAnswer, IsAcceptedAsAP2PMessageAndLeftToTheRelay) {
  SockInfo* e = Channel(CH_MEDIA, STATE_HT_RELAY_REQ);
  e->sockfd_type = SOCK_TYPE_P2PD;
  Bytes p = Answer(e, HTTP_TUNNEL_REP_OP, 40, P2PD_MAGIC_ID, 7, 10);
  const sockaddr_in from = camera.addr();
  const uint8_t seqno = e->seqno;
  EXPECT_EQ(ProcessP2PMsg(sockInfo, SockIndex(e), p.data(), static_cast<int>(p.size()), &from, HTTP_TUNNEL_REP_OP),
            P2P_MSG_RELAY_ANSWER);
  EXPECT_TRUE(e->inUse);
  EXPECT_EQ(e->state, STATE_HT_RELAY_REQ);
  EXPECT_EQ(e->seqno, seqno);
  EXPECT_TRUE(camera.TakeAll().empty());
}

}  // namespace
