// The camera dialogue on a direct channel: greeting, claim, login, play or control,
// keep-alive. Each handler checks the camera's answer, sends the next request and moves
// the entry's state; results that concern the whole window go back to the main loop.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "core/tables.h"
#include "core/timeouts.h"
#include "p2p/channel_entries.h"

// Results of ProcessP2PMsg (and, where they overlap, of ProcessP2PConfFailResponse).
enum : int {
  P2P_MSG_DONE = 0,              // handled; the next request was sent, or nothing is due
  P2P_MSG_PLAY = 1,              // play confirmed (STATE_PLAY), or the stop confirmed (STATE_STOP)
  P2P_MSG_CONTROL_UP = 2,        // ProcessP2PConfFailResponse only: control channel confirmed
  P2P_MSG_RELAY_ANSWER = 3,      // HTTP_TUNNEL_REP_OP accepted: for the relay, which asked for it
  P2P_MSG_NEED_CONTROL = 49,     // channel 1 logged in; the main loop opens channel 2
  P2P_MSG_BAD_CALL = -1,         // no packet, or an index outside the table
  P2P_MSG_DROPPED = -3,          // handled without a request, dropped, or the entry was freed
  P2P_MSG_SEND_FAILED = -4,      // the next request could not be sent; the socket is closed
  P2P_MSG_NO_WINDOW = -5,        // channel 2 logged in but no window owns it
  P2P_MSG_REFUSED = -9,          // ProcessP2PConfFailResponse only: FAIL_OP; free the entry
  P2P_MSG_BAD_MAGIC = -80,
  P2P_MSG_BAD_VTL_ID = -81,
  P2P_MSG_UNEXPECTED_OP = -82,   // the main loop may try the state's second awaited opcode
  P2P_MSG_BAD_SEQNO = -83,
  P2P_MSG_BAD_CAM_ID = -84,      // a greeting for another camera
};

// Offsets in camera packets, for the writers that index them (the layout is drawn above
// core/packet.h's P2PPacket, which the readers go through).
enum : int {
  P2P_CAM_ID = 6,        // 3 bytes
  P2P_VTL_ID = 9,        // 4 bytes; 10 in HTTP_TUNNEL_REP_OP, which has a version byte at 6
  P2P_NONCE = 13,        // 16 bytes: HELLO_OP (fast connect) and CHALLENGE_OP
  P2P_CLOSE_REASON = 19, // CLOSE_OP from the camera
};
constexpr int P2P_IDS_END = 13;  // the header, camera id and identity end here

// The MEDIA_ARRIVED_OP pseudo packet that the main loop makes of a datagram that does
// not unscramble in STATE_PLAY: bytes up to here are read, so it counts as this long.
constexpr int PSEUDO_PKT_LEN = 30;

// Handles the camera's packet pkt (len bytes, already unscrambled) that arrived on
// table[index] from `from`, when the entry's state awaits expectedOp. It is read as a
// P2PPacket: the fields it is too short for read as zero. The main loop has already dropped datagrams from other senders than the
// entry's peer; here the identity, then the seqno, must match (a greeting in
// STATE_HELLO: the identity and the window's camera id). Refusals are counted as
// channel drops. P2P_MSG_* result.
int ProcessP2PMsg(SockInfo* table, int index, const uint8_t* pkt, int len, const sockaddr_in* from,
                  uint8_t expectedOp);

// CONF_OP, MEDIA_ARRIVED_OP or FAIL_OP on entry, by its state. camId: the packet's 3
// bytes; pkt: the packet, at least P2P_IDS_END bytes (its identity finds the window). Builds LOGIN_OP without
// sending it (0), or returns 1 (play), 2 (control channel), -3 (not awaited here) or -9
// (refused: the caller frees the entry).
int ProcessP2PConfFailResponse(SockInfo* entry, uint8_t op, const uint8_t* camId, const uint8_t* pkt);
// The same with the packet's identity (vtlId, 4 bytes, or nullptr) already read.
int ConfFailByState(SockInfo* entry, uint8_t op, const uint8_t* camId, const uint8_t* vtlId);

