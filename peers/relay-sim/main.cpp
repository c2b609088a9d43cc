// relay-sim: a relay server for tests and demos. It takes the service's HTTP tunnels,
// joins each with the camera it asks for (TUNNEL_CONNECT_REQ_OP) over the link that
// camera keeps open to the relay, and passes the packets both ways; flags make it
// misbehave on purpose.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>

#include "../shared/peer_signals.h"
#include "../shared/tunnel_server.h"
#include "camera_links.h"
#include "media_source.h"
#include "relay_log.h"
#include "relay_options.h"
#include "relay_tunnels.h"

namespace {

enum : int { EXIT_OK = 0, EXIT_BIND = 1, EXIT_USAGE = 2, EXIT_RUNTIME = 3 };


void LogReady(const RelayOptions& o) {
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &o.addrNet, ip, sizeof ip);
  const TunnelFaults& f = o.faults;
  RelayNote("ready addr=%s port=%u link=%u close_after=%d stall_after=%d fill=%d split=%d get=%d/%d.%d head_delay=%d drip=%d "
             "head_faults_from=%d",
             ip,
            o.port, o.linkPort, f.closeAfterS, f.stallAfterS, f.fillBytes, f.splitBytes, f.getStatus, f.getMajor,
            f.getMinor, f.headDelayS, f.dripMs, f.headFaultsFrom);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  RelayOptions opts;
  const int rv = ParseRelayOptions(argc, argv, &opts);
  if (rv == RELAY_OPT_HELP) return EXIT_OK;
  if (rv != RELAY_OPT_OK) return EXIT_USAGE;
  g_relayQuiet = opts.quiet;

  PeerCatchStopSignals();

  if (TunnelsStart(opts) != 0) {
    RelayError("cannot listen on TCP port %u: %s", opts.port, strerror(errno));
    return EXIT_BIND;
  }
  if (LinksStart(opts.addrNet, opts.linkPort) != 0) {
    RelayError("cannot listen on TCP port %u: %s", opts.linkPort, strerror(errno));
    TsStop();
    return EXIT_BIND;
  }
  if (opts.sourcePort != 0 && SourceStart(opts.addrNet, opts.sourcePort, opts.sourceFromNet) != 0) {
    RelayError("cannot bind UDP port %u: %s", opts.sourcePort, strerror(errno));
    LinksStop();
    TsStop();
    return EXIT_BIND;
  }
  LogReady(opts);

  int status = EXIT_OK;
  pollfd fds[TS_MAX_CONNS + 1 + LINK_TABLE_MAX + 1 + 1];
  while (!g_peerStopSignal) {
    const int64_t now = TsNowMs();
    int timeout = LinksTick(now);
    const int t = TsTick(now);
    if (t >= 0 && t < timeout) timeout = t;
    const int nt = TsPollFds(fds, TS_MAX_CONNS + 1);
    const int nl = LinksPollFds(fds + nt, LINK_TABLE_MAX + 1);
    const int ns = SourcePollFds(fds + nt + nl, 1);
    if (poll(fds, static_cast<nfds_t>(nt + nl + ns), timeout) < 0) {
      if (errno == EINTR) continue;
      RelayError("poll failed: %s", strerror(errno));
      status = EXIT_RUNTIME;
      break;
    }
    TsOnPoll(fds, nt);
    LinksOnPoll(fds + nt, nl);
    SourceOnPoll(fds + nt + nl, ns);
  }
  SourceStop();
  LinksStop();
  TsStop();
  if (g_peerStopSignal) RelayNote("stopped signal=%d", static_cast<int>(g_peerStopSignal));
  return status;
}
