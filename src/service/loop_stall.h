// The main loop notices when it did not run for a while (the process stopped, the host
// suspended): what queued meanwhile is old, and silence it could not hear is not the path's.
#pragma once
#include <cstdint>

#include "core/timeouts.h"

// Marks the points of a turn on the boot clock; a span between two marks that runs past
// the time the loop meant to spend there (its select wait, or nothing) by more than
// LOOP_STALL_MS is a stall.
class LoopStallWatch {
 public:
  // now: BootClockMs; meantMs: the wait since the last mark (0 between the steps of a
  // turn). True when the loop stalled since the last mark.
  bool Mark(int64_t now, int64_t meantMs) {
    const bool stalled = last_ != 0 && now - last_ > meantMs + LOOP_STALL_MS;
    last_ = now;
    return stalled;
  }

 private:
  int64_t last_ = 0;
};
