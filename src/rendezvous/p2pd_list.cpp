// The rendezvous address list: configured host names, with fallback addresses while no
// name resolves.
#include <arpa/inet.h>

#include "core/log.h"
#include "pomrex/settings.h"
#include "rendezvous/rendezvous.h"
#include "rendezvous/seams.h"

namespace {
P2PdResolver resolver = nullptr;

int Resolve(const char* name, uint32_t* out, int max) {
  return resolver ? resolver(name, out, max) : ResolveHostIPv4(name, out, max);
}
}  // namespace

void SetP2PdResolverForTest(P2PdResolver r) { resolver = r; }

void ResolveP2PdList() {
  const PomrexSettings& s = PomrexCurrentSettings();
  int resolved = 0;
  for (int slot = 0; slot < P2PD_MAX; slot++) {
    const char* name = s.p2pdHosts[slot];
    if (name[0] == 0) continue;
    uint32_t addr[4];
    if (Resolve(name, addr, 4) < 1) continue;
    p2pd_ip[resolved] = addr[0];  // one address per name
    LogCat(LOG_CAT_P2P, "\n P2Pd[%d] = 0x%x\n", slot, ntohl(addr[0]));
    resolved++;
  }
  if (resolved > 0) {
    p2pd_ip_count = static_cast<uint8_t>(resolved);
    p2pd_fallback_in_use = 0;
    return;
  }
  if (p2pd_ip[0] == 0) {
    for (int slot = 0; slot < P2PD_MAX; slot++) p2pd_ip[slot] = s.p2pdFallback[slot];
    p2pd_ip_count = P2PD_MAX;
  }
  p2pd_fallback_in_use = 1;
}
