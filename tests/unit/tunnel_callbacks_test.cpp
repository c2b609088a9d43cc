// The relay set-up: tunnel channel entries, the relay request over UDP, and the
// callbacks that walk a window from the rendezvous tunnel to the relay server.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <mutex>
#include <string>

#include "core/states.h"
#include "platform/system.h"
#include "rendezvous/p2pd_state.h"
#include "support/tunnel_window.h"

using namespace support;

namespace {

constexpr const char* kRelay = "198.51.100.20";

class RelaySetup : public TunnelWindowTest {
 protected:
  Tunnel listed{};  // the tunnel the entry's tunnelID names
  void SetUp() override {
    TunnelWindowTest::SetUp();
    ServiceMutexCreate();
    listed.tunnelID = kTunnelId;
    tunnelList = &listed;
  }
  void TearDown() override {
    tunnelList = nullptr;
    TunnelWindowTest::TearDown();
  }
  // A rendezvous server's relay answer for e: relay ip:port (198.51.100.20 unless
  // given), camera version fver.
  static Bytes RelayAnswer(const SockInfo* e, uint16_t port, uint8_t fver = 0x11, const char* relay = kRelay) {
    Bytes p = FromRelay(e, HTTP_TUNNEL_REP_OP, 40, P2PD_MAGIC_ID);
    p[6] = fver;
    const uint32_t ip = Ip(relay);
    memcpy(&p[14], &ip, 4);
    p[18] = static_cast<uint8_t>(port >> 8);
    p[19] = static_cast<uint8_t>(port);
    return p;
  }
};

struct CallbackCase {
  const char* name;
  SockCallback callback;
  uint8_t state, op, kind;
};
const CallbackCase kCallbacks[] = {
    {"request", HttpTunnelRequestCallBack, STATE_CREATE_HTTP_TUNNEL, HTTP_TUNNEL_CREATED_OP,
     P2PD_TUNNEL_SERVER_MAGIC_ID},
    {"connect after the relay answer", HttpTunnelEstablishedCallBack_ConnectTunnel, STATE_HT_RELAY_REQ,
     HTTP_TUNNEL_REP_OP, P2PD_TUNNEL_SERVER_MAGIC_ID},
    {"connect on the relay tunnel", HttpTunnelEstablishedCallBack_ConnectTunnel, STATE_CREATE_HTTP_TUNNEL,
     HTTP_TUNNEL_CREATED_OP, HTTP_RELAY_SERVER_MAGIC_ID},
    {"port query", HttpTunnelEstablishedCallBack_PortQuery, STATE_HT_CONNECT, TUNNEL_CONNECT_RESP_OP,
     HTTP_RELAY_SERVER_MAGIC_ID},
    {"settings", HttpTunnelEstablishedCallBack_IPCsettings, STATE_CREATE_HTTP_TUNNEL, HTTP_TUNNEL_CREATED_OP,
     P2PD_TUNNEL_SERVER_MAGIC_ID},
};

TEST_F(RelaySetup, ACallbackForAnotherIdentityChangesNothing) {
  for (const CallbackCase& c : kCallbacks) {
    SCOPED_TRACE(c.name);
    SockInfo* e = TunnelEntry(CH_MEDIA, c.state);
    e->tunnelSrvMagicID = c.kind;
    e->callback = c.callback;
    e->txMsg_len = 50;  // a prepared request, as the settings path leaves it
    e->txMsg[TT_OP] = GET_3GPP_SETTINGS_OP;
    Bytes p = c.op == HTTP_TUNNEL_REP_OP ? RelayAnswer(e, 8080) : FromRelay(e, c.op, 40, TUNNEL_THREAD_MAGIC_ID);
    p[12] ^= 0x01;
    const Bytes entryBefore = Snapshot(*e), windowBefore = Snapshot(windowInfo[0]);
    EXPECT_EQ(c.callback(e, p.data(), static_cast<int>(p.size())), CALLBACK_REFUSED);
    EXPECT_EQ(Snapshot(*e), entryBefore);
    EXPECT_EQ(Snapshot(windowInfo[0]), windowBefore);
    EXPECT_TRUE(tunnelThread.Quiet());
    EXPECT_EQ(listed.released, 0);
    FreeSockInfo(e);  // which releases its tunnel
    windowInfo[0].p2pdSockInfo = nullptr;
    listed.released = 0;
  }
}

TEST_F(RelaySetup, TheRendezvousTunnelCarriesTheRelayRequest) {
  SockInfo* e = TunnelEntry(CH_MEDIA, STATE_CREATE_HTTP_TUNNEL);
  e->tunnelSrvMagicID = P2PD_TUNNEL_SERVER_MAGIC_ID;
  Bytes created = FromRelay(e, HTTP_TUNNEL_CREATED_OP, 40, TUNNEL_THREAD_MAGIC_ID);
  const uint8_t server[6] = {127, 0, 0, 2, 0, 80};
  memcpy(&created[14], server, 6);
  EXPECT_EQ(HttpTunnelRequestCallBack(e, created.data(), 40), CALLBACK_OK);
  EXPECT_EQ(e->state, STATE_HT_RELAY_REQ);
  EXPECT_EQ(e->callback, HttpTunnelEstablishedCallBack_ConnectTunnel);
  auto d = tunnelThread.Take();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), static_cast<size_t>(TT_RELAY_REQ_LEN));
  EXPECT_EQ(TunnelOp(*d, e), HTTP_TUNNEL_REQ_OP);
  EXPECT_EQ((*d)[TT_KIND], P2PD_TUNNEL_SERVER_MAGIC_ID);
  EXPECT_EQ((*d)[TT_FC], 1);
  const uint8_t* p = d->data() + TUNNEL_THREAD_HEADER_LEN;
  EXPECT_EQ(p[PKT_LENGTH], 40);
  EXPECT_EQ(p[6], 0x11);
  EXPECT_EQ(Hex(p + 7, 3), Hex(kCam, 3));
  EXPECT_EQ(Hex(p + 10, 4), Hex(e->vtl_id, 4));
  EXPECT_EQ(Hex(p + 14, 6), Hex(server, 6));
}

TEST_F(RelaySetup, ARelayAnswerWithoutAPortFailsThePlayWithReason3AndReleasesTheTunnel) {
  SockInfo* e = TunnelEntry(CH_MEDIA, STATE_HT_RELAY_REQ);
  e->tunnelSrvMagicID = P2PD_TUNNEL_SERVER_MAGIC_ID;
  e->callback = HttpTunnelEstablishedCallBack_ConnectTunnel;
  Deliver(e, RelayAnswer(e, 0));
  EXPECT_EQ(listed.released, 1);
  const auto got = ViewerGot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, VTL_PLAY_REPLY);
  EXPECT_EQ(got[0].Var(VAR_REASON), Bytes{3});
  EXPECT_FALSE(e->inUse);
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
}

TEST_F(RelaySetup, ARelayAnswerOpensATunnelChannelToTheRelayServer) {
  SockInfo* e = TunnelEntry(CH_MEDIA, STATE_HT_RELAY_REQ);
  e->tunnelSrvMagicID = P2PD_TUNNEL_SERVER_MAGIC_ID;
  e->callback = HttpTunnelEstablishedCallBack_ConnectTunnel;
  Deliver(e, RelayAnswer(e, 8080, 0x22));  // a camera that does fast connect
  EXPECT_EQ(listed.released, 1) << "the rendezvous tunnel has done its work";
  SockInfo* relay = windowInfo[0].p2pdSockInfo;
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(relay->state, STATE_CREATE_HTTP_TUNNEL);
  EXPECT_EQ(relay->tunnelSrvMagicID, HTTP_RELAY_SERVER_MAGIC_ID);
  EXPECT_EQ(relay->fastConnect, 1);
  EXPECT_NE(relay->tunnelID, 0u);
  EXPECT_NE(relay->tunnelID, kTunnelId) << "a tunnel of its own";
  EXPECT_EQ(Hex(relay->vtl_id, 4), Hex(kMediaId, 4)) << "the answer's identity carries on";
  auto d = tunnelThread.Take();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), static_cast<size_t>(TT_CREATE_LEN));
  EXPECT_EQ((*d)[TT_OP], TT_CREATE_OP);
  EXPECT_EQ((*d)[TT_KIND], HTTP_RELAY_SERVER_MAGIC_ID);
  EXPECT_EQ(Hex(d->data() + TUNNEL_THREAD_HEADER_LEN + 14, 6), Hex("\xC6\x33\x64\x14\x1F\x90", 6));
  EXPECT_TRUE(ViewerGot().empty());
}

// A relay the service must not connect to, named through the rendezvous tunnel or over
// UDP: no channel towards it, the window fails as with no relay, and a drop is counted.
TEST_F(RelaySetup, ARefusedRelayAddressFailsThePlayAsNoRelayDoes) {
  // Address 0 is the protocol's "no relay", not a refusal: no drop is counted for it.
  const struct {
    const char* relay;
    uint64_t drops;
  } kRefused[] = {{"127.0.0.1", 1}, {"0.0.0.0", 0}, {"224.0.0.1", 1}, {"255.255.255.255", 1}, {"10.0.0.5", 1}};
  for (bool udp : {false, true}) {
    for (const auto& [relay, drops] : kRefused) {
      SCOPED_TRACE(std::string(udp ? "over UDP: " : "through the tunnel: ") + relay);
      ResetDropCounts();
      listed.released = 0;
      SockInfo* e = TunnelEntry(CH_MEDIA, STATE_HT_RELAY_REQ);
      e->tunnelSrvMagicID = P2PD_TUNNEL_SERVER_MAGIC_ID;
      // The rendezvous server itself is on the Internet: 203.0.113.7.
      const uint32_t server = Ip("203.0.113.7");
      memcpy(e->txMsg + TUNNEL_THREAD_HEADER_LEN + 14, &server, 4);
      e->peer = MakeAddr(server, htons(27540));
      Bytes answer = RelayAnswer(e, 554, 0x11, relay);
      if (udp) {
        EXPECT_EQ(ProcessP2PdHttpRelaySrvAssignment(sockInfo, answer.data(), e), 0);
      } else {
        e->callback = HttpTunnelEstablishedCallBack_ConnectTunnel;
        Deliver(e, answer);
        EXPECT_EQ(listed.released, 1);
      }
      EXPECT_FALSE(e->inUse);
      EXPECT_EQ(windowInfo[0].p2pdSockInfo, nullptr);
      EXPECT_TRUE(tunnelThread.Quiet()) << "no tunnel to the relay is asked for";
      const auto got = ViewerGot();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].type, VTL_PLAY_REPLY);
      EXPECT_EQ(got[0].Var(VAR_REASON), Bytes{3});
      EXPECT_EQ(DropCount(DROP_RELAY_ADDR), drops);
      OpenWindow(0);
    }
  }
}

// A rendezvous server in a private range may name a relay in one: the server's address
// is the one the relay request went to, through the tunnel or over UDP.
TEST_F(RelaySetup, APrivateRelayNamedByAPrivateServerIsUsed) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "over UDP" : "through the tunnel");
    ResetDropCounts();
    SockInfo* e = TunnelEntry(CH_MEDIA, STATE_HT_RELAY_REQ);
    e->tunnelSrvMagicID = P2PD_TUNNEL_SERVER_MAGIC_ID;
    const uint32_t server = Ip("10.9.0.1");
    memcpy(e->txMsg + TUNNEL_THREAD_HEADER_LEN + 14, &server, 4);
    e->peer = MakeAddr(server, htons(27540));
    Bytes answer = RelayAnswer(e, 8080, 0x11, "10.9.0.5");
    if (udp) {
      EXPECT_EQ(ProcessP2PdHttpRelaySrvAssignment(sockInfo, answer.data(), e), 0);
    } else {
      e->callback = HttpTunnelEstablishedCallBack_ConnectTunnel;
      Deliver(e, answer);
    }
    ASSERT_NE(windowInfo[0].p2pdSockInfo, nullptr) << "a channel towards the relay";
    EXPECT_EQ(DropCount(DROP_RELAY_ADDR), 0u);
    EXPECT_TRUE(ViewerGot().empty());
    auto d = tunnelThread.Take();
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)[TT_OP], TT_CREATE_OP);
    FreeSockInfo(windowInfo[0].p2pdSockInfo);
    OpenWindow(0);
  }
}

TEST_F(RelaySetup, WhileARendezvousServerAnswersOverUdpTheRelayRequestGoesOverUdpTwice) {
  Peer p2pd("127.0.0.2");
  available_ports[0] = p2pd.port();
  p2pd_reachable = 3;
  SockInfo* e = OpenHttpTunnelChannle(sockInfo, {.camId = kCam,
                                                 .password = "secret",
                                                 .window = 0,
                                                 .chType = CH_MEDIA,
                                                 .tunnelID = kTunnelId,
                                                 .txOp = TT_CREATE_OP,
                                                 .state = STATE_CREATE_HTTP_TUNNEL,
                                                 .callback = HttpTunnelRequestCallBack,
                                                 .serverIp = p2pd.addr().sin_addr.s_addr,
                                                 .serverPort = 80,
                                                 .tunnelSrvMagicID = P2PD_TUNNEL_SERVER_MAGIC_ID,
                                                 .allowUdpRequest = true});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->sockfd_type, SOCK_TYPE_P2PD);
  EXPECT_EQ(e->state, STATE_HT_RELAY_REQ);
  EXPECT_EQ(windowInfo[0].p2pdSockInfo, e);
  EXPECT_TRUE(tunnelThread.Quiet()) << "no tunnel is opened";
  const auto sent = p2pd.TakeAll();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_NE(sent[0][PKT_KEY], 0x99);
  const Bytes req = Unscrambled(sent[0]);
  ASSERT_EQ(req.size(), 40u);
  EXPECT_EQ(req[PKT_OP], HTTP_TUNNEL_REQ_OP);
  EXPECT_EQ(Hex(&req[7], 3), Hex(kCam, 3));
  EXPECT_EQ(Hex(&req[10], 4), Hex(e->vtl_id, 4));
  EXPECT_EQ(Hex(&req[14], 6), "00 00 00 00 00 00");

  // Its answer counts only from the server asked, with the request's identity.
  Peer stranger("127.0.0.3");
  Bytes answer = RelayAnswer(e, 0);
  answer[PKT_SEQNO] = e->seqno;
  Loop(e, answer, true, &stranger.addr());
  EXPECT_TRUE(e->inUse);
  Bytes other = answer;
  other[11] ^= 1;
  Loop(e, other, true, &p2pd.addr());
  EXPECT_TRUE(e->inUse);
  EXPECT_EQ(DropCount(DROP_CHANNEL), 2u);
  Loop(e, answer, true, &p2pd.addr());
  EXPECT_FALSE(e->inUse);
  const auto got = ViewerGot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Var(VAR_REASON), Bytes{3});
  available_ports[0] = 0;
}

TEST_F(RelaySetup, ASettingsChannelAlwaysOpensATunnel) {
  p2pd_reachable = 3;
  SockInfo* e = OpenHttpTunnelChannle(sockInfo, {.camId = kCam,
                                                 .password = "secret",
                                                 .window = 0,
                                                 .chType = CH_CONTROL,
                                                 .tunnelID = kTunnelId,
                                                 .txOp = TT_CREATE_OP,
                                                 .state = STATE_CREATE_HTTP_TUNNEL,
                                                 .callback = HttpTunnelEstablishedCallBack_IPCsettings,
                                                 .serverIp = Ip("127.0.0.2"),
                                                 .serverPort = 80,
                                                 .tunnelSrvMagicID = P2PD_TUNNEL_SERVER_MAGIC_ID,
                                                 .allowUdpRequest = false});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->sockfd_type, SOCK_TYPE_HTTP_TUNNEL);
  EXPECT_EQ(windowInfo[0].controlSockInfo, e);
  auto d = tunnelThread.Take();
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[TT_OP], TT_CREATE_OP);
  // The entry's socket is on loopback only.
  EXPECT_EQ(AddrOf(e->sockfd).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

// Every value named at the open reaches its place: the entry, the window, the
// tunnel-thread header and the creation request's relay record.
TEST_F(RelaySetup, EveryNamedValueOfATunnelChannelReachesItsPlace) {
  constexpr uint8_t kGivenId[4] = {0x0E, 0x0F, 0x10, 0x11};
  SockInfo* e = OpenHttpTunnelChannle(sockInfo, {.camId = kCam,
                                                 .vtlId = kGivenId,
                                                 .password = "pw",
                                                 .window = 0,
                                                 .chType = CH_CONTROL,
                                                 .tunnelID = 0x01020304,
                                                 .txOp = TT_CREATE_OP,
                                                 .state = STATE_CREATE_HTTP_TUNNEL,
                                                 .callback = HttpTunnelNullCallBack,
                                                 .serverIp = Ip("198.51.100.7"),
                                                 .serverPort = 8081,
                                                 .tunnelSrvMagicID = HTTP_RELAY_SERVER_MAGIC_ID});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(windowInfo[0].controlSockInfo, e);
  EXPECT_EQ(Hex(windowInfo[0].controlVtlId, 4), Hex(kGivenId, 4));
  EXPECT_EQ(Hex(e->vtl_id, 4), Hex(kGivenId, 4));
  EXPECT_STREQ(e->ipc_passwd, "pw");
  EXPECT_EQ(e->ch_type, CH_CONTROL);
  EXPECT_EQ(e->tunnelID, 0x01020304u);
  EXPECT_EQ(e->state, STATE_CREATE_HTTP_TUNNEL);
  EXPECT_EQ(e->callback, HttpTunnelNullCallBack);
  EXPECT_EQ(e->tunnelSrvMagicID, HTTP_RELAY_SERVER_MAGIC_ID);
  auto d = tunnelThread.Take();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), static_cast<size_t>(TT_CREATE_LEN));
  // 0x22, op, channel, 0, tunnel id (low byte first), kind, fast connect.
  EXPECT_EQ(Hex(d->data(), TUNNEL_THREAD_HEADER_LEN), "22 D0 02 00 04 03 02 01 AA 00");
  const uint8_t* p2p = d->data() + TUNNEL_THREAD_HEADER_LEN;
  EXPECT_EQ(Hex(p2p + 7, 3), Hex(kCam, 3));
  EXPECT_EQ(Hex(p2p + 10, 4), Hex(kGivenId, 4));
  EXPECT_EQ(Hex(p2p + 14, 6), "C6 33 64 07 1F 91") << "the server, its port in network order";
}

}  // namespace
