// The clock and the local-port generator.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "platform/system.h"

namespace {
// The tick value at which the clock reads 0 ms. Ticks are tenths of a microsecond, so 10000 of
// them make one millisecond.
constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
uint64_t fixedTime = 0;
uint64_t FixedClock() { return fixedTime; }

// The replaced clock is shared by the whole process, so TearDown must remove it, or ClockRealTime
// would read fixedTime.
class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUtcClockForTest(FixedClock); }
  void TearDown() override { SetUtcClockForTest(nullptr); }
};

TEST_F(ClockTest, MillisecondsAndSecondsFromTheUtcClock) {
  // Fractions are cut, not rounded: 12.345678 s gives 12345 ms, and 9 ticks give 0 µs.
  struct { uint64_t ticks; int64_t ms; uint32_t sec; uint32_t usec; } cases[] = {
      {kUnixEpoch, 0, 0, 0},
      {kUnixEpoch + 123456780, 12345, 12, 345678},  // 12.345678 s
      {kUnixEpoch + 9, 0, 0, 0},                    // below one microsecond
      {kUnixEpoch + 17671680000000000ULL, 1767168000000, 1767168000, 0},
  };
  for (auto c : cases) {
    fixedTime = c.ticks;
    TimeOfDay tv;
    GetTimeOfDay(&tv);
    EXPECT_EQ(tv.sec, c.sec);
    EXPECT_EQ(tv.usec, c.usec);
    EXPECT_EQ(NowMs(), c.ms);
    EXPECT_EQ(NowSeconds(), c.sec);
  }
}

TEST(ClockRealTime, IsAfter2020) { EXPECT_GT(NowSeconds(), 1577836800u); }

TEST(NextLocalPortTest, RunsUpwardAndRestartsAfter11250) {
  // State 0 forces a fresh draw. As that is at most 11249, the next port is first + 1 without a
  // restart.
  localPortState = 0;
  uint16_t first = NextLocalPort();
  EXPECT_GE(first, 3250);
  EXPECT_LE(first, 11249);
  EXPECT_EQ(NextLocalPort(), first + 1);

  localPortState = 11249;
  EXPECT_EQ(NextLocalPort(), 11250);
  // The draw is random, so the range is tried 200 times.
  for (int i = 0; i < 200; i++) {
    localPortState = 11250;
    uint16_t p = NextLocalPort();
    ASSERT_GE(p, 3250);
    ASSERT_LE(p, 11249) << "a fresh start is drawn in 3250..11249";
  }
}
}  // namespace
