// Why a window closed, as the window_closed indication tells the viewer: a text
// variable of its own, which a viewer that does not know it skips as any unknown one.
#pragma once
#include <cstdint>

// Variable 80 of window_closed: "camera", "player", "network", "relay" or "viewer".
constexpr uint8_t VAR_CLOSE_REASON = 80;

enum class CloseReason : uint8_t {
  CAMERA,   // the camera stopped answering (directly or through a tunnel that carries),
            // refused or closed the channel
  PLAYER,   // the streaming player left
  NETWORK,  // the path broke and could not be recovered, or the phone's network went away
  RELAY,    // the relay ended or refused the tunnel, or no relay was left to try
  VIEWER,   // the viewer's own stop or exit
};

constexpr const char* CloseReasonText(CloseReason r) {
  switch (r) {
    case CloseReason::CAMERA: return "camera";
    case CloseReason::PLAYER: return "player";
    case CloseReason::NETWORK: return "network";
    case CloseReason::RELAY: return "relay";
    case CloseReason::VIEWER: return "viewer";
  }
  return "camera";
}
