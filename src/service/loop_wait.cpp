#include "service/loop_wait.h"

#include <algorithm>

#include "core/clock.h"
#include "core/tables.h"
#include "p2p/retransmit.h"
#include "platform/loop_wake.h"
#include "viewer/reply.h"

long LoopWaitUs(int64_t now, int64_t nextDue, long capUs) {
  if (nextDue <= now) return std::min(MAIN_LOOP_DUE_WAIT_US, capUs);
  const int64_t ms = nextDue - now;  // INT64_MAX, nothing due, is far beyond any cap
  return ms < capUs / 1000 ? static_cast<long>(ms * 1000) : capUs;
}

long MainLoopWaitUs(ReadSet* set, SOCKET* maxFd) {
  // Drained before the posted indication is looked at: a post after the look wakes the
  // select, one before it is seen here.
  LoopWakeDrain();
  long cap = MAIN_LOOP_MAX_WAIT_US;
  const SOCKET wake = LoopWakeHandle();
  if (wake != INVALID_SOCKET && ReadSetAdd(set, wake) == 0) {
    if (wake > *maxFd) *maxFd = wake;
  } else {
    cap = MAIN_LOOP_DUE_WAIT_US;  // nobody can wake the loop: it looks often enough itself
  }
  if (IndicationPosted()) return 0;
  const int64_t next = std::min(RetransmitNextDue(sockInfo), LoopWakeByTake());
  return LoopWaitUs(NowMs(), next, cap);
}
