#include "media/rtsp_session_ids.h"

#include <cstring>

#include "core/log.h"
#include "media/rtsp_context.h"
#include "media/rtsp_text.h"

namespace {
// Room for a text of one relay packet whose id grows to the longest there is.
constexpr int MAPPED_MAX = RTSP_DATA_SIZE + RTSP_SESSION_ID_MAX;
char mapped[MAPPED_MAX];  // main thread only

std::string_view PlayerId() { return {rtsp_client.playerSession, rtsp_client.playerSessionLen}; }
std::string_view CameraId() { return {rtsp_client.cameraSession, rtsp_client.cameraSessionLen}; }

void SetId(char* to, uint16_t* toLen, std::string_view id) {
  memcpy(to, id.data(), id.size());
  *toLen = static_cast<uint16_t>(id.size());
}

// The id of a 2xx answer's Session header; empty when it has none it can read.
std::string_view AnswerId(std::string_view text) {
  RtspSessionField f;
  if (!RtspStartsWith(text, "RTSP/1.0 2") || FindRtspSession(text, &f) != RTSP_SESSION_FOUND) return {};
  return text.substr(static_cast<size_t>(f.at), static_cast<size_t>(f.len));
}

// text with its Session id from replaced by to; text itself when it names another id.
std::string_view Mapped(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty() || from == to) return text;  // before a re-open: nothing to map
  RtspSessionField f;
  if (FindRtspSession(text, &f) != RTSP_SESSION_FOUND) return text;
  if (text.substr(static_cast<size_t>(f.at), static_cast<size_t>(f.len)) != from) return text;
  const int n = ReplaceRtspSession(text, f, to, mapped, MAPPED_MAX);
  return n < 0 ? text : std::string_view(mapped, static_cast<size_t>(n));
}
}  // namespace

std::string_view RtspSessionToCamera(std::string_view text) {
  return Mapped(text, PlayerId(), CameraId());
}

std::string_view RtspSessionToPlayer(std::string_view text) {
  if (rtsp_client.playerSessionLen == 0) {
    const std::string_view id = AnswerId(text);
    if (!id.empty()) {
      SetId(rtsp_client.playerSession, &rtsp_client.playerSessionLen, id);
      SetId(rtsp_client.cameraSession, &rtsp_client.cameraSessionLen, id);
    }
    return text;
  }
  return Mapped(text, CameraId(), PlayerId());
}

void RtspSessionFromReplay(std::string_view text) {
  const std::string_view id = AnswerId(text);
  if (rtsp_client.playerSessionLen == 0 || id.empty() || id == CameraId()) return;
  SetId(rtsp_client.cameraSession, &rtsp_client.cameraSessionLen, id);
  LogMessage("\n the camera's RTSP session has a new id: the player's is mapped to it\n");
}
