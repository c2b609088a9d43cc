#include "core/tables.h"

#include <cstring>
#include <mutex>

#include "core/log.h"
#include "media/rtsp_context.h"
#include "platform/system.h"
#include "tunnel/tunnel_list.h"
#include "tunnel/tunnel_pkt.h"
#include "tunnel/tunnel_proxy.h"

SockInfo sockInfo[MAX_SOCK_INFO];
WindowInfo windowInfo[MAX_WINDOWS];
RtspClient rtsp_client;

SockInfo* GetFreeSockInfo(const char* purpose) {
  for (int i = 0; i < MAX_SOCK_INFO; i++) {
    SockInfo* e = &sockInfo[i];
    if (e->inUse) continue;
    LogCat(0x10, "\n GetFreeSockInfo sock[%d] = %p, msg = %s\n", i, static_cast<void*>(e), purpose);
    e->inUse = 1;
    return e;
  }
  return nullptr;
}

void FreeSockInfo(SockInfo* entry) {
  if (!entry) return;
  LogCat(0x10, "\n FreeSockInfo %p, state = 0x%x\n", static_cast<void*>(entry), entry->state);
  if (entry->tunnelID != 0) ReleaseTunnelLocked(entry->tunnelID);
  if (IsTunnel(entry)) SetTunnelEntryPort(SockIndex(entry), 0);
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
    LogCat(0x4, "\n Err - CloseWindowInfo %d Failed!!!\n", window);
    return -1;
  }
  if (window == 0) ResetRtspContext();  // the streaming player belongs to window 0
  WindowInfo& w = windowInfo[window];
  FreeSockInfo(w.p2pdSockInfo);
  FreeSockInfo(w.mediaSockInfo);
  FreeSockInfo(w.p2pdSockInfo2);
  FreeSockInfo(w.controlSockInfo);
  ForgetTunnelProxy(window);
  explicit_bzero(&w, sizeof(w));  // the proxy credentials go with it
  LogCat(0x20, "\n CloseWindowInfo %d OK!\n", window);
  return 0;
}

SockInfo* FindSockInfo(const uint8_t* vtlId, uint8_t sockfdType) {
  for (SockInfo& e : sockInfo) {
    if (!e.inUse) continue;
    if (sockfdType == SOCK_TYPE_VIEWER) {
      if (e.sockfd_type == SOCK_TYPE_VIEWER) return &e;
      continue;
    }
    if (vtlId && e.sockfd_type == sockfdType && memcmp(e.vtl_id, vtlId, 4) == 0) return &e;
  }
  return nullptr;
}

int8_t FindWindowNo(const SockInfo* entry, const uint8_t* vtlId) {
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

void ResetRtspContext() {
  for (SOCKET s : {rtsp_client.fd, rtsp_client.rtpV_srv_fd, rtsp_client.rtcpV_srv_fd,
                   rtsp_client.rtpA_srv_fd, rtsp_client.rtcpA_srv_fd})
    if (s != 0) {
      ReadSetRemove(&g_readSet, s);
      SockClose(s);
    }
  memset(&rtsp_client, 0, sizeof(rtsp_client));
}

int SockIndex(const SockInfo* entry) {
  if (entry < &sockInfo[0] || entry >= &sockInfo[MAX_SOCK_INFO]) return -1;
  return static_cast<int>(entry - &sockInfo[0]);
}

void ClearTables() {
  memset(sockInfo, 0, sizeof(sockInfo));
  memset(windowInfo, 0, sizeof(windowInfo));
}
