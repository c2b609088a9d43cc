// The relay (HTTP tunnels through a relay server) is built on the P2P channels, so it
// lies above them. Where only the relay can decide what comes next (a direct path that
// cannot be punched: which relay to ask; a relay request or a tunnel channel out of
// tries: the next rendezvous server or the end), the P2P layer calls up through these
// hooks. They are set once before the threads start; without them a path that cannot
// be punched stays failed and nothing relay-bound is ever pending.
#pragma once
#include <cstdint>

#include "core/tables.h"

struct RelayHooks {
  // Opens window's media channel through the relay, the rendezvous servers in turn
  // from the window's current one; the new entry, or nullptr. The P2P layer knows only
  // that the direct path gave up, not how a tunnel or a relay request is made.
  SockInfo* (*openMedia)(int window, const uint8_t* cam_id, const char* passwd);
  // A relay request over UDP went unanswered. Which rendezvous server comes next, and
  // whether the play fails or the window closes, is the relay's to decide.
  void (*requestExpired)(SockInfo* entry);
  // The retransmission check's step for a tunnel channel entry that is due: its resend
  // (ResendKept, p2p/retransmit.h) while tries last, else the relay's decision (what a
  // tunnel entry keeps alive or gives up lies in the relay's state machine).
  void (*retransmit)(SockInfo* entry, bool* closeFailed);
};
void SetRelayHooks(const RelayHooks& hooks);

// The calls through the hooks, with what they mean when no relay is there: no entry,
// the entry freed, nothing to resend.
SockInfo* RelayOpenMedia(int window, const uint8_t* cam_id, const char* passwd);
void RelayRequestExpired(SockInfo* entry);
void RelayRetransmit(SockInfo* entry, bool* closeFailed);
