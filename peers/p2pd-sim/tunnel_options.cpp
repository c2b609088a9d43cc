// The flags of the HTTP tunnel server and of the relay requests.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "common/flags.h"
#include "options.h"
#include "sim_log.h"

namespace {

constexpr uint16_t DEFAULT_TUNNEL_PORT = 80;

// Callers pass min 0 where port 0 has a meaning and 1 where it has none. On failure *out keeps its
// old value.
bool ParsePort(const char* text, long min, uint16_t* out) {
  long v = 0;
  if (!cli::ParseLong(text, min, 65535, &v)) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

void SetTunnelDefaults(SimOptions* opts) {
  opts->tunnelPort = DEFAULT_TUNNEL_PORT;
  // Address 0 means that no relay server was given, which is why --relay-server refuses 0.0.0.0.
  opts->relayIpNet = 0;
  opts->relayPort = 0;
  opts->relayAnswer = RELAY_ANSWER_RELAY;
}

const char* const kTunnelFlags[3] = {"--tunnel-port", "--relay-server", "--relay-answer"};

int ParseTunnelFlag(const char* flag, const char* value, SimOptions* opts) {
  if (strcmp(flag, "--tunnel-port") == 0) {
    if (!ParsePort(value, 0, &opts->tunnelPort)) {
      SimError("--tunnel-port %s: want 0..65535 (0: no tunnel server)", value);
      return -1;
    }
    return 0;
  }
  if (strcmp(flag, "--relay-server") == 0) {
    char ip[32];
    const char* colon = strrchr(value, ':');
    in_addr a{};
    const size_t n = colon ? static_cast<size_t>(colon - value) : 0;
    if (!colon || n >= sizeof ip) {
      SimError("--relay-server %s: want a.b.c.d:port", value);
      return -1;
    }
    memcpy(ip, value, n);
    ip[n] = '\0';
    // Any address, loopback, broadcast and 0.0.0.0 among them: what the service does with
    // a relay it must not use is tested with this.
    if (inet_pton(AF_INET, ip, &a) != 1 || !ParsePort(colon + 1, 1, &opts->relayPort)) {
      SimError("--relay-server %s: want a.b.c.d:port, port 1..65535", value);
      return -1;
    }
    opts->relayIpNet = a.s_addr;
    return 0;
  }
  if (strcmp(value, "relay") == 0) {
    opts->relayAnswer = RELAY_ANSWER_RELAY;
  } else if (strcmp(value, "none") == 0) {
    opts->relayAnswer = RELAY_ANSWER_NONE;
  } else if (strcmp(value, "unregistered") == 0) {
    opts->relayAnswer = RELAY_ANSWER_UNREGISTERED;
  } else {
    SimError("--relay-answer %s: want relay, none or unregistered", value);
    return -1;
  }
  return 0;
}

void PrintTunnelUsage() {
  printf(
      "\n"
      "HTTP tunnel server and relay requests (HTTP_TUNNEL_REQ_OP, over UDP and through a tunnel):\n"
      "  --tunnel-port N          TCP port of the HTTP tunnel server on --addr (default 80; 0: none)\n"
      "  --relay-server A:PORT    the relay server HTTP_TUNNEL_REP_OP names, any address\n"
      "                           (0.0.0.0 and loopback too; default: none)\n"
      "  --relay-answer KIND      relay (default): the relay server, or none when not given;\n"
      "                           none: its address with port 0 (no relay available);\n"
      "                           unregistered: cam_id zero (camera not registered here)\n");
}
