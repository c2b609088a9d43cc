#include "relay_options.h"

#include <arpa/inet.h>
#include <cstdio>
#include <string>

#include "../shared/frames.h"
#include "common/flags.h"
#include "relay_log.h"

namespace {

void PrintUsage() {
  printf(
      "usage: relay-sim [flags]\n"
      "A relay server for tests and demos: takes the service's HTTP tunnels (POST/GET pairs),\n"
      "answers TUNNEL_CONNECT_REQ_OP for a camera that keeps a link open to it, and passes\n"
      "the tunnel's packets between the service and that camera.\n"
      "\n"
      "  --addr A            listen on IPv4 address A (default 127.0.0.1)\n"
      "  --port N            TCP port of the service's tunnels (default %u)\n"
      "  --link-port N       TCP port of the cameras' links (default %u)\n"
      "  --close-after S     close every tunnel S seconds after it opened (REQ_CLOSE, then both\n"
      "                      connections)\n"
      "  --stall-after S     S seconds after a tunnel opened, stop forwarding either way\n"
      "                      (connections stay open, frames are read and dropped)\n"
      "  --fill N            before every frame to the service, a REQ_FILL_BYTE and a REQ_FILL\n"
      "                      of N zero bytes (0..%d)\n"
      "  --split N           frames to the service leave in sends of at most N bytes (1..%d),\n"
      "                      with TCP no-delay: one segment each\n"
      "  --get-status CODE   answer the service's GET with this status (default 200)\n"
      "  --get-version X.Y   answer the GET with this HTTP version (default 1.1)\n"
      "  --head-delay S      send the POST's and the GET's response heads S seconds late\n"
      "                      (0..600; the tunnel opens then)\n"
      "  --drip MS           send the GET's response head one byte every MS ms (1..60000)\n"
      "  --head-faults-from N  --head-delay and --drip apply from the Nth tunnel on (default 1)\n"
      "  --source-port N     UDP port on --addr: each datagram from 127.0.0.0/8 goes to every\n"
      "                      connected tunnel as one media frame (a benchmark's sender)\n"
      "  --source-from IP    the source port also takes the datagrams of this one address (a\n"
      "                      sender on another host, as the relay is on a host of its own)\n"
      "  --log-media         a line for every raw media payload\n"
      "  --quiet             only the ready and stopped lines and closes that lost data\n"
      "  --help              this text\n"
      "\n"
      "Flags may also be written --flag=value. Stops on SIGTERM or SIGINT (exit 0); exit 1\n"
      "when a port cannot be bound, 2 on bad flags.\n",
      RELAY_DEFAULT_PORT, RELAY_DEFAULT_LINK_PORT, TF_MAX_PAYLOAD, TF_MAX_PAYLOAD);
  fflush(stdout);
}

}  // namespace

int ParseRelayOptions(int argc, char** argv, RelayOptions* opts) {
  *opts = RelayOptions{};
  inet_pton(AF_INET, "127.0.0.1", &opts->addrNet);
  opts->port = RELAY_DEFAULT_PORT;
  opts->linkPort = RELAY_DEFAULT_LINK_PORT;
  opts->faults = TsDefaultFaults();
  cli::Flags f("relay-sim", PrintUsage);
  TunnelFaults* tf = &opts->faults;
  f.Switch("--quiet", [opts] { opts->quiet = true; });
  f.Switch("--log-media", [opts] { opts->logMedia = true; });
  f.Value("--addr", [&](const char* v) {
    if (inet_pton(AF_INET, v, &opts->addrNet) != 1) return f.Fail(std::string("--addr ") + v + ": not an IPv4 address");
    return true;
  });
  f.Number("--port", 1, 65535, [opts](long n) { opts->port = static_cast<uint16_t>(n); });
  f.Number("--link-port", 1, 65535, [opts](long n) { opts->linkPort = static_cast<uint16_t>(n); });
  f.Number("--source-port", 1, 65535, [opts](long n) { opts->sourcePort = static_cast<uint16_t>(n); });
  f.Value("--source-from", [&](const char* v) {
    if (inet_pton(AF_INET, v, &opts->sourceFromNet) != 1 || opts->sourceFromNet == 0)
      return f.Fail(std::string("--source-from ") + v + ": not an IPv4 address");
    return true;
  });
  f.Number("--close-after", 0, 86400, [tf](long n) { tf->closeAfterS = static_cast<int>(n); });
  f.Number("--stall-after", 0, 86400, [tf](long n) { tf->stallAfterS = static_cast<int>(n); });
  f.Number("--fill", 0, TF_MAX_PAYLOAD, [tf](long n) { tf->fillBytes = static_cast<int>(n); });
  f.Number("--split", 1, TF_MAX_PAYLOAD, [tf](long n) { tf->splitBytes = static_cast<int>(n); });
  f.Number("--head-delay", 0, 600, [tf](long n) { tf->headDelayS = static_cast<int>(n); });
  f.Number("--drip", 1, 60000, [tf](long n) { tf->dripMs = static_cast<int>(n); });
  f.Number("--head-faults-from", 1, 1000000, [tf](long n) { tf->headFaultsFrom = static_cast<int>(n); });
  f.Number("--get-status", 100, 999, [tf](long n) { tf->getStatus = static_cast<int>(n); });
  f.Value("--get-version", [&](const char* v) {
    int major = 0, minor = 0;
    char end = 0;
    if (sscanf(v, "%d.%d%c", &major, &minor, &end) != 2 || major < 0 || major > 9 || minor < 0 || minor > 9)
      return f.Fail(std::string("--get-version ") + v + ": want X.Y, single digits");
    tf->getMajor = major;
    tf->getMinor = minor;
    return true;
  });
  const int rv = f.Parse(argc, argv);
  if (rv == cli::FLAGS_HELP) return RELAY_OPT_HELP;
  if (rv != cli::FLAGS_OK) return RELAY_OPT_ERROR;
  if (opts->port == opts->linkPort) {
    RelayError("--port and --link-port must differ");

    return RELAY_OPT_ERROR;
  }
  return RELAY_OPT_OK;
}
