// Keep-alives of an established channel: on the control channel, and over the media
// channel of a fast-connect camera. A fake clock stands for the time, so each loop turn
// is 200 ms of it; loopback sockets stand for the camera and the viewer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "p2p/control_msg.h"
#include "p2p/p2p_msg.h"
#include "support/bytes.h"
#include "support/fake_clock.h"
#include "support/p2p_window.h"
#include "support/viewer_messages.h"

namespace {

using namespace support;

// What the camera received, with the time since the answer that started the count.
struct Sent {
  int64_t at;
  Bytes bytes;
};

class P2pKeepAliveTest : public P2pWindowTest {
 protected:
  void SetUp() override {
    UseFakeClock();
    P2pWindowTest::SetUp();
  }
  void TearDown() override {
    P2pWindowTest::TearDown();
    UseRealClock();
  }

  // Loop turns of 200 ms up to `until` ms after `from`; what the camera got, and when.
  std::vector<Sent> Run(int64_t from, int64_t until) {
    std::vector<Sent> sent;
    LoopTurns(from + until - fakeNowMs, [&] {
      for (Bytes& d : camera.TakeAll()) sent.push_back({fakeNowMs - from, d});
    });
    return sent;
  }

  static std::vector<int64_t> Times(const std::vector<Sent>& sent) {
    std::vector<int64_t> t;
    for (const Sent& s : sent) t.push_back(s.at);
    return t;
  }
};

class P2pKeepAliveControl : public P2pKeepAliveTest {};
class P2pKeepAliveMedia : public P2pKeepAliveTest {};

const std::vector<int64_t> kKeepAliveTimes = {10000, 11000, 12000, 13000, 14000};

TEST_F(P2pKeepAliveControl, FiveUnansweredKeepAlivesStopAndCloseTheWindow) {
  SockInfo* media = Channel(CH_MEDIA, STATE_STREAMING);
  SockInfo* c = Channel(CH_CONTROL, STATE_CONTROL);
  Loop(c, Answer(c, CONF_OP), true);  // the control channel is confirmed: the first keep-alive
  auto first = camera.Take();
  ASSERT_TRUE(first.has_value());
  const Bytes firstPlain = Unscrambled(*first);
  ASSERT_GT(firstPlain.size(), static_cast<size_t>(PKT_OP)) << "the keep-alive unscrambles";
  ASSERT_EQ(firstPlain[PKT_OP], KEEP_ALIVE_REQ_OP);
  Loop(c, Answer(c, KEEP_ALIVE_RESP_OP), true);
  const int64_t answered = fakeNowMs;

  std::vector<Sent> sent = Run(answered, 15000);
  ASSERT_GE(sent.size(), 5u);
  std::vector<Sent> keepAlives(sent.begin(), sent.begin() + 5);
  EXPECT_EQ(Times(keepAlives), kKeepAliveTimes);
  for (const Sent& s : keepAlives) EXPECT_EQ(s.bytes, *first) << "the same keep-alive, same seqno and key";

  // At 15 s: stop and close, each twice, and the window is gone.
  std::vector<Sent> last(sent.begin() + 5, sent.end());
  ASSERT_EQ(last.size(), 4u);
  const uint8_t ops[4] = {STOP_OP, STOP_OP, CLOSE_OP, CLOSE_OP};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(last[i].at, 15000);
    Bytes r = Unscrambled(last[i].bytes);
    ASSERT_EQ(r.size(), 44u);
    EXPECT_EQ(r[PKT_OP], ops[i]);
    EXPECT_EQ(Bytes(&r[9], &r[13]), Bytes(kControlId, kControlId + 4));
    EXPECT_EQ(Bytes(&r[13], &r[17]), Bytes(kMediaId, kMediaId + 4)) << "media-id choice 1";
  }
  auto closed = viewer.Take();
  ASSERT_TRUE(closed.has_value()) << "the viewer is told";
  ViewerMsg v = ParseViewer(*closed);
  EXPECT_EQ(v.type, kWindowClosed);
  EXPECT_EQ(v.Var(1), Bytes{0});
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
  EXPECT_FALSE(c->inUse);
  EXPECT_FALSE(media->inUse);
}

TEST_F(P2pKeepAliveMedia, FiveUnansweredKeepAlivesCloseTheWindowAndTellTheViewer) {
  SockInfo* m = Channel(CH_MEDIA, STATE_PLAY);
  m->fastConnect = 1;
  Loop(m, Answer(m, CONF_OP), true);  // play confirmed: the keep-alive runs over the media channel
  auto playReply = viewer.Take();
  ASSERT_TRUE(playReply.has_value());
  ASSERT_EQ(m->state, STATE_STREAMING);
  auto first = camera.Take();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 48u);

  // No answer yet: the first resend comes 10 s after the confirmation; an answer then
  // starts the count again.
  std::vector<Sent> before = Run(fakeNowMs, 10000);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].at, 10000);
  fakeNowMs += 200;
  Loop(m, AnswerOverMedia(m, KEEP_ALIVE_RESP_OP), false);  // a streaming entry: not unscrambled by the loop
  const int64_t answered = fakeNowMs;

  std::vector<Sent> sent = Run(answered, 15000);
  EXPECT_EQ(Times(sent), kKeepAliveTimes) << "nothing but the five keep-alives, nothing at 15 s";
  for (const Sent& s : sent) EXPECT_EQ(s.bytes, *first) << "the first keep-alive is the one resent";
  EXPECT_FALSE(m->inUse);
  EXPECT_EQ(windowInfo[0].mediaSockInfo, nullptr);
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
  auto closed = viewer.Take();
  ASSERT_TRUE(closed.has_value()) << "the viewer learns that its window closed";
  ViewerMsg v = ParseViewer(*closed);
  EXPECT_EQ(v.type, kWindowClosed);
  EXPECT_EQ(v.Var(1), Bytes{0});
}

TEST_F(P2pKeepAliveMedia, UnansweredControlRequestFallsBackToTheKeepAlive) {
  SockInfo* m = Channel(CH_MEDIA, STATE_STREAMING);
  m->fastConnect = 1;
  ASSERT_EQ(ControlMsg2IPCOverMediaCH(m, 0, KEEP_ALIVE_REQ_OP, STATE_KEEP_ALIVE, nullptr), 0);
  Bytes keepAlive = camera.Take().value_or(Bytes{});
  m->nextTx = UINT64_MAX;  // no RTSP request waits on the entry
  const int64_t t0 = fakeNowMs;
  ASSERT_EQ(ControlMsg2IPCOverMediaCH(m, 0, STOP_OP, STATE_STOP, nullptr), 0);
  std::vector<Bytes> stop = camera.TakeAll();
  ASSERT_EQ(stop.size(), 2u);

  std::vector<Sent> sent = Run(t0, 8000);
  const std::vector<int64_t> times = {1000, 2000, 3000, 5000, 6000, 7000};
  EXPECT_EQ(Times(sent), times) << "three tries of the stop, a pause, three keep-alives";
  for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(sent[i].bytes, i < 3 ? stop[0] : keepAlive) << i;
  EXPECT_FALSE(m->inUse) << "the keep-alive is lost at 8 s";
  EXPECT_EQ(ParseViewer(viewer.Take().value_or(Bytes{})).type, kWindowClosed);
}

TEST_F(P2pKeepAliveMedia, CameraCloseEndsTheWindow) {
  SockInfo* m = Channel(CH_MEDIA, STATE_STREAMING);
  m->fastConnect = 1;
  Bytes close = AnswerOverMedia(m, CLOSE_OP);
  EXPECT_EQ(HandleControlMsgOverMedia(m, close.data(), static_cast<int>(close.size())), 0);
  EXPECT_EQ(ParseViewer(viewer.Take().value_or(Bytes{})).type, kWindowClosed);
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
  EXPECT_FALSE(m->inUse);
}

// The camera's answers over the media channel and what they do to the exchange.
struct AnswerCase {
  const char* name;
  uint8_t op;
  bool scrambled;  // false: the request part does not unscramble
  int rv;
  uint8_t ctrlState;
  int8_t ctrlCnt;
  int64_t nextIn;  // ctrlNextTx after it, from now
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

constexpr int64_t kDueIn = 700;  // when the next try was due before the answer
const AnswerCase kAnswers[] = {
    {"a keep-alive answer puts the next keep-alive 10 s ahead", KEEP_ALIVE_RESP_OP, true, 0, STATE_STOP, 5, 10000},
    {"a confirmation returns to keep-alive", CONTROL_CONF_OP, true, 0, STATE_HT_KEEP_ALIVE, 5, kDueIn},
    {"a notice returns to keep-alive", CONTROL_NOTICE_OP, true, 0, STATE_HT_KEEP_ALIVE, 5, kDueIn},
    {"answer 132 returns to keep-alive", 132, true, 0, STATE_HT_KEEP_ALIVE, 5, kDueIn},
    {"answer 136 returns to keep-alive", 136, true, 0, STATE_HT_KEEP_ALIVE, 5, kDueIn},
    {"answer 138 returns to keep-alive", 138, true, 0, STATE_HT_KEEP_ALIVE, 5, kDueIn},
    {"another opcode changes nothing", CONF_OP, true, 0, STATE_STOP, 1, kDueIn},
    {"a request part that does not unscramble is dropped", KEEP_ALIVE_RESP_OP, false, -1, STATE_STOP, 1, kDueIn},
};

class P2pKeepAliveMediaAnswer : public P2pKeepAliveTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(P2pKeepAliveMediaAnswer, MovesTheExchange) {
  const AnswerCase& c = GetParam();
  SockInfo* m = Channel(CH_MEDIA, STATE_STREAMING);
  m->fastConnect = 1;
  m->ctrlState = STATE_STOP;  // a stop over the media channel on its last try
  m->ctrlCnt = 1;
  m->ctrlNextTx = static_cast<uint64_t>(fakeNowMs + kDueIn);
  Bytes d = AnswerOverMedia(m, c.op);
  if (!c.scrambled) d.back() ^= 0x5A;  // the checksum no longer holds
  EXPECT_EQ(HandleControlMsgOverMedia(m, d.data(), static_cast<int>(d.size())), c.rv);
  EXPECT_EQ(m->ctrlState, c.ctrlState);
  EXPECT_EQ(m->ctrlCnt, c.ctrlCnt);
  EXPECT_EQ(m->ctrlNextTx, static_cast<uint64_t>(fakeNowMs + c.nextIn));
  EXPECT_EQ(m->state, STATE_STREAMING);
  EXPECT_FALSE(viewer.Take().has_value());
}

TEST_F(P2pKeepAliveMedia, AnswerOnATunnelChannelIsReadAsItCame) {
  SockInfo* m = Channel(CH_MEDIA, STATE_HT_FW_VIDEO);
  m->sockfd_type = SOCK_TYPE_HTTP_TUNNEL;  // the tunnel thread has unscrambled it
  m->fastConnect = 1;
  Bytes d(CONTROL_OVER_MEDIA_MARKER_LEN, CONTROL_OVER_MEDIA_MARKER);
  Bytes p = Answer(m, KEEP_ALIVE_RESP_OP);
  d.insert(d.end(), p.begin(), p.end());
  EXPECT_EQ(HandleControlMsgOverMedia(m, d.data(), static_cast<int>(d.size())), 0);
  EXPECT_EQ(m->ctrlCnt, 5);
  EXPECT_EQ(m->ctrlNextTx, static_cast<uint64_t>(fakeNowMs + 10000));
}

INSTANTIATE_TEST_SUITE_P(P2pKeepAlive, P2pKeepAliveMediaAnswer, ::testing::ValuesIn(kAnswers));

}  // namespace
