// The player's session id and the camera's: a channel re-opened under the same window
// gets a new session from the camera, with a new id, while the player goes on with the
// id its first SETUP answer gave it. The proxy keeps both and maps one to the other in
// the Session header, both ways; until a re-open they are the same and nothing changes.
#pragma once
#include <string_view>

// A player's request on its way to the camera: the text to send, the player's id put
// back to the camera's current one. Anything else (no or an unreadable Session header,
// another id, no room) is the text as it is.
std::string_view RtspSessionToCamera(std::string_view text);
// A camera's answer on its way to the player: the text to send, the camera's current id
// replaced by the player's (a timeout kept as the camera gave it). The first 2xx answer
// with a Session names the player's id.
std::string_view RtspSessionToPlayer(std::string_view text);
// A camera's answer to a request sent again on a re-opened channel: a 2xx one with a
// Session names the camera's current id.
void RtspSessionFromReplay(std::string_view text);
