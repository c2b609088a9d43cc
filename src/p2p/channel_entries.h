// Small steps on the entries of a channel that both halves of the channel opening take.
#pragma once
#include "core/tables.h"

// Frees entry and clears every reference of window (0 or 1; other values: none) to it,
// so the window never points at a free entry.
void ReleaseChannelEntry(int window, SockInfo* entry);
// Closes the entry's socket and forgets it; the entry itself stays taken.
void CloseEntrySocket(SockInfo* entry);
// Copies a camera password into an entry: at most 16 characters, always terminated.
void CopyChannelPassword(SockInfo* entry, const char* password);
