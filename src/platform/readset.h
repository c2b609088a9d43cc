// The counted read set the main loop waits on: at most 64 handles, kept in order.
// Removing a handle moves the later ones down one place, as the service relies on
// when it frees an entry in the middle of one select pass.
#pragma once
#include <cstdint>

#include "platform/net.h"

constexpr uint32_t READ_SET_MAX = 64;
constexpr uint32_t READ_SET_CONNECTS_MAX = 16;  // connects under way watched at once

struct ReadSet {
  uint32_t fd_count;               // handles in use
  SOCKET fd_array[READ_SET_MAX];   // in the order they were added
  // One handle whose write readiness is wanted besides (0: none). It is not one of the
  // counted handles: a connection with output waiting is watched for room without
  // taking a place of the set.
  SOCKET write_fd;
  bool write_ready;                // after SockSelect: write_fd can take data (or failed)
  // Connects under way, watched until they are decided (writable or failed); not
  // counted handles either.
  uint32_t connect_count;
  SOCKET connect_array[READ_SET_CONNECTS_MAX];
  bool connect_ready[READ_SET_CONNECTS_MAX];  // after SockSelect
};

void ReadSetZero(ReadSet* set);
// Adds s unless the set holds it already or is full; returns 0, or -1 when full.
int ReadSetAdd(ReadSet* set, SOCKET s);
// Removes the first handle equal to s, keeping the order of the rest.
void ReadSetRemove(ReadSet* set, SOCKET s);
bool ReadSetHas(const ReadSet* set, SOCKET s);
// Asks SockSelect to report when s can take data too (one handle; a later call replaces it).
void ReadSetWantWrite(ReadSet* set, SOCKET s);
// After SockSelect: s is the handle asked for and it can take data, or has failed.
bool ReadSetWritable(const ReadSet* set, SOCKET s);

// Watches a connect under way on s; -1 when READ_SET_CONNECTS_MAX are watched already.
int ReadSetAddConnect(ReadSet* set, SOCKET s);
// After SockSelect: the connect on s is decided (SockConnectResult tells how).
bool ReadSetConnectDone(const ReadSet* set, SOCKET s);

// Waits until one of the handles is readable, the write handle can take data, or
// timeoutUs passes. Afterwards the set holds only the readable handles, in their order,
// and write_ready says whether the write handle is ready. Returns the count of readable
// handles plus 1 when the write handle is ready plus the connects decided, 0 on time-out, or SOCKET_ERROR (last
// error set). maxFdPlusOne is accepted for the familiar call
// shape and not needed underneath.
int SockSelect(int maxFdPlusOne, ReadSet* set, long timeoutUs);

// The process-wide read set of the main loop: FreeSockInfo removes handles from it.
extern ReadSet g_readSet;
