// Re-opening a broken path under the same window: the channel's entries are replaced
// as the second attempt of a channel open replaces them (new identity, new sockets, a
// new port exchange), and the open takes its usual course from there, the second
// attempt and the relay included.
#include "p2p/path_recovery.h"

#include "core/clock.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/states.h"
#include "core/tables.h"
#include "p2p/channel.h"
#include "p2p/channel_entries.h"
#include "p2p/race.h"
#include "viewer/reply.h"

namespace {
PathRecovery recoveries[MAX_WINDOWS];  // main thread only

bool ValidWindow(int w) { return w >= 0 && w < MAX_WINDOWS; }

// The window's channel carries the stream again, direct or through a tunnel.
bool ChannelStreams(const WindowInfo& win) {
  const SockInfo* ch = win.mediaSockInfo ? win.mediaSockInfo : win.p2pdSockInfo;
  return ch && ch->inUse && (ch->state == STATE_STREAMING || ch->state == STATE_HT_FW_VIDEO);
}

void GiveUp(int w, const char* why) {
  LogMessage("\n window %d path not back (%s), time = %u s\n", w, why, NowSeconds());
  recoveries[w] = PathRecovery{};
  windowInfo[w].windowFlags &= static_cast<uint8_t>(~WINDOW_RECOVERING);
  CloseWindow2VTL(static_cast<uint8_t>(w), 0, CloseReason::NETWORK);
  CloseWindowInfo(w);
}

// The window's old entries go. A tunnel channel whose CLOSE_OP is on its way to the
// tunnel thread is held until the close is written (freeing it, or any entry on the same
// tunnel, would release the tunnel first and the camera would never hear the close).
void LetGoOfEntries(WindowInfo& win) {
  SockInfo* const entries[] = {win.p2pdSockInfo, win.mediaSockInfo, win.p2pdSockInfo2, win.controlSockInfo};
  SockInfo* held = nullptr;
  for (SockInfo* e : entries) {
    if (held || !e || !e->inUse || !IsTunnel(e) || e->state != STATE_HT_CLOSE) continue;
    for (SockInfo** ref : {&win.p2pdSockInfo, &win.mediaSockInfo, &win.p2pdSockInfo2, &win.controlSockInfo})
      if (*ref == e) *ref = nullptr;
    if (HoldClosingTunnel(e)) held = e;
    else FreeSockInfo(e);
  }
  for (SockInfo* e : entries) {
    if (!e || e == held || !e->inUse) continue;
    if (held && e->tunnelID == held->tunnelID) e->tunnelID = 0;  // the held channel releases the tunnel
    FreeChannelEntry(e);
  }
}

// An open that waited on a rendezvous server and could not go on.
void ReopenDone(int w, uint8_t, int rv) {
  if (rv == OPEN_OK || !PathRecovering(w)) return;
  GiveUp(w, "the channel could not open");
}
}  // namespace

RecoveryStep RecoveryOnBroken(PathRecovery& r, int64_t now) {
  // Back and streaming for the limit: an old count. Back for less, or not back: the
  // same break, so that a path that keeps coming back only to break again still ends.
  if (r.attempts > 0 && r.phase == RecoveryPhase::NONE && now - r.backAt >= PATH_RECOVERY_LIMIT_MS)
    r = PathRecovery{};
  if (r.attempts == 0) r.firstBreak = now;
  if (r.attempts >= PATH_RECOVERY_ATTEMPTS || now - r.firstBreak >= PATH_RECOVERY_LIMIT_MS) {
    r = PathRecovery{};
    return RecoveryStep::CLOSE;
  }
  r.attempts++;
  r.phase = RecoveryPhase::REOPENING;
  return RecoveryStep::REOPEN;
}

bool RecoveryOnStreaming(PathRecovery& r, int64_t now) {
  const bool was = r.phase == RecoveryPhase::REOPENING;
  r.phase = RecoveryPhase::NONE;
  r.backAt = now;
  return was;
}

bool RecoveryExpired(const PathRecovery& r, int64_t now) {
  return r.phase == RecoveryPhase::REOPENING && now - r.firstBreak >= PATH_RECOVERY_LIMIT_MS;
}

bool PathRecovering(int w) {
  return ValidWindow(w) && windowInfo[w].viewerSockfd != 0 && (windowInfo[w].windowFlags & WINDOW_RECOVERING) != 0;
}

bool PathReopen(int w, const char* why) {
  if (!ValidWindow(w) || !windowInfo[w].viewerSockfd) return false;
  WindowInfo& win = windowInfo[w];
  PathRecovery& r = recoveries[w];
  // A record left from a window since closed (or played anew) counts nothing.
  if (!(win.windowFlags & WINDOW_RECOVERING) && r.phase == RecoveryPhase::REOPENING) r = PathRecovery{};
  if (RecoveryOnBroken(r, NowMs()) == RecoveryStep::CLOSE) {
    LogMessage("\n window %d path broken again (%s): no re-open left\n", w, why);
    return false;
  }
  LogMessage("\n window %d re-opens its path (%s), attempt %d, time = %u s\n", w, why, r.attempts, NowSeconds());
  CancelChannelOpens(w);
  LetGoOfEntries(win);
  win.windowFlags |= WINDOW_RECOVERING;
  // The re-open gets its own second attempt, and the camera a new identity.
  win.windowFlags &= static_cast<uint8_t>(~WINDOW_SECOND_TRY);
  DrawVtlId(win.mediaVtlId);
  const int rv = OpenP2PChannel(sockInfo, {.camId = win.cam_id,
                                           .password = win.ipc_passwd,
                                           .vtlId = win.mediaVtlId,
                                           .window = w,
                                           .chType = CH_MEDIA,
                                           .needControlCh = 1,
                                           .done = ReopenDone});
  if (rv == OPEN_OK || rv == OPEN_PENDING) return true;
  LogMessage("\n window %d re-open failed to start, rv = %d\n", w, rv);
  win.windowFlags &= static_cast<uint8_t>(~WINDOW_RECOVERING);
  r = PathRecovery{};
  return false;
}

unsigned PathRecoveryCheck(int64_t now, int64_t* wakeBy) {
  unsigned back = 0;
  for (int w = 0; w < MAX_WINDOWS; w++) {
    PathRecovery& r = recoveries[w];
    if (r.phase != RecoveryPhase::REOPENING) {
      if (r.attempts > 0 && !windowInfo[w].viewerSockfd) r = PathRecovery{};  // the count ends with the window
      continue;
    }
    if (!PathRecovering(w)) {
      r = PathRecovery{};  // stopped, closed or played anew meanwhile
      continue;
    }
    if (ChannelStreams(windowInfo[w])) {
      RecoveryOnStreaming(r, now);
      windowInfo[w].windowFlags &= static_cast<uint8_t>(~WINDOW_RECOVERING);
      LogMessage("\n window %d path back after %lld ms, time = %u s\n", w,
                 static_cast<long long>(now - r.firstBreak), NowSeconds());
      back |= 1u << w;
      continue;
    }
    if (RecoveryExpired(r, now)) {
      GiveUp(w, "time limit");
      continue;
    }
    const int64_t limit = r.firstBreak + PATH_RECOVERY_LIMIT_MS;
    if (wakeBy && limit < *wakeBy) *wakeBy = limit;
  }
  return back;
}
