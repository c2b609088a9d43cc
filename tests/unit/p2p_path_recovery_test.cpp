// Recovery of a broken path under the same window: the count of re-opens and the time
// limit, the window kept while its channel opens again (no play reply to the viewer),
// the window closed with reason network when the path does not come back, a stop that
// ends the recovery; and the player's pause, which makes media silence legitimate. A
// fake clock stands for the time; loopback sockets for the camera, its rendezvous
// server and the viewer.
#include <algorithm>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/globals.h"
#include "core/states.h"
#include "core/tables.h"
#include "media/rtsp_context.h"
#include "media/rtsp_replay.h"
#include "p2p/media_liveness.h"
#include "p2p/path_recovery.h"
#include "support/fake_clock.h"
#include "support/p2p_window.h"
#include "support/recovery_window.h"
#include "support/viewer_messages.h"
#include "viewer/close_reason.h"
#include "viewer/reply.h"

namespace {

using namespace support;

TEST(PathRecoveryCount, ReopensWhileAttemptsAndTimeAreLeft) {
  constexpr int64_t t0 = 1000000;
  PathRecovery r{};
  for (int i = 1; i <= PATH_RECOVERY_ATTEMPTS; i++) {
    SCOPED_TRACE(testing::Message() << "break " << i);
    EXPECT_EQ(RecoveryOnBroken(r, t0 + i), RecoveryStep::REOPEN);
    EXPECT_EQ(r.attempts, i);
    EXPECT_EQ(r.firstBreak, t0 + 1) << "the limit counts from the first break";
    EXPECT_TRUE(RecoveryOnStreaming(r, t0 + i)) << "back, but the count stays for a break soon after";
  }
  EXPECT_EQ(RecoveryOnBroken(r, t0 + 10), RecoveryStep::CLOSE) << "attempts exhausted";
  EXPECT_EQ(r.attempts, 0) << "cleared for the next play";

  // A break long after the path came back starts a new count.
  PathRecovery old{RecoveryPhase::NONE, PATH_RECOVERY_ATTEMPTS, t0, t0};
  EXPECT_EQ(RecoveryOnBroken(old, t0 + PATH_RECOVERY_LIMIT_MS), RecoveryStep::REOPEN);
  EXPECT_EQ(old.attempts, 1);

  PathRecovery open{};
  RecoveryOnBroken(open, t0);
  EXPECT_FALSE(RecoveryExpired(open, t0 + PATH_RECOVERY_LIMIT_MS - 1));
  EXPECT_TRUE(RecoveryExpired(open, t0 + PATH_RECOVERY_LIMIT_MS));
  RecoveryOnStreaming(open, t0);
  EXPECT_FALSE(RecoveryExpired(open, t0 + PATH_RECOVERY_LIMIT_MS)) << "a path that streams has no limit";
  EXPECT_FALSE(RecoveryOnStreaming(open, t0)) << "nothing was re-opening";
}

// A path that comes back and breaks again before it has streamed for the limit is the
// same break: its re-opens and its time count from the first break, so a path that keeps
// coming back only to break again still ends. One that streamed for the limit breaks anew.
TEST(PathRecoveryCount, ABreakSoonAfterThePathCameBackIsTheSameBreak) {
  constexpr int64_t t0 = 1000000, L = PATH_RECOVERY_LIMIT_MS;
  struct Case {
    const char* what;
    int64_t backAfter;   // after the first break, the path streams again
    int64_t breakAfter;  // after the first break, it breaks again
    RecoveryStep step;
    int attempts;        // afterwards
  };
  const Case cases[] = {
      {"back for a moment, within the limit of the first break", 1000, 5000, RecoveryStep::REOPEN, 2},
      {"back for a moment, past the limit of the first break", L - 1000, L + 1000, RecoveryStep::CLOSE, 0},
      {"back for less than the limit", 1000, L + 900, RecoveryStep::CLOSE, 0},
      {"streamed for the limit since it came back: a new count", 1000, L + 1000, RecoveryStep::REOPEN, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PathRecovery r{};
    ASSERT_EQ(RecoveryOnBroken(r, t0), RecoveryStep::REOPEN);
    RecoveryOnStreaming(r, t0 + c.backAfter);
    EXPECT_EQ(RecoveryOnBroken(r, t0 + c.breakAfter), c.step);
    EXPECT_EQ(r.attempts, c.attempts);
  }

  // A path that comes back every 5 s and breaks a moment later ends within the limit.
  PathRecovery r{};
  int reopens = 0;
  int64_t t = t0;
  while (RecoveryOnBroken(r, t) == RecoveryStep::REOPEN && reopens < 100) {
    reopens++;
    RecoveryOnStreaming(r, t + 1000);
    t += 5000;
  }
  EXPECT_LE(reopens, PATH_RECOVERY_ATTEMPTS);
  EXPECT_LE(t - t0, L);
}

class PathRecoveryWindow : public RecoveryWindowTest<P2pWindowTest> {
 protected:
  // A video RTP relay packet of the camera on the media channel, through the main loop.
  void Rtp(SockInfo* media) { Loop(media, {0x02, 0x02, 0x00, 0x04, 0x80, 0x60, 0x00, 0x01}, false); }

  // Window 0 streams with media heard, then its media stays away past the limit.
  SockInfo* StreamThenFallSilent() {
    SockInfo* media = Channel(CH_MEDIA, STATE_STREAMING);
    media->fastConnect = 1;
    Rtp(media);
    fakeNowMs += MEDIA_SILENCE_LIMIT_MS + 1;
    MediaLivenessCheck(fakeNowMs);
    return media;
  }

  bool ViewerGotClose() {
    auto m = viewer.Take();
    if (!m) return false;
    ViewerMsg v = ParseViewer(*m);
    return v.type == kWindowClosed && v.Var(VAR_CLOSE_REASON) == Bytes({'n', 'e', 't', 'w', 'o', 'r', 'k'});
  }
};

TEST_F(PathRecoveryWindow, BrokenPathReopensUnderTheSameWindowAndIsBackWhenItStreams) {
  uint8_t oldId[4];
  memcpy(oldId, windowInfo[0].mediaVtlId, 4);
  StreamThenFallSilent();
  EXPECT_EQ(camera.TakeAll().size(), 4u) << "STOP_OP and CLOSE_OP (each sent twice) went to the old path";
  ASSERT_NE(windowInfo[0].viewerSockfd, 0) << "the window stays";
  EXPECT_TRUE(PathRecovering(0));
  EXPECT_TRUE(viewer.Quiet()) << "the viewer hears nothing while the path re-opens";
  EXPECT_NE(memcmp(windowInfo[0].mediaVtlId, oldId, 4), 0) << "a new channel identity";
  SockInfo* media = windowInfo[0].mediaSockInfo;
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(media->state, STATE_HELLO);
  EXPECT_TRUE(p2pd.Take().has_value()) << "a fresh port exchange through the rendezvous server";

  // The open's success reply is the window's second: the viewer does not get it.
  const uint8_t greeting[32] = {};
  SendPlayStarted2VTL(media, 0, 0x04D2, greeting, sizeof greeting);
  EXPECT_TRUE(viewer.Quiet());

  int64_t wake = INT64_MAX;
  EXPECT_EQ(PathRecoveryCheck(fakeNowMs, &wake), 0u) << "not streaming yet";
  EXPECT_EQ(wake, fakeNowMs - MEDIA_SILENCE_LIMIT_MS - 1 + PATH_RECOVERY_LIMIT_MS + MEDIA_SILENCE_LIMIT_MS + 1);
  media->state = STATE_STREAMING;
  EXPECT_EQ(PathRecoveryCheck(fakeNowMs, &wake), 1u) << "window 0 is back";
  EXPECT_FALSE(PathRecovering(0));
  EXPECT_TRUE(viewer.Quiet());
}

TEST_F(PathRecoveryWindow, APathNotBackInTimeOrBreakingTooOftenClosesWithReasonNetwork) {
  StreamThenFallSilent();
  ASSERT_TRUE(PathRecovering(0));
  int64_t wake = INT64_MAX;
  fakeNowMs += PATH_RECOVERY_LIMIT_MS;
  PathRecoveryCheck(fakeNowMs, &wake);
  EXPECT_TRUE(ViewerGotClose());
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0);

  // A window whose path keeps breaking: the re-opens run out before the time does.
  OpenWindow(0);
  windowInfo[0].camLocation.p2pdIp = p2pd.addr().sin_addr.s_addr;
  windowInfo[0].camLocation.p2pdPort = p2pd.addr().sin_port;
  for (int i = 0; i < PATH_RECOVERY_ATTEMPTS; i++) {
    SCOPED_TRACE(testing::Message() << "break " << i + 1);
    ASSERT_TRUE(PathReopen(0, "test"));
    windowInfo[0].mediaSockInfo->state = STATE_STREAMING;
    EXPECT_EQ(PathRecoveryCheck(fakeNowMs, &wake), 1u);
  }
  EXPECT_FALSE(PathReopen(0, "test")) << "no re-open left: the caller closes";
}

// The count of a recovered path ends with its window: a new play in the same window
// whose path breaks soon after starts a count of its own.
TEST_F(PathRecoveryWindow, ANewPlayInTheWindowStartsItsOwnCount) {
  StreamThenFallSilent();
  fakeNowMs += 2000;
  windowInfo[0].mediaSockInfo->state = STATE_STREAMING;
  int64_t wake = INT64_MAX;
  ASSERT_EQ(PathRecoveryCheck(fakeNowMs, &wake), 1u);
  CloseWindowInfo(0);  // the viewer's stop
  PathRecoveryCheck(fakeNowMs, &wake);
  OpenWindow(0);
  windowInfo[0].camLocation.p2pdIp = p2pd.addr().sin_addr.s_addr;
  windowInfo[0].camLocation.p2pdPort = p2pd.addr().sin_port;
  fakeNowMs += 10000;
  camera.TakeAll();
  StreamThenFallSilent();  // past the first play's limit, within the limit of its path's return
  EXPECT_TRUE(PathRecovering(0)) << "the new play's path re-opens";
  EXPECT_TRUE(viewer.Quiet());
}

TEST_F(PathRecoveryWindow, AFailedReopenTellsTheViewerNetworkNotAFailedPlay) {
  StreamThenFallSilent();
  ASSERT_TRUE(PathRecovering(0));
  SendPlayFailed2VTL(windowInfo[0].mediaSockInfo, 0, 3, nullptr);
  EXPECT_TRUE(ViewerGotClose());
  EXPECT_TRUE(viewer.Quiet()) << "and no play reply";
}

TEST_F(PathRecoveryWindow, AStopDuringRecoveryEndsItWithoutALateMessage) {
  StreamThenFallSilent();
  ASSERT_TRUE(PathRecovering(0));
  CloseWindowInfo(0);  // what the stop request does to the window
  int64_t wake = INT64_MAX;
  fakeNowMs += PATH_RECOVERY_LIMIT_MS;
  EXPECT_EQ(PathRecoveryCheck(fakeNowMs, &wake), 0u);
  EXPECT_EQ(wake, INT64_MAX) << "nothing left to wake for";
  EXPECT_TRUE(viewer.Quiet()) << "no close and no reply after the stop";

  // A new play of the window starts with the whole count.
  OpenWindow(0);
  windowInfo[0].camLocation.p2pdIp = p2pd.addr().sin_addr.s_addr;
  windowInfo[0].camLocation.p2pdPort = p2pd.addr().sin_port;
  for (int i = 0; i < PATH_RECOVERY_ATTEMPTS; i++) {
    ASSERT_TRUE(PathReopen(0, "test"));
    windowInfo[0].mediaSockInfo->state = STATE_STREAMING;
    PathRecoveryCheck(fakeNowMs, &wake);
  }
}

// The relay packet text of an RTSP request the proxy sent to the camera, or empty.
std::string RtspSent(const Bytes& d) {
  if (d.size() < 4 || d[0] != 1 || d[1] != 2) return {};
  return std::string(d.begin() + 4, d.end());
}

// A camera answer on window 0's channel, as the proxy reads it.
Bytes CameraText(const std::string& text) {
  Bytes p(4 + text.size());  // sized first: gcc 12 misreads an insert behind a list as out of bounds
  p[0] = 1, p[1] = 2, p[2] = 9, p[3] = 0;
  std::copy(text.begin(), text.end(), p.begin() + 4);
  return p;
}

TEST_F(PathRecoveryWindow, APausedPlayerIsNoBrokenPathUntilItsNextPlay) {
  SockInfo* media = Channel(CH_MEDIA, STATE_STREAMING);
  Rtp(media);
  const std::string pause = "PAUSE rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 5\r\n\r\n";
  const struct {
    const char* answer;
    bool paused;
  } cases[] = {
      {"RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n", true},
      {"RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: 5\r\n\r\n", false},
      {"RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n", false},  // answers another request
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    RtspNotePlayerRequest(pause, 0);
    EXPECT_FALSE(MediaPaused(0)) << "not before the camera answers";
    EXPECT_FALSE(RtspCameraAnswerTaken(c.answer)) << "the player's answer goes to the player";
    EXPECT_EQ(MediaPaused(0), c.paused);
    SetMediaPaused(0, false);
  }
  RtspNotePlayerRequest(pause, 0);
  RtspCameraAnswerTaken("RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n");
  fakeNowMs += 10 * MEDIA_SILENCE_LIMIT_MS;
  MediaLivenessCheck(fakeNowMs);
  EXPECT_FALSE(PathRecovering(0));
  EXPECT_EQ(windowInfo[0].mediaSockInfo, media) << "silence while paused breaks nothing";
  EXPECT_TRUE(viewer.Quiet());

  RtspNotePlayerRequest("PLAY rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 6\r\n\r\n", 0);
  EXPECT_FALSE(MediaPaused(0));
  Rtp(media);
  fakeNowMs += MEDIA_SILENCE_LIMIT_MS + 1;
  MediaLivenessCheck(fakeNowMs);
  EXPECT_TRUE(PathRecovering(0)) << "after the PLAY, silence breaks the path again";
}

TEST_F(PathRecoveryWindow, TheReopenedChannelGetsThePlayersSessionAgainAndItsAnswersStayWithTheProxy) {
  SockInfo* media = Channel(CH_MEDIA, STATE_STREAMING);
  const std::string setupV = "SETUP rtsp://127.0.0.1/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n\r\n";
  const std::string setupA = "SETUP rtsp://127.0.0.1/trackID=2 RTSP/1.0\r\nCSeq: 4\r\n\r\n";
  const std::string play = "PLAY rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 5\r\n\r\n";
  RtspNotePlayerRequest(setupV, 1);
  RtspNotePlayerRequest(setupA, 2);
  RtspNotePlayerRequest(play, 0);
  RtspNotePlayerRequest("GET_PARAMETER rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 6\r\n\r\n", 0);  // not kept
  camera.TakeAll();

  ASSERT_TRUE(RtspReplayStart());
  std::vector<std::string> sent;
  for (int turn = 0; turn < RTSP_KEPT_COUNT + 1 && RtspReplaying(); turn++) {
    const size_t before = sent.size();
    for (const Bytes& d : camera.TakeAll())
      if (std::string t = RtspSent(d); !t.empty()) sent.push_back(t);
    ASSERT_EQ(sent.size(), before + 1) << "one request at a time";
    EXPECT_FALSE(RtspCameraAnswerTaken("RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n")) << "a player's own answer passes";
    const std::string& last = sent.back();
    const std::string cseq = last.substr(last.find("CSeq: ") + 6, 1);
    Loop(media, CameraText("RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n\r\n"), false);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{setupV, setupA, play}));
  EXPECT_FALSE(RtspReplaying());
  EXPECT_FALSE(rtsp_client.fd > 0) << "no player here: the answers were not for one";
}

}  // namespace
