// A clock the test moves: while it is in use, the service's UTC clock reads fakeNowMs.
#pragma once
#include <cstdint>

#include "platform/system.h"

namespace support {

inline int64_t fakeNowMs = 0;  // milliseconds since 1970

// As the host gives the time: 100-nanosecond intervals since 1601.
inline uint64_t FakeUtc() { return 116444736000000000ULL + static_cast<uint64_t>(fakeNowMs) * 10000; }

constexpr int64_t kFakeStartMs = 1767168000000;  // any time will do

inline void UseFakeClock(int64_t startMs = kFakeStartMs) {
  fakeNowMs = startMs;
  SetUtcClockForTest(FakeUtc);
}
inline void UseRealClock() { SetUtcClockForTest(nullptr); }

}  // namespace support
