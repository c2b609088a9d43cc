// A streaming direct media channel of window 0 fed a run of datagrams from changing
// senders, through the main loop's dispatch. Each step of the input:
//   byte 0: the sender (low 3 bits): 0 the channel's peer as it is now, 1 the camera's
//           first address, 2-3 that address on other ports, 4-7 strangers elsewhere
//   byte 1: what it sends: bits 0-1 raw bytes (0), the camera's packet with the
//           channel's identity and an op of the input (1), the answer to the last check
//           that reached this sender (2), that answer with another sequence byte (3);
//           bit 2 moves the clock past the checks' interval; bit 3 spoils the identity
//   byte 2: the length of the raw bytes or the op, then the raw bytes
// Every sender is a loopback socket of this process, so the checks the service sends
// are seen and nothing leaves the machine. After each step: the channel's peer changed
// only to the step's sender, and only when the step answered the last check that
// reached it, with its sequence byte and the channel's identity; any other datagram
// from another source than the peer was dropped and counted.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/drops.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "core/timeouts.h"
#include "p2p/control_msg.h"
#include "p2p/p2p_msg.h"
#include "p2p/path_check.h"
#include "platform/net.h"
#include "service/service.h"
#include "table_checks.h"
#include "window_entries.h"
#include "../unit/support/fake_clock.h"
#include "p2p/race.h"

namespace {
constexpr int kSenders = 8;
constexpr int D_REQ = CONTROL_OVER_MEDIA_MARKER_LEN;

struct Sender {
  SOCKET fd;
  sockaddr_in addr;
};

// Bound once: 127.0.0.1 on three ports, then 127.0.0.2 to 127.0.0.6.
Sender* Senders() {
  static Sender s[kSenders];
  static bool made = false;
  if (!made) {
    for (int i = 0; i < kSenders; i++) {
      s[i].fd = SockUdp();
      const uint32_t host = i < 3 ? 0x7F000001u : 0x7F000001u + static_cast<uint32_t>(i - 1);
      SockBind(s[i].fd, htonl(host), 0);
      SockLocalAddr(s[i].fd, &s[i].addr);
    }
    made = true;
  }
  return s;
}

int SenderOf(const sockaddr_in& a) {
  const Sender* s = Senders();
  for (int i = 0; i < kSenders; i++)
    if (SameEndpoint(a, s[i].addr)) return i;
  return -1;
}

struct LastCheck {
  bool seen;
  int sender;
  uint8_t seqno;
};

// Reads what the service sent to the senders other than the peer: its checks.
void CollectChecks(const SockInfo* e, LastCheck* last) {
  const Sender* s = Senders();
  for (int i = 0; i < kSenders; i++) {
    uint8_t b[1500];
    ssize_t n;
    while ((n = recv(s[i].fd, b, sizeof b, MSG_DONTWAIT)) >= 0) {
      if (SameEndpoint(s[i].addr, e->peer) || n != CONTROL_OVER_MEDIA_LEN) continue;
      uint8_t* p = b + D_REQ;
      if (DecryptPkt(p, static_cast<uint16_t>(n - D_REQ)) != 0 || p[PKT_OP] != KEEP_ALIVE_REQ_OP) continue;
      *last = LastCheck{true, i, p[PKT_SEQNO]};
    }
  }
}

// The camera's packet over the media channel: the marker, then the scrambled packet.
int CameraPacket(uint8_t* out, uint8_t op, uint8_t seqno, const uint8_t* vtl) {
  memset(out, CONTROL_OVER_MEDIA_MARKER, D_REQ);
  uint8_t* p = out + D_REQ;
  memset(p, 0, LONG_REQ_LEN);
  p[PKT_LENGTH] = LONG_REQ_LEN;
  p[PKT_SEQNO] = seqno;
  p[PKT_OP] = op;
  p[PKT_VERSION] = 1;
  p[PKT_MAGIC] = IPC_MAGIC_ID;
  p[PKT_KEY] = static_cast<uint8_t>(op ^ seqno ^ 0x4E);
  memcpy(p + P2P_CAM_ID, kFuzzCam, 3);
  memcpy(p + P2P_VTL_ID, vtl, 4);
  EncryptPkt(p, LONG_REQ_LEN);
  return D_REQ + LONG_REQ_LEN;
}

// The datagram d answers the check: the keep-alive answer with the channel's identity,
// the camera's id and the check's sequence byte.
bool AnswersCheck(const uint8_t* d, int len, const uint8_t* vtl, uint8_t seqno) {
  if (len < D_REQ + P2P_VTL_ID + 4 + 2 || len > CONTROL_OVER_MEDIA_LEN) return false;
  for (int i = 0; i < D_REQ; i++)
    if (d[i] != CONTROL_OVER_MEDIA_MARKER) return false;
  uint8_t p[CONTROL_OVER_MEDIA_LEN];
  memcpy(p, d + D_REQ, static_cast<size_t>(len - D_REQ));
  if (DecryptPkt(p, static_cast<uint16_t>(len - D_REQ)) != 0) return false;
  return p[PKT_MAGIC] == IPC_MAGIC_ID && p[PKT_OP] == KEEP_ALIVE_RESP_OP && p[PKT_SEQNO] == seqno &&
         memcmp(p + P2P_VTL_ID, vtl, 4) == 0 && memcmp(p + P2P_CAM_ID, kFuzzCam, 3) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SOCKET viewerLink = DeadSocket();
  if (sockfd2ap == 0) sockfd2ap = DeadSocket();
  logSinks = 0;
  logCategories = 0xFFFFFFFFu;
  const Sender* senders = Senders();
  support::UseFakeClock();

  ClearTables();
  ResetRaces();  // no race or losing channel of an earlier input is left
  PathCheckReset();
  WindowInfo& win = FuzzWindow0(viewerLink, senders[1].addr);
  SOCKET fd = SockUdp();
  SockBind(fd, htonl(INADDR_LOOPBACK), 0);
  SockInfo* e = support::NetworkEntry("fuzz", STATE_STREAMING, SOCK_TYPE_P2P, CH_MEDIA, kFuzzMediaId, fd,
                                      senders[1].addr);
  e->seqno = kFuzzSeq;
  e->fastConnect = 1;
  e->ctrlState = STATE_KEEP_ALIVE;
  e->keepAliveMsg_len = LONG_REQ_LEN;
  win.mediaSockInfo = e;
  LastCheck last{};
  CollectChecks(e, &last);  // what an earlier input left

  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t who = data[at] & 7, what = data[at + 1], arg = data[at + 2];
    at += 3;
    if (what & 4) support::fakeNowMs += PATH_CHECK_INTERVAL_MS;
    const int senderNo = who == 0 ? SenderOf(e->peer) : who;
    if (senderNo < 0) break;
    uint8_t vtl[4];
    memcpy(vtl, e->vtl_id, 4);
    if (what & 8) vtl[3] ^= 0x5A;

    uint8_t d[MAIN_LOOP_RX_BUF];
    int len;
    switch (what & 3) {
      case 0:
        len = static_cast<int>(arg < size - at ? arg : size - at);
        memcpy(d, data + at, static_cast<size_t>(len));
        at += static_cast<size_t>(len);
        break;
      case 1:
        len = CameraPacket(d, arg, static_cast<uint8_t>(arg * 7), vtl);
        break;
      default: {
        const uint8_t seq = last.seen && last.sender == senderNo ? last.seqno : arg;
        len = CameraPacket(d, KEEP_ALIVE_RESP_OP, static_cast<uint8_t>((what & 3) == 3 ? seq + 1 : seq), vtl);
      }
    }
    uint8_t copy[MAIN_LOOP_RX_BUF];
    memcpy(copy, d, static_cast<size_t>(len));

    const sockaddr_in from = senders[senderNo].addr;
    const sockaddr_in before = e->peer;
    const bool stranger = !SameEndpoint(from, before);
    const uint64_t drops = DropCountTotal();
    uint8_t* buf = FuzzRxBuffer(d, static_cast<size_t>(len));
    DispatchDatagram(SockIndex(e), buf, len, &from);
    CheckWindowReferences();
    if (!e->inUse || e->state != STATE_STREAMING || win.mediaSockInfo != e) break;

    if (!SameEndpoint(before, e->peer)) {
      // Only the answer to the last check, from where it went.
      if (!SameEndpoint(e->peer, from)) __builtin_trap();
      if (!last.seen || last.sender != senderNo) __builtin_trap();
      if (!AnswersCheck(copy, len, e->vtl_id, last.seqno)) __builtin_trap();
      last.seen = false;
    } else if (stranger && DropCountTotal() != drops + 1) {
      __builtin_trap();
    }
    CollectChecks(e, &last);
  }
  CheckFreedEntry(e);
  FreeAllEntries();
  support::UseRealClock();
  return 0;
}
