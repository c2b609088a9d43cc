// The rendezvous servers (P2Pd): their address list and which of their ports answer,
// the public-address and camera-location queries, and the viewer-authentication
// request. What the other subsystems may call.
#pragma once
#include <cstdint>

#include "core/tables.h"
#include "platform/net.h"
#include "rendezvous/p2pd_state.h"
#include "viewer/frame.h"

// Public address and port of a socket as a rendezvous server saw them.
struct WanInfo {
  uint32_t ip;    // network order; 0 = not learnt
  uint16_t port;  // network order; 0 = not learnt
};

// Results of ConnectionBetweenP2PcAndP2PdCheck.
enum : int {
  REACH_OK = 0,              // at least one port answered
  REACH_NONE = -1,           // no socket, or nothing answered within 2 s
  REACH_NONBLOCK_FAILED = -2,
};

// Results of GetWanInfo.
enum : int {
  WAN_OK = 0,
  WAN_ERR_SOCKET = -1,     // own socket could not be made
  WAN_ERR_NO_SERVER = -2,  // a server slot or the port is 0
  WAN_ERR_TIMEOUT = -3,    // own socket: more than three waits
  WAN_ERR_NO_ANSWER = -4,  // nobody answered, or the answer lacked address or port
  WAN_ERR_BIND = -41,
  WAN_ERR_SEND = -42,
};

// Results of LocateP2PdForSpecificCamID.
enum : int8_t {
  LOCATE_OK = 0,
  LOCATE_ERR_NO_SERVER = -1,       // empty list, no socket, or host unreachable
  LOCATE_ERR_NOT_SENT = -2,        // no query of a pass could be sent
  LOCATE_NO_ANSWER = -77,          // no rendezvous server answered at all
  LOCATE_NOT_REGISTERED = -78,     // servers answered, none holds the camera
  LOCATE_STALE = -99,              // the freshest registration is too old
};
// Update times (the registration's age on the server) above this are stale.
constexpr uint32_t LOCATE_MAX_UPDATE_TIME = 40;

// Resolves the configured rendezvous host names into p2pd_ip (at most one address
// each); falls back to the configured addresses when none resolves and no address is
// known yet. Sets p2pd_ip_count and p2pd_fallback_in_use.
void ResolveP2PdList();

// Sends one public-address query to every server on every rendezvous port and records
// in available_ports the ports that answer within 2 s (an answer counts only from the
// server and port its query went to). REACH_* result.
int ConnectionBetweenP2PcAndP2PdCheck();

// Sends the viewer-authentication request (texts 0xC0..0xC3 of request) from a new
// socket in entry to port 27537 of every rendezvous server, keeps it scrambled in the
// entry's txMsg and arms its retransmission. 0, or -1. Does not wait for answers.
int mVistrel_Authenticate_NB(const ViewerRequest* request, SockInfo* entry);

// Asks the rendezvous servers for the public address of sock (0: a socket of its own,
// bound to bind_port; a caller's socket is first emptied of what it holds). Only answers
// from a server asked, on the port asked, count. Blocks up to about 3 s (own socket);
// the main loop runs the same query as a step instead (rendezvous/query_table.h).
// WAN_* result; result is cleared first.
int GetWanInfo(WanInfo* result, uint16_t bind_port, SOCKET sock);

// Asks every rendezvous server for the registration of cam_id (3 bytes) and picks the
// freshest; two_ports allows a second pass on port 123. sock 0: a socket of its own (a
// caller's socket is first emptied of what it holds). A pass hears only the servers it
// asked, on its port, and ends once each of them has answered, or after 2 s of silence.
// Blocking; the main loop runs the same query as a step (rendezvous/query_table.h).
// LOCATE_* result; result is usable only on LOCATE_OK.
int8_t LocateP2PdForSpecificCamID(const uint8_t* cam_id, CamLocation* result, int two_ports, SOCKET sock);

// The rendezvous thread's first steps: resolves the rendezvous list, measures which ports
// answer, and marks the start-up checks done (stunStartupPending = 0).
void RendezvousStartupChecks();

// Thread entry: prepares the rendezvous list and measures the answering ports, marks the
// start-up checks done (stunStartupPending = 0), then fetches the STUN server list (again
// every 10 minutes) and runs the NAT test once, which sets g_nat_type.
void GetStunSrvIpAddrThread();
