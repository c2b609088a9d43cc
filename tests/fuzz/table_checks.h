// What every fuzz target on the socket and window tables checks after each input, and
// how it leaves them for the next.
#pragma once
#include "core/tables.h"
#include "platform/net.h"

// A handle for an entry that never reads or sends: an unconnected TCP socket (0, no
// socket, when none can be had).
inline SOCKET DeadSocket() {
  SOCKET s = SockTcp();
  return s == INVALID_SOCKET ? 0 : s;
}

// No window may keep a reference to a freed entry.
inline void CheckWindowReferences() {
  for (const WindowInfo& w : windowInfo)
    for (const SockInfo* ref : {w.p2pdSockInfo, w.mediaSockInfo, w.p2pdSockInfo2, w.controlSockInfo})
      if (ref && !ref->inUse) __builtin_trap();
}

// A freed entry is all zero.
inline void CheckFreedEntry(const SockInfo* e) {
  if (!e->inUse && (e->sockfd != 0 || e->state != 0 || e->txMsg_len != 0)) __builtin_trap();
}

// Every entry: a freed one all zero, none holding more than its message buffers.
inline void CheckAllEntries() {
  for (const SockInfo& e : sockInfo) {
    CheckFreedEntry(&e);
    if (e.txMsg_len > TX_MSG_SIZE || e.keepAliveMsg_len > KEEP_ALIVE_MSG_SIZE) __builtin_trap();
  }
}

// Frees what the input left in use and clears both tables.
inline void FreeAllEntries() {
  for (SockInfo& s : sockInfo)
    if (s.inUse) FreeSockInfo(&s);
  ClearTables();
}
