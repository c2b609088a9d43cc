// Pieces the rendezvous queries share: the public-address query and its reply, and a
// bounded wait on one socket.
#pragma once
#include <cstdint>

#include "platform/net.h"

// Builds the 20-byte public-address query with seqno into buf and scrambles it.
void BuildWanInfoQuery(uint8_t* buf, uint8_t seqno);
// True when buf (len bytes, unscrambled in place) is a good public-address reply to
// the query with seqno.
bool IsWanInfoReply(uint8_t* buf, int len, uint8_t seqno);

// Waits up to ms for sock to become readable: 1 readable, 0 time-out, SOCKET_ERROR
// when the wait failed.
int WaitReadable(SOCKET sock, uint32_t ms);
// A rendezvous wait in milliseconds, after the test divisor.
uint32_t RendezvousWaitMs(uint32_t ms);
