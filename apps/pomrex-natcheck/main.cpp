// pomrex-natcheck: what the service's NAT test sees from this host, for a person to
// read when a camera will not play. It runs the service's own STUN client and
// classifier against the STUN servers given and prints every mapped port, the public
// address, the NAT class and the public port the service would announce.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/flags.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/netif.h"
#include "platform/net.h"
#include "pomrex/settings.h"
#include "rendezvous/nat_test.h"
#include "rendezvous/port_prediction.h"
#include "rendezvous/stun_client.h"
#include "rendezvous/stun_list.h"
#include "rendezvous/stun_msg.h"

namespace {
const char* kUsage =
    "Usage: pomrex-natcheck --stun-server ADDR [--stun-server ADDR ...] [--verbose]\n"
    "Measures the NAT in front of this host as the Pomrex service does, with STUN\n"
    "(RFC 3489) Binding Requests to each server's primary port (3478) and secondary\n"
    "port (3479), and prints what each answered, the class and the port the service\n"
    "would announce for a new media socket.\n"
    "\n"
    "  --stun-server ADDR  STUN server, host or host:port (the primary port; the secondary\n"
    "                      is the next one up); up to eight, in order. Three or more are\n"
    "                      needed for a class other than 0.\n"
    "  --verbose           the service's own log lines of the test, the classifier and\n"
    "                      the STUN answers it could not read\n"
    "  --help              this text\n"
    "\n"
    "--flag=value works as --flag value. Exit status: 0 measured, 1 the test could not run, 2 bad flags.\n";

const char* Meaning(int c) {
  switch (c) {
    case NAT_TYPE_NOT_MEASURED: return "not measured: no socket could be made";
    case NAT_TYPE_NO_PATTERN: return "no usable pattern: fewer than three servers answered on 3478, or the ports are scattered";
    case NAT_TYPE_RISING: return "mapped ports rise from one new destination to the next";
    case NAT_TYPE_FALLING: return "mapped ports fall from one new destination to the next";
    case NAT_TYPE_CONE: return "the same mapped port for every destination (cone)";
    case NAT_TYPE_TWO_GROUPS: return "mapped ports in two groups more than 50 ports apart";
    case NAT_TYPE_PER_PORT: return "one mapped port towards every 3478, another towards every 3479";
    case NAT_TYPE_KEEPS_PORT: return "each socket keeps its local port as its public port";
    case NAT_TYPE_NONE: return "no NAT: the public address is the local address";
  }
  return "?";
}

// Port 0 stands for no answer and prints as a dash.
std::string Port(uint16_t p) { return p ? std::to_string(p) : std::string("-"); }

// A media socket's mapping as a server sees it, on a fresh socket: what the service's
// public-address query on the media socket would learn for classes 1 and 3.
bool MediaMapping(uint16_t* local, uint16_t* mapped) {
  // Sends from one test socket through the same query and collect calls that take a whole set,
  // with a count of 1. The result is false both when the socket cannot be opened and when no
  // mapped port came back.
  uint16_t port = 0;
  SOCKET s = OpenTestSocket(&port);
  if (s == INVALID_SOCKET) return false;
  StunTxIds ids{};
  send_query_per_test_socket(&s, 1, &ids);
  // The ports come back in three runs of a.n entries, which main prints as the columns 3478, 3479
  // and socket. The single socket's answer is therefore read at index 2 * a.n.
  StunAnswers a{};
  // A fresh socket that has sent nothing, passed because the collector takes one more socket
  // besides the test sockets.
  SOCKET none = SockUdp();
  collect_stun_responses(&s, 1, none, ids, &a);
  SockClose(none);
  SockClose(s);
  *local = port;
  *mapped = a.port[2 * a.n];
  return *mapped != 0;
}
}  // namespace

int main(int argc, char** argv) {
  PomrexSettings s = PomrexDefaultSettings();
  memset(s.stunServers, 0, sizeof(s.stunServers));
  s.stunServerCount = 0;
  bool verbose = false;
  cli::Flags f("pomrex-natcheck", [] { fputs(kUsage, stdout); });
  f.Switch("--verbose", [&] { verbose = true; });
  f.Text("--stun-server", [&](const char* v) {
        std::string why;
        if (!cli::CheckHostPort(v, &why)) return f.Fail("--stun-server: " + why);
        if (strlen(v) >= POMREX_NAME_LEN) return f.Fail("--stun-server value is too long");
        strcpy(s.stunServers[s.stunServerCount++], v);
        return true;
      }, POMREX_MAX_STUN);
  const int rv = f.Parse(argc, argv);
  if (rv == cli::FLAGS_HELP) return 0;
  if (rv != cli::FLAGS_OK) return 2;
  if (s.stunServerCount == 0) {
    fprintf(stderr, "pomrex-natcheck: give at least one --stun-server\n\n%s", kUsage);
    return 2;
  }
  if (verbose) {
    s.logSinks = LOG_SINK_CONSOLE;
    s.logCategories = 0x18 | STUN_LOG_CATEGORY;
  }
  PomrexConfigure(s);
  logSinks = s.logSinks;
  logCategories = s.logCategories;
  EstablishDataConnection();
  FindBindingIPForStreamingPlayer(1);  // myLocalIP, as the service chooses it

  NatTestReport r{};
  const int8_t natClass = RunNatTest(&r);
  char text[16];
  printf("local address   %s\n", DottedIp(myLocalIP, text));
  if (!r.measured) {
    printf("no STUN test: %s\n", natClass == NAT_TYPE_NONE ? "the local address is already public" : "no socket");
  } else {
    const int n = r.answers.n;
    const uint16_t* a = r.answers.port;
    printf("%-22s %8s %8s %8s %12s\n", "server", "3478", "3479", "socket", "socket port");
    for (int j = 0; j < n; j++) {
      const std::string server = std::string(DottedIp(r.servers[j], text)) + ":" + std::to_string(r.serverPorts[j]);
      printf("%-22s %8s %8s %8s %12s\n", server.c_str(), Port(a[j]).c_str(), Port(a[n + j]).c_str(),
             Port(a[2 * n + j]).c_str(), j < r.testCount ? Port(r.testPorts[j]).c_str() : "-");
    }
    printf("answers on 3478 %d\n", r.answers.answers3478);
  }
  printf("public address  %s\n", myWanIP ? DottedIp(myWanIP, text) : "unknown");
  printf("class           %d: %s\n", natClass, Meaning(natClass));
  if (r.prediction.rule != 0)
    printf("prediction      rule %d, port %d, step %d\n", r.prediction.rule, r.prediction.port, r.prediction.step);

  // What the port prediction (ApplyPortPrediction) would write for a new media socket.
  uint16_t local = 0, mapped = 0;
  if (natClass == NAT_TYPE_RISING || natClass == NAT_TYPE_CONE) {
    if (!MediaMapping(&local, &mapped)) {
      printf("announced port  unknown: the media socket's mapping could not be learnt (the play would fail)\n");
    } else {
      const uint16_t wan = natClass == NAT_TYPE_RISING ? static_cast<uint16_t>(mapped + 1) : mapped;
      printf("announced port  %d (media socket %d mapped to %d%s)\n", wan, local, mapped,
             natClass == NAT_TYPE_RISING ? ", plus one" : "");
    }
  } else {
    printf("announced port  the media socket's local port (%s)\n",
           natClass == NAT_TYPE_NONE ? "no NAT" : "no prediction for this class");
  }
  return natClass == NAT_TYPE_NOT_MEASURED ? 1 : 0;
}
