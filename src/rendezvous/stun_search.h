// The search for a rendezvous server that answers the STUN-list request, one request
// at a time, so that the thread's order of servers, ports and pauses can be followed
// step by step. GetStunSrvIpAddrThread runs the steps and sleeps the pauses they ask.
#pragma once
#include <cstdint>

#include "platform/net.h"
#include "rendezvous/stun_list.h"

constexpr uint32_t STUN_LIST_WAIT_MS = 1000;       // the wait for each reply
constexpr uint32_t STUN_LIST_NO_SERVER_MS = 5000;  // pause while a server slot is empty
constexpr uint32_t STUN_LIST_RETRY_MS = 1000;      // after a failed send, and before the next target
constexpr uint32_t STUN_LIST_ROUND_MS = 10000;     // after the last target of a round
constexpr uint32_t STUN_LIST_REFRESH_MS = 600000;  // after a reply: 10 minutes
constexpr int STUN_LIST_TRIES = 3;                 // unanswered requests before the next target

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
