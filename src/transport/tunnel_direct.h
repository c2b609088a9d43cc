// The camera's RTP/RTCP that the tunnel thread sends to the player itself, along the
// route the main thread published (media/player_route.h), gathered while it reads one
// tunnel and sent with one call per track socket. Tunnel thread only.
#pragma once
#include <cstdint>

#include "transport/tunnel_list.h"

constexpr int DIRECT_MAX = 32;  // packets sent in one pass

// Holds the frame's packet (n bytes of buf, relay header included) for the player when
// it is RTP/RTCP and a route is published for t's tunnel; false when it is not one for
// the route (the caller hands it over as before). A full batch is sent first.
bool DirectHold(const Tunnel* t, const uint8_t* buf, int n);
// Sends what is held, in order, under the service mutex, where the route still names
// each packet's tunnel, entry and track; what it no longer names is held for the main
// loop instead (HandOffHold), so the caller's HandOffFlush must follow.
void DirectFlush();
