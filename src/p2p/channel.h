// Opening a P2P channel to a camera: the rendezvous query entry (p2pd_sock) and the
// entry that will talk to the camera (media_sock), and the answer that points the
// media_sock at the camera.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "core/tables.h"

// Results of OpenP2PChannel.
enum : int {
  OPEN_OK = 0,
  OPEN_ERR_NO_ENTRY = -3,
  OPEN_ERR_FAILED = -10,
  OPEN_ERR_NO_PORT = -11,
  OPEN_ERR_NOT_REGISTERED = -78,
};

// Results of ProcessPortInfo_Resp.
enum : int {
  PORT_INFO_DONE = 0,             // the p2pd_sock is no longer needed
  PORT_INFO_NOT_OURS = -1,        // wrong magic or seqno (or too short to be an answer)
  PORT_INFO_OTHER_CHANNEL = -2,   // another vtl_id
  PORT_INFO_NO_WINDOW = -3,
  PORT_INFO_DECRYPT_FAILED = -6,  // the kept request does not unscramble
  PORT_INFO_ORDER_CHANGED = -7,   // the kept request was already adjusted
  PORT_INFO_RESEND_FAILED = -8,
  PORT_INFO_RESENT = -9,          // adjusted request sent; the p2pd_sock keeps waiting
  PORT_INFO_REFUSED = -10,        // not PORT_INFO_RESP_OP, or no media_sock
  PORT_INFO_TOO_LATE = -11,       // the media_sock is already past STATE_HELLO
  PORT_INFO_HELLO_FAILED = -12,
};

// The port-information request (PORT_INFO_REQ_OP, 44 bytes, magic 0x88) and its answer
// (PORT_INFO_RESP_OP, magic 0x99 from a rendezvous server or 0x77 from the camera) share
// one body layout; addresses and ports are in network order:
//
//   6      9        13      15       19       21    27    28     30       34    38
//   +------+--------+-------+--------+--------+-----+-----+------+--------+-----+----+
//   |cam_id| LAN ip |LAN prt| WAN ip |WAN port| 0   |order| step | vtl_id |  0  |fver|
//   +------+--------+-------+--------+--------+-----+-----+------+--------+-----+----+
//
// order is the sender's NAT type as the port prediction wrote it (nat_assign_order);
// fver (0x11) is sent by this service only.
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

// Opens channel ch_type (CH_MEDIA or CH_CONTROL) of window to the camera cam_id (3
// bytes) with identity vtl_id (4 bytes). camLanIp (network order) is 0 unless the
// camera's LAN address is known; needControlCh is then copied to the media_sock.
// table is the socket table (sockInfo). OPEN_* result.
int OpenP2PChannel(SockInfo* table, const uint8_t* cam_id, const char* password, const uint8_t* vtl_id,
                   int window, uint8_t ch_type, uint32_t camLanIp, uint8_t needControlCh);

// Handles a datagram (already unscrambled) on entry, a p2pd_sock in STATE_PORT_INFO,
// that came from the entry's peer (the main loop drops the others).
// 0 when the p2pd_sock is no longer needed (the caller frees it and clears the window's
// pointer), else a negative code; *window receives the window number where the
// failure concerns one.
int ProcessPortInfo_Resp(SockInfo* table, SockInfo* entry, uint8_t* pkt, int len, const sockaddr_in* from,
                         int8_t* window);
