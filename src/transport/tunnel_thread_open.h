// The tunnels the tunnel thread is opening for creation requests of the main thread.
// They are not listed until open, so nothing is carried into them before; the entry
// that asked gets HTTP_TUNNEL_CREATED_OP or HTTP_TUNNEL_CREATE_FAIL_OP when the open
// ends, and the other tunnels are served meanwhile. Tunnel thread only.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "platform/net.h"
#include "platform/readset.h"

constexpr int TUNNEL_OPENS_MAX = static_cast<int>(READ_SET_CONNECTS_MAX);

// Starts the tunnel that the creation request for tunnelID (P2P part p of n bytes,
// 20 at least) from the entry at from asks for. 0 under way, -2 refused (answered).
int StartTunnelCreate(SOCKET sock, uint32_t tunnelID, const uint8_t* p, int n, const sockaddr_in* from);
// Answers a creation request (its P2P part p, TT_CREATE_P2P_LEN bytes) with
// HTTP_TUNNEL_CREATE_FAIL_OP; -2.
int RefuseTunnelCreate(SOCKET sock, const uint8_t* p, const sockaddr_in* from);
// How many opens are under way.
int TunnelOpensUnderWay();
// Adds the socket each open waits on to set and shortens *timeoutUs to the nearest
// of their deadlines.
void WatchTunnelOpens(ReadSet* set, long* timeoutUs);
// Moves every open on after a wait on set (waited false: the wait failed, nothing is
// ready, only the deadlines count); an open that ends is answered to its entry.
void StepTunnelOpens(const ReadSet* set, bool waited);
