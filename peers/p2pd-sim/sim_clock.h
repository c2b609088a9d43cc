#pragma once
#include <cstdint>

// Monotonic milliseconds, for delays and registration ages.
int64_t SimNowMs();
