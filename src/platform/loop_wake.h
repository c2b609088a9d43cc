// Waking the main loop from another thread: a handle the loop keeps in its read set,
// which becomes readable when LoopWake is called.
#pragma once
#include <cstdint>

#include "platform/net.h"

// The handle to wait on (made on first use, from any thread); INVALID_SOCKET when it
// cannot be made.
SOCKET LoopWakeHandle();
// Any thread: makes the handle readable until the loop drains it.
void LoopWake();
// The loop, before it looks at what other threads left for it: empties the handle.
void LoopWakeDrain();

// The loop's thread: a step of the turn that has work at deadlineMs (NowMs) asks for the
// loop's wait to end by then. The earliest asked since the last take counts.
void LoopWakeBy(int64_t deadlineMs);
// The earliest deadline asked since the last call (INT64_MAX: none), and forgets it.
int64_t LoopWakeByTake();
