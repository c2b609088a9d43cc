// The steps from a tunnel to a rendezvous server's tunnel server to a logged-in relay
// channel: each runs when the answer its entry waits for arrives.
#include <arpa/inet.h>

#include <cstring>

#include "core/clock.h"
#include "core/drops.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/relay_addr.h"
#include "core/states.h"
#include "core/timeouts.h"
#include "p2p/channel_entries.h"
#include "p2p/p2p_msg.h"
#include "p2p/race.h"
#include "platform/random.h"
#include "relay/relay.h"
#include "transport/tunnel_list.h"
#include "transport/tunnel_pkt.h"
#include "viewer/frame.h"
#include "viewer/reply.h"

namespace {

// The answer (read into *r) is for this entry: a whole record, and the entry's identity.
bool ForEntry(const SockInfo* e, const uint8_t* pkt, int len, const char* who, RelayRecord* r) {
  if (ReadRelayRecord(pkt, len, r) && memcmp(r->vtlId, e->vtl_id, 4) == 0) return true;
  LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - %s - Mismatched Vistrel ID!!\n", who);
  return false;
}

uint32_t NewTunnelID() {
  uint32_t id = 0;
  while (id == 0) id = RandomU32();
  return id;
}

// The media channel of window w to the relay server a rendezvous server named (relayIp,
// relayPort network order), on a tunnel of its own, in the identity the server answered.
SockInfo* OpenRelayChannel(int w, const uint8_t* cam, const uint8_t* vtl, const char* passwd, uint32_t relayIp,
                           uint16_t relayPort) {
  return OpenHttpTunnelChannle(sockInfo, {.camId = cam,
                                          .vtlId = vtl,
                                          .password = passwd,
                                          .window = w,
                                          .chType = CH_MEDIA,
                                          .tunnelID = NewTunnelID(),
                                          .txOp = TT_CREATE_OP,
                                          .state = STATE_CREATE_HTTP_TUNNEL,
                                          .callback = HttpTunnelEstablishedCallBack_ConnectTunnel,
                                          .serverIp = relayIp,
                                          .serverPort = ntohs(relayPort),
                                          .tunnelSrvMagicID = HTTP_RELAY_SERVER_MAGIC_ID,
                                          .allowUdpRequest = true});
}

int SendTxMsg(SockInfo* e, const char* who) {
  if (SendToPeer(e, e->txMsg, e->txMsg_len)) return CALLBACK_OK;
  LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - %s - sent %d bytes only (%d)!\n", who, -1, e->txMsg_len);
  return CALLBACK_SEND_FAILED;
}

// A 40-byte request of the relay set-up (HTTP_TUNNEL_REQ_OP, TUNNEL_CONNECT_REQ_OP) in
// the P2P part of e's txMsg; the tunnel-thread header is the caller's.
void BuildRelayRequest(SockInfo* e, uint8_t op, const uint8_t* cam, const uint8_t* vtl, uint32_t addrNet = 0,
                       uint16_t portNet = 0) {
  RelayRecord r = {};
  r.h = {DrawPacketKey(), HTTP_TUNNEL_REQ_LEN, ++e->seqno, op, 1, P2PC_MAGIC_ID};
  r.version = P2PC_FUNCTION_VERSION;
  memcpy(r.camId, cam, sizeof r.camId);
  memcpy(r.vtlId, vtl, sizeof r.vtlId);
  r.addrNet = addrNet;
  r.portNet = portNet;
  ByteWriter w(e->txMsg + TUNNEL_THREAD_HEADER_LEN, HTTP_TUNNEL_REQ_LEN);
  WriteRelayRecord(w, r);
}

// A relay the rendezvous server at `server` may name (relayIp network order). One it
// may not is logged and counted, and the window fails as if no relay had been named.
bool RelayAllowed(uint32_t relayIp, uint16_t relayPortNet, const sockaddr_in& server) {
  const int verdict = CheckNamedRelayAddress(relayIp, server.sin_addr.s_addr);
  if (verdict == RELAY_ADDR_OK) return true;
  const uint32_t h = ntohl(relayIp);
  LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - relay server %u.%u.%u.%u:%d refused: %s\n", h >> 24, (h >> 16) & 0xFF,
         (h >> 8) & 0xFF, h & 0xFF, ntohs(relayPortNet), RelayAddressVerdictText(verdict));
  CountDrop(DROP_RELAY_ADDR, "relay address refused", &server);
  return false;
}

// A window that cannot get a relay: the viewer hears reason 3, the window closes.
void NoRelay(int w, const uint8_t* camId) {
  if (RaceRelayFailed(w)) return;  // the direct channel raced against it goes on
  SendPlayFailed2VTL(nullptr, static_cast<int8_t>(w), REASON_NO_CHANNEL, camId);
  CloseWindowInfo(w);
}
}  // namespace

int HttpTunnelRequestCallBack(SockInfo* e, uint8_t* pkt, int len) {
  LogCat(LOG_CAT_RELAY, "\n -------------------------------HttpTunnelRequestCallBack, sockinfo = %p, type = %d\n",
         static_cast<void*>(e), e->sockfd_type);
  RelayRecord r;
  if (!ForEntry(e, pkt, len, "HttpTunnelRequestCallBack", &r)) return CALLBACK_REFUSED;
  if (FindWindowNo(e, r.vtlId) < 0) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - HttpTunnelRequestCallBack - window no < 0\n");
    return CALLBACK_REFUSED;
  }
  if (!IsTunnel(e)) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n come here???????????????\n");
    FreeChannelEntry(e);
    return CALLBACK_OK;
  }
  WriteTunnelThreadHeader(e->txMsg, sizeof e->txMsg, {HTTP_TUNNEL_REQ_OP, e->ch_type, e->tunnelID, P2PD_TUNNEL_SERVER_MAGIC_ID, 1});
  BuildRelayRequest(e, HTTP_TUNNEL_REQ_OP, r.camId, e->vtl_id, r.addrNet, r.portNet);
  e->txMsg_len = TT_RELAY_REQ_LEN;
  e->state = STATE_HT_RELAY_REQ;
  e->reTx_cnt = RELAY_REQ_TRIES;
  e->callback = HttpTunnelEstablishedCallBack_ConnectTunnel;
  e->nextTx = DeadlineIn(RELAY_STEP_RETRY_MS);
  return SendTxMsg(e, "HttpTunnelRequestCallBack") == CALLBACK_OK ? CALLBACK_OK : CALLBACK_REFUSED;
}

int HttpTunnelEstablishedCallBack_ConnectTunnel(SockInfo* e, uint8_t* pkt, int len) {
  LogCat(LOG_CAT_RELAY, "\n -------------------------------HttpTunnelEstablishedCallBack_ConnectTunnel\n");
  RelayRecord r;
  if (!ForEntry(e, pkt, len, "HttpTunnelEstablishedCallBack_ConnectTunnel", &r)) return CALLBACK_REFUSED;
  uint32_t relayIp = 0;
  uint16_t relayPort = 0;
  if (r.h.op == HTTP_TUNNEL_REP_OP) {
    relayIp = r.addrNet;
    relayPort = r.portNet;
    e->fastConnect = CheckFunctionVersion(r.version) == 1 ? 1 : 0;
  }
  if (e->tunnelSrvMagicID == P2PD_TUNNEL_SERVER_MAGIC_ID) {
    const int w = FindWindowNo(e, nullptr);
    if (w < 0) {
      LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - HttpTunnelEstablishedCallBack_ConnectTunnel - window_no < 0\n");
    } else if (!TunnelAliveLocked(e->tunnelID)) {
      LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - HttpTunnelEstablishedCallBack_ConnectTunnel - tunnel = NULL\n");
    } else {
      // The rendezvous tunnel has served its purpose whatever the answer.
      Tunnel* t = ReleaseTunnelLocked(e->tunnelID);
      LogCat(LOG_CAT_RELAY, "\n A ReleaseTunnel sock[%d] = %p, tunnel = %p, tunnelID = 0x%x\n", SockIndex(e),
             static_cast<void*>(e), static_cast<void*>(t), e->tunnelID);
      const uint8_t* cam = r.camId;
      const uint8_t* vtl = r.vtlId;
      if (e->fastConnect)
        windowInfo[w].windowFlags |= WINDOW_FAST_CONNECT;
      else
        windowInfo[w].windowFlags &= static_cast<uint8_t>(~WINDOW_FAST_CONNECT);
      char passwd[sizeof(e->ipc_passwd)];
      memcpy(passwd, e->ipc_passwd, sizeof(passwd));
      // The rendezvous tunnel server it went to is in the relay request it carried, read
      // before the entry is freed (which clears it).
      RelayRecord sent;
      ReadRelayRecord(e->txMsg + TUNNEL_THREAD_HEADER_LEN, HTTP_TUNNEL_REQ_LEN, &sent);
      const sockaddr_in server = MakeAddr(sent.addrNet, htons(HTTP_TUNNEL_SERVER_PORT));
      // The window's reference moves to the new entry before this one is freed.
      FreeChannelEntry(e);
      const bool named = relayPort != 0 && relayIp != 0;
      SockInfo* relay = nullptr;
      if (named && RelayAllowed(relayIp, relayPort, server))
        relay = OpenRelayChannel(w, cam, vtl, passwd, relayIp, relayPort);
      else if (!named)
        LogCat(LOG_CAT_RELAY, "\n No available HTTP TUNNEL RELAY SERVER on this P2Pd\n");
      explicit_bzero(passwd, sizeof(passwd));
      // No relay, or no channel to it: the viewer would otherwise wait for ever.
      if (!relay) NoRelay(w, cam);
      return CALLBACK_OK;
    }
    FreeChannelEntry(e);
    return CALLBACK_OK;
  }
  if (e->tunnelSrvMagicID == HTTP_RELAY_SERVER_MAGIC_ID) {
    WriteTunnelThreadHeader(e->txMsg, sizeof e->txMsg, {TUNNEL_CONNECT_REQ_OP, e->ch_type, e->tunnelID, e->tunnelSrvMagicID, 1});
    BuildRelayRequest(e, TUNNEL_CONNECT_REQ_OP, r.camId, r.vtlId);
    e->txMsg_len = TT_RELAY_REQ_LEN;
    e->state = STATE_HT_CONNECT;
    e->reTx_cnt = RELAY_CONNECT_TRIES;
    e->callback = HttpTunnelEstablishedCallBack_PortQuery;
    e->nextTx = DeadlineIn(RELAY_STEP_RETRY_MS);
    return SendTxMsg(e, "HttpTunnelEstablishedCallBack_ConnectTunnel");
  }
  LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - HttpTunnelEstablishedCallBack_ConnectTunnel, Unknown tunnelSrvMagicID = 0x%x\n",
         e->tunnelSrvMagicID);
  return CALLBACK_REFUSED;
}

int HttpTunnelEstablishedCallBack_PortQuery(SockInfo* e, uint8_t* pkt, int len) {
  LogCat(LOG_CAT_RELAY, "\n -------------------------------HttpTunnelEstablishedCallBack_PortQuery\n");
  RelayRecord r;
  if (!ForEntry(e, pkt, len, "HttpTunnelEstablishedCallBack_PortQuery", &r)) return CALLBACK_REFUSED;
  if (e->tunnelSrvMagicID != HTTP_RELAY_SERVER_MAGIC_ID) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - HttpTunnelEstablishedCallBack_PortQuery, Unknown tunnelSrvMagicID = 0x%x\n",
           e->tunnelSrvMagicID);
    return CALLBACK_REFUSED;
  }
  LogCat(LOG_CAT_RELAY, "\n HttpTunnelEstablishedCallBack_PortQuery, tunnelSrvMagicID = HTTP_RELAY_SERVER_MAGIC_ID\n");
  WriteTunnelThreadHeader(e->txMsg, sizeof e->txMsg, {PORT_INFO_REQ_OP, e->ch_type, e->tunnelID, e->tunnelSrvMagicID, e->fastConnect});
  BuildTunnelPortInfoReq(e->txMsg + TUNNEL_THREAD_HEADER_LEN, r.camId, r.vtlId, ++e->seqno);
  e->txMsg_len = TT_PORT_INFO_LEN;
  e->reTx_cnt = RELAY_CONNECT_TRIES;
  e->nextTx = DeadlineIn(RELAY_STEP_RETRY_MS);
  e->state = STATE_HT_PORT_INFO;
  return SendTxMsg(e, "HttpTunnelEstablishedCallBack_PortQuery");
}

int HttpTunnelNullCallBack(SockInfo*, uint8_t*, int) {
  LogCat(LOG_CAT_RELAY, "\n -------------------------------HttpTunnelNullCallBack\n");
  return CALLBACK_OK;
}

// The settings request is prepared in txMsg by the settings exchange; this sends it on
// the tunnel now up.
int HttpTunnelEstablishedCallBack_IPCsettings(SockInfo* e, uint8_t* pkt, int len) {
  LogCat(LOG_CAT_RELAY, "\n -------------------------------HttpTunnelEstablishedCallBack_IPCsettings\n");
  RelayRecord answer;
  if (!ForEntry(e, pkt, len, "HttpTunnelEstablishedCallBack_IPCsettings", &answer)) return CALLBACK_REFUSED;
  if (e->txMsg_len <= TUNNEL_THREAD_HEADER_LEN) return CALLBACK_REFUSED;
  TunnelThreadHeader h;  // the prepared header gets the tunnel and the channel now known
  ReadTunnelThreadHeader(e->txMsg, e->txMsg_len, &h);
  h.tunnelID = e->tunnelID;
  h.chType = e->ch_type;
  WriteTunnelThreadHeader(e->txMsg, sizeof e->txMsg, h);
  // The request may come from an entry that gave up (the next rendezvous server): it
  // travels in this entry's name, so that the answer passes this entry's checks.
  SetP2PSeqno(e->txMsg + TUNNEL_THREAD_HEADER_LEN, e->seqno);
  SetP2PVtlId(e->txMsg + TUNNEL_THREAD_HEADER_LEN, e->vtl_id);
  switch (h.op) {
    case SET_3GPP_SETTINGS_OP: e->state = STATE_HT_SET_3GPP_SETTINGS; break;
    case GET_3GPP_SETTINGS_OP: e->state = STATE_HT_GET_3GPP_SETTINGS; break;
    default:
      LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n HttpTunnelEstablishedCallBack_IPCsettings - Unknown opcode = 0x%x\n", h.op);
  }
  e->reTx_cnt = RELAY_CONNECT_TRIES;
  e->nextTx = DeadlineIn(RELAY_STEP_RETRY_MS);
  return SendTxMsg(e, "HttpTunnelEstablishedCallBack_IPCsettings");
}

int ProcessP2PdHttpRelaySrvAssignment(SockInfo* table, const uint8_t* p, SockInfo* e) {
  (void)table;
  RelayRecord r;
  ReadRelayRecord(p, RELAY_RECORD_LEN, &r);
  return ProcessRelayAssignment(r, e);
}

int ProcessRelayAssignment(const RelayRecord& r, SockInfo* e) {
  LogCat(LOG_CAT_RELAY, "\n -------------------------------ProcessP2PdHttpRelaySrvAssignment\n");
  if (memcmp(r.vtlId, e->vtl_id, 4) != 0) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - HttpTunnelEstablishedCallBack_ConnectTunnel - Mismatched Vistrel ID!!\n");
    return -1;
  }
  const int w = FindWindowNo(e, r.vtlId);
  if (w < 0) return -2;
  if (r.h.magic != P2PD_MAGIC_ID) return -3;
  e->fastConnect = CheckFunctionVersion(r.version) == 1 ? 1 : 0;
  if (e->fastConnect)
    windowInfo[w].windowFlags |= WINDOW_FAST_CONNECT;
  else
    windowInfo[w].windowFlags &= static_cast<uint8_t>(~WINDOW_FAST_CONNECT);
  const uint32_t relayIp = r.addrNet;
  const uint16_t relayPort = r.portNet;
  uint8_t cam[3], vtl[4];
  memcpy(cam, r.camId, 3);
  memcpy(vtl, r.vtlId, 4);
  if (relayIp != 0 && relayPort != 0 && RelayAllowed(relayIp, relayPort, e->peer)) {
    char passwd[sizeof(e->ipc_passwd)];
    memcpy(passwd, e->ipc_passwd, sizeof(passwd));
    FreeChannelEntry(e);
    SockInfo* relay = OpenRelayChannel(w, cam, vtl, passwd, relayIp, relayPort);
    explicit_bzero(passwd, sizeof(passwd));
    if (!relay) NoRelay(w, cam);
    return 0;
  }
  LogCat(LOG_CAT_RELAY, "\n No available HTTP TUNNEL RELAY SERVER on this P2Pd\n");
  LogMessage("\n SendPlayReply2VTL -2\n");
  FreeChannelEntry(e);
  NoRelay(w, cam);
  return 0;
}

bool IsTunnelSettingsEntry(const SockInfo* e) {
  return e && e->callback == HttpTunnelEstablishedCallBack_IPCsettings;
}
