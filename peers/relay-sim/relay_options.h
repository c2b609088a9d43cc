// Command line of relay-sim.
#pragma once
#include <cstdint>

#include "../shared/tunnel_server.h"

constexpr uint16_t RELAY_DEFAULT_PORT = 8000;       // the service's tunnels
constexpr uint16_t RELAY_DEFAULT_LINK_PORT = 8001;  // the cameras' links

struct RelayOptions {
  uint32_t addrNet;    // listening address, network order
  uint16_t port;       // tunnels, host order
  uint16_t linkPort;   // camera links, host order
  uint16_t sourcePort; // UDP media source for the benchmarks, host order; 0 none
  uint32_t sourceFromNet; // the one sender besides 127.0.0.0/8 the source takes, network order; 0 none
  TunnelFaults faults;
  bool logMedia;       // a line for every raw media payload (by default the first each way per tunnel)
  bool quiet;
};

enum : int { RELAY_OPT_OK = 0, RELAY_OPT_HELP = 1, RELAY_OPT_ERROR = -1 };

int ParseRelayOptions(int argc, char** argv, RelayOptions* opts);
