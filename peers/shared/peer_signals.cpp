#include "peer_signals.h"

volatile sig_atomic_t g_peerStopSignal = 0;

namespace {
void OnStopSignal(int sig) { g_peerStopSignal = sig; }
}  // namespace

void PeerCatchStopSignals() {
  struct sigaction sa{};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: poll must return on the signal
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}
