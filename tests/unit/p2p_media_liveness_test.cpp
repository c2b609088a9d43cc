// Media liveness of a streaming window: the decision over media, keep-alive and the
// window's state, a path judged broken when media stays away, and a control channel
// whose keep-alive is lost while media flows. A fake clock stands for the time;
// loopback sockets for the camera and the viewer.
#include <gtest/gtest.h>

#include <vector>

#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "p2p/control_msg.h"
#include "p2p/media_liveness.h"
#include "p2p/p2p_msg.h"
#include "support/bytes.h"
#include "support/fake_clock.h"
#include "support/p2p_window.h"
#include "support/viewer_messages.h"
#include "viewer/close_reason.h"

namespace {

using namespace support;

TEST(MediaLivenessJudge, DecidesFromMediaKeepAliveAndStreaming) {
  constexpr int64_t now = 100000;
  constexpr int64_t recent = now - MEDIA_SILENCE_LIMIT_MS;  // at the limit: still recent
  constexpr int64_t old = now - MEDIA_SILENCE_LIMIT_MS - 1;
  const struct {
    bool streaming;
    int64_t lastMedia;
    bool keepAliveTimedOut;
    Liveness want;
  } cases[] = {
      {true, recent, false, Liveness::FINE},
      {true, recent, true, Liveness::KEEP_ALIVE_OVER_MEDIA},
      {true, old, false, Liveness::PATH_BROKEN},
      {true, old, true, Liveness::PATH_BROKEN},
      {true, 0, false, Liveness::FINE},  // no media yet (no player): nothing is silent
      {true, 0, true, Liveness::CAMERA_GONE},
      {false, recent, false, Liveness::FINE},
      {false, recent, true, Liveness::CAMERA_GONE},
      {false, old, false, Liveness::FINE},
      {false, old, true, Liveness::CAMERA_GONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "streaming " << c.streaming << ", media " << (now - c.lastMedia)
                                    << " ms ago, keep-alive timed out " << c.keepAliveTimedOut);
    EXPECT_EQ(JudgeLiveness(c.streaming, c.lastMedia, now, c.keepAliveTimedOut), c.want);
  }
}

class MediaLivenessWindow : public P2pWindowTest {
 protected:
  void SetUp() override {
    UseFakeClock();
    P2pWindowTest::SetUp();
    ForgetMediaArrival(0);
  }
  void TearDown() override {
    ForgetMediaArrival(0);
    P2pWindowTest::TearDown();
    UseRealClock();
  }
  // A video RTP relay packet of the camera on the media channel, through the main loop.
  void Rtp(SockInfo* media) { Loop(media, {0x02, 0x02, 0x00, 0x04, 0x80, 0x60, 0x00, 0x01}, false); }

  std::vector<uint8_t> OpsTo(const std::vector<Bytes>& got) {
    std::vector<uint8_t> ops;
    for (const Bytes& d : got) {
      const size_t skip = !d.empty() && d[0] == CONTROL_OVER_MEDIA_MARKER ? CONTROL_OVER_MEDIA_MARKER_LEN : 0;
      Bytes r = Unscrambled(d, skip);
      if (r.size() > PKT_OP) ops.push_back(r[PKT_OP]);
    }
    return ops;
  }
};

TEST_F(MediaLivenessWindow, SilentMediaBreaksThePathTellsTheCameraAndClosesWithReasonNetwork) {
  SockInfo* media = Channel(CH_MEDIA, STATE_STREAMING);
  SockInfo* c = Channel(CH_CONTROL, STATE_KEEP_ALIVE);
  c->nextTx = UINT64_MAX;
  // Before any media (no player yet) silence says nothing.
  fakeNowMs += 10000;
  MediaLivenessCheck(fakeNowMs);
  ASSERT_NE(windowInfo[0].viewerSockfd, 0);

  Rtp(media);
  EXPECT_EQ(MediaArrivedMs(0), fakeNowMs) << "the main loop notes the camera's RTP";
  fakeNowMs += MEDIA_SILENCE_LIMIT_MS;
  EXPECT_EQ(MediaLivenessCheck(fakeNowMs), fakeNowMs + 1) << "the next silence to look at";
  ASSERT_NE(windowInfo[0].viewerSockfd, 0) << "at the limit the window stays";
  EXPECT_FALSE(camera.Take().has_value());

  fakeNowMs += 1;
  EXPECT_EQ(MediaLivenessCheck(fakeNowMs), INT64_MAX);
  EXPECT_EQ(OpsTo(camera.TakeAll()), (std::vector<uint8_t>{STOP_OP, STOP_OP, CLOSE_OP, CLOSE_OP}))
      << "the camera stops streaming into the path";
  auto closed = viewer.Take();
  ASSERT_TRUE(closed.has_value());
  ViewerMsg v = ParseViewer(*closed);
  EXPECT_EQ(v.type, kWindowClosed);
  EXPECT_EQ(v.Var(1), Bytes{0});
  EXPECT_EQ(v.Var(VAR_CLOSE_REASON), Bytes({'n', 'e', 't', 'w', 'o', 'r', 'k'}));
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
  EXPECT_FALSE(media->inUse);
  EXPECT_EQ(MediaArrivedMs(0), 0) << "the next play starts unheard";
}

TEST_F(MediaLivenessWindow, ARestartAfterTheLoopStalledCountsSilenceFromThen) {
  SockInfo* media = Channel(CH_MEDIA, STATE_STREAMING);
  Rtp(media);
  fakeNowMs += 20000;  // the loop did not run
  MediaLivenessRestart(fakeNowMs);
  MediaLivenessCheck(fakeNowMs);
  EXPECT_NE(windowInfo[0].viewerSockfd, 0);
  fakeNowMs += MEDIA_SILENCE_LIMIT_MS + 1;
  MediaLivenessCheck(fakeNowMs);
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0) << "media that still does not come breaks the path";
}

TEST_F(MediaLivenessWindow, ALostControlChannelKeepAliveMovesOntoTheMediaChannelWhileMediaFlows) {
  SockInfo* media = Channel(CH_MEDIA, STATE_STREAMING);
  SockInfo* c = Channel(CH_CONTROL, STATE_CONTROL);
  Loop(c, Answer(c, CONF_OP), true);
  Loop(c, Answer(c, KEEP_ALIVE_RESP_OP), true);
  camera.TakeAll();
  std::vector<Bytes> got;
  LoopTurns(16000, [&] {
    Rtp(media);
    MediaLivenessCheck(fakeNowMs);
    for (Bytes& d : camera.TakeAll()) got.push_back(d);
  });
  EXPECT_NE(windowInfo[0].viewerSockfd, 0) << "the window stays open";
  EXPECT_FALSE(viewer.Take().has_value()) << "nothing closed";
  EXPECT_FALSE(c->inUse) << "the control channel is given up";
  EXPECT_EQ(windowInfo[0].controlSockInfo, nullptr);
  ASSERT_TRUE(media->inUse);
  EXPECT_EQ(media->fastConnect, 1) << "stop and close now go over the media channel too";
  ASSERT_FALSE(got.empty());
  const Bytes& last = got.back();
  ASSERT_EQ(last.size(), static_cast<size_t>(CONTROL_OVER_MEDIA_LEN));
  EXPECT_EQ(last[0], CONTROL_OVER_MEDIA_MARKER);
  Bytes r = Unscrambled(last, CONTROL_OVER_MEDIA_MARKER_LEN);
  ASSERT_EQ(r.size(), 44u);
  EXPECT_EQ(r[PKT_OP], KEEP_ALIVE_REQ_OP);
  EXPECT_EQ(Bytes(&r[9], &r[13]), Bytes(kMediaId, kMediaId + 4)) << "the media channel's own identity";
  for (uint8_t op : OpsTo(got)) EXPECT_NE(op, STOP_OP) << "the camera is not stopped";

  // The camera answers on the media channel: the next keep-alive is 10 s away.
  Loop(media, AnswerOverMedia(media, KEEP_ALIVE_RESP_OP), false);
  const int64_t answered = fakeNowMs;
  LoopTurns(9800, [&] { Rtp(media); });
  EXPECT_FALSE(camera.Take().has_value());
  LoopTurns(400, [&] { Rtp(media); });
  EXPECT_TRUE(camera.Take().has_value()) << "a keep-alive " << fakeNowMs - answered << " ms after the answer";
}

}  // namespace
