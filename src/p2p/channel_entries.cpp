#include "p2p/channel_entries.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/readset.h"

namespace {
constexpr size_t PASSWORD_MAX = 16;
}

void FreeChannelEntry(SockInfo* entry) {
  if (!entry) return;
  for (WindowInfo& w : windowInfo)
    for (SockInfo** ref : {&w.p2pdSockInfo, &w.mediaSockInfo, &w.p2pdSockInfo2, &w.controlSockInfo})
      if (*ref == entry) *ref = nullptr;
  FreeSockInfo(entry);
}

void DrawVtlId(uint8_t* id) {
  uint16_t lo = static_cast<uint16_t>(rand() & 0xFFFF), hi = static_cast<uint16_t>(rand() & 0xFFFF);
  uint32_t v = lo | (static_cast<uint32_t>(hi) << 16);
  for (int i = 0; i < 4; i++) id[i] = static_cast<uint8_t>(v >> (8 * i));  // least significant first
}

void CloseEntrySocket(SockInfo* entry) {
  if (!entry || entry->sockfd == 0) return;
  // The handle may be reused at once; it must not look readable in this select pass.
  ReadSetRemove(&g_readSet, entry->sockfd);
  SockClose(entry->sockfd);
  entry->sockfd = 0;
}

void CopyChannelPassword(SockInfo* entry, const char* password) {
  memset(entry->ipc_passwd, 0, sizeof(entry->ipc_passwd));
  if (password) strncpy(entry->ipc_passwd, password, PASSWORD_MAX);
}
