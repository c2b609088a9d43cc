// What each rendezvous query takes from a datagram. One function per query decides,
// in one place, whether a datagram is an answer from a server the query asked, on the
// port it asked, with the fields the query checks; it acts on it only then. Everything
// else is dropped and counted with CountDrop(DROP_RENDEZVOUS, ...).
#pragma once
#include <cstdint>

#include "core/tables.h"
#include "platform/net.h"
#include "rendezvous/p2pd_state.h"
#include "rendezvous/rendezvous.h"
#include "rendezvous/rendezvous_io.h"

// The shortest location reply: fields up to function_version (byte 27) and the
// two trailer bytes, which hold no field.
constexpr int LOCATE_REPLY_MIN_LEN = 30;
// The location reply's op.
constexpr uint8_t LOCATE_CAM_RESP_OP = LOCATE_CAM_REQ_OP + 1;

// The ports that answered the reachability check so far, in order of first answer.
struct ReachTally {
  uint16_t ports[P2PD_PORT_CNT];  // host order
  int count;
};
// One datagram during the reachability check: a public-address reply with seqno from
// an asked server and port records that port (once). buf is unscrambled in place.
// True when it was an answer.
bool TakeReachAnswer(uint8_t* buf, int len, const sockaddr_in& from, const AskedServers& asked, uint8_t seqno,
                     ReachTally* tally);

// What a datagram was to GetWanInfo.
enum WanVerdict : int {
  WAN_STRANGER = 0,   // not from an asked server and port: no effect on the wait
  WAN_SPOILED = 1,    // from an asked server, but not the answer: a new wait starts
  WAN_ANSWER = 2,     // the answer: address and port are in result
};
// One datagram during GetWanInfo; buf is unscrambled in place.
WanVerdict TakeWanAnswer(uint8_t* buf, int len, const sockaddr_in& from, const AskedServers& asked, uint8_t seqno,
                         WanInfo* result);

// The registration chosen so far by a camera-location query.
struct LocateChoice {
  bool found;
  uint32_t ip;      // the chosen reply's sender, network order
  uint16_t port;    // network order
  uint32_t update;  // its update time
};
// What a datagram was to LocateP2PdForSpecificCamID.
enum LocateVerdict : int {
  LOCATE_DROPPED = 0,    // not an answer: no effect on the wait or the result
  LOCATE_ANSWERED = 1,   // an asked server answered, without a registration taken
  LOCATE_CANDIDATE = 2,  // a registration of the camera that is now the choice
};
// One datagram of a location pass (at most 36 bytes); buf is unscrambled in place.
// An answer is the location reply op carrying the query's seqno; answers set
// p2pd_reachable; a fresher registration moves choice and the camera fields of result.
LocateVerdict TakeLocateReply(uint8_t* buf, int len, const sockaddr_in& from, const AskedServers& asked,
                              uint8_t seqno, const uint8_t* cam_id, LocateChoice* choice, CamLocation* result);
