// The player's side of the proxy: its RTSP connection.
#include "core/clock.h"
#include "core/log.h"
#include "media/rtsp_context.h"
#include "media/rtsp_proxy.h"
#include "viewer/reply.h"

void HandleRtspProxySockets(const ReadSet* set) {
  if (rtsp_client.fd <= 0 || !ReadSetHas(set, rtsp_client.fd)) return;
  int n = SockRecv(rtsp_client.fd, rtsp_client.data, RTSP_DATA_SIZE);
  if (n == 0) {
    LogMessage("\n rtsp client close the connection, time = %u s\n", NowSeconds());
    ResetRtspContext();
    CloseWindow2VTL(0, 0);
    CloseWindowInfo(0);
    return;
  }
  if (n < 0) {
    LogMessage("\n error on recv() rtsp_client.fd = %d\n", rtsp_client.fd);
    return;
  }
  rtsp_client.dataLen = n;
  // No channel of window 0 is streaming yet, so the player's request is dropped.
}
