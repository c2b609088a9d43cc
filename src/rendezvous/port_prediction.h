// Public port prediction: which public address, port and port step the channel's media
// socket will have, written into the port-information request so that the camera's
// first packets come straight through our NAT.
#pragma once
#include <cstdint>

#include "core/tables.h"
#include "rendezvous/rendezvous.h"
#include "platform/net.h"

// Values of g_nat_type: how our NAT maps ports, as the NAT test classified it.
enum : int8_t {
  NAT_TYPE_NOT_MEASURED = -1,  // no rendezvous server answered yet, or no test socket
  NAT_TYPE_NO_PATTERN = 0,     // too few STUN answers, or scattered ports
  NAT_TYPE_RISING = 1,         // mapped ports rise from one new destination to the next
  NAT_TYPE_FALLING = 2,        // mapped ports fall
  NAT_TYPE_CONE = 3,           // the same mapped port for every destination
  NAT_TYPE_TWO_GROUPS = 4,     // mapped ports in two groups more than 50 apart
  NAT_TYPE_PER_PORT = 5,       // one mapped port towards 3478, another towards 3479
  NAT_TYPE_KEEPS_PORT = 6,     // the public port is the local port
  NAT_TYPE_NONE = 10,          // no NAT: the public address is the local address
};

// Results of ApplyPortPrediction.
enum : int {
  PREDICT_OK = 0,
  PREDICT_ERR_RISING = -1,  // the public-address query failed for NAT type 1
  PREDICT_ERR_CONE = -2,    // the public-address query failed for NAT type 3
};

// Whether the NAT type needs the public mapping of the channel's media socket: types 1
// and 3 ask the rendezvous servers on that socket itself, so the answer is its own
// mapping (the caller runs the query, a step of the main loop).
bool PredictionNeedsWanInfo();
// Writes into request (the port-information request being built) our WAN address
// (myWanIP) at 15..18, the predicted public port of the media socket at 19..20,
// g_nat_type at 27 and, for types 1 and 3, the port step at 28..29, from the query's
// result (wan_rv and wan are ignored when none was needed); other types announce
// media_port, the socket's local port. PREDICT_* result.
int ApplyPortPrediction(uint8_t* request, uint16_t media_port, int wan_rv, const WanInfo& wan);
