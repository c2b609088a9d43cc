// Any datagram through the main loop's dispatch, on window 0's media entry or control
// entry (or its port-information query entry) in any state the loop knows:
//   byte 0: the state (low bits), the control channel (0x40), a tunnel channel (0x80)
//   byte 1: flags (see below)
//   rest:   the datagram, scrambled with its own first byte as key when FLAG_SCRAMBLE
//           is set (so that it unscrambles), else given as it came
// Every socket of the tables is a TCP socket that never connects: each send fails and no
// byte leaves the process, whatever addresses the datagram names.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/drops.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "media/rtsp_context.h"
#include "p2p/channel.h"
#include "p2p/p2p_msg.h"
#include "platform/net.h"
#include "platform/readset.h"
#include "rendezvous/p2pd_state.h"
#include "rendezvous/port_prediction.h"
#include "service/service.h"
#include "table_checks.h"
#include "window_entries.h"
#include "p2p/race.h"

namespace {
const uint8_t kStates[] = {
    STATE_IDLE,      STATE_PORT_INFO,     STATE_HELLO,  STATE_USE,          STATE_LOGIN,
    STATE_DIGEST,    STATE_CONTROL,       STATE_PLAY,   STATE_STOP,         STATE_CLOSE,
    STATE_KEEP_ALIVE, STATE_WAIT_CONTROL, STATE_STREAMING, STATE_HT_FW_VIDEO, STATE_VTL_AUTH,
    10,  // a state no row of the dispatch names
    STATE_SET_3GPP_SETTINGS, STATE_GET_3GPP_SETTINGS,
};
constexpr size_t kStateCount = sizeof(kStates) / sizeof(kStates[0]);

enum : uint8_t {
  FLAG_FROM_PEER = 0x01,      // sent by the entry's peer, else by a stranger
  FLAG_SCRAMBLE = 0x02,
  FLAG_ECHO = 0x04,           // seqno, camera id and identity of the entry (before scrambling)
  FLAG_FAST_CONNECT = 0x08,
  FLAG_NEED_CONTROL = 0x10,
  FLAG_NO_WINDOW = 0x20,      // the entry belongs to no window
  FLAG_MARKER = 0x40,         // the datagram starts with the control-over-media marker
  FLAG_OTHER_PORT = 0x80,     // the stranger is the peer's address on another port
};
constexpr uint8_t CFG_CONTROL = 0x40;
constexpr uint8_t CFG_TUNNEL = 0x80;

const sockaddr_in kPeer = MakeAddr(htonl(0x7F000001), htons(9));

SockInfo* Entry(uint8_t state, uint8_t ch, uint8_t type, const uint8_t* vtlId) {
  SockInfo* e = support::NetworkEntry("fuzz", state, type, ch, vtlId, DeadSocket(), kPeer);
  e->seqno = kFuzzSeq;
  strcpy(e->ipc_passwd, "secret");
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size - 2 > static_cast<size_t>(MAIN_LOOP_RX_BUF)) return 0;
  static const SOCKET viewerLink = DeadSocket();
  if (sockfd2ap == 0) sockfd2ap = DeadSocket();
  logSinks = 0;
  logCategories = 0xFFFFFFFFu;  // every log line is formatted, nothing is written
  p2pd_reachable = 3;
  // A control channel opened from here needs no rendezvous query: the camera's server is
  // known and there is no NAT to learn about.
  g_nat_type = NAT_TYPE_NONE;
  myWanIP = htonl(0x7F000001);
  myLocalIP = htonl(0x7F000001);

  const uint8_t cfg = data[0], flags = data[1];
  const uint8_t state = kStates[(cfg & 0x3F) % kStateCount];
  const bool control = (cfg & CFG_CONTROL) != 0;
  const uint8_t ch = control ? CH_CONTROL : CH_MEDIA;

  ClearTables();
  ResetRaces();  // no race or losing channel of an earlier input is left
  ReadSetZero(&g_readSet);
  ResetRtspContext();
  WindowInfo& win = FuzzWindow0(viewerLink, kPeer);
  win.camLocation.p2pdIp = kPeer.sin_addr.s_addr;
  win.camLocation.p2pdPort = kPeer.sin_port;

  const uint8_t* id = control ? kFuzzControlId : kFuzzMediaId;
  SockInfo* e;
  if (state == STATE_PORT_INFO) {
    // The query entry, and the channel entry its answer points at the camera.
    e = Entry(state, ch, SOCK_TYPE_P2PD, id);
    SockInfo* m = Entry(STATE_HELLO, ch, SOCK_TYPE_P2P, id);
    m->portRetryCnt = 255;
    uint8_t* req = e->txMsg;
    req[PKT_LENGTH] = PORT_INFO_REQ_LEN;
    req[PKT_SEQNO] = kFuzzSeq;
    req[PKT_OP] = PORT_INFO_REQ_OP;
    req[PKT_MAGIC] = P2PC_MAGIC_ID;
    req[PI_NAT_ORDER] = (flags & FLAG_NEED_CONTROL) ? NAT_ORDER_ADJUSTABLE : 0;
    e->nat_assign_order = req[PI_NAT_ORDER];
    EncryptPkt(req, PORT_INFO_REQ_LEN);
    e->txMsg_len = PORT_INFO_REQ_LEN;
    if (!(flags & FLAG_NO_WINDOW)) {
      (control ? win.p2pdSockInfo2 : win.p2pdSockInfo) = e;
      (control ? win.controlSockInfo : win.mediaSockInfo) = m;
    }
  } else {
    e = Entry(state, ch, (cfg & CFG_TUNNEL) ? SOCK_TYPE_HTTP_TUNNEL : SOCK_TYPE_P2P, id);
    e->fastConnect = (flags & FLAG_FAST_CONNECT) ? 1 : 0;
    e->needControlCh = (flags & FLAG_NEED_CONTROL) ? 1 : 0;
    e->ctrlState = STATE_KEEP_ALIVE;
    e->keepAliveMsg_len = LONG_REQ_LEN;
    if (!(flags & FLAG_NO_WINDOW)) {
      (control ? win.controlSockInfo : win.mediaSockInfo) = e;
      if (control) win.mediaSockInfo = Entry(STATE_WAIT_CONTROL, CH_MEDIA, SOCK_TYPE_P2P, kFuzzMediaId);
    }
  }

  uint8_t* buf = FuzzRxBuffer(data + 2, size - 2);
  const int len = static_cast<int>(size - 2);
  // Over the media channel the packet follows the marker.
  const int at = (flags & FLAG_MARKER) ? 4 : 0;
  if (at) memset(buf, 0x99, 4);
  const bool portInfo = state == STATE_PORT_INFO;
  if (flags & FLAG_ECHO) {
    if (at + PKT_SEQNO < MAIN_LOOP_RX_BUF) buf[at + PKT_SEQNO] = e->seqno;
    memcpy(buf + at + (portInfo ? int{PI_CAM_ID} : int{P2P_CAM_ID}), kFuzzCam, 3);
    memcpy(buf + at + (portInfo ? int{PI_VTL_ID} : int{P2P_VTL_ID}), e->vtl_id, 4);
  }
  if ((flags & FLAG_SCRAMBLE) && len - at >= 4) EncryptPkt(buf + at, static_cast<uint16_t>(len - at));

  sockaddr_in from = kPeer;
  if (e->sockfd_type == SOCK_TYPE_HTTP_TUNNEL) from = MakeAddr(htonl(INADDR_LOOPBACK), htons(tunnelThreadPort));
  if (!(flags & FLAG_FROM_PEER)) {
    if (flags & FLAG_OTHER_PORT)
      from.sin_port = htons(static_cast<uint16_t>(ntohs(from.sin_port) + 1));
    else
      from.sin_addr.s_addr = htonl(0x7F000002);
  }

  const int index = SockIndex(e);
  const uint64_t before = DropCountTotal();
  const SockInfo snapshot = *e;
  DispatchDatagram(index, buf, len, &from);
  CheckWindowReferences();
  // A stranger's datagram on a channel past its greeting changes nothing.
  const bool fixedPeer = state != STATE_HELLO || e->sockfd_type == SOCK_TYPE_HTTP_TUNNEL;
  if (!(flags & FLAG_FROM_PEER) && fixedPeer) {
    if (memcmp(&snapshot, e, sizeof snapshot) != 0) __builtin_trap();
    if (DropCountTotal() != before + 1) __builtin_trap();
  }
  CheckFreedEntry(e);

  FreeAllEntries();
  ResetRtspContext();
  return 0;
}
