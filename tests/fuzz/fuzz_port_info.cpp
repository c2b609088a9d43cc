// Any datagram as the answer to a port-information request of window 0. The first byte
// chooses how the channel was left (channel, NAT orders, media state, kept request);
// the rest is the answer, handed over exactly as long as it is.
//
// Every socket of the tables is a TCP socket that never connects: each send fails and no
// byte leaves the process, whatever addresses the answer names.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "core/globals.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "p2p/channel.h"
#include "platform/readset.h"
#include "rendezvous/p2pd_state.h"
#include "record_checks.h"
#include "table_checks.h"
#include "../unit/support/port_info_request.h"
#include "../unit/support/sock_entry.h"
#include "p2p/race.h"

namespace {
constexpr uint8_t kSeq = 7;
const uint8_t kVtl[4] = {0xA1, 0xB2, 0xC3, 0xD4};
const uint8_t kCam[3] = {0x12, 0x34, 0x56};
constexpr uint32_t kOurWan = 0x0764336Cu;  // an address only compared, never reached
const sockaddr_in kRendezvous = MakeAddr(htonl(0x7F000001), htons(9));

// How the channel was left, from the first input byte.
enum : uint8_t {
  CFG_CONTROL_CHANNEL = 0x01,
  CFG_ADJUSTABLE = 0x02,       // the p2pd_sock's nat_assign_order is 5
  CFG_MEDIA_PER_PORT = 0x04,   // the media_sock's nat_assign_order is 5
  CFG_MEDIA_ANSWERED = 0x08,   // the camera's hello already moved the media_sock on
  CFG_KEPT_ADJUSTED = 0x10,    // the kept request already carries order 7
  CFG_KEPT_BROKEN = 0x20,      // the kept request does not unscramble
  CFG_NO_WINDOW = 0x40,        // the window does not refer to the p2pd_sock
  CFG_NO_MEDIA = 0x80,         // no media_sock with the channel's vtl_id
};

SockInfo* Entry(uint8_t state, uint8_t type, uint8_t ch, uint8_t order) {
  SockInfo* e = support::NetworkEntry("fuzz", state, type, ch, kVtl, DeadSocket(), kRendezvous);
  e->nat_assign_order = order;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 2049) return 0;  // the main loop's buffer never holds more
  static const SOCKET viewerLink = DeadSocket();
  const uint8_t cfg = data[0];
  logSinks = 0;
  logCategories = 0xFFFFFFFFu;  // every log line is formatted, nothing is written
  ClearTables();
  ResetRaces();  // no race or losing channel of an earlier input is left
  ReadSetZero(&g_readSet);
  g_nat_type = 3;  // never 9: that type waits before its hellos
  myWanIP = kOurWan;
  p2pd_reachable = 3;

  const uint8_t ch = (cfg & CFG_CONTROL_CHANNEL) ? CH_CONTROL : CH_MEDIA;
  WindowInfo& w = windowInfo[0];
  w.viewerSockfd = viewerLink;
  memcpy(w.cam_id, kCam, 3);
  memcpy(w.mediaVtlId, kVtl, 4);

  SockInfo* e = Entry(STATE_PORT_INFO, SOCK_TYPE_P2PD, ch, (cfg & CFG_ADJUSTABLE) ? 5 : 0);
  e->seqno = kSeq;
  e->reTx_cnt = 3;
  uint8_t* req = e->txMsg;
  support::KeepPortInfoRequest(e, kSeq, 0, 5000, (cfg & CFG_KEPT_ADJUSTED) ? 7 : e->nat_assign_order);
  if (cfg & CFG_KEPT_BROKEN) req[PORT_INFO_REQ_LEN - 1] ^= 0xFF;
  uint8_t kept[PORT_INFO_REQ_LEN];
  memcpy(kept, req, sizeof(kept));

  SockInfo* m = Entry((cfg & CFG_MEDIA_ANSWERED) ? STATE_USE : STATE_HELLO, SOCK_TYPE_P2P, ch,
                      (cfg & CFG_MEDIA_PER_PORT) ? 5 : 3);
  m->portRetryCnt = 255;
  if (cfg & CFG_NO_MEDIA) m->vtl_id[0] ^= 0xFF;
  if (!(cfg & CFG_NO_WINDOW)) (ch == CH_MEDIA ? w.p2pdSockInfo : w.p2pdSockInfo2) = e;
  (ch == CH_MEDIA ? w.mediaSockInfo : w.controlSockInfo) = m;

  // Exactly as long as the datagram, so a read past its end is caught.
  const size_t n = size - 1;
  std::unique_ptr<uint8_t[]> pkt(new uint8_t[n == 0 ? 1 : n]);
  if (n) memcpy(pkt.get(), data + 1, n);
  record_checks::PortInfoRecord(data + 1, n);
  const sockaddr_in from = MakeAddr(htonl(0x7F000001), htons(27540));
  int8_t window = -1;
  const int rv = ProcessPortInfo_Resp(sockInfo, e, pkt.get(), static_cast<int>(n), &from, &window);

  switch (rv) {
    case 0: case -1: case -2: case -3: case -6: case -7: case -8: case -9: case -10: case -11: case -12: break;
    default: __builtin_trap();
  }
  CheckWindowReferences();  // a window never keeps a freed entry
  if (rv == -1 || rv == -2 || rv == -3) {
    // A foreign answer changes nothing.
    if (!e->inUse || e->state != STATE_PORT_INFO || memcmp(e->txMsg, kept, sizeof(kept)) != 0) __builtin_trap();
    if (window != -1) __builtin_trap();
  }
  if (e->inUse && !(cfg & CFG_KEPT_BROKEN)) {
    // The kept request stays scrambled, ready to be resent.
    uint8_t copy[PORT_INFO_REQ_LEN];
    memcpy(copy, e->txMsg, sizeof(copy));
    if (DecryptPkt(copy, sizeof(copy)) != 0) __builtin_trap();
  }
  if (rv == 0 && window != 0) __builtin_trap();

  FreeAllEntries();
  return 0;
}
