// Command line of rendezvous-probe.
#pragma once
#include <cstdint>

constexpr int PROBE_MAX_COMMANDS = 8;
constexpr int PROBE_MAX_SERVERS = 2;
constexpr int PROBE_MAX_PORTS = 4;

enum class ProbeCommand : uint8_t { Resolve, Reach, Thread, Wan, Locate, Auth };

struct ProbeOptions {
  ProbeCommand commands[PROBE_MAX_COMMANDS];  // run in this order
  int commandCount;
  uint32_t p2pd[PROBE_MAX_SERVERS];  // --p2pd, network order
  int p2pdCount;
  const char* hosts[PROBE_MAX_SERVERS];  // --p2pd-host, nullptr = not given
  int hostCount;
  uint32_t fallback[PROBE_MAX_SERVERS];  // --p2pd-fallback, network order
  int fallbackCount;
  uint16_t availablePorts[PROBE_MAX_PORTS];  // --available-ports, host order
  int availablePortCount;                    // -1: not given
  uint16_t bindPort;       // --bind-port
  bool callerSocket;       // --caller-socket
  uint8_t camId[3];        // --cam
  bool camGiven;
  bool twoPorts;           // --two-ports
  const char* value;       // --value (variable 0xC0)
  const char* c1;          // --c1, --c2, --c3 (variables 0xC1..0xC3)
  const char* c2;
  const char* c3;
  int seq;                 // --seq, -1: random
  const char* logDir;      // --log-dir, nullptr = no log
};

enum : int { PROBE_OPT_OK = 0, PROBE_OPT_HELP = 1, PROBE_OPT_ERROR = -1 };

// Fills opts; PROBE_OPT_ERROR after printing the problem to standard error.
int ParseProbeOptions(int argc, char** argv, ProbeOptions* opts);
void PrintProbeUsage();
