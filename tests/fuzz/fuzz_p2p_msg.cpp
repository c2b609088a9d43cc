// Any camera packet (as the main loop hands it over after unscrambling) through
// ProcessP2PMsg, on a channel entry prepared in one of the states the main loop
// dispatches to it, with the state's second awaited opcode tried as the loop does.
//   byte 0: the scenario (state, channel, awaited opcodes)
//   byte 1: flags (see below)
//   rest:   the packet; the record reader is also run on it alone (record_checks.h)
// Requests and replies go to a loopback sink that is never read, so nothing blocks.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/globals.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "p2p/p2p_msg.h"
#include "platform/net.h"
#include "platform/readset.h"
#include "rendezvous/p2pd_state.h"
#include "service/service.h"
#include "record_checks.h"
#include "table_checks.h"
#include "window_entries.h"
#include "p2p/race.h"

namespace {
struct Scenario {
  uint8_t state;
  uint8_t ch;
  uint8_t expected;
  uint8_t fallback;  // 0 = none
};
const Scenario kScenarios[] = {
    {STATE_HELLO, CH_MEDIA, HELLO_OP, 0},
    {STATE_HELLO, CH_CONTROL, HELLO_OP, 0},
    {STATE_USE, CH_MEDIA, CONF_OP, FAIL_OP},
    {STATE_USE, CH_CONTROL, CONF_OP, FAIL_OP},
    {STATE_LOGIN, CH_MEDIA, CHALLENGE_OP, 0},
    {STATE_DIGEST, CH_MEDIA, LOGIN_OK_OP, LOGIN_FAIL_OP},
    {STATE_DIGEST, CH_CONTROL, LOGIN_OK_OP, LOGIN_FAIL_OP},
    {STATE_CONTROL, CH_CONTROL, CONF_OP, 0},
    {STATE_PLAY, CH_MEDIA, CONF_OP, LOGIN_FAIL_OP},
    {STATE_STOP, CH_CONTROL, CONTROL_CONF_OP, 0},
    {STATE_CLOSE, CH_CONTROL, CONTROL_CONF_OP, 0},
    {STATE_KEEP_ALIVE, CH_CONTROL, KEEP_ALIVE_RESP_OP, CONTROL_NOTICE_OP},
};
constexpr size_t kScenarioCount = sizeof(kScenarios) / sizeof(kScenarios[0]);

enum : uint8_t {
  FLAG_NO_WINDOW = 0x01,     // the entry belongs to no window
  FLAG_FAST_CONNECT = 0x02,
  FLAG_NEED_CONTROL = 0x04,
  FLAG_QUERY_ENTRY = 0x08,   // the channel's rendezvous query entry still exists
  FLAG_NO_MEDIA = 0x10,      // a control channel's window has no media channel
  FLAG_SEND_FAILS = 0x20,    // the entry's peer is address 0
  FLAG_TUNNEL = 0x40,        // the entry is a tunnel channel
  FLAG_ECHO = 0x80,          // the packet echoes the entry's seqno, camera id and identity
};

sockaddr_in sinkAddr{};  // where every request and reply goes
SOCKET viewerLink = 0;

void SetUpOnce() {
  if (viewerLink) return;
  OpenSink(&sinkAddr, &viewerLink);
  p2pd_reachable = 3;
}

SockInfo* Entry(uint8_t state, uint8_t ch, uint8_t type, const uint8_t* vtlId) {
  SockInfo* e = support::NetworkEntry("fuzz", state, type, ch, vtlId, SockUdp(), sinkAddr);
  e->seqno = kFuzzSeq;
  strcpy(e->ipc_passwd, "secret");
  return e;
}

bool KnownResult(int rv) {
  switch (rv) {
    case 0: case 1: case 49: case -3: case -4: case -5: case -80: case -81: case -82: case -83: case -84:
      return true;
    default:
      return false;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size - 2 > static_cast<size_t>(MAIN_LOOP_RX_BUF)) return 0;
  SetUpOnce();
  const Scenario& sc = kScenarios[data[0] % kScenarioCount];
  const uint8_t flags = data[1];
  uint8_t* buf = FuzzRxBuffer(data + 2, size - 2);
  const int len = static_cast<int>(size - 2);
  record_checks::P2PPacketRecord(data + 2, size - 2);

  ClearTables();
  ResetRaces();  // no race or losing channel of an earlier input is left
  ReadSetZero(&g_readSet);
  WindowInfo& win = FuzzWindow0(viewerLink, sinkAddr);

  const bool control = sc.ch == CH_CONTROL;
  const uint8_t type = (flags & FLAG_TUNNEL) ? SOCK_TYPE_HTTP_TUNNEL : SOCK_TYPE_P2P;
  SockInfo* e = Entry(sc.state, sc.ch, type, control ? kFuzzControlId : kFuzzMediaId);
  e->fastConnect = (flags & FLAG_FAST_CONNECT) ? 1 : 0;
  e->needControlCh = (flags & FLAG_NEED_CONTROL) ? 1 : 0;
  if (flags & FLAG_SEND_FAILS) e->peer = MakeAddr(0, htons(9));
  if (!(flags & FLAG_NO_WINDOW)) {
    (control ? win.controlSockInfo : win.mediaSockInfo) = e;
    if (control && !(flags & FLAG_NO_MEDIA))
      win.mediaSockInfo = Entry(STATE_WAIT_CONTROL, CH_MEDIA, SOCK_TYPE_P2P, kFuzzMediaId);
    if (flags & FLAG_QUERY_ENTRY)
      (control ? win.p2pdSockInfo2 : win.p2pdSockInfo) = Entry(STATE_PORT_INFO, sc.ch, SOCK_TYPE_P2PD, e->vtl_id);
  }

  // Answers that pass the checks reach the handlers without the fuzzer guessing them.
  if (flags & FLAG_ECHO) {
    buf[PKT_SEQNO] = e->seqno;
    memcpy(buf + P2P_CAM_ID, kFuzzCam, 3);
    memcpy(buf + P2P_VTL_ID, e->vtl_id, 4);
  }

  const sockaddr_in from = sinkAddr;
  const int index = SockIndex(e);
  int rv = ProcessP2PMsg(sockInfo, index, buf, len, &from, sc.expected);
  if (!KnownResult(rv)) __builtin_trap();
  CheckWindowReferences();
  if (rv == P2P_MSG_UNEXPECTED_OP && sc.fallback) {
    rv = ProcessP2PMsg(sockInfo, index, buf, len, &from, sc.fallback);
    if (!KnownResult(rv)) __builtin_trap();
    CheckWindowReferences();
  }
  CheckFreedEntry(e);
  FreeAllEntries();
  return 0;
}
