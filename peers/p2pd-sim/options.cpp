/*
 * Turns the command line of p2pd-sim into a filled SimOptions. ParseOptions writes the defaults
 * first, binds one handler to each flag, lets the flag parser call them, and then checks what can
 * only be judged once all flags are known. Not everything lands in the struct: cameras go straight
 * into the camera table and the port delta into g_portDelta. Faults and per-port delays share one
 * list keyed by port, filled through FaultsFor and read back later with FaultsOf.
 */
#include "options.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "broker.h"
#include "common/flags.h"
#include "camera_table.h"
#include "sim_clock.h"
#include "sim_log.h"

namespace {

constexpr int MAX_DELAY_MS = 600000;

// "27540,123" into ports; false on a bad or repeated port or too many.
bool ParsePortList(const char* text, uint16_t* ports, int* count) {
  // strtok writes terminators into the text it splits, so it works on a copy. It also skips empty
  // pieces, so "27540,,123" gives two ports.
  char buf[256];
  if (strlen(text) >= sizeof buf) return false;
  strcpy(buf, text);
  *count = 0;
  for (char* tok = strtok(buf, ","); tok; tok = strtok(nullptr, ",")) {
    long v = 0;
    if (!cli::ParseLong(tok, 1, 65535, &v) || *count >= SIM_MAX_PORTS) return false;
    // A repeated port is refused here, since a second socket for it could not be bound later.
    for (int i = 0; i < *count; ++i) {
      if (ports[i] == v) return false;
    }
    ports[(*count)++] = static_cast<uint16_t>(v);
  }
  return *count > 0;
}

// Finds the fault entry of a port or adds one, so that several flags naming the same port build up
// a single entry. Returns nullptr once SIM_MAX_PORTS * 2 (32) different ports have entries; a port
// already in the list is still found then. The pointer leads into opts and is used by the flag
// handlers to set their one field.
PortFaults* FaultsFor(SimOptions* opts, uint16_t port) {
  for (int i = 0; i < opts->faultCount; ++i) {
    if (opts->faultPorts[i] == port) return &opts->faults[i];
  }
  if (opts->faultCount >= SIM_MAX_PORTS * 2) return nullptr;
  const int i = opts->faultCount++;
  opts->faultPorts[i] = port;
  opts->faults[i] = PortFaults{};
  // Zero would be a real setting, "no delay for this port", so a new entry is marked -1 to keep
  // following --delay-ms until --delay sets it.
  opts->faults[i].delayMs = -1;
  return &opts->faults[i];
}

// "A,B,..." (IPv4 addresses) or "none" into the STUN list; false on a bad address or
// too many.
bool ParseStunList(const char* text, SimOptions* opts) {
  // Set even for an empty list: the server then answers with a count of 0, whereas without the
  // flag it does not answer.
  opts->stunList = true;
  opts->stunCount = 0;
  if (strcmp(text, "none") == 0 || *text == '\0') return true;
  // An IPv4 address in text is at most 15 characters, plus its comma makes 16, so 60 addresses and
  // the terminator fit in 961 bytes.
  char buf[SIM_MAX_STUN_LIST * 16 + 1];
  if (strlen(text) >= sizeof buf) return false;
  strcpy(buf, text);
  for (char* tok = strtok(buf, ","); tok; tok = strtok(nullptr, ",")) {
    in_addr a{};
    if (opts->stunCount >= SIM_MAX_STUN_LIST || inet_pton(AF_INET, tok, &a) != 1) return false;
    // s_addr is already in network order and is stored that way, ready to be copied into the
    // answer.
    opts->stunIp[opts->stunCount++] = a.s_addr;
  }
  return true;
}

// Flags that take a list of ports and switch one fault on for each.
struct FaultFlag {
  const char* name;
  // A pointer to member: it picks which bool of a PortFaults the flag sets, so one handler serves
  // the whole table.
  bool PortFaults::*field;
};
constexpr FaultFlag kFaultFlags[] = {
    {"--silent-ports", &PortFaults::silent},
    {"--bad-checksum-ports", &PortFaults::badChecksum},
    {"--stale-seq-ports", &PortFaults::staleSeq},
    {"--wrong-op-ports", &PortFaults::wrongOp},
    {"--wrong-magic-ports", &PortFaults::wrongMagic},
};

}  // namespace

void PrintUsage() {
  printf(
      "usage: p2pd-sim [flags]\n"
      "A rendezvous server for tests and demos: answers public-address and camera-location\n"
      "queries on the rendezvous UDP ports, registers cameras that register themselves\n"
      "(ipcam-sim) and passes the port exchange between them and the service, and logs\n"
      "viewer-authentication requests.\n"
      "\n"
      "  --addr A                 listen on IPv4 address A (default 127.0.0.1)\n"
      "  --ports P,P,...          rendezvous ports to serve (default 27540,123,161,53)\n"
      "  --no-auth-port           do not listen on 27537 (viewer authentication)\n"
      "  --camera CAMERA          register a camera; repeatable. CAMERA is\n"
      "                           ID9,ip:port,update,nat,model,upnp,fver\n"
      "                             ID9     nine digits, each group a byte plus one (001002003)\n"
      "                             update  age of the registration in seconds, as reported\n"
      "                                     (the service refuses more than 40), or 'live' for\n"
      "                                     seconds since p2pd-sim started\n"
      "                             nat, model, upnp, fver  bytes, decimal or 0x hex\n"
      "  --cameras FILE           register the cameras of FILE, one CAMERA a line, # comments;\n"
      "                           repeatable; a later line for the same id replaces the earlier\n"
      "  --port-delta N           port adjustment (0..65535) put in a brokered port-information\n"
      "                           answer when the service announces nat_assign_order 5 and the\n"
      "                           WAN addresses differ (default 0)\n"
      "  --stun-list A,...        answer STUN_LIST_REQ_OP with these IPv4 addresses (up to 60;\n"
      "                           'none' or '' for an empty list); without it the request\n"
      "                           is logged and not answered\n"
      "  --silent-ports P,...     receive on these ports and never answer\n"
      "  --bad-checksum-ports P,... answer with the checksum byte off by one\n"
      "  --stale-seq-ports P,...  answer with the seqno of the query before (request's - 1)\n"
      "  --wrong-op-ports P,...   answer with the request's opcode in place of the answer's\n"
      "  --wrong-magic-ports P,...  answer with magic 0x77 in place of 0x99\n"
      "  --delay-ms N             send every answer N ms late (0..%d)\n"
      "  --delay PORT:MS          send the answers of one port MS ms late; repeatable,\n"
      "                           overrides --delay-ms for that port\n"
      "  --quiet                  no rx/tx/auth/register/broker lines\n"
      "  --help                   this text\n"
      "\n"
      "Flags may also be written --flag=value. Faults of one port combine.\n"
      "Stops on SIGTERM or SIGINT (exit 0); exit 1 when a port cannot be bound, 2 on bad flags.\n",
      MAX_DELAY_MS);
  PrintTunnelUsage();
  fflush(stdout);
}

// Returns a copy, and for a port without an entry one with all faults off and delayMs -1, so that
// the caller falls back to the global delay.
PortFaults FaultsOf(const SimOptions& opts, uint16_t port) {
  for (int i = 0; i < opts.faultCount; ++i) {
    if (opts.faultPorts[i] == port) return opts.faults[i];
  }
  PortFaults none{};
  none.delayMs = -1;
  return none;
}

int ParseOptions(int argc, char** argv, SimOptions* opts) {
  *opts = SimOptions{};
  // The defaults are written before parsing, so a flag only has to overwrite what it names.
  inet_pton(AF_INET, "127.0.0.1", &opts->addrNet);
  for (uint16_t p : SIM_DEFAULT_PORTS) opts->ports[opts->portCount++] = p;
  opts->authPort = true;
  SetTunnelDefaults(opts);
  // Read once, so that all cameras given by --camera and --cameras are registered against the same
  // moment, however long the parsing takes.
  const int64_t nowMs = SimNowMs();

  cli::Flags f("p2pd-sim", PrintUsage);
  f.Switch("--quiet", [opts] { opts->quiet = true; });
  f.Switch("--no-auth-port", [opts] { opts->authPort = false; });
  f.Value("--addr", [&](const char* v) {
    if (inet_pton(AF_INET, v, &opts->addrNet) != 1) return f.Fail(std::string("--addr ") + v + ": not an IPv4 address");
    return true;
  });
  f.Value("--ports", [&](const char* v) {
    if (!ParsePortList(v, opts->ports, &opts->portCount))
      return f.Fail(std::string("--ports ") + v + ": want distinct ports 1..65535 separated by commas (at most " +
                    std::to_string(SIM_MAX_PORTS) + ")");
    return true;
  });
  f.Value("--camera", [&](const char* v) {
        CameraRecord rec{};
        char err[400];
        // ParseCameraEntry leaves its reason in err, which becomes part of the flag's error
        // message.
        if (ParseCameraEntry(v, nowMs, &rec, err, sizeof err) != 0) return f.Fail(std::string("--camera: ") + err);
        if (CameraTableRegister(rec) != 0)
          return f.Fail("--camera: camera table full (" + std::to_string(CAMERA_TABLE_MAX) + ")");
        return true;
      }, cli::FLAG_ANY);
  f.Text("--cameras", [&](const char* v) {
        char err[600];
        if (LoadCameraFile(v, nowMs, err, sizeof err) != 0) return f.Fail(std::string("--cameras: ") + err);
        return true;
      }, cli::FLAG_ANY);
  f.Value("--stun-list", [&](const char* v) {
    if (!ParseStunList(v, opts))
      return f.Fail(std::string("--stun-list ") + v + ": want up to " + std::to_string(SIM_MAX_STUN_LIST) +
                    " IPv4 addresses separated by commas, or none");
    return true;
  });
  f.Number("--port-delta", 0, 65535, [](long v) { g_portDelta = static_cast<uint16_t>(v); });
  f.Number("--delay-ms", 0, MAX_DELAY_MS, [opts](long v) { opts->delayMs = static_cast<int>(v); });
  f.Value("--delay", [&](const char* v) {
        char buf[64];
        long port = 0, ms = 0;
        const char* colon = strchr(v, ':');
        // The length is tested before the copy; a missing colon also ends here, with ok false.
        bool ok = colon && strlen(v) < sizeof buf;
        if (ok) {
          strcpy(buf, v);
          // The colon has the same offset in the copy as in v, so cutting there leaves the port in
          // buf while the milliseconds are read from v. For "27540:250" that gives port 27540 and
          // 250 ms.
          buf[colon - v] = '\0';
          ok = cli::ParseLong(buf, 1, 65535, &port) && cli::ParseLong(colon + 1, 0, MAX_DELAY_MS, &ms);
        }
        // A malformed value and a full fault list both give nullptr and share one message.
        PortFaults* pf = ok ? FaultsFor(opts, static_cast<uint16_t>(port)) : nullptr;
        if (!pf) return f.Fail(std::string("--delay ") + v + ": want PORT:MS with MS 0.." + std::to_string(MAX_DELAY_MS));
        pf->delayMs = static_cast<int>(ms);
        return true;
      }, cli::FLAG_ANY);
  // ParseTunnelFlag prints its own message, so this handler only passes on success or failure. The
  // name is captured by value because the handler runs in Parse, after the loop variable is gone.
  for (const char* name : kTunnelFlags)
    f.Value(name, [opts, name](const char* v) { return ParseTunnelFlag(name, v, opts) == 0; });
  for (const FaultFlag& ff : kFaultFlags) {
    f.Value(ff.name, [&f, opts, ff](const char* v) {
          // The list is parsed completely before any fault is set, so a bad list changes no entry.
          uint16_t ports[SIM_MAX_PORTS];
          int count = 0;
          if (!ParsePortList(v, ports, &count))
            return f.Fail(std::string(ff.name) + " " + v + ": want distinct ports 1..65535 separated by commas");
          for (int k = 0; k < count; ++k) {
            PortFaults* pf = FaultsFor(opts, ports[k]);
            if (!pf) return f.Fail(std::string(ff.name) + ": too many ports with faults");
            pf->*(ff.field) = true;
          }
          return true;
        }, cli::FLAG_ANY);
  }
  // The handlers run inside this call and hold references to f and to locals of this function, so
  // Parse must be called before returning.
  const int rv = f.Parse(argc, argv);
  if (rv == cli::FLAGS_HELP) return OPT_HELP;
  if (rv != cli::FLAGS_OK) return OPT_ERROR;

  // Checked after parsing, so that --ports and --no-auth-port may come in either order. Without it
  // the same port would be bound twice and the server would stop with a bind error that does not
  // mention the flag.
  for (int i = 0; i < opts->portCount; ++i) {
    if (opts->authPort && opts->ports[i] == SIM_AUTH_PORT) {
      SimError("--ports: %u is the authentication port (add --no-auth-port to serve it as a "
               "rendezvous port)", SIM_AUTH_PORT);
      return OPT_ERROR;
    }
  }
  // A fault on a port that is not served is most likely a typing error in a test.
  for (int i = 0; i < opts->faultCount; ++i) {
    bool served = false;
    for (int k = 0; k < opts->portCount; ++k) served |= opts->ports[k] == opts->faultPorts[i];
    // Only a note: the options are still accepted. Ports named by --delay are included, since they
    // sit in the same list.
    if (!served) SimError("note: faults given for port %u, which is not served", opts->faultPorts[i]);
  }
  return OPT_OK;
}
