// The rendezvous and NAT thread. It prepares the rendezvous list and measures which
// rendezvous ports answer, then marks the start-up checks done; fetching the STUN
// server list and the NAT test are not part of this build, so the thread ends there.
#include "core/globals.h"
#include "rendezvous/rendezvous.h"

void GetStunSrvIpAddrThread() {
  ResolveP2PdList();
  ConnectionBetweenP2PcAndP2PdCheck();
  stunStartupPending = 0;
}
