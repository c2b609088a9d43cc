#include <cstdlib>

#include "core/clock.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/netif.h"
#include "platform/net.h"
#include "platform/system.h"
#include "pomrex/pomrex.h"
#include "pomrex/settings.h"
#include "relay/relay.h"
#include "rendezvous/rendezvous.h"
#include "service/hooks.h"
#include "service/service.h"
#include "transport/tunnel_thread.h"

int StartWinsock() {
  uint16_t granted = 0;
  if (SockStartup(0x0202, &granted) != 0) return -1;
  if (granted == 0x0202) return 1;
  SockCleanup();
  return -2;
}

namespace {
void MainThread() { StartP2Pc(); }
void RendezvousThread() { GetStunSrvIpAddrThread(); }
void TunnelThread() { HttpTunnelThread(); }

// The host's debug setting applies once Run has switched all logging off.
void ApplyHostSettings() {
  const PomrexSettings& s = PomrexCurrentSettings();
  logSinks = s.logSinks;
  logCategories = s.logCategories;
  SetProgramFilesDir(s.programFilesDir);
  rtspListenPort = s.rtspPort;
  tunnelContentLength = s.tunnelContentLength;
}
}  // namespace

extern "C" int Run(uint32_t port) {
  logSinks = 0;
  logCategories = 0;
  ApplyHostSettings();
  EstablishDataConnection();
  // Only 1025 to 65534 are taken; another value, 0 included, leaves serviceListenPort as it was.
  if (port > 1024 && port < 65535) serviceListenPort = static_cast<uint16_t>(port);
  LogMessage("\n Pomrex v2.0.0-20090420\n");
  StartWinsock();
  int rv = FindBindingIPForStreamingPlayer(1);
  if (rv < 0) LogMessage("\n FindBindingIPForStreamingPlayer() rv = %d\n", rv);
  if (!ServiceMutexCreate()) {
    LogMessage("CreateMutex error: %d\n", errno);
    return -1;
  }
  InstallLayerHooks();
  // A failed thread creation is not reported.
  StartThread(RendezvousThread);
  StartThread(TunnelThread);
  StartThread(MainThread);
  return 0;
}
