#include "p2p/channel_entries.h"

#include <cstring>
#include <initializer_list>

#include "platform/readset.h"

namespace {
constexpr size_t PASSWORD_MAX = 16;
}

void ReleaseChannelEntry(int window, SockInfo* entry) {
  if (!entry) return;
  if (window >= 0 && window < MAX_WINDOWS) {
    WindowInfo& w = windowInfo[window];
    for (SockInfo** ref : {&w.p2pdSockInfo, &w.mediaSockInfo, &w.p2pdSockInfo2, &w.controlSockInfo})
      if (*ref == entry) *ref = nullptr;
  }
  FreeSockInfo(entry);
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
