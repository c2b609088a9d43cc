#include <arpa/inet.h>
#include <cstring>

#include "pomrex/settings.h"

namespace {
PomrexSettings MakeDefaults() {
  PomrexSettings s{};
  strcpy(s.p2pdHosts[0], "localhost");
  s.p2pdFallback[0] = htonl(INADDR_LOOPBACK);
  strcpy(s.stunServers[0], "127.0.0.1");
  s.stunServerCount = 1;
  s.rtspPort = 554;
  s.tunnelContentLength = 102400;
  strcpy(s.programFilesDir, ".");
  return s;
}

PomrexSettings current = MakeDefaults();
}  // namespace

PomrexSettings PomrexDefaultSettings() { return MakeDefaults(); }
void PomrexConfigure(const PomrexSettings& settings) { current = settings; }
const PomrexSettings& PomrexCurrentSettings() { return current; }
