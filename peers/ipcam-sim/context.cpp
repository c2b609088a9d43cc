#include "context.h"

#include <ctime>

#include "cam_log.h"

int64_t CamNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void StepAnswered(CamContext& cam, Step s) {
  if (cam.silent || s != cam.opts->silentAfter) return;
  cam.silent = true;
  CamEvent("silent after=%s", StepName(s));
}

void FormatAddr(const CamContext& cam, const sockaddr_in& addr, char* out, size_t size) {
  if (IsRelayAddr(addr)) {
    FormatRelayAddr(addr, cam.slots, out, size);
    return;
  }
  PeerFormatAddr(addr, out, size);
}
