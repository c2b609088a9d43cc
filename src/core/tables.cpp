#include "core/tables.h"

#include <cstring>
#include <mutex>

#include "core/log.h"
#include "platform/system.h"

SockInfo sockInfo[MAX_SOCK_INFO];
WindowInfo windowInfo[MAX_WINDOWS];
TableHooks tableHooks;

SockInfo* GetFreeSockInfo(const char* purpose) {
  for (int i = 0; i < MAX_SOCK_INFO; i++) {
    SockInfo* e = &sockInfo[i];
    if (e->inUse) continue;
    LogCat(LOG_CAT_LIFE, "\n GetFreeSockInfo sock[%d] = %p, msg = %s\n", i, static_cast<void*>(e), purpose);
    e->inUse = 1;
    return e;
  }
  return nullptr;
}

void FreeSockInfo(SockInfo* entry) {
  if (!entry) return;
  LogCat(LOG_CAT_LIFE, "\n FreeSockInfo %p, state = 0x%x\n", static_cast<void*>(entry), entry->state);
  if (tableHooks.entryFreed) tableHooks.entryFreed(entry);
  if (entry->sockfd != 0) {
    // A handle freed during a select pass must not look readable afterwards, even if
    // a new socket gets the same number in that pass.
    ReadSetRemove(&g_readSet, entry->sockfd);
    SockClose(entry->sockfd);
  }
  memset(entry, 0, sizeof(*entry));
}

int CloseWindowInfo(int window) {
  if (window < 0 || window > 1) {
    LogCat(LOG_CAT_ERROR, "\n Err - CloseWindowInfo %d Failed!!!\n", window);
    return -1;
  }
  if (tableHooks.windowClosing) tableHooks.windowClosing(window);
  WindowInfo& w = windowInfo[window];
  FreeSockInfo(w.p2pdSockInfo);
  FreeSockInfo(w.mediaSockInfo);
  FreeSockInfo(w.p2pdSockInfo2);
  FreeSockInfo(w.controlSockInfo);
  explicit_bzero(&w, sizeof(w));  // the proxy credentials go with it
  LogCat(LOG_CAT_P2P, "\n CloseWindowInfo %d OK!\n", window);
  return 0;
}

SockInfo* FindSockInfo(const uint8_t* vtlId, uint8_t sockfdType) {
  for (SockInfo& e : sockInfo) {
    if (!e.inUse) continue;
    // For the viewer type the identity is ignored and the first such entry is returned.
    if (sockfdType == SOCK_TYPE_VIEWER) {
      if (e.sockfd_type == SOCK_TYPE_VIEWER) return &e;
      continue;
    }
    if (vtlId && e.sockfd_type == sockfdType && memcmp(e.vtl_id, vtlId, 4) == 0) return &e;
  }
  return nullptr;
}

int8_t FindWindowNo(const SockInfo* entry, const uint8_t* vtlId) {
  // A pointer match wins; the identity is consulted only when entry is null or belongs to no
  // window.
  if (entry) {
    for (int8_t w = 0; w < MAX_WINDOWS; w++) {
      const WindowInfo& wi = windowInfo[w];
      if (wi.p2pdSockInfo == entry || wi.mediaSockInfo == entry || wi.p2pdSockInfo2 == entry ||
          wi.controlSockInfo == entry)
        return w;
    }
  }
  // A window whose identity was never drawn holds zero there: a zero identity names no
  // channel.
  static const uint8_t none[4] = {};
  if (vtlId && memcmp(vtlId, none, 4) != 0) {
    for (int8_t w = 0; w < MAX_WINDOWS; w++) {
      const WindowInfo& wi = windowInfo[w];
      if (memcmp(wi.mediaVtlId, vtlId, 4) == 0 || memcmp(wi.controlVtlId, vtlId, 4) == 0) return w;
    }
  }
  return -1;
}

void BuildReadSet(ReadSet* set) {
  for (const SockInfo& e : sockInfo)
    if (e.inUse && e.sockfd != 0) ReadSetAdd(set, e.sockfd);
}

SOCKET MaxSocket() {
  unsigned max = 0;
  for (const SockInfo& e : sockInfo)
    if (e.inUse && e.sockfd != 0 && static_cast<unsigned>(e.sockfd) > max)
      max = static_cast<unsigned>(e.sockfd);
  return static_cast<SOCKET>(max);
}

// A pointer outside the table gives -1 instead of a meaningless index.
int SockIndex(const SockInfo* entry) {
  if (entry < &sockInfo[0] || entry >= &sockInfo[MAX_SOCK_INFO]) return -1;
  return static_cast<int>(entry - &sockInfo[0]);
}

void SetTableHooks(const TableHooks& hooks) { tableHooks = hooks; }

// Only wipes memory: unlike FreeSockInfo it closes no socket and runs no hook, so handles still
// open must be closed beforehand.
void ClearTables() {
  memset(sockInfo, 0, sizeof(sockInfo));
  memset(windowInfo, 0, sizeof(windowInfo));
}
