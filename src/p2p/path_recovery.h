// Recovery of a window whose path broke: instead of ending the play, the window's
// channel is opened again (a fresh port exchange for the same camera, direct first, the
// relay when the direct path cannot be had) while the window, its RTSP proxy session
// and the player's connection stay. The viewer hears nothing unless the path does not
// come back: then the window closes with reason network, as without recovery.
#pragma once
#include <cstdint>

#include "core/timeouts.h"  // PATH_RECOVERY_LIMIT_MS, PATH_RECOVERY_ATTEMPTS

// One window's recovery, the pure part.
enum class RecoveryPhase : uint8_t { NONE, REOPENING };
struct PathRecovery {
  RecoveryPhase phase;
  int attempts;        // re-opens since the first break
  int64_t firstBreak;  // NowMs of the first break; what the limit counts from
  int64_t backAt;      // NowMs the re-opened path last streamed again
};
enum class RecoveryStep : uint8_t { REOPEN, CLOSE };

// The path broke (again): REOPEN while attempts and time are left, else CLOSE (the
// record is then cleared). Only a path that has streamed for PATH_RECOVERY_LIMIT_MS
// since it came back breaks anew (a new count); one that breaks sooner (a relay that
// ends each tunnel a moment after it took it) is the same break, under the same limit
// from the first break and the same count.
RecoveryStep RecoveryOnBroken(PathRecovery& r, int64_t now);
// The re-opened path streams at now: the record leaves REOPENING, its count stays for
// a break that follows soon. True when it was re-opening.
bool RecoveryOnStreaming(PathRecovery& r, int64_t now);
// True when a re-opening record is past its limit at now.
bool RecoveryExpired(const PathRecovery& r, int64_t now);

// The window's side, main thread only.

// The window's path broke: its channel entries go (the caller has told the camera to
// close the old session) and a new channel is opened. False when no re-open is left or
// it could not start: the caller closes the window.
bool PathReopen(int window, const char* why);
// True while window's path is being re-opened.
bool PathRecovering(int window);
// Main loop, every turn: a re-opened window whose channel streams again is back (its
// bit, 1 << window, is set in the result, for the proxy to bring the camera's session
// back); one past its limit closes with reason network. *wakeBy gets the NowMs of the
// next limit (unchanged when none).
unsigned PathRecoveryCheck(int64_t now, int64_t* wakeBy);
