#include "cam_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

bool g_logTime = false;

void PrintLine(FILE* to, const char* prefix, const char* fmt, va_list ap, bool stamp) {
  if (prefix) fputs(prefix, to);
  vfprintf(to, fmt, ap);
  if (stamp) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Integer division cuts to whole milliseconds: 45999999 ns prints as .045.
    fprintf(to, " t=%lld.%03ld", static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000000);
  }
  fputc('\n', to);
  fflush(to);
}

}  // namespace

void SetCamLogTime(bool on) { g_logTime = on; }

void CamEvent(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  PrintLine(stdout, nullptr, fmt, ap, g_logTime);
  va_end(ap);
}

void CamError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  PrintLine(stderr, "ipcam-sim: ", fmt, ap, false);
  va_end(ap);
}
