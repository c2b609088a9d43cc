#include "p2p/channel_entries.h"

#include <cstring>
#include <initializer_list>

#include "platform/net.h"
#include "platform/random.h"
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
  // A stranger who guesses the identity could speak for the camera; zero is no identity.
  uint32_t v = 0;
  while (v == 0) v = RandomU32();
  for (int i = 0; i < 4; i++) id[i] = static_cast<uint8_t>(v >> (8 * i));  // least significant first
}

bool SendToPeer(SockInfo* entry, const uint8_t* buf, int len) {
  // Handle 0 is no socket of the entry's: after a failed send it has none.
  if (!entry || entry->sockfd == 0 || !buf || len <= 0) return false;
  return SockSendTo(entry->sockfd, buf, len, &entry->peer) == len;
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
