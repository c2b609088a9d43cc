// The phone's own network changes, heard from the host's address events: a window whose
// path left with the address it used is judged broken at once, instead of when its
// keep-alive or media silence runs out.
#pragma once
#include <cstdint>

#include "platform/netlink.h"
#include "platform/readset.h"

// Main loop start: opens the address-event socket (none on a platform without it).
void NetEventsOpen();
// Adds the socket to the loop's read set, raising maxFd.
void AddNetEventSocket(ReadSet* set, SOCKET* maxFd);
// Reads what the socket holds when it is readable, and acts on it.
void HandleNetEvents(const ReadSet* set);

// Whether ev breaks the path of a window that streams from localIp towards its camera,
// with routeSource the address the host would now send from towards that camera (0: no
// route). The address in use went away, or the new address took over the route.
bool AddressEventBreaksPath(const AddrEvent& ev, uint32_t localIp, uint32_t routeSource);
// Acts on the events: every streaming window whose path they break has its path judged
// broken (WindowPathBroken); a relayed window's path is its tunnel's connections, from
// the address they leave from towards the proxy or relay they connect to. The number of windows judged so.
int ApplyAddressEvents(const AddrEvent* events, int count);
