// A clock that runs on through a suspend of the host and a stop of the process
// (CLOCK_BOOTTIME), for noticing that the main loop itself did not run.
#pragma once
#include <cstdint>

int64_t BootClockMs();
