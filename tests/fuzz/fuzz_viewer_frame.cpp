// Any datagram on the viewer link, decoded as the main loop does, then the camera
// identifier and viewer port read from the record as the request handler reads them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/log.h"
#include "viewer/frame.h"

namespace {
// The record followed by a guard: a write past the record shows even where the
// address sanitizer sees only one object.
struct Guarded {
  ViewerRequest req;
  uint8_t guard[64];
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > VIEWER_MAX_DATAGRAM) return 0;  // the main loop's buffer never holds more
  // Every category on but no sink: the log lines are formatted, so their arguments are
  // checked too, and nothing is written.
  logSinks = 0;
  logCategories = 0xFFFFFFFFu;

  Guarded g;
  memset(g.guard, 0xA5, sizeof(g.guard));
  int rv = ReadViewerFrame(ByteReader(data, size), &g.req);
  for (uint8_t b : g.guard)
    if (b != 0xA5) __builtin_trap();
  if (rv != 0 && rv != -1 && rv != -2 && rv != -3 && rv != -5) __builtin_trap();
  if (rv != 0) return 0;

  uint8_t cam[3];
  ConvertIPCID(g.req.ipc_id, cam, 1);
  char text[10];
  ConvertIPCID(cam, text, 0);
  if (strlen(text) != 9) __builtin_trap();
  volatile uint16_t port = ViewerPortOf(&g.req);
  (void)port;
  return 0;
}
