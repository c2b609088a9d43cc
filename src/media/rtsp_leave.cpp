// The player leaves: when it has played, the camera stops at once instead of streaming
// on until its own idle time-out.
#include "media/rtsp_leave.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/tables.h"
#include "media/rtsp_context.h"
#include "media/rtsp_interleaved.h"
#include "p2p/control_msg.h"
#include "viewer/reply.h"

void RtspPlayerClosed() {
  LogMessage("\n rtsp client close the connection, time = %u s\n", NowSeconds());
  const bool played = rtsp_client.setupSeen != 0;
  ResetRtspContext();
  if (!played) {
    LogMessage("\n rtsp client sent no SETUP, window 0 stays\n");
    return;
  }
  const int close = StopCameraOfWindow(0, nullptr);
  CloseWindow2VTL(0, 0, CloseReason::PLAYER);
  // Through a tunnel the window must outlive the close: closing it releases the tunnel.
  if (close != STOP_CLOSE_IN_TUNNEL) CloseWindowInfo(0);
}

void CloseRtspConnection() {
  RtspClient& c = rtsp_client;
  if (c.fd > 0) {
    ReadSetRemove(&g_readSet, c.fd);
    SockClose(c.fd);
  }
  c.fd = 0;
  ResetPlayerStream();  // what waited for this connection or was half read from it goes
  c.refusing = 0;
  c.setupSeen = 0;
}
