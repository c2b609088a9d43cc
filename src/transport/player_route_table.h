// The straight way for a relayed window's media: the camera's RTP/RTCP that reaches the
// tunnel thread goes from there to the player's UDP ports, from the proxy's own track
// sockets, instead of being handed to the main loop first (a second thread woken for
// every datagram). The main thread publishes the route once window 0's tunnel channel
// streams and the player has named its ports; everything else (RTSP text, control and
// keep-alive answers, a track the player takes inside its connection) still goes
// through the main loop.
//
// Why the tunnel thread never sends on a socket the main thread closes: the route is
// written only by the main thread and only with the service mutex held, and the tunnel
// thread reads it and sends on its sockets only while it holds the mutex too. Every
// close of a track socket (ResetRtspContext: a new player, window 0 closing) clears the
// route under the mutex first, and a freed tunnel channel entry clears the route it
// fed; a track socket is otherwise never closed once bound. A window that closes and
// is used again gets a route of its own only when its own channel streams, matched by
// its tunnel identity and its entry's port, as the hand-over to the main loop is.
#pragma once
#include <atomic>
#include <cstdint>
#include <netinet/in.h>

#include "core/tables.h"

constexpr int PLAYER_ROUTE_TRACKS = 4;  // relay types 2..5: video RTP, RTCP, audio RTP, RTCP

struct PlayerRoute {
  uint32_t tunnelID;     // the window's tunnel; 0 = no route
  uint16_t entryPort;    // network order: the loopback port of its tunnel channel entry
  int entryIndex;        // that entry in the socket table
  SOCKET entryFd;
  SOCKET fd[PLAYER_ROUTE_TRACKS];         // the proxy's track socket by relay type - 2; 0 = not straight
  sockaddr_in to[PLAYER_ROUTE_TRACKS];    // the player's port for it
};

// Main thread: the route from now on (tunnelID 0: none), written under the service mutex.
void PublishPlayerRoute(const PlayerRoute& route);
// Main thread, without the mutex (it alone writes the route): the route published last.
const PlayerRoute& PublishedPlayerRoute();
// Any thread, without the mutex: the tunnel a route is published for (0: none), a hint
// only; what counts is the route read under the mutex.
uint32_t PlayerRouteTunnel();
// With the service mutex held by the caller: the published route, or nullptr.
const PlayerRoute* PlayerRouteLocked();
// Whether a relay packet is the camera's RTP/RTCP that a route may carry: a data packet
// of type 2..5 with at least one byte behind its header.
bool IsRoutableMedia(const uint8_t* pkt, int len);
