// The camera-location and public-address queries as steps: started once, then moved on
// by each datagram that arrives on their socket and by their deadline. The blocking
// forms (LocateP2PdForSpecificCamID, GetWanInfo) wait on the socket and feed the same
// step; the main loop feeds it between its other work, so nothing waits for a server.
#pragma once
#include <cstdint>

#include "core/packet.h"
#include "core/tables.h"
#include "platform/net.h"
#include "rendezvous/answers.h"
#include "rendezvous/rendezvous.h"
#include "rendezvous/rendezvous_io.h"

// A step that has not ended yet.
constexpr int QUERY_STEP_PENDING = 1;

struct LocateStep {
  SOCKET sock;
  bool own;                  // the socket was made by the step and is closed at its end
  uint8_t cam_id[3];
  int two_ports;
  uint8_t query[LOCATE_CAM_REQ_LEN];
  uint8_t seqno;             // the query's, which each reply carries back
  int pass;                  // index into p2pd_listen_port
  AskedServers asked;        // the servers and port of the current pass
  bool heard[P2PD_MAX * P2PD_PORT_CNT];
  int heardCount;
  int64_t passEnd;           // a pass never outlasts this, answers or not
  int64_t quietUntil;        // two seconds after the last answer
  LocateChoice choice;
  bool answered;
  CamLocation result;        // usable only when rv is LOCATE_OK
  bool done;
  int8_t rv;                 // LOCATE_* once done
};

// Starts the query (sock 0: a socket of its own). QUERY_STEP_PENDING, or the result
// when it ended at once (no server, nothing sent).
int LocateStepStart(LocateStep* s, const uint8_t* cam_id, int two_ports, SOCKET sock);
// One datagram read from s->sock (n <= 0: a failed read); buf is unscrambled in place.
void LocateStepTake(LocateStep* s, uint8_t* buf, int n, const sockaddr_in& from);
// The clock moved on: a pass whose time is up ends.
void LocateStepTick(LocateStep* s, int64_t now);
int64_t LocateStepDeadline(const LocateStep& s);

struct WanStep {
  SOCKET sock;
  bool own;
  uint8_t query[WAN_INFO_REQ_LEN];
  uint8_t seqno;             // this query's: another may have started since
  uint16_t port;             // host order
  AskedServers asked;        // every server asked so far in this query
  int server;                // slot being asked
  int sends;                 // sends to that slot so far
  int waits;                 // waits started so far
  int64_t waitEnd;
  bool answered;
  WanInfo result;
  bool done;
  int rv;                    // WAN_* once done
};

// Starts the query (sock 0: a socket of its own bound to bind_port).
// QUERY_STEP_PENDING, or the result when it ended at once.
int WanStepStart(WanStep* s, uint16_t bind_port, SOCKET sock);
void WanStepTake(WanStep* s, uint8_t* buf, int n, const sockaddr_in& from);
void WanStepTick(WanStep* s, int64_t now);
int64_t WanStepDeadline(const WanStep& s);

// A step (LocateStep or WanStep) ends with rv: its own socket is closed, a caller's is
// left open, and the step forgets it either way. Returns rv.
template <typename Step, typename Rv>
int FinishQueryStep(Step* s, Rv rv) {
  if (s->own && s->sock != 0 && s->sock != INVALID_SOCKET) SockClose(s->sock);
  s->sock = 0;
  s->done = true;
  s->rv = rv;
  return rv;
}

// Ends a pending step early: its own socket is closed, a caller's is left open.
void LocateStepAbandon(LocateStep* s);
void WanStepAbandon(WanStep* s);
