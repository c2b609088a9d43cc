// Runs the main loop's part for the rendezvous queries under way (their sockets, their
// deadlines) until none is left, as the main loop would between its other work.
#pragma once
#include "core/clock.h"
#include "platform/readset.h"
#include "rendezvous/query_table.h"

namespace support {

// Turns of at most 200 ms each, like the main loop's; gives up after maxMs.
inline void RunQueryTurns(int64_t maxMs = 30000) {
  const int64_t giveUp = NowMs() + maxMs;
  while (RendezvousQueryDeadlineMs() >= 0 && NowMs() < giveUp) {
    ReadSet set;
    ReadSetZero(&set);
    SOCKET maxFd = 0;
    AddRendezvousQuerySockets(&set, &maxFd);
    int64_t wait = RendezvousQueryDeadlineMs() - NowMs();
    if (wait < 0) wait = 0;
    if (wait > 200) wait = 200;
    SockSelect(static_cast<int>(maxFd) + 1, &set, static_cast<long>(wait) * 1000);
    HandleRendezvousQuerySockets(&set);
    RendezvousQueryTimers();
  }
}

}  // namespace support
