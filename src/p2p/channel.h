// Opening a P2P channel to a camera: the rendezvous query entry (p2pd_sock) and the
// entry that will talk to the camera (media_sock), and the answer that points the
// media_sock at the camera.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "core/tables.h"
#include "rendezvous/port_info.h"

// Results of OpenP2PChannel.
enum : int {
  OPEN_OK = 0,
  OPEN_ERR_NO_ENTRY = -3,
  OPEN_ERR_FAILED = -10,
  OPEN_ERR_NO_PORT = -11,
  OPEN_ERR_NOT_REGISTERED = -78,
  OPEN_PENDING = 1,  // waits on a rendezvous server: the result comes to done
};

// Where the result of an open that waited goes (window, channel, OPEN_* result other
// than OPEN_PENDING). It runs on the main thread, from the main loop.
using ChannelOpenDone = void (*)(int window, uint8_t ch_type, int rv);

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

// What a channel to the camera is opened with. Left out: the LAN address unknown, the
// control flag 0, no completion.
struct P2PChannelParams {
  const uint8_t* camId;             // 3 bytes
  const char* password;             // the camera's, for the login
  const uint8_t* vtlId;             // the channel's identity, 4 bytes
  int window;                       // 0 or 1
  uint8_t chType;                   // CH_MEDIA or CH_CONTROL
  uint32_t camLanIp = 0;            // network order; non-zero once the camera's LAN address is known
  uint8_t needControlCh = 0;        // copied to the media_sock when camLanIp is given
  ChannelOpenDone done = nullptr;   // gets the result of an open that returned OPEN_PENDING
};

// Opens channel p.chType of p.window to the camera p.camId with identity p.vtlId.
// table is the socket table (sockInfo). OPEN_* result; OPEN_PENDING while a rendezvous
// query runs, and then done (if any) gets the result. A new open of the same window and
// channel drops one that still waits (a new media channel the control channel's too).
int OpenP2PChannel(SockInfo* table, const P2PChannelParams& p);
// Drops the opens of window that still wait on a server, with what they hold: the
// window closes or gets a new request, so no result is due any more.
void CancelChannelOpens(int window);
// An entry is being freed: an open that waits and holds it is dropped.
void ChannelOpenEntryFreed(const SockInfo* entry);
// True while an open of window waits on a server.
bool ChannelOpenWaiting(int window);

// Handles a datagram (already unscrambled) on entry, a p2pd_sock in STATE_PORT_INFO,
// that came from the entry's peer (the main loop drops the others).
// 0 when the p2pd_sock is no longer needed (the caller frees it and clears the window's
// pointer), else a negative code; *window receives the window number where the
// failure concerns one.
int ProcessPortInfo_Resp(SockInfo* table, SockInfo* entry, uint8_t* pkt, int len, const sockaddr_in* from,
                         int8_t* window);
