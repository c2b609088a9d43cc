// The counted read set the main loop waits on: at most 64 handles, kept in order.
// Removing a handle moves the later ones down one place, as the service relies on
// when it frees an entry in the middle of one select pass.
#pragma once
#include <cstdint>

#include "platform/net.h"

constexpr uint32_t READ_SET_MAX = 64;

struct ReadSet {
  uint32_t fd_count;               // handles in use
  SOCKET fd_array[READ_SET_MAX];   // in the order they were added
};

void ReadSetZero(ReadSet* set);
// Adds s unless the set holds it already or is full; returns 0, or -1 when full.
int ReadSetAdd(ReadSet* set, SOCKET s);
// Removes the first handle equal to s, keeping the order of the rest.
void ReadSetRemove(ReadSet* set, SOCKET s);
bool ReadSetHas(const ReadSet* set, SOCKET s);

// Waits until one of the handles is readable or timeoutUs passes. Afterwards the set
// holds only the readable handles, in their order. Returns their count, 0 on time-out,
// or SOCKET_ERROR (last error set). maxFdPlusOne is accepted for the familiar call
// shape and not needed underneath.
int SockSelect(int maxFdPlusOne, ReadSet* set, long timeoutUs);

// The process-wide read set of the main loop: FreeSockInfo removes handles from it.
extern ReadSet g_readSet;
