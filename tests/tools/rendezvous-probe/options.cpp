#include "options.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/cam_id.h"
#include "common/flags.h"

namespace {
const char* kUsage =
    "Usage: rendezvous-probe [flags] COMMAND...\n"
    "Runs the service's rendezvous operations against real rendezvous servers (for\n"
    "example p2pd-sim) and prints one result line per command, in the order given.\n"
    "\n"
    "Commands:\n"
    "  resolve   ResolveP2PdList on the --p2pd-host / --p2pd-fallback settings\n"
    "            resolve p2pd=A,B count=N fallback=F elapsed_ms=T\n"
    "  reach     ConnectionBetweenP2PcAndP2PdCheck\n"
    "            reach rv=R cnt=N ports=P,... reachable=X elapsed_ms=T\n"
    "  thread    the rendezvous thread's start-up checks: resolve, reach, start-up\n"
    "            checks done (the thread then goes on with the STUN list)\n"
    "            thread p2pd=A,B count=N fallback=F cnt=N ports=P,... reachable=X\n"
    "                   startup_pending=S elapsed_ms=T\n"
    "  wan       GetWanInfo\n"
    "            wan rv=R ip=A port=P seq=S reachable=X elapsed_ms=T\n"
    "  locate    LocateP2PdForSpecificCamID (needs --cam)\n"
    "            locate rv=R p2pd=A:P update=U nat=N model=M upnp=U fver=0xNN\n"
    "                   reachable=X elapsed_ms=T\n"
    "  auth      mVistrel_Authenticate_NB (sends only; answers are not read)\n"
    "            auth rv=R len=L seqno=S peer=A:P retx=N nexttx_ms=D elapsed_ms=T\n"
    "\n"
    "Flags (anywhere on the line; --flag=value works too):\n"
    "  --p2pd ADDR            a rendezvous server, once or twice: sets p2pd_ip and\n"
    "                         p2pd_ip_count directly (0.0.0.0 makes an empty slot)\n"
    "  --p2pd-host NAME       a host-name slot for resolve/thread, once or twice (\"\" =\n"
    "                         empty slot); without --p2pd-host and --p2pd-fallback the\n"
    "                         service's defaults stay\n"
    "  --p2pd-fallback ADDR   a fallback address slot, once or twice\n"
    "  --available-ports P,.. sets available_ports and available_port_cnt (up to 4;\n"
    "                         \"\" sets the count to 0)\n"
    "  --bind-port N          wan: the port its own socket binds to (default 0)\n"
    "  --caller-socket        wan, locate: pass a socket of the probe, bound to\n"
    "                         --bind-port, instead of 0 (a socket of their own)\n"
    "  --cam ID9              locate: the camera's nine-digit id, e.g. 001002003\n"
    "  --two-ports            locate: allow the second pass on port 123\n"
    "  --value TEXT           auth: variable 0xC0 (up to 16 bytes)\n"
    "  --c1/--c2/--c3 TEXT    auth: variables 0xC1..0xC3 (up to 20 bytes each)\n"
    "  --seq N                wan_query_seq before the first wan (default random)\n"
    "  --log-dir DIR          append the service's log lines, every category, to\n"
    "                         DIR/3g_debug.txt\n"
    "  --help                 this text\n"
    "\n"
    "R is the operation's result code; addresses are dotted, ports decimal, T the\n"
    "operation's wall time. Exit status: 0 when every command ran (whatever its\n"
    "result), 1 when a probe socket could not be made, 2 for a bad command line.\n";

bool Fail(const std::string& problem) {
  fprintf(stderr, "rendezvous-probe: %s (try --help)\n", problem.c_str());
  return false;
}

bool ParseAddr(const char* flag, const char* text, uint32_t* out) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return Fail(std::string(flag) + " " + text + ": not an IPv4 address");
  *out = a.s_addr;
  return true;
}

bool ParsePorts(const char* text, ProbeOptions* o) {
  o->availablePortCount = 0;
  std::string s = text;
  size_t at = 0;
  while (at < s.size()) {
    size_t comma = s.find(',', at);
    std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    long v = 0;
    if (o->availablePortCount == PROBE_MAX_PORTS) return Fail("--available-ports takes at most 4 ports");
    if (!cli::ParseLong(item.c_str(), 0, 65535, &v)) return Fail("--available-ports " + item + ": want 0..65535");
    o->availablePorts[o->availablePortCount++] = static_cast<uint16_t>(v);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return true;
}

bool ParseCam(const char* text, ProbeOptions* o) {
  if (cli::ParseCamId9(text, o->camId) != 0) return Fail(std::string("--cam ") + text + ": want nine digits, groups 001..256");
  o->camGiven = true;
  return true;
}

bool ParseCommand(const char* word, ProbeOptions* o) {
  static const struct {
    const char* name;
    ProbeCommand command;
  } kCommands[] = {{"resolve", ProbeCommand::Resolve}, {"reach", ProbeCommand::Reach},
                   {"thread", ProbeCommand::Thread},   {"wan", ProbeCommand::Wan},
                   {"locate", ProbeCommand::Locate},   {"auth", ProbeCommand::Auth}};
  for (const auto& c : kCommands) {
    if (strcmp(word, c.name) != 0) continue;
    if (o->commandCount == PROBE_MAX_COMMANDS) return Fail("too many commands");
    o->commands[o->commandCount++] = c.command;
    return true;
  }
  return Fail(std::string("unknown command ") + word);
}

}  // namespace

void PrintProbeUsage() { fputs(kUsage, stdout); }

int ParseProbeOptions(int argc, char** argv, ProbeOptions* o) {
  *o = ProbeOptions{};
  o->availablePortCount = -1;
  o->seq = -1;
  o->value = o->c1 = o->c2 = o->c3 = "";
  cli::Flags f("rendezvous-probe", PrintProbeUsage);
  f.Words([o](const char* word) { return ParseCommand(word, o); });
  f.Value("--p2pd", [o](const char* v) { return ParseAddr("--p2pd", v, &o->p2pd[o->p2pdCount++]); }, PROBE_MAX_SERVERS);
  // "" is an empty slot here, as in the service's settings.
  f.Value("--p2pd-host", [o](const char* v) { return o->hosts[o->hostCount++] = v, true; }, PROBE_MAX_SERVERS);
  f.Value("--p2pd-fallback", [o](const char* v) { return ParseAddr("--p2pd-fallback", v, &o->fallback[o->fallbackCount++]); },
          PROBE_MAX_SERVERS);
  f.Value("--available-ports", [o](const char* v) { return ParsePorts(v, o); });
  f.Number("--bind-port", 0, 65535, [o](long v) { o->bindPort = static_cast<uint16_t>(v); });
  f.Switch("--caller-socket", [o] { o->callerSocket = true; });
  f.Value("--cam", [o](const char* v) { return ParseCam(v, o); });
  f.Switch("--two-ports", [o] { o->twoPorts = true; });
  f.Value("--value", [o](const char* v) { return strlen(v) <= 16 ? (o->value = v, true) : Fail("--value is longer than 16 bytes"); });
  const char** cs[] = {&o->c1, &o->c2, &o->c3};
  static const char* const kCNames[] = {"--c1", "--c2", "--c3"};
  for (int k = 0; k < 3; k++) {
    const char* name = kCNames[k];
    const char** field = cs[k];
    f.Value(name, [name, field](const char* v) {
      if (strlen(v) > 20) return Fail(std::string(name) + " is longer than 20 bytes");
      *field = v;
      return true;
    });
  }
  f.Number("--seq", 0, 255, [o](long v) { o->seq = static_cast<int>(v); });
  f.Text("--log-dir", [o](const char* v) { return o->logDir = v, true; });
  const int rv = f.Parse(argc, argv);
  if (rv != cli::FLAGS_OK) return rv == cli::FLAGS_HELP ? PROBE_OPT_HELP : PROBE_OPT_ERROR;
  if (o->commandCount == 0) {
    Fail("no command given");
    return PROBE_OPT_ERROR;
  }
  for (int i = 0; i < o->commandCount; i++)
    if (o->commands[i] == ProbeCommand::Locate && !o->camGiven) {
      Fail("locate needs --cam");
      return PROBE_OPT_ERROR;
    }
  return PROBE_OPT_OK;
}
