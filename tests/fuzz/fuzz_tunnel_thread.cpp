// Any datagram the tunnel thread could hand to window 0's tunnel channel entries,
// through the main loop's dispatch:
//   byte 0: the state (low bits), the control channel (0x40), fast connect (0x80)
//   byte 1: flags (see below)
//   rest:   the datagram, in clear as the tunnel thread sends it
// The entries' own sockets are TCP sockets that never connect; a request the machine
// makes goes to a loopback port nobody listens on, so no byte leaves the process.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "core/drops.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "media/rtsp_context.h"
#include "p2p/race.h"
#include "platform/net.h"
#include "platform/readset.h"
#include "platform/system.h"
#include "relay/relay.h"
#include "rendezvous/p2pd_state.h"
#include "service/service.h"
#include "table_checks.h"
#include "transport/tunnel_list.h"
#include "window_entries.h"

namespace {
const uint8_t kStates[] = {
    STATE_CREATE_HTTP_TUNNEL, STATE_HT_RELAY_REQ, STATE_HT_CONNECT,   STATE_HT_PORT_INFO, state_ht_try,
    STATE_HT_USE,             state_ht_login,     STATE_HT_DIGEST,    STATE_HT_CONTROL,   STATE_HT_PLAY,
    STATE_HT_STOP,            STATE_HT_CLOSE,     STATE_HT_KEEP_ALIVE, STATE_HT_FW_VIDEO, STATE_KEEP_ALIVE,
};
constexpr size_t kStateCount = sizeof(kStates) / sizeof(kStates[0]);

enum : uint8_t {
  FLAG_ECHO = 0x01,        // the entry's seqno and identity where the op carries them
  FLAG_STRANGER = 0x02,    // not from the tunnel thread's address
  FLAG_OTHER = 0x04,       // the window's other channel exists too
  FLAG_NO_WINDOW = 0x08,
  FLAG_RENDEZVOUS = 0x10,  // the entry's tunnel goes to a rendezvous tunnel server
  FLAG_CALLBACK = 0x20,    // the entry has the callback its state would have
};
constexpr uint8_t CFG_CONTROL = 0x40, CFG_FAST = 0x80;
constexpr uint32_t kTunnelId = 0x01020304;
constexpr uint16_t kNobody = 9;  // the tunnel thread's port here: nothing listens there

const sockaddr_in kThread = MakeAddr(htonl(INADDR_LOOPBACK), htons(kNobody));

SockInfo* Entry(uint8_t state, uint8_t ch, bool fast, uint8_t kind) {
  const uint8_t* id = ch == CH_MEDIA ? kFuzzMediaId : kFuzzControlId;
  SockInfo* e = support::NetworkEntry("fuzz", state, SOCK_TYPE_HTTP_TUNNEL, ch, id, DeadSocket(), kThread);
  e->linkKind = LINK_TUNNEL;
  e->seqno = kFuzzSeq;
  e->tunnelID = kTunnelId;
  e->tunnelSrvMagicID = kind;
  e->fastConnect = fast ? 1 : 0;
  strcpy(e->ipc_passwd, "secret");
  return e;
}

SockCallback CallbackOf(uint8_t state, bool rendezvous) {
  switch (state) {
    case STATE_CREATE_HTTP_TUNNEL:
      return rendezvous ? HttpTunnelRequestCallBack : HttpTunnelEstablishedCallBack_ConnectTunnel;
    case STATE_HT_RELAY_REQ: return HttpTunnelEstablishedCallBack_ConnectTunnel;
    case STATE_HT_CONNECT: return HttpTunnelEstablishedCallBack_PortQuery;
    default: return nullptr;
  }
}

int IdentityAt(uint8_t op) {
  switch (op) {
    case PORT_INFO_RESP_OP: return 30;
    case HTTP_TUNNEL_REP_OP:
    case TUNNEL_CONNECT_RESP_OP:
    case HTTP_TUNNEL_CREATED_OP:
    case HTTP_TUNNEL_CREATE_FAIL_OP: return 10;
    default: return 9;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size - 2 > static_cast<size_t>(MAIN_LOOP_RX_BUF)) return 0;
  static const bool ready = ServiceMutexCreate();
  (void)ready;
  static const SOCKET viewerLink = DeadSocket();
  if (sockfd2ap == 0) sockfd2ap = DeadSocket();
  logSinks = 0;
  logCategories = 0xFFFFFFFFu;  // every log line is formatted, nothing is written
  p2pd_reachable = 3;
  p2pd_ip_count = 0;            // no rendezvous server to move on to
  tunnelThreadPort = kNobody;

  const uint8_t cfg = data[0], flags = data[1];
  const uint8_t state = kStates[(cfg & 0x3F) % kStateCount];
  const uint8_t ch = (cfg & CFG_CONTROL) ? CH_CONTROL : CH_MEDIA;
  const bool fast = (cfg & CFG_FAST) != 0;
  const uint8_t kind = (flags & FLAG_RENDEZVOUS) ? 0x99 : HTTP_RELAY_SERVER_MAGIC_ID;

  ClearTables();
  ResetRaces();  // no race or losing channel of an earlier input is left
  ReadSetZero(&g_readSet);
  ResetRtspContext();
  // The tunnel the entries name, so that releases find it.
  static Tunnel listed;
  memset(&listed, 0, sizeof listed);
  listed.tunnelID = kTunnelId;
  tunnelList = &listed;

  WindowInfo& win = FuzzWindow0(viewerLink, kThread);

  SockInfo* e = Entry(state, ch, fast, kind);
  if (flags & FLAG_CALLBACK) e->callback = CallbackOf(state, kind == 0x99);
  if (!(flags & FLAG_NO_WINDOW)) {
    (ch == CH_MEDIA ? win.p2pdSockInfo : win.controlSockInfo) = e;
    if (flags & FLAG_OTHER) {
      SockInfo* o = Entry(ch == CH_MEDIA ? STATE_HT_KEEP_ALIVE : STATE_HT_DIGEST, ch == CH_MEDIA ? CH_CONTROL : CH_MEDIA,
                          fast, kind);
      (ch == CH_MEDIA ? win.controlSockInfo : win.p2pdSockInfo) = o;
    }
  }

  uint8_t* buf = FuzzRxBuffer(data + 2, size - 2);
  const int len = static_cast<int>(size - 2);
  if (flags & FLAG_ECHO) {
    buf[PKT_SEQNO] = e->seqno;
    const int at = IdentityAt(buf[PKT_OP]);
    memcpy(buf + at, e->vtl_id, 4);
  }
  sockaddr_in from = kThread;
  if (flags & FLAG_STRANGER) from.sin_port = htons(kNobody + 1);

  const uint64_t before = DropCountTotal();
  const SockInfo snapshot = *e;
  DispatchDatagram(SockIndex(e), buf, len, &from);
  CheckWindowReferences();
  CheckAllEntries();
  if (flags & FLAG_STRANGER) {
    if (memcmp(&snapshot, e, sizeof snapshot) != 0) __builtin_trap();
    if (DropCountTotal() != before + 1) __builtin_trap();
  }
  // The main thread never links a tunnel: only the tunnel thread does.
  if (tunnelList != &listed || listed.next != nullptr) __builtin_trap();

  FreeAllEntries();
  ResetRtspContext();
  tunnelList = nullptr;
  return 0;
}
