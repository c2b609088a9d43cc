// Building the request datagram of a command.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "options.h"

namespace viewer {

// Fills `out` with the datagram to send for opt.command. Returns false with a message
// in `err` when the command is unknown or lacks what it needs. `listen` gives an empty
// datagram (nothing is sent).
bool BuildRequest(const Options& opt, std::vector<uint8_t>* out, std::string* err);

}  // namespace viewer
