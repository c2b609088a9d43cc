// The answers p2pd-sim sends, built in clear and then scrambled.
//
// WAN_INFO_RESP_OP, 20 bytes:
//   0 key | 1 length=20 | 2 seqno (echo) | 3 op=7 | 4 version=1 | 5 magic=0x99
//   6..9 sender's IPv4 as seen (network order) | 10..11 sender's UDP port (network order)
//   12..17 zero | 18 pad | 19 checksum
//
// Location answer, 36 bytes (the service reads it into a 36-byte buffer, so it must
// be no longer):
//   0 key | 1 length=36 | 2 seqno (echo) | 3 op=201 | 4 version=1 | 5 magic=0x99
//   6..8 cam_id (echo of the query) | 9..12 camera IPv4, 0 = not registered here
//   13..14 camera port (network order; not read by the service) | 15 zero
//   16..19 update time, least significant byte first (age in seconds)
//   20..23 zero | 24 nat_type | 25 modelID | 26 upnp | 27 function_version
//   28..33 zero | 34 pad | 35 checksum
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "camera_table.h"
#include "options.h"

// The location answer has no opcode of its own in the service, which does not look
// at it; we use the one after the query's, as every other answer does.
constexpr uint8_t LOCATE_CAM_RESP_OP = 201;
constexpr int WAN_INFO_RESP_LEN = 20;
constexpr int LOCATE_CAM_RESP_LEN = 36;
constexpr uint8_t SIM_REPLY_VERSION = 1;
constexpr uint8_t SIM_WRONG_MAGIC = 0x77;

constexpr int SIM_MAX_REPLY = 9 + 4 * SIM_MAX_STUN_LIST;  // the longest: a full STUN list

// Clears len bytes at out and writes a reply's head: length, seq, op, version, magic
// 0x99; the key is drawn when the reply is scrambled.
void WriteHeader(uint8_t* out, int len, uint8_t seq, uint8_t op);

// Offsets of the location answer's fields.
enum : int {
  LOC_CAM_ID = 6,
  LOC_CAM_IP = 9,
  LOC_CAM_PORT = 13,
  LOC_UPDATE = 16,
  LOC_NAT = 24,
  LOC_MODEL = 25,
  LOC_UPNP = 26,
  LOC_FVER = 27,
};

// Writes the clear answer to a public-address query with seqno seq from `from`;
// returns its length.
int BuildWanInfoResp(uint8_t seq, const sockaddr_in& from, uint8_t* out);
// Writes the clear location answer for camId; cam is nullptr when the camera is not
// registered (then only cam_id is filled, the address stays 0). Returns its length.
int BuildLocateCamResp(uint8_t seq, const uint8_t camId[3], const CameraRecord* cam,
                       uint32_t updateTime, uint8_t* out);

// Writes the clear STUN-list answer (op 9: count at 6, the addresses from 7, network
// order); returns its length.
int BuildStunListResp(uint8_t seq, const uint32_t* ips, int count, uint8_t* out);

// Applies the port's header faults to a clear answer to a request of opcode reqOp.
void ApplyFaults(uint8_t* pkt, uint8_t reqOp, const PortFaults& faults);
// Scrambles a clear answer with a fresh key; breaks the checksum when the port says so.
void ScrambleReply(uint8_t* pkt, int len, const PortFaults& faults);
