// The tunnel thread: it owns the HTTP tunnels to the relay and its servers, and speaks
// with the main thread's tunnel channel entries in tunnel-thread packets over loopback
// (transport/tunnel_pkt.h).
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "platform/net.h"
#include "platform/readset.h"

struct Tunnel;

// The thread's loop.
int HttpTunnelThread();
// Handles one datagram on the tunnel thread's socket sock from the entry at from.
// 0 handled, -1 not a tunnel-thread packet (or not from a tunnel entry), -2 creation
// refused, -3 no such tunnel.
int ProcessP2PcMainThreadPackets(SOCKET sock, uint8_t* packet, int length, const sockaddr_in* from);
// One turn of the loop: destroys the released tunnels, waits on every tunnel's
// connections, the opens and joins under way and the thread's own socket own, and acts
// on what is ready. For the loop and for tests.
void TunnelThreadTurn(SOCKET own);
// Unlinks and destroys every released tunnel but a lingering one: a released tunnel
// whose next POST still connects stays listed (found by nobody, only its join watched)
// until that connect is decided, at most TUNNEL_CLOSE_JOIN_WAIT_MS from its release, so
// that the frames held for it and the close request reach the relay.
void DestroyReleasedTunnels();
// Acts on one complete data frame (or the end, n < 0) of a tunnel; with the mutex held
// by nobody. For the loop and for tests.
void HandleTunnelRead(Tunnel* tunnel, int n);
// Reads a readable input connection once and acts on every whole frame it brought (or
// on the end), the packets for the main thread sent together and in order.
void ReadTunnelInput(Tunnel* tunnel);
// Moves on the POSTs joining the tunnels after a wait on set (waited false: only their
// deadlines count); a tunnel left without output (its join failed or timed out, or a
// write found the output closed) ends with the close notice, as when the relay ends it.
// A released tunnel's join is moved on too, and its end tells nobody (it lingered only
// for that connect). For the loop and for tests.
void StepTunnelJoins(Tunnel* const* tunnels, int count, const ReadSet* set, bool waited);

