// The start-up report to the host: which ports the main loop ended up with.
#include "core/globals.h"
#include "core/tables.h"
#include "pomrex/settings.h"
#include "service/service.h"

namespace {
void (*startedHook)(const PomrexStarted&) = nullptr;  // set before Run, read by the main thread

bool RtspListenerOpen() {
  for (const SockInfo& e : sockInfo)
    if (e.inUse && e.sockfd_type == SOCK_TYPE_RTSP) return true;
  return false;
}
}  // namespace

void PomrexOnStarted(void (*hook)(const PomrexStarted& started)) { startedHook = hook; }

void ReportStarted(uint16_t askedViewerLinkPort) {
  if (!startedHook) return;
  PomrexStarted s{};
  s.viewerLinkPort = serviceListenPort;
  s.askedViewerLinkPort = askedViewerLinkPort;
  s.rtspPort = rtspListenPort;
  s.rtspListening = RtspListenerOpen();
  startedHook(s);
}
