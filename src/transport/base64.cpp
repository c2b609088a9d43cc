#include "transport/base64.h"

#include <cstdint>
#include <cstdlib>

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

int encode_base64(const void* data, size_t length, char** text) {
  *text = nullptr;
  if (length == 0) return 0;
  if (length > (static_cast<size_t>(INT32_MAX) / 4) * 3 - 2) return -1;  // the count is an int
  const size_t chars = (length + 2) / 3 * 4;
  char* out = static_cast<char*>(malloc(chars + 1));
  if (!out) return -1;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  size_t o = 0;
  for (size_t i = 0; i < length; i += 3) {
    const size_t left = length - i;
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    if (left > 1) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (left > 2) v |= in[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 0x3F];
    out[o++] = kAlphabet[(v >> 12) & 0x3F];
    out[o++] = left > 1 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out[o++] = left > 2 ? kAlphabet[v & 0x3F] : '=';
  }
  out[o] = 0;
  *text = out;
  return static_cast<int>(o);
}
