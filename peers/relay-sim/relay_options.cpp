#include "relay_options.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "../shared/frames.h"
#include "../shared/peer_text.h"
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
      "  --log-media         a line for every raw media payload\n"
      "  --quiet             only the ready and stopped lines\n"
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
  for (int i = 1; i < argc; ++i) {
    char flag[64];
    const char* value = nullptr;
    const char* eq = strchr(argv[i], '=');
    if (strncmp(argv[i], "--", 2) == 0 && eq && static_cast<size_t>(eq - argv[i]) < sizeof flag) {
      memcpy(flag, argv[i], static_cast<size_t>(eq - argv[i]));
      flag[eq - argv[i]] = '\0';
      value = eq + 1;
    } else {
      snprintf(flag, sizeof flag, "%s", argv[i]);
    }
    auto needValue = [&]() -> const char* {
      if (value) return value;
      if (i + 1 >= argc) {
        RelayError("%s needs a value", flag);
        return nullptr;
      }
      return argv[++i];
    };
    // A number flag: its value within min..max.
    auto number = [&](long min, long max, long* out) -> bool {
      const char* v = needValue();
      if (!v) return false;
      if (!PeerParseInt(v, min, max, out)) {
        RelayError("%s %s: want %ld..%ld", flag, v, min, max);
        return false;
      }
      return true;
    };
    long n = 0;
    if (strcmp(flag, "--help") == 0 || strcmp(flag, "-h") == 0) {
      PrintUsage();
      return RELAY_OPT_HELP;
    } else if (strcmp(flag, "--quiet") == 0) {
      opts->quiet = true;
    } else if (strcmp(flag, "--log-media") == 0) {
      opts->logMedia = true;
    } else if (strcmp(flag, "--addr") == 0) {
      const char* v = needValue();
      if (!v) return RELAY_OPT_ERROR;
      if (inet_pton(AF_INET, v, &opts->addrNet) != 1) {
        RelayError("--addr %s: not an IPv4 address", v);
        return RELAY_OPT_ERROR;
      }
    } else if (strcmp(flag, "--port") == 0) {
      if (!number(1, 65535, &n)) return RELAY_OPT_ERROR;
      opts->port = static_cast<uint16_t>(n);
    } else if (strcmp(flag, "--link-port") == 0) {
      if (!number(1, 65535, &n)) return RELAY_OPT_ERROR;
      opts->linkPort = static_cast<uint16_t>(n);
    } else if (strcmp(flag, "--close-after") == 0) {
      if (!number(0, 86400, &n)) return RELAY_OPT_ERROR;
      opts->faults.closeAfterS = static_cast<int>(n);
    } else if (strcmp(flag, "--stall-after") == 0) {
      if (!number(0, 86400, &n)) return RELAY_OPT_ERROR;
      opts->faults.stallAfterS = static_cast<int>(n);
    } else if (strcmp(flag, "--fill") == 0) {
      if (!number(0, TF_MAX_PAYLOAD, &n)) return RELAY_OPT_ERROR;
      opts->faults.fillBytes = static_cast<int>(n);
    } else if (strcmp(flag, "--split") == 0) {
      if (!number(1, TF_MAX_PAYLOAD, &n)) return RELAY_OPT_ERROR;
      opts->faults.splitBytes = static_cast<int>(n);
    } else if (strcmp(flag, "--get-status") == 0) {
      if (!number(100, 999, &n)) return RELAY_OPT_ERROR;
      opts->faults.getStatus = static_cast<int>(n);
    } else if (strcmp(flag, "--get-version") == 0) {
      const char* v = needValue();
      int major = 0, minor = 0;
      char end = 0;
      if (!v || sscanf(v, "%d.%d%c", &major, &minor, &end) != 2 || major < 0 || major > 9 || minor < 0 || minor > 9) {
        RelayError("--get-version %s: want X.Y, single digits", v ? v : "");
        return RELAY_OPT_ERROR;
      }
      opts->faults.getMajor = major;
      opts->faults.getMinor = minor;
    } else {
      RelayError("unknown flag %s (try --help)", argv[i]);
      return RELAY_OPT_ERROR;
    }
  }
  if (opts->port == opts->linkPort) {
    RelayError("--port and --link-port must differ");
    return RELAY_OPT_ERROR;
  }
  return RELAY_OPT_OK;
}
