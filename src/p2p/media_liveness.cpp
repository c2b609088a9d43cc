// Media liveness of the streaming windows, and what a broken path or a lost control
// channel comes to while media flows.
#include "p2p/media_liveness.h"

#include <cstring>

#include "core/clock.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "p2p/channel_entries.h"
#include "p2p/control_msg.h"
#include "p2p/p2p_msg.h"
#include "p2p/path_recovery.h"
#include "p2p/retransmit.h"
#include "transport/tunnel_list.h"
#include "viewer/reply.h"

namespace {
bool paused[MAX_WINDOWS];  // main thread only

bool ValidWindow(int w) { return w >= 0 && w < MAX_WINDOWS; }

// The window's own media entry when it streams over a direct path; a relayed window's
// tunnel tells its own end.
SockInfo* DirectStream(int w) {
  SockInfo* m = windowInfo[w].mediaSockInfo;
  if (!windowInfo[w].viewerSockfd || !m || !m->inUse || IsTunnel(m) || m->state != STATE_STREAMING) return nullptr;
  return m;
}

// The window's tunnel channel when it carries the stream through the relay: its media
// arrives through the tunnel thread, which notes it as the main loop does.
SockInfo* RelayedStream(int w) {
  SockInfo* t = windowInfo[w].p2pdSockInfo;
  if (!windowInfo[w].viewerSockfd || !t || !t->inUse || !IsTunnel(t) || t->state != STATE_HT_FW_VIDEO) return nullptr;
  return t;
}

bool Watched(int w) { return DirectStream(w) || RelayedStream(w); }
}  // namespace

void SetMediaPaused(int window, bool on) {
  if (!ValidWindow(window) || paused[window] == on) return;
  paused[window] = on;
  LogMessage("\n window %d player %s, time = %u s\n", window, on ? "paused" : "plays", NowSeconds());
  ForgetMediaArrival(window);  // silence counts from the first media after the PLAY
}

bool MediaPaused(int window) { return ValidWindow(window) && paused[window]; }

Liveness JudgeLiveness(bool streaming, int64_t lastMediaMs, int64_t now, bool keepAliveTimedOut) {
  // Until media came, a play has nothing to be silent about: the keep-alive decides.
  const bool heard = streaming && lastMediaMs != 0;
  if (heard && now - lastMediaMs > MEDIA_SILENCE_LIMIT_MS) return Liveness::PATH_BROKEN;
  if (!keepAliveTimedOut) return Liveness::FINE;
  return heard ? Liveness::KEEP_ALIVE_OVER_MEDIA : Liveness::CAMERA_GONE;
}

Liveness JudgeWindow(int w, int64_t now, bool keepAliveTimedOut) {
  if (!ValidWindow(w)) return keepAliveTimedOut ? Liveness::CAMERA_GONE : Liveness::FINE;
  return JudgeLiveness(DirectStream(w) != nullptr, MediaArrivedMs(w), now, keepAliveTimedOut);
}

CloseReason KeepAliveLostReason(const SockInfo* e) {
  return IsTunnel(e) && !TunnelAliveLocked(e->tunnelID) ? CloseReason::RELAY : CloseReason::CAMERA;
}

int64_t MediaLivenessCheck(int64_t now) {
  int64_t next = INT64_MAX;
  for (int w = 0; w < MAX_WINDOWS; w++) {
    if (!Watched(w) || paused[w]) {
      ForgetMediaArrival(w);  // the next play, or the media after a PLAY, starts unheard
      continue;
    }
    const int64_t last = MediaArrivedMs(w);
    if (JudgeLiveness(true, last, now, false) == Liveness::PATH_BROKEN) {
      WindowPathBroken(w, "media silent");
      continue;
    }
    if (last != 0 && last + MEDIA_SILENCE_LIMIT_MS + 1 < next) next = last + MEDIA_SILENCE_LIMIT_MS + 1;
  }
  return next;
}

void WindowPathBroken(int window, const char* why) {
  if (!ValidWindow(window) || !windowInfo[window].viewerSockfd) return;
  const int64_t last = MediaArrivedMs(window);
  LogMessage("\n window %d path broken (%s), last media %lld ms ago, time = %u s\n", window, why,
             static_cast<long long>(last ? NowMs() - last : -1), NowSeconds());
  // The old session ends towards the camera (best effort: the path may be gone), so it
  // never keeps two sessions for one window nor streams into a path no longer read.
  // Through a tunnel that still carries, the close goes ahead of the release the
  // re-open brings; a tunnel already ended takes nothing, and the camera's session ends
  // with the relay's side of it.
  StopCameraOfWindow(window, nullptr);
  ForgetMediaArrival(window);
  if (PathReopen(window, why)) return;
  CloseWindow2VTL(static_cast<uint8_t>(window), 0, CloseReason::NETWORK);
  CloseWindowInfo(window);
}

void MoveKeepAliveToMedia(int window) {
  if (!ValidWindow(window)) return;
  WindowInfo& win = windowInfo[window];
  SockInfo* media = DirectStream(window);
  if (!media) return;
  LogMessage("\n window %d control channel keep-alive lost while media flows: keep-alive moves to the media "
             "channel, time = %u s\n",
             window, NowSeconds());
  FreeChannelEntry(win.controlSockInfo);
  FreeChannelEntry(win.p2pdSockInfo2);
  // From now on the media channel carries the keep-alive, stop and close, as under
  // fast connect; its first keep-alive is the one resent.
  // The request is built in txMsg, which may hold a player's RTSP request waiting for
  // its answer: that one is put back, the keep-alive's copy stays in keepAliveMsg.
  uint8_t kept[sizeof(media->txMsg)];
  memcpy(kept, media->txMsg, sizeof(kept));
  const auto keptLen = media->txMsg_len;
  media->fastConnect = 1;
  media->keepAliveMsg_len = 0;
  ControlMsg2IPCOverMediaCH(media, window, KEEP_ALIVE_REQ_OP, STATE_KEEP_ALIVE, nullptr);
  memcpy(media->txMsg, kept, sizeof(kept));
  media->txMsg_len = keptLen;
}
