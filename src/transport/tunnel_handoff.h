// The packets the tunnel thread hands to the main thread's entries, gathered while it
// reads one tunnel and then sent with one call (sendmmsg) instead of one each. Held
// packets are copies: the frame buffer they come from is reused for the next frame.
// Tunnel thread only.
#pragma once
#include <cstdint>

#include "platform/net.h"
#include "transport/tunnel.h"

constexpr int HANDOFF_MAX = 32;  // packets sent in one call

// Holds one packet of n (1..TUNNEL_BUF_SIZE) bytes for to, from s. A full batch, or one
// from another socket, is sent first, so the packets leave in the order they were held.
// false when n is out of range (nothing held).
bool HandOffHold(SOCKET s, const uint8_t* buf, int n, const sockaddr_in* to);
// Sends what is held, in order; a packet the socket refuses is logged and dropped, the
// rest go on.
void HandOffFlush();
