// The relay (HTTP tunnels through a relay server) is built on the P2P channels, so it
// lies above them. Where a direct path gives up, and where a relay answer or a relay
// time-out reaches the P2P layer, the P2P layer calls up through these hooks. They are
// set once before the threads start; without them a path that cannot be punched stays
// failed and nothing relay-bound is ever pending.
#pragma once
#include <cstdint>

#include "core/tables.h"

struct RelayHooks {
  // Opens window's media channel through the relay, the rendezvous servers in turn
  // from the window's current one; the new entry, or nullptr. The P2P layer knows only
  // that the direct path gave up, not how a tunnel or a relay request is made.
  SockInfo* (*openMedia)(int window, const uint8_t* cam_id, const char* passwd);
  // HTTP_TUNNEL_REP_OP on a relay request entry, sender and identity checked. The P2P
  // layer cannot read the relay record, nor hand the window over to the relay server.
  int (*tunnelReply)(SockInfo* entry, const uint8_t* pkt, int len);
  // A relay request over UDP went unanswered. Which rendezvous server comes next, and
  // whether the play fails or the window closes, is the relay's to decide.
  void (*requestExpired)(SockInfo* entry);
  // The retransmission check's step for a tunnel channel entry that is due. What a
  // tunnel entry resends, keeps alive or gives up lies in the relay's state machine.
  void (*retransmit)(SockInfo* entry, bool* closeFailed);
};
void SetRelayHooks(const RelayHooks& hooks);

// The calls through the hooks, with what they mean when no relay is there: no entry,
// the answer dropped (P2P_MSG_DROPPED), the entry freed, nothing to resend.
SockInfo* RelayOpenMedia(int window, const uint8_t* cam_id, const char* passwd);
int RelayTunnelReply(SockInfo* entry, const uint8_t* pkt, int len);
void RelayRequestExpired(SockInfo* entry);
void RelayRetransmit(SockInfo* entry, bool* closeFailed);
