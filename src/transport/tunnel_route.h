// Where a tunnel's connections go and leave from, for the phone's address events: a
// relayed window's path leaves with the address its tunnel's connections use, or when a
// new address takes the route to what they connect to.
#pragma once
#include <cstdint>

// Main thread: the address the tunnel of that identity connects to (the proxy when one
// is set, else the relay) and the local address its input connection leaves from (0 when
// it has none), both in network order. False when no such tunnel is listed unreleased.
bool TunnelRouteLocked(uint32_t tunnelID, uint32_t* serverIp, uint32_t* localIp);
