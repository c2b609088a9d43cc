#include "media/rtsp_replay.h"

#include <cstring>

#include "core/log.h"
#include "media/player_queue.h"
#include "media/rtsp_context.h"
#include "media/rtsp_refuse.h"
#include "media/rtsp_session_ids.h"
#include "media/rtsp_text.h"
#include "p2p/media_liveness.h"

namespace {
constexpr int PLAYER_WINDOW = 0;  // the streaming player is window 0's

void Keep(int which, std::string_view text) {
  RtspClient& c = rtsp_client;
  memcpy(c.kept[which], text.data(), text.size());
  c.keptLen[which] = static_cast<int16_t>(text.size());
}

std::string_view KeptText(int which) {
  const RtspClient& c = rtsp_client;
  return {reinterpret_cast<const char*>(c.kept[which]), static_cast<size_t>(c.keptLen[which])};
}

// The player's requests held during the replay go in order, now mapped to the
// camera's new session.
void SendHeld() {
  RtspClient& c = rtsp_client;
  const int count = c.heldCount;
  c.heldCount = 0;
  for (int i = 0; i < count; i++) {
    RtspNotePlayerRequest({reinterpret_cast<const char*>(c.held[i]), static_cast<size_t>(c.heldLen[i])},
                          c.heldTrack[i]);
    SendRtspText(c.held[i], c.heldLen[i]);
  }
}

// Sends the first kept request from which on; nothing left ends the replay.
void SendKeptFrom(int which) {
  RtspClient& c = rtsp_client;
  for (; which < RTSP_KEPT_COUNT; which++) {
    if (c.keptLen[which] <= 0) continue;
    if (which == RTSP_KEPT_PLAY && MediaPaused(PLAYER_WINDOW)) continue;  // the player's PLAY resumes it
    c.replaying = static_cast<uint8_t>(which + 1);
    const std::string_view method = KeptText(which).substr(0, KeptText(which).find(' '));
    LogMessage("\n RTSP session to the camera again: %.*s\n", static_cast<int>(method.size()), method.data());
    SendRtspText(c.kept[which], c.keptLen[which]);
    return;
  }
  c.replaying = 0;
  SendHeld();
}
}  // namespace

void RtspNotePlayerRequest(std::string_view text, int setupTrack) {
  RtspClient& c = rtsp_client;
  if (text.size() > RTSP_DATA_SIZE) return;
  if (setupTrack == 1 || setupTrack == 2) {
    Keep(setupTrack == 1 ? RTSP_KEPT_SETUP_VIDEO : RTSP_KEPT_SETUP_AUDIO, text);
  } else if (RtspStartsWith(text, "PLAY ")) {
    Keep(RTSP_KEPT_PLAY, text);
    c.pauseCSeq[0] = 0;
    SetMediaPaused(PLAYER_WINDOW, false);
  } else if (RtspStartsWith(text, "PAUSE ")) {
    const std::string_view cseq = RtspRequestCSeq(text);
    const size_t n = cseq.size() < sizeof(c.pauseCSeq) ? cseq.size() : 0;
    memcpy(c.pauseCSeq, cseq.data(), n);
    c.pauseCSeq[n] = 0;
  }
}

bool RtspCameraAnswerTaken(std::string_view text) {
  RtspClient& c = rtsp_client;
  const std::string_view cseq = RtspRequestCSeq(text);
  if (c.pauseCSeq[0] != 0 && cseq == c.pauseCSeq) {
    c.pauseCSeq[0] = 0;
    if (RtspStartsWith(text, "RTSP/1.0 200")) SetMediaPaused(PLAYER_WINDOW, true);
  }
  if (c.replaying == 0) return false;
  const int which = c.replaying - 1;
  if (cseq.empty() || cseq != RtspRequestCSeq(KeptText(which))) return false;  // the player's own
  if (!RtspStartsWith(text, "RTSP/1.0 200")) {
    const std::string_view status = text.substr(0, text.find('\r'));
    LogMessage("\n the camera refused the session again: %.*s\n", static_cast<int>(status.size()), status.data());
  }
  RtspSessionFromReplay(text);  // before the next kept request, which may name the session
  SendKeptFrom(which + 1);
  return true;
}

bool RtspReplayStart() {
  RtspPlayerAddressRenew();
  SendKeptFrom(0);
  return rtsp_client.replaying != 0;
}

bool RtspReplaying() { return rtsp_client.replaying != 0; }

bool RtspHoldDuringReplay(std::string_view text, int setupTrack) {
  RtspClient& c = rtsp_client;
  if (c.replaying == 0 || text.empty() || text.size() > RTSP_DATA_SIZE) return false;
  if (c.heldCount >= RTSP_HELD_MAX) {
    char refusal[RTSP_REFUSAL_MAX];
    const int n = BuildRtspRefusal(RtspRequestCSeq(text), refusal);
    LogMessage("\n RTSP request of the player while the session comes back: no room, 503\n");
    PlayerQueueText(reinterpret_cast<const uint8_t*>(refusal), n);
    return true;
  }
  const int i = c.heldCount++;
  memcpy(c.held[i], text.data(), text.size());
  c.heldLen[i] = static_cast<int16_t>(text.size());
  c.heldTrack[i] = static_cast<uint8_t>(setupTrack);
  return true;
}
