// Turning a received datagram into a line (or a few) for people or for scripts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "frame.h"

namespace viewer {

struct Arrival {
  const uint8_t* data;
  size_t len;
  std::string from;  // "127.0.0.1:6037"
  const char* via;   // "reply" (the sending socket) or "viewer_port"
};

// Several lines, each ending in '\n'; withHex adds the datagram's bytes.
std::string FormatHuman(const Arrival& a, const Message& m, bool withHex);
// One JSON object and a '\n':
// {"type":..,"type_name":..,"window":..,"vars":{..},"via":..,"from":..,"hex":..[,"error":..]}
std::string FormatJson(const Arrival& a, const Message& m);

}  // namespace viewer
