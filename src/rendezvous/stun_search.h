// The search for a rendezvous server that answers the STUN-list request, one request
// at a time, so that the thread's order of servers, ports and pauses can be followed
// step by step. GetStunSrvIpAddrThread runs the steps and sleeps the pauses they ask.
#pragma once
#include <cstdint>

#include "core/timeouts.h"
#include "platform/net.h"
#include "rendezvous/stun_list.h"

struct StunListSearch {
  SOCKET sock;
  int server;         // index into p2pd_ip
  int portIndex;      // index into p2pd_listen_port
  int unanswered;     // time-outs on the current target
  uint8_t seqno;      // incremented before each request
  bool chooseTarget;  // the target is chosen again before the next request
  sockaddr_in target;
};

// What one step did.
enum StunListOutcome : int {
  STUN_STEP_NO_SERVER = 0,  // the server slot was empty: back to the first server
  STUN_STEP_SEND_FAILED,    // the request could not be sent: same target again
  STUN_STEP_TIMEOUT,        // no reply within a second
  STUN_STEP_REPLY,          // the reply came: reply is filled
};
struct StunListStep {
  StunListOutcome outcome;
  sockaddr_in target;  // where the request went (or would have gone)
  uint32_t pauseMs;    // how long to sleep before the next step
  StunListReply reply;
};

// A search from the first server on the first port, on sock (bound by the caller).
void StunListSearchStart(StunListSearch* search, SOCKET sock, uint8_t seqno);
// One request and its wait. pauseMs is 600 s after a reply, the 1, 5 and 10 s pauses
// of the search otherwise (0: ask again at once).
StunListStep StunListSearchStep(StunListSearch* search);

// Moves to the next target: the next server on the same port while one remains, then
// the first server on the next port; the last port asks the first server only, after
// which the round starts again. True when a round has just ended.
bool StunListNextTarget(int* server, int* portIndex, int serverCount);
