// A camera id as people and scripts type it: nine digits, three per byte, each group
// the byte value plus one ("001002003" is 00 01 02). Only the groups 001..256 are ids.
#pragma once
#include <cstdint>

namespace cli {

// 0, or -1 (out untouched) when text is not nine digits in groups 001..256.
int ParseCamId9(const char* text, uint8_t out[3]);

}  // namespace cli
