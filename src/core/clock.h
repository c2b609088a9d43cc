// The service clock: Unix time from the host's UTC clock. NowMs drives every deadline.
#pragma once
#include <cstdint>

struct TimeOfDay {
  uint32_t sec;   // seconds since 1970-01-01 00:00:00 UTC
  uint32_t usec;  // remaining microseconds
};

void GetTimeOfDay(TimeOfDay* tv);
int64_t NowMs();        // milliseconds since 1970
// The deadline ms from now, in the unsigned form the socket entries keep (nextTx).
inline uint64_t DeadlineIn(int64_t ms) { return static_cast<uint64_t>(NowMs() + ms); }
uint32_t NowSeconds();  // the "time = %u s" of log lines

// The next local UDP port to try: upward from a random start in 3250..11249, never
// above 11250. Main thread only.
uint16_t NextLocalPort();
extern uint16_t localPortState;  // 0 at load
