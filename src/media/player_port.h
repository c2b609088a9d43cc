// The player's port in the play reply of a relayed play.
#pragma once
#include <cstdint>

#include "core/tables.h"

constexpr uint16_t PLAYER_PORT_FIRST = 40000;
constexpr uint16_t PLAYER_PORT_SPAN = 20000;  // 40000..59999
constexpr int PLAYER_PORT_TRIES = 11;

// The draw of a port (a random 16-bit value); tests put a scripted one in its place.
extern uint16_t (*playerPortDraw)();

// A port between 40000 and 59999 that was free on 127.0.0.1 a moment ago (probed, not
// held), in network order; 0 when eleven draws are taken or no socket can be made.
uint16_t CreateBindingWithVTL(const SockInfo* entry);
