// Tunnel channel entries and the relay request over UDP: the entries through which a
// window reaches a relay.
#include <arpa/inet.h>

#include <cstring>

#include "core/clock.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/timeouts.h"
#include "p2p/channel_entries.h"
#include "p2p/race.h"
#include "platform/random.h"
#include "relay/relay.h"
#include "rendezvous/p2pd_state.h"
#include "rendezvous/port_info.h"
#include "transport/tunnel_pkt.h"
#include "transport/tunnel_proxy.h"

namespace {
constexpr int LOCAL_PORT_FIRST = 1025;
constexpr int LOCAL_PORT_SPAN = 64510;
// A port that cannot be bound is followed by another random one; the count is capped so
// that a host out of ports fails the channel instead of hanging the main loop.
constexpr int BIND_TRIES = 64;
constexpr uint16_t DEFAULT_P2PD_PORT = 27540;

uint16_t RandomLocalPort() { return static_cast<uint16_t>(LOCAL_PORT_FIRST + RandomU16() % LOCAL_PORT_SPAN); }

// A UDP socket bound to a random port on ip; INVALID_SOCKET when none can be made.
SOCKET BindRandomPort(uint32_t ip, const char* who) {
  for (int i = 0; i < BIND_TRIES; i++) {
    SOCKET s = SockUdp();
    if (s == INVALID_SOCKET) {
      LogCat(LOG_CAT_ERROR, "\n Err - %s - create sockinfo failed\n", who);
      return INVALID_SOCKET;
    }
    const uint16_t port = RandomLocalPort();
    if (SockBind(s, ip, port) == 0) return s;
    LogCat(LOG_CAT_NOTICE, "\n we bind local %d error during %s sockinfo, error = %d\n", port, who, SockLastError());
    SockClose(s);
  }
  return INVALID_SOCKET;
}

uint16_t LocalPortOf(SOCKET s) {
  sockaddr_in a{};
  if (SockLocalAddr(s, &a) != 0) return 0;
  return a.sin_port;
}

bool IsZero(const uint8_t* b, int n) {
  for (int i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}

// What both kinds of relay entry take alike: peer, password, identity (given or drawn),
// kind of socket and a seqno start a stranger cannot guess.
void FillEntry(SockInfo* e, const sockaddr_in& peer, int32_t linkKind, const char* passwd, const uint8_t* vtl_id,
               uint8_t sockfdType, const char* who) {
  e->peer = peer;
  e->p2pdIp = peer.sin_addr.s_addr;
  e->p2pdPort = peer.sin_port;
  e->linkKind = linkKind;
  e->reTx_cnt = 0;
  CopyChannelPassword(e, passwd);
  if (vtl_id && !IsZero(vtl_id, 4))
    memcpy(e->vtl_id, vtl_id, 4);
  else
    DrawVtlId(e->vtl_id);
  e->sockfd_type = sockfdType;
  e->seqno = RandomU8();
  const uint8_t* v = e->vtl_id;
  LogCat(LOG_CAT_LIFE | LOG_CAT_RELAY, "\n %s - Created vtl_id = 0x%x 0x%x 0x%x 0x%x, sockfd_type = %d\n", who, v[0], v[1], v[2], v[3],
         e->sockfd_type);
}
}  // namespace

SockInfo* OpenHttpTunnelChannle(SockInfo* table, const TunnelChannelParams& p) {
  const int window = p.window;
  if (window < 0 || window >= MAX_WINDOWS) return nullptr;
  WindowInfo& win = windowInfo[window];
  if (p.tunnelSrvMagicID == P2PD_TUNNEL_SERVER_MAGIC_ID && p2pd_reachable > 0 && p.allowUdpRequest) {
    uint8_t id[3] = {};
    if (p.camId) memcpy(id, p.camId, 3);
    return RequestHttpRelayServer(table, id, p.vtlId, p.password, window, p.serverIp);
  }
  LogCat(LOG_CAT_NOTICE, "\n \t\tin OpenHttpTunnelChannle for window %d, time = %u s\n", window, NowSeconds());
  if (p.txOp != TT_CREATE_OP && p.txOp != PORT_INFO_REQ_OP) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - currently not support this txOP 0x%x\n", p.txOp);
    return nullptr;
  }
  SockInfo* e = GetFreeSockInfo("TCP - Open Http Tunnel to P2Pd");
  if (!e) {
    LogCat(LOG_CAT_ERROR, "\n Err - OpenHttpTunnelChannle - get sockinfo failed!!\n");
    return nullptr;
  }
  // Loopback only: nothing but the tunnel thread has any business with this socket.
  const SOCKET s = BindRandomPort(htonl(INADDR_LOOPBACK), "OpenHttpTunnelChannle");
  if (s == INVALID_SOCKET) {
    FreeSockInfo(e);
    return nullptr;
  }
  e->sockfd = s;
  // The tunnel thread hands over what one read of the tunnel brought at once.
  if (p.chType == CH_MEDIA && SockSetOpt(s, SOL_SOCKET, SO_RCVBUF, MEDIA_RCVBUF_BYTES) != 0)
    LogMessage("\n set SO_RCVBUF error on a tunnel channel\n");
  FillEntry(e, MakeAddr(htonl(INADDR_LOOPBACK), htons(tunnelThreadPort)), LINK_TUNNEL, p.password, p.vtlId,
            SOCK_TYPE_HTTP_TUNNEL, "in OpenHttpTunnelChannle");
  e->fastConnect = (win.windowFlags & WINDOW_FAST_CONNECT) ? 1 : 0;
  e->tunnelID = p.tunnelID;
  e->ch_type = p.chType;
  if (p.chType == CH_CONTROL) {
    win.controlSockInfo = e;
    memcpy(win.controlVtlId, e->vtl_id, 4);
  } else {
    win.p2pdSockInfo = e;
    memcpy(win.mediaVtlId, e->vtl_id, 4);
  }
  // The tunnel thread learns the window's proxy by the identity of the channel that
  // creates the tunnel (a settings request's is a control channel).
  if (p.txOp == TT_CREATE_OP) PublishTunnelProxy(window, e->vtl_id);
  e->state = p.state;
  e->tunnelSrvMagicID = p.tunnelSrvMagicID;
  e->callback = p.callback;
  SetTunnelEntryPort(SockIndex(e), LocalPortOf(s));

  uint8_t* b = e->txMsg;
  WriteTunnelThreadHeader(b, sizeof e->txMsg, {p.txOp, p.chType, p.tunnelID, p.tunnelSrvMagicID, e->fastConnect});
  uint8_t* req = b + TUNNEL_THREAD_HEADER_LEN;
  const uint8_t* cam = p.camId && !IsZero(p.camId, 3) ? p.camId : win.cam_id;
  if (p.txOp == TT_CREATE_OP) {
    // The creation request: the relay record naming the tunnel server, without version.
    RelayRecord r = {};
    r.h = {DrawPacketKey(), HTTP_TUNNEL_REQ_LEN, ++e->seqno, TT_CREATE_OP, 1, P2PC_MAGIC_ID};
    memcpy(r.camId, cam, sizeof r.camId);
    memcpy(r.vtlId, e->vtl_id, sizeof r.vtlId);
    r.addrNet = p.serverIp;
    r.portNet = htons(p.serverPort);
    ByteWriter w(req, TT_CREATE_P2P_LEN);
    WriteRelayRecord(w, r);
    e->txMsg_len = TT_CREATE_LEN;
    e->nextTx = DeadlineIn(TUNNEL_CREATE_RETRY_MS);
  } else {
    BuildTunnelPortInfoReq(req, cam, e->vtl_id, ++e->seqno);
    e->txMsg_len = TT_PORT_INFO_LEN;
    e->reTx_cnt = TUNNEL_PORT_INFO_TRIES;
    e->nextTx = DeadlineIn(TUNNEL_PORT_INFO_RETRY_MS);
  }
  if (!SendToPeer(e, b, e->txMsg_len)) {
    LogCat(LOG_CAT_STOP, "\n Err - OpenHttpTunnelChannle send failed!\n");
    FreeChannelEntry(e);
    return nullptr;
  }
  return e;
}

void BuildTunnelPortInfoReq(uint8_t* p, const uint8_t* cam_id, const uint8_t* vtl_id, uint8_t seqno) {
  PortInfo q{};  // the inputs may lie in the buffer written: copied first
  memcpy(q.camId, cam_id, sizeof(q.camId));
  memcpy(q.vtlId, vtl_id, sizeof(q.vtlId));
  q.h = {DrawPacketKey(), LONG_REQ_LEN, seqno, PORT_INFO_REQ_OP, 1, P2PC_MAGIC_ID};
  q.natOrder = NAT_ORDER_RELAY;
  q.functionVersion = P2PC_FUNCTION_VERSION;
  ByteWriter w(p, PORT_INFO_REQ_LEN);
  WritePortInfo(w, q);
}

SockInfo* RequestHttpRelayServer(SockInfo* table, uint8_t* cam_id, const uint8_t* vtl_id, const char* ipc_passwd,
                                 int window, uint32_t p2pd_ip_addr) {
  (void)table;
  if (window < 0 || window >= MAX_WINDOWS) return nullptr;
  WindowInfo& win = windowInfo[window];
  LogCat(LOG_CAT_NOTICE, "\n in RequestHttpRelayServer for window %d, time = %u s\n", window, NowSeconds());
  SockInfo* e = GetFreeSockInfo("Request Http Relay Server");
  if (!e) {
    LogCat(LOG_CAT_ERROR, "\n Err - RequestHttpRelayServer - get sockinfo failed!!\n");
    return nullptr;
  }
  const SOCKET s = BindRandomPort(INADDR_ANY, "RequestHttpRelayServer");
  if (s == INVALID_SOCKET) {
    FreeSockInfo(e);
    return nullptr;
  }
  e->sockfd = s;
  uint16_t port = available_ports[0];
  if (port == 0) {
    available_ports[0] = DEFAULT_P2PD_PORT;
    port = DEFAULT_P2PD_PORT;
  }
  FillEntry(e, MakeAddr(p2pd_ip_addr, htons(port)), LINK_NETWORK, ipc_passwd, vtl_id, SOCK_TYPE_P2PD,
            "RequestHttpRelayServer");
  e->tunnelSrvMagicID = P2PD_TUNNEL_SERVER_MAGIC_ID;
  e->ch_type = CH_MEDIA;
  // A direct channel the relay is raced against goes on beside it.
  if (win.mediaSockInfo && !RaceRunning(window)) FreeChannelEntry(win.mediaSockInfo);
  win.p2pdSockInfo = e;
  memcpy(win.mediaVtlId, e->vtl_id, 4);
  e->state = STATE_HT_RELAY_REQ;

  if (cam_id && IsZero(cam_id, 3))
    memcpy(cam_id, win.cam_id, 3);
  else if (cam_id)
    memcpy(win.cam_id, cam_id, 3);
  uint8_t* p = e->txMsg;
  RelayRecord r = {};
  r.h = {DrawPacketKey(), HTTP_TUNNEL_REQ_LEN, ++e->seqno, HTTP_TUNNEL_REQ_OP, 1, P2PC_MAGIC_ID};
  r.version = P2PC_FUNCTION_VERSION;
  memcpy(r.camId, win.cam_id, sizeof r.camId);
  memcpy(r.vtlId, e->vtl_id, sizeof r.vtlId);
  ByteWriter w(p, HTTP_TUNNEL_REQ_LEN);
  WriteRelayRecord(w, r);
  EncryptPkt(p, HTTP_TUNNEL_REQ_LEN);
  e->txMsg_len = HTTP_TUNNEL_REQ_LEN;
  e->nextTx = DeadlineIn(TUNNEL_CREATE_RETRY_MS);
  SendToPeer(e, p, HTTP_TUNNEL_REQ_LEN);
  if (!SendToPeer(e, p, HTTP_TUNNEL_REQ_LEN)) {
    LogCat(LOG_CAT_STOP, "\n Err - RequestHttpRelayServer send failed!\n");
    FreeChannelEntry(e);
    return nullptr;
  }
  return e;
}

SockInfo* OpenRelayThroughP2Pd(const RelayOpenParams& p) {
  if (p.window < 0 || p.window >= MAX_WINDOWS) return nullptr;
  WindowInfo& win = windowInfo[p.window];
  if (p.nextServer) win.current_using_p2pd_index++;
  for (; win.current_using_p2pd_index < p2pd_ip_count && win.current_using_p2pd_index < P2PD_MAX;
       win.current_using_p2pd_index++) {
    uint32_t tunnelID = 0;
    while (tunnelID == 0) tunnelID = RandomU32();
    SockInfo* e = OpenHttpTunnelChannle(sockInfo, {.camId = p.camId,
                                                   .password = p.password,
                                                   .window = p.window,
                                                   .chType = p.chType,
                                                   .tunnelID = tunnelID,
                                                   .txOp = TT_CREATE_OP,
                                                   .state = STATE_CREATE_HTTP_TUNNEL,
                                                   .callback = p.callback,
                                                   .serverIp = p2pd_ip[win.current_using_p2pd_index],
                                                   .serverPort = HTTP_TUNNEL_SERVER_PORT,
                                                   .tunnelSrvMagicID = P2PD_TUNNEL_SERVER_MAGIC_ID,
                                                   .allowUdpRequest = p.allowUdpRequest});
    if (e) return e;
  }
  return nullptr;
}
