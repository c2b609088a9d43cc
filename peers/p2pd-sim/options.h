// Command line of p2pd-sim.
#pragma once
#include <cstdint>

constexpr uint16_t SIM_AUTH_PORT = 27537;
constexpr int SIM_MAX_PORTS = 16;
constexpr uint16_t SIM_DEFAULT_PORTS[] = {27540, 123, 161, 53};
// The most STUN servers a STUN-list answer carries: its length is one byte.
constexpr int SIM_MAX_STUN_LIST = 60;

// How the answers from one rendezvous port go wrong on purpose.
struct PortFaults {
  bool silent;       // receive and ignore
  bool badChecksum;  // checksum byte off by one
  bool staleSeq;     // the request's seqno - 1: an answer to the query before
  bool wrongOp;      // the request's own opcode instead of the answer's
  bool wrongMagic;   // a camera's magic (0x77) instead of 0x99
  int delayMs;       // -1: the global --delay-ms
};

struct SimOptions {
  uint32_t addrNet;                 // listening address, network order
  uint16_t ports[SIM_MAX_PORTS];    // rendezvous ports, host order
  int portCount;
  bool authPort;                    // also listen on 27537
  bool quiet;
  int delayMs;                      // every answer this late, unless a port says otherwise
  uint16_t faultPorts[SIM_MAX_PORTS * 2];
  PortFaults faults[SIM_MAX_PORTS * 2];
  int faultCount;
  bool stunList;                    // answer STUN_LIST_REQ_OP (--stun-list given)
  uint32_t stunIp[SIM_MAX_STUN_LIST];  // network order
  int stunCount;
  // The HTTP tunnel server and the relay requests (tunnel_options.cpp).
  uint16_t tunnelPort;              // TCP port of the tunnel server (80); 0: none
  uint32_t relayIpNet;              // relay server named in HTTP_TUNNEL_REP_OP, network order; 0: none
  uint16_t relayPort;               // host order
  uint8_t relayAnswer;              // RelayAnswer
};

// What HTTP_TUNNEL_REP_OP says (--relay-answer).
enum RelayAnswer : uint8_t {
  RELAY_ANSWER_RELAY = 0,         // the relay server of --relay-server (none when not given)
  RELAY_ANSWER_NONE = 1,          // the relay's address with port 0: no relay available
  RELAY_ANSWER_UNREGISTERED = 2,  // cam_id zero: the camera is not registered here
};

enum : int {
  OPT_OK = 0,
  OPT_HELP = 1,   // --help was given and printed
  OPT_ERROR = -1, // message already printed
};

// Fills opts and registers the cameras given. OPT_OK, OPT_HELP or OPT_ERROR.
int ParseOptions(int argc, char** argv, SimOptions* opts);
// The faults of a port (all off for a port without any).
PortFaults FaultsOf(const SimOptions& opts, uint16_t port);
void PrintUsage();

// tunnel_options.cpp: the defaults, the flags and their usage lines.
void SetTunnelDefaults(SimOptions* opts);
// The names of the tunnel server's flags, each with a value.
extern const char* const kTunnelFlags[3];
// 0, or -1 with the message printed.
int ParseTunnelFlag(const char* flag, const char* value, SimOptions* opts);
void PrintTunnelUsage();
