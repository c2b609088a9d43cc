/*
 * Reads the groups into a local array first, so a bad third group cannot leave the caller with two
 * new bytes.
 */
#include "common/cam_id.h"

#include <cstring>

namespace cli {

int ParseCamId9(const char* text, uint8_t out[3]) {
  if (!text || strlen(text) != 9) return -1;
  uint8_t id[3];
  for (int k = 0; k < 3; ++k) {
    int n = 0;
    for (int d = 0; d < 3; ++d) {
      const char c = text[3 * k + d];
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 256) return -1;
    // The group 256 gives 255, the largest byte value.
    id[k] = static_cast<uint8_t>(n - 1);
  }
  memcpy(out, id, 3);
  return 0;
}

}  // namespace cli
