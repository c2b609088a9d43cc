// A relayed window's broken path: which events break it (the tunnel thread's notice that
// the tunnel ended, media silence on the tunnel channel; not silence while paused),
// and what a break does: STOP and CLOSE into the old tunnel, the old tunnel released, the
// window kept while its path re-opens, the viewer told nothing. A fake clock stands for
// the time; loopback sockets for the tunnel thread, the rendezvous server and the viewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/states.h"
#include "p2p/channel_entries.h"
#include "p2p/media_liveness.h"
#include "p2p/path_recovery.h"
#include "p2p/race.h"
#include "support/fake_clock.h"
#include "support/recovery_window.h"
#include "support/tunnel_window.h"
#include "viewer/close_reason.h"

using namespace support;

namespace {

class RelayedRecovery : public RecoveryWindowTest<TunnelWindowTest> {
 protected:
  Tunnel listed{};  // the window's tunnel, as the tunnel thread lists it

  void SetUp() override {
    RecoveryWindowTest::SetUp();
    ServiceMutexCreate();
    listed.tunnelID = kTunnelId;
    tunnelList = &listed;
  }
  void WindowClosed() override {
    ResetRaces();  // a closing channel still held
    tunnelList = nullptr;
  }

  // Window 0 streams through the relay: its media tunnel channel forwards video, its
  // control channel keeps alive on the same tunnel.
  SockInfo* Streaming() {
    SockInfo* media = TunnelEntry(CH_MEDIA, STATE_HT_FW_VIDEO);
    TunnelEntry(CH_CONTROL, STATE_HT_KEEP_ALIVE)->nextTx = UINT64_MAX;
    return media;
  }

  // The tunnel thread's notice that the window's tunnel ended: a close naming the
  // window's media channel, with the tunnel thread's own magic.
  Bytes TunnelEnded(const SockInfo* media) {
    Bytes pkt = FromRelay(media, CLOSE_OP, 32, TUNNEL_THREAD_MAGIC_ID);
    memcpy(&pkt[9], kMediaId, 4);
    return pkt;
  }

  std::vector<int> OpsIntoTunnel() {
    std::vector<int> ops;
    for (const Bytes& d : tunnelThread.TakeAll()) ops.push_back(d.size() > TT_OP ? d[TT_OP] : -1);
    return ops;
  }

  // The path is being re-opened: the window stays, the viewer hears nothing, the old
  // tunnel is kept for the close on its way (held by closer, which no longer belongs to the
  // window) and no channel of the window is on it any more.
  void ExpectReopening(const char* why, SockInfo* closer) {
    SCOPED_TRACE(why);
    ASSERT_NE(windowInfo[0].viewerSockfd, 0) << "the window stays";
    EXPECT_TRUE(PathRecovering(0));
    EXPECT_TRUE(viewer.Quiet()) << "no close, no second play reply";
    EXPECT_FALSE(TunnelReleased(&listed)) << "the old tunnel stays until the tunnel thread has written the close";
    EXPECT_TRUE(closer->inUse);
    EXPECT_EQ(closer->state, STATE_HT_CLOSE);
    EXPECT_EQ(FindWindowNo(closer, nullptr), -1) << "the closing channel is no longer the window's";
    for (SockInfo* e : {windowInfo[0].p2pdSockInfo, windowInfo[0].mediaSockInfo, windowInfo[0].controlSockInfo,
                        windowInfo[0].p2pdSockInfo2})
      if (e) {
        EXPECT_NE(e->tunnelID, kTunnelId) << "a channel of the window is still on the old tunnel";
      }
    EXPECT_TRUE(p2pd.Take().has_value()) << "a fresh port exchange through the rendezvous server";
  }
};

TEST_F(RelayedRecovery, TheTunnelEndingUnderAStreamingWindowReopensItsPath) {
  SockInfo* media = Streaming();
  SockInfo* closer = windowInfo[0].controlSockInfo;  // the control channel carries STOP and CLOSE
  Deliver(media, TunnelEnded(media));
  const std::vector<int> ops = OpsIntoTunnel();
  EXPECT_NE(std::find(ops.begin(), ops.end(), STOP_OP), ops.end()) << "STOP_OP into the old tunnel, best effort";
  EXPECT_NE(std::find(ops.begin(), ops.end(), CLOSE_OP), ops.end()) << "CLOSE_OP into the old tunnel, best effort";
  ExpectReopening("tunnel ended", closer);
  // The tunnel thread never confirms a close into a tunnel that ended: released after a while.
  RaceCheck(fakeNowMs + RACE_CLOSE_WAIT_MS - 1);
  EXPECT_FALSE(TunnelReleased(&listed));
  RaceCheck(fakeNowMs + RACE_CLOSE_WAIT_MS);
  EXPECT_TRUE(TunnelReleased(&listed)) << "the old tunnel is released";
  EXPECT_FALSE(closer->inUse);
}

TEST_F(RelayedRecovery, MediaSilenceOnTheTunnelBreaksThePathOnceMediaCame) {
  Streaming();
  SockInfo* closer = windowInfo[0].controlSockInfo;
  // No media yet (no player): silence says nothing.
  fakeNowMs += 10 * MEDIA_SILENCE_LIMIT_MS;
  EXPECT_EQ(MediaLivenessCheck(fakeNowMs), INT64_MAX);
  EXPECT_FALSE(PathRecovering(0));

  NoteMediaArrived(0);  // as the tunnel thread notes the camera's RTP
  fakeNowMs += MEDIA_SILENCE_LIMIT_MS;
  EXPECT_EQ(MediaLivenessCheck(fakeNowMs), fakeNowMs + 1) << "a relayed window is watched too";
  EXPECT_FALSE(PathRecovering(0)) << "at the limit the path stays";

  fakeNowMs += 1;
  MediaLivenessCheck(fakeNowMs);
  const std::vector<int> ops = OpsIntoTunnel();
  EXPECT_NE(std::find(ops.begin(), ops.end(), CLOSE_OP), ops.end()) << "the camera is told to close, in the tunnel";
  ExpectReopening("media silent", closer);
  // The tunnel thread has written the close and confirms it: now the tunnel goes.
  Deliver(closer, FromRelay(closer, CONTROL_CONF_OP, 32, TUNNEL_THREAD_MAGIC_ID));
  EXPECT_TRUE(TunnelReleased(&listed)) << "the old tunnel is released";
  EXPECT_FALSE(closer->inUse);
  EXPECT_TRUE(PathRecovering(0)) << "the confirmation ends no window";
}

// A re-open that goes through the relay and fails there ends the window with reason
// relay (the relay refused: no channel, or the tunnel ended); one the camera refuses
// through the relay, with reason network as a direct one's.
TEST_F(RelayedRecovery, AReopenTheRelayRefusesClosesWithReasonRelay) {
  struct Case {
    const char* name;
    uint8_t state;  // the re-open's relay channel
    uint8_t op;     // what comes back to it
    uint8_t magic;
    const char* reason;
  };
  const Case cases[] = {
      {"the relay server refuses the tunnel", STATE_CREATE_HTTP_TUNNEL, HTTP_TUNNEL_CREATE_FAIL_OP,
       TUNNEL_THREAD_MAGIC_ID, "relay"},
      {"the camera refuses the channel", STATE_HT_USE, FAIL_OP, IPC_MAGIC_ID, "network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenWindow(0);
    windowInfo[0].camLocation.p2pdIp = p2pd.addr().sin_addr.s_addr;
    windowInfo[0].camLocation.p2pdPort = p2pd.addr().sin_port;
    SockInfo* media = Streaming();
    Deliver(media, TunnelEnded(media));
    ASSERT_TRUE(PathRecovering(0));
    tunnelThread.TakeAll();
    // The direct re-open gave way to the relay.
    FreeChannelEntry(windowInfo[0].mediaSockInfo);
    SockInfo* relay = TunnelEntry(CH_MEDIA, c.state);
    Deliver(relay, FromRelay(relay, c.op, 40, c.magic));
    const std::vector<ViewerMsg> got = ViewerGot();
    ASSERT_EQ(got.size(), 1u) << "one message: the close, no failed play";
    EXPECT_EQ(got[0].type, kWindowClosed);
    const std::string reason(c.reason);
    EXPECT_EQ(got[0].Var(VAR_CLOSE_REASON), Bytes(reason.begin(), reason.end()));
    EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
    RaceCheck(fakeNowMs + RACE_CLOSE_WAIT_MS);  // the old tunnel's closing channel goes
    listed.released = 0;
  }
}

// A relay that takes every tunnel and ends it a few seconds later: each re-open logs in
// and streams, then the tunnel ends again. The breaks are one break, so the window
// closes with reason network within the recovery's limit instead of re-opening for ever.
TEST_F(RelayedRecovery, ARelayThatEndsEveryTunnelSoonAfterEndsTheRecoveryWithinItsLimit) {
  constexpr int64_t kStreamsFor = 4000, kReopenTakes = 1000;
  SockInfo* media = Streaming();
  const int64_t firstBreak = fakeNowMs;
  int reopens = 0;
  for (int cycle = 0; cycle < 30; cycle++) {
    Deliver(media, TunnelEnded(media));
    if (!PathRecovering(0)) break;
    reopens++;
    // The closing channel of the old tunnel goes; the re-open goes through the relay,
    // on a new tunnel, and streams.
    fakeNowMs += kReopenTakes;
    RaceCheck(fakeNowMs + RACE_CLOSE_WAIT_MS);
    listed.released = 0;
    FreeChannelEntry(windowInfo[0].mediaSockInfo);
    FreeChannelEntry(windowInfo[0].p2pdSockInfo);
    tunnelThread.TakeAll();
    p2pd.TakeAll();
    memcpy(windowInfo[0].mediaVtlId, kMediaId, 4);  // the identity the relayed channel took
    media = Streaming();
    int64_t wake = INT64_MAX;
    ASSERT_EQ(PathRecoveryCheck(fakeNowMs, &wake), 1u) << "the path is back";
    ASSERT_TRUE(viewer.Quiet());
    fakeNowMs += kStreamsFor;
  }
  EXPECT_LE(reopens, PATH_RECOVERY_ATTEMPTS);
  EXPECT_LE(fakeNowMs - firstBreak, PATH_RECOVERY_LIMIT_MS + kReopenTakes + kStreamsFor);
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0) << "the window closes";
  const std::vector<ViewerMsg> got = ViewerGot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, kWindowClosed);
  EXPECT_EQ(got[0].Var(VAR_CLOSE_REASON), Bytes({'n', 'e', 't', 'w', 'o', 'r', 'k'}));
}

TEST_F(RelayedRecovery, APausedRelayedPlayerIsNoBrokenPath) {
  Streaming();
  NoteMediaArrived(0);
  SetMediaPaused(0, true);
  fakeNowMs += 10 * MEDIA_SILENCE_LIMIT_MS;
  MediaLivenessCheck(fakeNowMs);
  EXPECT_FALSE(PathRecovering(0));
  EXPECT_FALSE(TunnelReleased(&listed));
  SetMediaPaused(0, false);
}

}  // namespace
