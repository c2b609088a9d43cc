// Whether a streaming window's path still carries its media. Each window keeps the time
// its camera's media last arrived; a streaming window, direct or relayed, whose media
// stays away for MEDIA_SILENCE_LIMIT_MS has lost its path, whatever its control channel
// says, and a control channel that times out while media still flows moves its
// keep-alive onto the media path instead of ending the window.
#pragma once
#include <cstdint>

#include "core/media_arrival.h"  // the arrival times it judges
#include "core/tables.h"
#include "core/timeouts.h"
#include "viewer/close_reason.h"

// The player of window paused it (its PAUSE was answered 200) or plays again (its next
// PLAY): while paused, the camera sends nothing by right, and silence says nothing.
void SetMediaPaused(int window, bool on);
bool MediaPaused(int window);

// What a window's media and keep-alive come to.
enum class Liveness : uint8_t {
  FINE,                   // nothing to do
  PATH_BROKEN,            // media went silent while streaming: the path is gone
  KEEP_ALIVE_OVER_MEDIA,  // the control channel is lost, media flows: keep the window on it
  CAMERA_GONE,            // the keep-alive is lost and no media tells otherwise: close
};
// streaming: the window carries the stream; lastMediaMs: MediaArrivedMs (0: none yet);
// keepAliveTimedOut: the control channel's keep-alive ran out of tries.
Liveness JudgeLiveness(bool streaming, int64_t lastMediaMs, int64_t now, bool keepAliveTimedOut);

// JudgeLiveness for window w as it stands: streaming when it carries the stream over a
// direct path.
Liveness JudgeWindow(int w, int64_t now, bool keepAliveTimedOut);

// Why the window closes when e's keep-alive went unanswered (Liveness::CAMERA_GONE): the
// keep-alive goes to the camera, directly or through the relay's tunnel, so an unanswered
// one says the camera (or its path) is gone, camera; relay only when e's tunnel has
// ended, so that nothing could reach the camera.
CloseReason KeepAliveLostReason(const SockInfo* e);

// Main loop, every turn: each window that streams, direct or through the relay's tunnel,
// and whose media stayed away past the limit has its path judged broken. Returns the NowMs by which the next such
// silence can come (INT64_MAX: no window to watch), for the loop's wait.
int64_t MediaLivenessCheck(int64_t now);

// The one place where a window's path is judged broken (its media went silent, the
// phone's address went away, or the relay's tunnel ended while it streamed): the camera
// is told to stop and close the old session, as a stop does (through the old tunnel too,
// best effort), so it never streams into a path no longer read, and the window's path is
// re-opened (PathReopen, which releases the old tunnel once the close is written). When no re-open is left or it
// cannot start, the viewer gets window_closed with reason network and the window closes.
void WindowPathBroken(int window, const char* why);

// The control channel of window w timed out while its media flows: the keep-alive moves
// onto the media channel, as under fast connect, and the control channel is given up.
// The media channel then carries stop and close too.
void MoveKeepAliveToMedia(int window);
