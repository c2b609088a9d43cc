// The port-information request and its answer: the query that tells a rendezvous
// server (or a camera on our LAN) where our media socket is, and learns where the
// camera's is. Port prediction fills in our public side; channel opening sends it.
#pragma once
#include <cstdint>

#include "core/packet.h"
#include "wire/byte_reader.h"
#include "wire/byte_writer.h"

// Offsets of the body's fields (the layout is drawn above PortInfo), for the tests that
// build answers by hand; every reader and writer goes through PortInfo.
enum : int {
  PI_CAM_ID = 6,
  PI_LAN_IP = 9,
  PI_LAN_PORT = 13,
  PI_WAN_IP = 15,
  PI_WAN_PORT = 19,
  PI_NAT_ORDER = 27,
  PI_PORT_STEP = 28,
  PI_VTL_ID = 30,
  PI_FUNCTION_VERSION = 38,
};
constexpr int PORT_INFO_REQ_LEN = 44;
// Every field the answer is read for, then the pad and checksum bytes, which are no data.
constexpr int PORT_INFO_RESP_MIN_LEN = PI_VTL_ID + 4 + 2;
constexpr uint16_t CAMERA_PORT_INFO_PORT = 11110;      // a camera on our LAN answers here

// nat_assign_order values: 5 asks for one adjustment of the announced WAN port by the
// answer's bytes 19..20; the adjusted request carries 7.
constexpr uint8_t NAT_ORDER_ADJUSTABLE = 5;
constexpr uint8_t NAT_ORDER_ADJUSTED = 7;
constexpr uint8_t NAT_ORDER_RELAY = 9;  // a channel through the relay

// The port-information request (PORT_INFO_REQ_OP, 44 bytes, magic 0x88) and its answer
// (PORT_INFO_RESP_OP, magic 0x99 from a rendezvous server or 0x77 from the camera) share
// one body layout after the P2P header; addresses and ports are in network order:
//
//   6      9        13      15       19       21    27    28     30       34    38   42  43
//   +------+--------+-------+--------+--------+-----+-----+------+--------+-----+----+---+---+
//   |cam_id| LAN ip |LAN prt| WAN ip |WAN port| 0   |order| step | vtl_id |  0  |fver|pad|sum|
//   +------+--------+-------+--------+--------+-----+-----+------+--------+-----+----+---+---+
//
// order is the sender's NAT type as the port prediction wrote it (nat_assign_order);
// step is kept as the sender wrote it; fver (0x11) is sent by this service only.
struct PortInfo {
  P2PHeader h;
  uint8_t camId[3];
  uint32_t lanIp;    // network order
  uint16_t lanPort;  // network order
  uint32_t wanIp;    // network order
  uint16_t wanPort;  // network order
  uint8_t natOrder;
  uint8_t portStep[2];
  uint8_t vtlId[4];
  uint8_t functionVersion;  // 0 when the packet ends before it
};

// Reads an unscrambled request or answer of len bytes: false when it is shorter than
// PORT_INFO_RESP_MIN_LEN (every field up to vtl_id, then pad and checksum).
bool ReadPortInfo(const uint8_t* pkt, int len, PortInfo* out);
// Writes the clear request of PORT_INFO_REQ_LEN bytes (pad and checksum zero, for
// EncryptPkt); false when w has no room for it.
bool WritePortInfo(ByteWriter& w, const PortInfo& p);

// Fields of a request under construction, which the channel opening and the port
// prediction fill in steps in the request buffer itself.
enum : unsigned {
  PI_FIELD_CAM_ID = 1u << 0,
  PI_FIELD_LAN = 1u << 1,  // address and port
  PI_FIELD_WAN_IP = 1u << 2,
  PI_FIELD_WAN_PORT = 1u << 3,
  PI_FIELD_NAT_ORDER = 1u << 4,
  PI_FIELD_PORT_STEP = 1u << 5,
  PI_FIELD_VTL_ID = 1u << 6,
  PI_FIELD_FUNCTION_VERSION = 1u << 7,
};
// Writes the fields named in fields of p into the clear request at req
// (PORT_INFO_REQ_LEN bytes), where they stand in it; every other byte stays as it is.
void WritePortInfoFields(uint8_t* req, const PortInfo& p, unsigned fields);
