// Runs the tunnel thread's open steps as its loop does, until no open is under way.
#pragma once
#include "platform/readset.h"
#include "transport/tunnel_thread_open.h"

namespace support {

// Each turn waits at most 200 ms, as the loop does with an open under way; the real
// time-outs end every open, so the turns are bounded.
inline void DriveTunnelOpens() {
  for (int turn = 0; turn < 1000 && TunnelOpensUnderWay() > 0; turn++) {
    ReadSet set;
    ReadSetZero(&set);
    long waitUs = 200000;
    WatchTunnelOpens(&set, &waitUs);
    const int ready = SockSelect(0, &set, waitUs);
    StepTunnelOpens(&set, ready > 0);
  }
}

}  // namespace support
