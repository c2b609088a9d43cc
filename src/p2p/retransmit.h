// Resending kept requests, keep-alives and time-outs (called on every loop turn).
#pragma once
#include <cstdint>

#include "core/tables.h"
#include "core/timeouts.h"

// One pass over the socket table: the keep-alive over the media channel of fast-connect
// entries, then the resends and time-outs of every entry that is due.
void RetransmitCheck(SockInfo* table);

// The NowMs at which RetransmitCheck next has work in the table: the earliest nextTx of
// the entries that do something when due, and the media keep-alive's ctrlNextTx of
// fast-connect entries that stream. RETRANSMIT_NOTHING_DUE when no entry has any. A time
// already past means an entry that acts again on every pass (after the pass it is still due).
constexpr int64_t RETRANSMIT_NOTHING_DUE = INT64_MAX;
int64_t RetransmitNextDue(const SockInfo* table);

// e does nothing when its nextTx comes (no request to resend, no time-out to act on):
// waiting for an answer without a limit, streaming with nothing to answer, and the like.
bool RetransmitIdleWhenDue(const SockInfo* e);

// Sends e's kept request again (its kept keep-alive when keepAlive), one try fewer, the
// next try after waitMs. Each kind of channel keeps its requests as its transport sends
// them (scrambled, or behind the tunnel-thread header), so a resend is the same bytes
// again. False when the send fell short.
bool ResendKept(SockInfo* e, bool keepAlive, int64_t waitMs);

// Passes a request waiting on from (pending) to its replacement to.
void HandOverPending(const SockInfo* from, SockInfo* to);

// The keep-alive over the media channel of one entry (a fast-connect entry carrying the
// stream), when its ctrlNextTx is due at now. Returns false when the keep-alive was lost
// and the entry is gone with its window.
bool MediaKeepAliveStep(SockInfo* entry, int64_t now);
