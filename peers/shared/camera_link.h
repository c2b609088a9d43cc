// The link between a camera and the rendezvous server: registration, and the
// forwarding of the service's port-information request to the camera and of the
// camera's answer back to the service. Shared by p2pd-sim and ipcam-sim (header only),
// so both sides read one definition. Packets use the P2P layout of core/packet.h and are
// scrambled with EncryptPkt like every other packet.
//
// CAM_REGISTER_REQ_OP, camera -> rendezvous server, 32 bytes, magic 0x77, version 1:
//   6..8 cam_id | 9..12 camera's LAN IPv4 | 13..14 LAN port (network order)
//   15 NAT type | 16 model | 17 UPnP byte | 18 function version | 19..29 zero
//
// CAM_REGISTER_RESP_OP, rendezvous server -> camera, 32 bytes, magic 0x99, seqno echoed:
//   6..8 cam_id | 9..12 the camera's address as the server saw it (its WAN address)
//   13..14 the port the server saw (network order) | 15 status (REGISTER_OK, ...)
//   16..17 seconds within which the camera is to register again (network order)
//
// PORT_INFO_REQ_OP forwarded to the camera, 44 bytes, magic 0x99: the service's request
// (p2p/channel.h layout) as it arrived, with the seqno it carried, plus
//   21..24 the service's address as the server saw it | 25..26 its port (network order)
// The camera answers the server with PORT_INFO_RESP_OP, magic 0x77, the forwarded seqno,
// cam_id, vtl_id and its LAN address; the server fills in the camera's WAN address and
// passes it to the service with magic 0x99 and the service's seqno.
#pragma once
#include <cstdint>

constexpr uint8_t CAM_REGISTER_REQ_OP = 0xF0;
constexpr uint8_t CAM_REGISTER_RESP_OP = 0xF1;
constexpr int CAM_REGISTER_LEN = 32;

// Offsets in CAM_REGISTER_REQ_OP.
enum : int {
  REG_CAM_ID = 6,
  REG_LAN_IP = 9,
  REG_LAN_PORT = 13,
  REG_NAT = 15,
  REG_MODEL = 16,
  REG_UPNP = 17,
  REG_FVER = 18,
};

// Offsets in CAM_REGISTER_RESP_OP.
enum : int {
  REGR_CAM_ID = 6,
  REGR_WAN_IP = 9,
  REGR_WAN_PORT = 13,
  REGR_STATUS = 15,
  REGR_INTERVAL = 16,
};

enum : uint8_t {
  REGISTER_OK = 0,
  REGISTER_TABLE_FULL = 1,
};

// How often a camera registers again; the service refuses registrations older than
// 40 seconds.
constexpr uint16_t REGISTER_INTERVAL_S = 10;

// The port-information request and answer (PORT_INFO_REQ_OP / PORT_INFO_RESP_OP), 44
// bytes; addresses and ports in network order:
//   6..8 cam_id | 9..12 LAN IPv4 | 13..14 LAN port | 15..18 WAN IPv4 | 19..20 WAN port
//   27 nat_assign_order | 28..29 port step | 30..33 vtl_id | 38 function version (request)
enum : int {
  PINFO_CAM_ID = 6,
  PINFO_LAN_IP = 9,
  PINFO_LAN_PORT = 13,
  PINFO_WAN_IP = 15,
  PINFO_WAN_PORT = 19,
  PINFO_NAT_ORDER = 27,
  PINFO_PORT_STEP = 28,
  PINFO_VTL_ID = 30,
  PINFO_FVER = 38,
};
constexpr int PINFO_LEN = 44;
constexpr int PINFO_MIN_LEN = PINFO_VTL_ID + 4;  // every field that is read
// A service that announces this order asks for one adjustment of its WAN port by the
// answer's bytes 19..20 when the WAN addresses differ.
constexpr uint8_t PINFO_ORDER_ADJUSTABLE = 5;

// Where the forwarded request carries the service's address as the server saw it.
constexpr int FWD_VIEWER_IP = 21;
constexpr int FWD_VIEWER_PORT = 25;

// The settings read and write (SET_3GPP_SETTINGS_OP 39, GET_3GPP_SETTINGS_OP 42, 82
// bytes, tunnel/settings_3gpp.h layout) are forwarded to the camera with magic 0x99 and the
// seqno they carried, plus where the answer goes (bytes the service leaves zero):
//   53..56 the service's address as the server saw it | 57..58 its port (network order)
//   59..60 the server port the request came to (network order); 0 for a request that
//          came through a tunnel of the HTTP tunnel server, whose id is then in 53..56
// The camera answers the server (40/41 for a write, 43/44 for a read, magic 0x77) with
// the same 82-byte layout and those bytes echoed; the server clears them and passes the
// answer to the service with magic 0x99, from the port the service asked.
constexpr int SETTINGS_LINK_LEN = 82;
enum : int {
  SFWD_VIEWER_IP = 53,
  SFWD_VIEWER_PORT = 57,
  SFWD_SERVER_PORT = 59,
};
