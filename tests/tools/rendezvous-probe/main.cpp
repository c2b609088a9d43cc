// rendezvous-probe: runs the service's rendezvous operations once each against real
// rendezvous servers and prints what they returned, one line per operation, so that
// scripts can check the results. See --help.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/std_handles.h"
#include "core/clock.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/states.h"
#include "core/tables.h"
#include "options.h"
#include "platform/net.h"
#include "platform/random.h"
#include "platform/system.h"
#include "pomrex/settings.h"
#include "rendezvous/rendezvous.h"

namespace {
std::string Dotted(uint32_t ipNet) {
  char text[16];
  return DottedIp(ipNet, text);
}

std::string ListText() {
  return Dotted(p2pd_ip[0]) + "," + Dotted(p2pd_ip[1]) + " count=" + std::to_string(p2pd_ip_count) +
         " fallback=" + std::to_string(p2pd_fallback_in_use);
}

std::string PortsText() {
  std::string s = "cnt=" + std::to_string(available_port_cnt) + " ports=";
  for (int i = 0; i < available_port_cnt && i < P2PD_PORT_CNT; i++) s += (i ? "," : "") + std::to_string(available_ports[i]);
  return s;
}

std::string ReachableText() { return "reachable=" + std::to_string(p2pd_reachable); }

// Prints one result line: the command's text, then the wall time since start.
void Result(const std::string& text, int64_t start) {
  printf("%s elapsed_ms=%lld\n", text.c_str(), static_cast<long long>(NowMs() - start));
  fflush(stdout);
}

// A socket of the probe for the operations that take the caller's socket; exits 1
// when it cannot be made.
SOCKET CallerSocket(uint16_t port) {
  SOCKET s = SockUdp();
  if (s == INVALID_SOCKET || SockBind(s, INADDR_ANY, port) != 0) {
    fprintf(stderr, "rendezvous-probe: cannot bind a UDP socket to port %u (error %d)\n", port, SockLastError());
    exit(1);
  }
  return s;
}

void RunWan(const ProbeOptions& o) {
  SOCKET sock = o.callerSocket ? CallerSocket(o.bindPort) : 0;
  WanInfo info{};
  const int64_t start = NowMs();
  int rv = GetWanInfo(&info, o.bindPort, sock);
  Result("wan rv=" + std::to_string(rv) + " ip=" + Dotted(info.ip) + " port=" + std::to_string(ntohs(info.port)) +
             " seq=" + std::to_string(wan_query_seq) + " " + ReachableText(),
         start);
  if (sock) SockClose(sock);
}

void RunLocate(const ProbeOptions& o) {
  SOCKET sock = o.callerSocket ? CallerSocket(o.bindPort) : 0;
  CamLocation loc{};
  const int64_t start = NowMs();
  int rv = LocateP2PdForSpecificCamID(o.camId, &loc, o.twoPorts ? 1 : 0, sock);
  char fver[8];
  snprintf(fver, sizeof(fver), "0x%02x", loc.function_version);
  Result("locate rv=" + std::to_string(rv) + " p2pd=" + Dotted(loc.p2pdIp) + ":" +
             std::to_string(ntohs(loc.p2pdPort)) + " update=" + std::to_string(loc.updateTime) +
             " nat=" + std::to_string(loc.nat_type) + " model=" + std::to_string(loc.modelID) +
             " upnp=" + std::to_string(loc.upnp) + " fver=" + fver + " " + ReachableText(),
         start);
  if (sock) SockClose(sock);
}

void CopyText(char* dst, size_t size, const char* text) {
  memset(dst, 0, size);
  memcpy(dst, text, strnlen(text, size));
}

void RunAuth(const ProbeOptions& o) {
  ViewerRequest req{};
  req.type = 0xC0;
  CopyText(req.authValue, sizeof(req.authValue), o.value);
  CopyText(req.textC1, sizeof(req.textC1), o.c1);
  CopyText(req.textC2, sizeof(req.textC2), o.c2);
  CopyText(req.textC3, sizeof(req.textC3), o.c3);
  SockInfo* e = GetFreeSockInfo("probe authentication");
  e->state = STATE_VTL_AUTH;
  const int64_t start = NowMs();
  int rv = mVistrel_Authenticate_NB(&req, e);
  const int64_t due = static_cast<int64_t>(e->nextTx) - NowMs();
  Result("auth rv=" + std::to_string(rv) + " len=" + std::to_string(e->txMsg_len) +
             " seqno=" + std::to_string(e->seqno) + " peer=" + Dotted(e->peer.sin_addr.s_addr) + ":" +
             std::to_string(ntohs(e->peer.sin_port)) + " retx=" + std::to_string(e->reTx_cnt) +
             " nexttx_ms=" + std::to_string(e->nextTx ? due : 0),
         start);
  FreeSockInfo(e);
}

void Run(ProbeCommand c, const ProbeOptions& o) {
  const int64_t start = NowMs();
  switch (c) {
    case ProbeCommand::Resolve:
      ResolveP2PdList();
      Result("resolve p2pd=" + ListText(), start);
      break;
    case ProbeCommand::Reach: {
      int rv = ConnectionBetweenP2PcAndP2PdCheck();
      Result("reach rv=" + std::to_string(rv) + " " + PortsText() + " " + ReachableText(), start);
      break;
    }
    case ProbeCommand::Thread:
      RendezvousStartupChecks();  // the thread itself goes on for ever
      Result("thread p2pd=" + ListText() + " " + PortsText() + " " + ReachableText() +
                 " startup_pending=" + std::to_string(stunStartupPending),
             start);
      break;
    case ProbeCommand::Wan: RunWan(o); break;
    case ProbeCommand::Locate: RunLocate(o); break;
    case ProbeCommand::Auth: RunAuth(o); break;
  }
}

void ApplySettings(const ProbeOptions& o) {
  if (o.hostCount == 0 && o.fallbackCount == 0) return;
  PomrexSettings s = PomrexDefaultSettings();
  if (o.hostCount > 0) {
    memset(s.p2pdHosts, 0, sizeof(s.p2pdHosts));
    for (int i = 0; i < o.hostCount; i++) snprintf(s.p2pdHosts[i], sizeof(s.p2pdHosts[i]), "%s", o.hosts[i]);
  }
  if (o.fallbackCount > 0) {
    memset(s.p2pdFallback, 0, sizeof(s.p2pdFallback));
    for (int i = 0; i < o.fallbackCount; i++) s.p2pdFallback[i] = o.fallback[i];
  }
  PomrexConfigure(s);
}
}  // namespace

int main(int argc, char** argv) {
  cli::KeepStandardHandles();
  ProbeOptions o;
  int parsed = ParseProbeOptions(argc, argv, &o);
  if (parsed == PROBE_OPT_HELP) return 0;
  if (parsed != PROBE_OPT_OK) return 2;

  srand(static_cast<unsigned>(NowMs() & 0xFFFFFFFF) ^ static_cast<unsigned>(getpid()));
  wan_query_seq = o.seq >= 0 ? static_cast<uint8_t>(o.seq) : RandomU8();
  if (o.logDir) {
    SetProgramFilesDir(o.logDir);
    logSinks = LOG_SINK_FILE;
    logCategories = 0xFFFFFFFF;
  }
  uint16_t granted = 0;
  SockStartup(0x0202, &granted);
  ApplySettings(o);
  for (int i = 0; i < o.p2pdCount; i++) p2pd_ip[i] = o.p2pd[i];
  if (o.p2pdCount > 0) p2pd_ip_count = static_cast<uint8_t>(o.p2pdCount);
  if (o.availablePortCount >= 0) {
    for (int i = 0; i < o.availablePortCount; i++) available_ports[i] = o.availablePorts[i];
    available_port_cnt = static_cast<uint8_t>(o.availablePortCount);
  }
  for (int i = 0; i < o.commandCount; i++) Run(o.commands[i], o);
  return 0;
}
