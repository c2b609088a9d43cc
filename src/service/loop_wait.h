// How long the main loop waits in select: until the next deadline of its timers, or
// until another thread wakes it, and never longer than a second.
#pragma once
#include <cstdint>

#include "core/timeouts.h"
#include "platform/readset.h"

// The wait at now (NowMs) for work due at nextDue (INT64_MAX: none), at most capUs.
long LoopWaitUs(int64_t now, int64_t nextDue, long capUs = MAIN_LOOP_MAX_WAIT_US);

// The main loop's wait for this turn, after RetransmitCheck and the posted indication:
// adds the wake handle to set (raising maxFd), and gives 0 when an indication was posted
// meanwhile, else the wait until the earliest of the retransmission deadlines and those
// asked with LoopWakeBy.
long MainLoopWaitUs(ReadSet* set, SOCKET* maxFd);
