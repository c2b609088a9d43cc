// Small steps on the entries of a channel that both halves of the channel opening take.
#pragma once
#include <cstdint>

#include "core/tables.h"

// The receive buffer of a window's media channel socket: room for a burst of video, or
// for a batch the tunnel thread hands over at once.
constexpr int MEDIA_RCVBUF_BYTES = 524288;

// Frees entry and clears every window's reference to it, so no window points at a free
// entry. nullptr is allowed.
void FreeChannelEntry(SockInfo* entry);
// Draws a fresh 4-byte channel identity (vtl_id) from the kernel's random source;
// never all zero.
void DrawVtlId(uint8_t* id);
// Sends len bytes of buf from the entry's socket to its peer; false when the entry has
// no socket (handle 0) or the send fell short.
bool SendToPeer(SockInfo* entry, const uint8_t* buf, int len);
// Closes the entry's socket and forgets it; the entry itself stays taken.
void CloseEntrySocket(SockInfo* entry);
// Copies a camera password into an entry: at most 16 characters, always terminated.
void CopyChannelPassword(SockInfo* entry, const char* password);
