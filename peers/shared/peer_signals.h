// How a peer stops: SIGTERM or SIGINT sets g_peerStopSignal and interrupts its poll (no
// SA_RESTART), so the loop ends and the peer logs its "stopped" line; SIGPIPE is ignored
// so that a closed connection is an error of send, not the end of the peer.
#pragma once
#include <csignal>

extern volatile sig_atomic_t g_peerStopSignal;  // the signal that asked to stop, or 0

void PeerCatchStopSignals();
