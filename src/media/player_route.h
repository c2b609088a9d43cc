// Window 0's side of the straight media route (transport/player_route_table.h): the main
// thread publishes the route once window 0's tunnel channel streams and the player has
// named its ports, and takes it back before any track socket closes.
#pragma once

#include "transport/player_route_table.h"

// Main thread: brings the published route in line with window 0's channel and the
// player (called after each part of a main-loop turn; cheap when nothing changed).
void SyncPlayerRoute();
// Main thread: no route from now on (before a track socket closes).
void ClearPlayerRoute();
// Main thread: the entry is freed; the route it fed goes.
void PlayerRouteEntryFreed(int entryIndex);
