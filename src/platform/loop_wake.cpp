#include "platform/loop_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

SOCKET LoopWakeHandle() {
  // Thread-safe once: a poster and the loop may ask first at the same time.
  static const SOCKET fd = [] {
    const int h = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return h < 0 ? INVALID_SOCKET : static_cast<SOCKET>(h);
  }();
  return fd;
}

void LoopWake() {
  const SOCKET fd = LoopWakeHandle();
  if (fd == INVALID_SOCKET) return;
  const uint64_t one = 1;
  // A full counter is readable already: a failed write loses nothing.
  [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

void LoopWakeDrain() {
  const SOCKET fd = LoopWakeHandle();
  if (fd == INVALID_SOCKET) return;
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = read(fd, &count, sizeof count);
}

namespace {
int64_t wakeBy = INT64_MAX;  // the loop's thread only
}  // namespace

void LoopWakeBy(int64_t deadlineMs) {
  if (deadlineMs < wakeBy) wakeBy = deadlineMs;
}

int64_t LoopWakeByTake() {
  const int64_t t = wakeBy;
  wakeBy = INT64_MAX;
  return t;
}
