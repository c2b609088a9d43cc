// Any answer to a settings read or write (as the main loop hands it over after
// unscrambling) through Process3GPPSettingsAnswer, on window 1's settings entry, or in
// the tunnel form: as the tunnel thread hands it to window 1's tunnel channel in state
// 178 or 179 (DispatchTunnelEntry), the channel's tunnel listed.
//   byte 0: bit 0 the entry awaits a write's answer (else a read's); bit 1 the packet
//           echoes the entry's seqno and identity; bit 2 window 1 also has a media entry;
//           bit 3 the tunnel form
//   rest:   the packet (bytes past its end read as zero)
// Replies go to a loopback sink that is never read, so nothing blocks.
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
#include "p2p/race.h"
#include "platform/net.h"
#include "platform/readset.h"
#include "platform/system.h"
#include "record_checks.h"
#include "relay/relay.h"
#include "rendezvous/p2pd_state.h"
#include "service/service.h"
#include "settings/settings_3gpp.h"
#include "table_checks.h"
#include "transport/tunnel_list.h"
#include "transport/tunnel_pkt.h"
#include "window_entries.h"

namespace {
const uint8_t kVtlId[4] = {0x11, 0x22, 0x33, 0x44};
constexpr uint8_t kSeq = 0x40;

sockaddr_in sinkAddr{};  // where every reply goes
SOCKET viewerLink = 0;

void SetUpOnce() {
  if (viewerLink) return;
  OpenSink(&sinkAddr, &viewerLink);
  ServiceMutexCreate();
}

SockInfo* Entry(uint8_t state, uint8_t type) {
  SockInfo* e = support::NetworkEntry("fuzz", state, type, 0, kVtlId, SockUdp(), sinkAddr);
  e->seqno = kSeq;
  return e;
}

bool KnownResult(int rv) {
  switch (rv) {
    case P2P_MSG_DROPPED: case P2P_MSG_BAD_MAGIC: case P2P_MSG_BAD_VTL_ID: case P2P_MSG_UNEXPECTED_OP:
    case P2P_MSG_BAD_SEQNO:
      return true;
    default:
      return false;
  }
}

constexpr uint32_t kTunnelId = 0x0A0B0C0D;
Tunnel listed;

// The tunnel form: window 1's settings channel, which only its own identity, its
// request's seqno (a close notice: the identity alone) may end, releasing its tunnel.
void TunnelForm(uint8_t flags, uint8_t* pkt, int len) {
  WindowInfo& win = windowInfo[SETTINGS_WINDOW];
  SockInfo* e = Entry((flags & 1) ? STATE_HT_SET_3GPP_SETTINGS : STATE_HT_GET_3GPP_SETTINGS, SOCK_TYPE_HTTP_TUNNEL);
  e->linkKind = LINK_TUNNEL;
  e->ch_type = CH_CONTROL;
  e->tunnelID = kTunnelId;
  e->tunnelSrvMagicID = P2PD_TUNNEL_SERVER_MAGIC_ID;
  e->callback = HttpTunnelEstablishedCallBack_IPCsettings;
  e->pending = 1;
  win.controlSockInfo = e;
  memcpy(win.controlVtlId, kVtlId, 4);
  listed = Tunnel{};
  listed.tunnelID = kTunnelId;
  tunnelList = &listed;
  if (flags & 4) win.mediaSockInfo = Entry(STATE_STREAMING, SOCK_TYPE_P2P);
  if (flags & 2) {
    pkt[PKT_SEQNO] = kSeq;
    memcpy(pkt + SET_REQ_VTL_ID, kVtlId, 4);
  }
  const bool mine = len >= SET_REQ_VTL_ID + 4 && memcmp(pkt + SET_REQ_VTL_ID, kVtlId, 4) == 0;
  const bool echoes = mine && (pkt[PKT_SEQNO] == kSeq || pkt[PKT_OP] == CLOSE_OP);

  const sockaddr_in from = sinkAddr;
  DispatchTunnelEntry(SockIndex(e), pkt, len, &from);
  const bool ended = !e->inUse || win.viewerSockfd == 0;
  if (!echoes && ended) __builtin_trap();
  // Ended: window 1 closed, its entries freed, the tunnel released; else all waits on.
  if (ended && (win.viewerSockfd != 0 || e->inUse || !listed.released)) __builtin_trap();
  if (!ended && listed.released) __builtin_trap();
  CheckFreedEntry(e);
  CheckWindowReferences();
  tunnelList = nullptr;
  FreeAllEntries();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size - 1 > static_cast<size_t>(MAIN_LOOP_RX_BUF)) return 0;
  SetUpOnce();
  const uint8_t flags = data[0];
  uint8_t* buf = FuzzRxBuffer(data + 1, size - 1);
  const int len = static_cast<int>(size - 1);
  record_checks::SettingsPacketRecord(data + 1, size - 1);

  ClearTables();
  ResetRaces();  // no race or losing channel of an earlier input is left
  ReadSetZero(&g_readSet);
  WindowInfo& win = windowInfo[SETTINGS_WINDOW];
  win.viewerSockfd = viewerLink;
  win.replyAddr = sinkAddr;
  win.windowNo = SETTINGS_WINDOW;
  if (flags & 8) {
    static uint8_t tunnelBuf[TT_PKT_MAX + 64];  // what the tunnel entries' handlers may use
    memset(tunnelBuf, 0, sizeof tunnelBuf);
    memcpy(tunnelBuf, buf, static_cast<size_t>(len));
    TunnelForm(flags, tunnelBuf, len);
    return 0;
  }
  SockInfo* e = Entry((flags & 1) ? STATE_SET_3GPP_SETTINGS : STATE_GET_3GPP_SETTINGS, SOCK_TYPE_P2PD);
  win.p2pdSockInfo2 = e;
  if (flags & 4) win.mediaSockInfo = Entry(STATE_STREAMING, SOCK_TYPE_P2P);
  if (flags & 2) {
    buf[PKT_SEQNO] = kSeq;
    memcpy(buf + SET_REQ_VTL_ID, kVtlId, 4);
  }
  const bool echoes = len > SET_REQ_VTL_ID + 3 && buf[PKT_SEQNO] == kSeq && memcmp(buf + SET_REQ_VTL_ID, kVtlId, 4) == 0;

  const sockaddr_in from = sinkAddr;
  const int rv = Process3GPPSettingsAnswer(sockInfo, SockIndex(e), buf, len, &from);
  if (!KnownResult(rv)) __builtin_trap();
  // Only an answer with the exchange's seqno and identity may end window 1.
  if (!echoes && (!e->inUse || win.viewerSockfd == 0)) __builtin_trap();
  // An accepted answer ends the exchange: window 1 closed, its entries freed and zero.
  if (rv == P2P_MSG_DROPPED && win.viewerSockfd != 0 && !e->inUse) __builtin_trap();
  CheckFreedEntry(e);
  CheckWindowReferences();
  FreeAllEntries();
  return 0;
}
