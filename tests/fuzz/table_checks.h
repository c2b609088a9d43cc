// What every fuzz target on the socket and window tables checks after each input, and
// how it leaves them for the next.
#pragma once
#include "core/tables.h"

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

// Frees what the input left in use and clears both tables.
inline void FreeAllEntries() {
  for (SockInfo& s : sockInfo)
    if (s.inUse) FreeSockInfo(&s);
  ClearTables();
}
