/*
 * Turns the host's UTC file time into Unix time at several resolutions, and hands out local port
 * numbers.
 */
#include "core/clock.h"

#include "platform/random.h"
#include "platform/system.h"

uint16_t localPortState = 0;

void GetTimeOfDay(TimeOfDay* tv) {
  constexpr uint64_t kUnixEpoch = 116444736000000000ULL;  // 1970-01-01 in 100 ns since 1601
  uint64_t us = (UtcFileTime() - kUnixEpoch) / 10;
  tv->sec = static_cast<uint32_t>(us / 1000000);
  tv->usec = static_cast<uint32_t>(us % 1000000);
}

int64_t NowMs() {
  TimeOfDay tv;
  GetTimeOfDay(&tv);
  return static_cast<int64_t>(tv.sec) * 1000 + tv.usec / 1000;
}

uint32_t NowSeconds() {
  TimeOfDay tv;
  GetTimeOfDay(&tv);
  return tv.sec;
}

uint16_t NextLocalPort() {
  // 11249 still steps to 11250; the call after that draws a new start, 3250 plus 0 to 7999.
  if (localPortState != 0 && localPortState < 11250)
    localPortState++;
  else
    localPortState = static_cast<uint16_t>(3250 + RandomU16() % 8000);  // a stranger must not guess it
  return localPortState;
}
