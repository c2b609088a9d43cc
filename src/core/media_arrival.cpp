#include "core/media_arrival.h"

#include <atomic>

#include "core/clock.h"
#include "core/tables.h"

namespace {
// Stored by the main loop and the tunnel thread, read by the main loop.
std::atomic<int64_t> lastMedia[MAX_WINDOWS];

bool ValidWindow(int w) { return w >= 0 && w < MAX_WINDOWS; }
}  // namespace

void NoteMediaArrived(int window) {
  if (ValidWindow(window)) lastMedia[window].store(NowMs(), std::memory_order_relaxed);
}

int64_t MediaArrivedMs(int window) {
  return ValidWindow(window) ? lastMedia[window].load(std::memory_order_relaxed) : 0;
}

void ForgetMediaArrival(int window) {
  if (ValidWindow(window)) lastMedia[window].store(0, std::memory_order_relaxed);
}

void MediaLivenessRestart(int64_t now) {
  for (auto& t : lastMedia) {
    int64_t seen = t.load(std::memory_order_relaxed);
    // A store of the tunnel thread meanwhile is as new as now: keep whichever is later.
    while (seen != 0 && seen < now && !t.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
}
