// Opening a P2P channel: the port-information request, the answer that points the media
// socket at the camera, and the public port prediction. Loopback sockets stand for the
// camera, the rendezvous server and the viewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/drops.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/netif.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "media/rtsp_context.h"
#include "p2p/channel.h"
#include "platform/net.h"
#include "platform/readset.h"
#include "platform/system.h"
#include "rendezvous/p2pd_state.h"
#include "rendezvous/port_prediction.h"
#include "rendezvous/query_table.h"
#include "rendezvous/seams.h"
#include "service/request.h"
#include "service/service.h"
#include "support/bytes.h"
#include "support/fake_rendezvous.h"
#include "support/loopback_peer.h"
#include "support/port_info_request.h"
#include "support/query_turns.h"
#include "support/sock_entry.h"
#include "support/viewer_messages.h"
#include "viewer/frame.h"

namespace {

using namespace support;

// Drives the channel code from four sides: the answer handler, the channel opening, the port
// prediction and the viewer's play request. Each test puts the global tables into a known state,
// makes one call, then judges the return code, the table entries and the datagrams that reached
// the loopback peers. A peer that stays quiet counts as much as one that receives, since it shows
// which address was not chosen. Packets are scrambled on the wire and in the kept copies, so tests
// unscramble before they read a field. The tables and settings are shared by all tests of the
// process, so the fixtures reset them before and after each one.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }  // network order
// The bytes keep their packet order, so the result compares directly with Ip() and s_addr values.
// Get16 differs: it gives a host value.
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
// Takes a host value and writes the high byte first: 5000 is 0x1388 and goes out as 0x13, 0x88.
void Put16(uint8_t* p, uint16_t hostValue) {
  p[0] = static_cast<uint8_t>(hostValue >> 8);
  p[1] = static_cast<uint8_t>(hostValue);
}
// Takes a value already in network order; passing it through htonl first would reverse the bytes
// on a little-endian host.
void Put32(uint8_t* p, uint32_t netValue) { memcpy(p, &netValue, 4); }

// How long a peer is watched to tell that nothing came. Datagrams to loopback are
// queued before the send returns, so a short look is enough.
constexpr uint32_t kLookMs = 20;

// A request the service sent, unscrambled; its checksum is expected to hold.
Bytes ExpectUnscrambled(Bytes b) {
  // Works in place on the by-value copy, so the caller's packet stays scrambled and can still be
  // compared with the kept one.
  EXPECT_EQ(DecryptPkt(b.data(), static_cast<uint16_t>(b.size())), 0);
  return b;
}

// A rendezvous server on 127.0.0.1: answers public-address queries with a fixed address
// and port (the mapping a NAT would give), keeps every other request.
class FakeRendezvous : public FakeP2Pd {
 public:
  // The reply handler captures the arguments by copy because it is called after this constructor
  // has returned.
  FakeRendezvous(uint32_t reportIp, uint16_t reportPort, bool answerWan)
      : FakeP2Pd(Ip("127.0.0.1"), {0}, [=](const Request& q) {
          // An empty list means silence. A request that gets no answer is still recorded, which
          // lets requests() and the tests of a silent server see it.
          if (!IsWanQuery(q) || !answerWan) return std::vector<Reply>{};
          // reportIp is already in network order, the port is not.
          Reply r = WanReply(q, reportIp, htons(reportPort));
          r.bytes[PKT_KEY] = 0x3C;
          return std::vector<Reply>{r};
        }) {}

  uint16_t port() const { return BoundPort(); }
  int wanQueries() { return static_cast<int>(wanSources().size()); }
  // The local ports the public-address queries came from, in order.
  std::vector<uint16_t> wanSources() {
    std::vector<uint16_t> ports;
    for (const Request& q : Requests())
      if (IsWanQuery(q)) ports.push_back(ntohs(q.from.sin_port));
    return ports;
  }
  // Every other request that unscrambled.
  std::vector<Bytes> requests() {
    std::vector<Bytes> others;
    for (const Request& q : Requests())
      if (q.bytes.size() >= 6 && !IsWanQuery(q)) others.push_back(q.bytes);
    return others;
  }
  // The other requests once one has come, or none after a bound for a broken run.
  std::vector<Bytes> WaitForRequests() {
    WaitFor([](const std::vector<Request>& all) {
      for (const Request& q : all)
        if (q.bytes.size() >= 6 && !IsWanQuery(q)) return true;
      return false;
    });
    return requests();
  }

 private:
  // The length test comes first so that the opcode byte exists before it is read.
  static bool IsWanQuery(const Request& q) { return q.bytes.size() >= 6 && q.bytes[PKT_OP] == WAN_INFO_REQ_OP; }
};

const uint8_t kCam[3] = {0x12, 0x34, 0x56};
const uint8_t kVtl[4] = {0xA1, 0xB2, 0xC3, 0xD4};

// Window 0's media channel to kCam, its LAN address unknown: OpenP2PChannel's result.
int OpenMedia(ChannelOpenDone done = nullptr) {
  return OpenP2PChannel(sockInfo, {.camId = kCam,
                                   .password = "secret",
                                   .vtlId = kVtl,
                                   .window = 0,
                                   .chType = CH_MEDIA,
                                   .done = done});
}
const uint32_t kOurWan = Ip("198.51.100.7");   // addresses only written into packets
const uint32_t kOurLan = Ip("192.168.7.20");
const uint32_t kCamWan = Ip("203.0.113.40");

std::string CamText(const uint8_t* cam) {
  // Zeroed so that the text is terminated wherever the conversion stops writing.
  char t[10] = {};
  ConvertIPCID(cam, t, 0);
  return t;
}

// The viewer's play reply that fails window 0 with REASON, naming the camera ID.
void ExpectFailedPlayReply(Peer& viewer, uint8_t reason, const std::string& id) {
  auto reply = viewer.Recv(2000);
  // This ASSERT leaves only the helper. Callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop
  // their own test too.
  ASSERT_TRUE(reply.has_value());
  ViewerMsg v = ParseViewer(*reply);
  EXPECT_EQ(v.type, VTL_PLAY_REPLY);
  EXPECT_EQ(v.Var(VAR_WINDOW), Bytes{0});
  EXPECT_EQ(v.Var(VAR_FAILED), Bytes{1});
  EXPECT_EQ(v.Var(VAR_REASON), Bytes{reason});
  EXPECT_EQ(v.Var(VAR_CAM_ID), Bytes(id.begin(), id.end()));
}

// Puts every global the channel code reads into a known state and gives it all back.
class ChannelTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearTables();
    ReadSetZero(&g_readSet);
    // Every category on, no sink: each log line is formatted, nothing is written.
    logSinks = 0;
    logCategories = 0xFFFFFFFFu;
    g_nat_type = -1;
    myLocalIP = kOurLan;
    myWanIP = kOurWan;
    // Not 0, so that OpenP2PChannel goes by way of the rendezvous server; the relay test sets it
    // to 0 to get the other path.
    p2pd_reachable = 3;
    stunStartupPending = 0;
    p2pd_ip_count = 0;
    for (auto& ip : p2pd_ip) ip = 0;
    available_port_cnt = 0;
    SetRendezvousWaitDivisorForTest(4);  // quiet waits of 250 ms
  }
  void TearDown() override {
    // Entries are freed while the table still lists them; once it is cleared this loop would find
    // none to free.
    for (SockInfo& e : sockInfo)
      if (e.inUse) FreeSockInfo(&e);
    ClearTables();
    ResetRtspContext();
    logCategories = 0;
    g_nat_type = -1;
    myLocalIP = 0;
    myWanIP = 0;
    p2pd_reachable = 0;
    stunStartupPending = -1;
    p2pd_ip_count = 0;
    for (auto& ip : p2pd_ip) ip = 0;
    available_port_cnt = 0;
    available_ports[0] = 0;
    // With the divisor left at 4, later tests in the process would wait 250 ms where the normal
    // wait is 1 s.
    SetRendezvousWaitDivisorForTest(1);
  }

  // Points the rendezvous list, its answering port and window 0's camera location at
  // the fake server; the camera's NAT type is camNat.
  void UseRendezvous(const FakeRendezvous& r, uint8_t camNat) {
    EXPECT_TRUE(r.error.empty()) << r.error;
    p2pd_ip[0] = Ip("127.0.0.1");
    p2pd_ip_count = 1;
    // available_ports holds host order, while the port in the camera location below is in network
    // order.
    available_ports[0] = r.port();
    available_port_cnt = 1;
    // Filled in as if the camera had been located already, so opening a channel does not depend on
    // a lookup.
    CamLocation& loc = windowInfo[0].camLocation;
    loc.p2pdIp = Ip("127.0.0.1");
    loc.p2pdPort = htons(r.port());
    loc.nat_type = camNat;
  }

  // Window 0 in use, as the play request leaves it; replies go to viewer.
  void OpenWindow(Peer& viewer) {
    WindowInfo& w = windowInfo[0];
    // Borrowed from viewerLink_. A nonzero value marks the window as open, and tests read 0 as
    // closed.
    w.viewerSockfd = viewerLink_.fd();
    w.replyAddr = viewer.addr();
    memcpy(w.cam_id, kCam, 3);
    memcpy(w.mediaVtlId, kVtl, 4);
  }

  Peer viewerLink_;  // the service's viewer-link socket
};

// ---------------------------------------------------------------------------------------
// ProcessPortInfo_Resp, with both entries of a channel of window 0 made by hand: the
// p2pd_sock waits in STATE_PORT_INFO with a kept request that announced WAN port 5000.

constexpr uint8_t kSeq = 7;
constexpr uint16_t kAnnouncedPort = 5000;

class P2pChannelPortInfo : public ChannelTestBase {
 protected:
  void SetUp() override {
    ChannelTestBase::SetUp();
    OpenWindow(viewer_);
    Prepare(CH_MEDIA, 0);
  }

  // Makes the p2pd_sock first and the media_sock second, which in an empty table are entries 0 and
  // 1, the indexes tests look at. A test that calls it again for another channel or order first
  // frees the entries that SetUp made.
  void Prepare(uint8_t ch, uint8_t order) {
    WindowInfo& w = windowInfo[0];
    e_ = Entry("test p2pd_sock", STATE_PORT_INFO, SOCK_TYPE_P2PD, ch, order);
    e_->seqno = kSeq;
    e_->reTx_cnt = 3;
    // The main loop accepts an answer only from this address and port.
    e_->peer = rendezvous_.addr();
    KeepPortInfoRequest(e_, kSeq, kOurWan, kAnnouncedPort, order);

    m_ = Entry("test media_sock", STATE_HELLO, SOCK_TYPE_P2P, ch, order);
    m_->reTx_cnt = 1;
    // 255 stands for a media_sock without a peer. The handler sets it to 0 when it greets the
    // camera, so tests read it to tell whether an answer took effect.
    m_->portRetryCnt = 255;
    (ch == CH_MEDIA ? w.p2pdSockInfo : w.p2pdSockInfo2) = e_;
    (ch == CH_MEDIA ? w.mediaSockInfo : w.controlSockInfo) = m_;
  }
  // An entry of the channel on a loopback socket of its own.
  static SockInfo* Entry(const char* name, uint8_t state, uint8_t sockfdType, uint8_t ch, uint8_t order) {
    SOCKET s = SockUdp();
    // Port 0 lets the system choose, so every entry has a port of its own that the tests can look
    // up.
    SockBind(s, Ip("127.0.0.1"), 0);
    SockInfo* e = NetworkEntry(name, state, sockfdType, ch, kVtl, s, sockaddr_in{});
    e->nat_assign_order = order;
    return e;
  }

  // A rendezvous server's answer naming the camera's LAN peer and WAN peer addresses.
  Bytes Answer(uint32_t camWanIp, uint16_t camWanPort, uint8_t camOrder = 3) {
    // Builds the answer unscrambled, as ProcessPortInfo_Resp takes it. Tests that go through
    // DispatchDatagram scramble it themselves.
    Bytes p(PORT_INFO_REQ_LEN, 0);
    p[PKT_LENGTH] = PORT_INFO_REQ_LEN;
    // Read at the time of the call, so an answer built after a resend carries the raised seqno.
    p[PKT_SEQNO] = e_->seqno;
    p[PKT_OP] = PORT_INFO_RESP_OP;
    p[PKT_VERSION] = 1;
    p[PKT_MAGIC] = P2PD_MAGIC_ID;
    memcpy(&p[PI_CAM_ID], kCam, 3);
    // The address and port of the peer are in network order already and are copied as they are,
    // unlike the WAN port below.
    memcpy(&p[PI_LAN_IP], &camLan_.addr().sin_addr.s_addr, 4);
    memcpy(&p[PI_LAN_PORT], &camLan_.addr().sin_port, 2);
    Put32(&p[PI_WAN_IP], camWanIp);
    Put16(&p[PI_WAN_PORT], camWanPort);
    p[PI_NAT_ORDER] = camOrder;
    memcpy(&p[PI_VTL_ID], kVtl, 4);
    return p;
  }
  Bytes WanAnswer(uint8_t camOrder = 3) { return Answer(Ip("127.0.0.1"), camWan_.port(), camOrder); }

  int Process(Bytes p) {
    // Reset before each call so that a test can tell whether the handler reported a window.
    window_ = -1;
    return ProcessPortInfo_Resp(sockInfo, e_, p.data(), static_cast<int>(p.size()), &rendezvous_.addr(), &window_);
  }

  // Both greetings reached peer, identical, as HELLO_OP from the media_sock.
  void ExpectTwoHellos(Peer& peer) {
    sockaddr_in from{};
    auto first = peer.Recv(2000, &from);
    ASSERT_TRUE(first.has_value());
    auto second = peer.Recv(2000);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second) << "the hello is sent twice with the same bytes";
    EXPECT_TRUE(peer.Quiet(kLookMs)) << "exactly two hellos";
    // The hello has to leave from the media_sock because the request announced that socket's port;
    // one from the p2pd_sock would show the camera another port.
    sockaddr_in mediaAddr{};
    SockLocalAddr(m_->sockfd, &mediaAddr);
    EXPECT_EQ(from.sin_port, mediaAddr.sin_port) << "sent from the media_sock";
    // Unscrambles a copy, because the comparison with the kept message at the end needs the
    // scrambled bytes.
    Bytes h = ExpectUnscrambled(*first);
    EXPECT_EQ(h[PKT_OP], HELLO_OP);
    EXPECT_EQ(h[PKT_MAGIC], P2PC_MAGIC_ID);
    EXPECT_EQ(Bytes(h.begin() + 6, h.begin() + 9), Bytes(kCam, kCam + 3)) << "cam_id from the answer";
    EXPECT_EQ(Bytes(h.begin() + 9, h.begin() + 13), Bytes(kVtl, kVtl + 4));
    EXPECT_EQ(Bytes(m_->txMsg, m_->txMsg + m_->txMsg_len), *first) << "kept scrambled for retransmission";
  }

  // camLan_ and camWan_ are separate sockets, so the one that receives shows which of the camera's
  // addresses was used.
  Peer viewer_, rendezvous_, camLan_, camWan_;
  SockInfo* e_ = nullptr;
  SockInfo* m_ = nullptr;
  int8_t window_ = -1;
};

struct ForeignCase {
  const char* name;
  // Changes one thing in an otherwise good answer, so the expected code can only come from that
  // change.
  void (*spoil)(Bytes& p);
  int rv;
};
// GoogleTest finds this by its name and prints the case name; without it a failure would show the
// raw bytes of the struct.
void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class P2pChannelForeignAnswer : public P2pChannelPortInfo,
                                public ::testing::WithParamInterface<ForeignCase> {};

// A refused answer must leave no trace: the same state, retry count and kept request, so that
// retransmission goes on and the right answer can still be taken.
TEST_P(P2pChannelForeignAnswer, IsDroppedAndTheRequestKeepsWaiting) {
  const Bytes kept(e_->txMsg, e_->txMsg + PORT_INFO_REQ_LEN);
  Bytes p = WanAnswer();
  GetParam().spoil(p);
  EXPECT_EQ(Process(p), GetParam().rv);
  EXPECT_EQ(e_->state, STATE_PORT_INFO);
  EXPECT_EQ(e_->reTx_cnt, 3);
  EXPECT_EQ(Bytes(e_->txMsg, e_->txMsg + PORT_INFO_REQ_LEN), kept);
  EXPECT_EQ(m_->portRetryCnt, 255) << "the media_sock has no peer yet";
  EXPECT_EQ(windowInfo[0].p2pdSockInfo, e_);
  EXPECT_TRUE(camWan_.Quiet(kLookMs));
  EXPECT_TRUE(camLan_.Quiet(kLookMs));
  EXPECT_TRUE(viewer_.Quiet(kLookMs));
}

// Tests are named by index because case names contain spaces, which GoogleTest does not allow in
// test names.
INSTANTIATE_TEST_SUITE_P(
    P2pChannel, P2pChannelForeignAnswer,
    ::testing::Values(
        ForeignCase{"an earlier seqno", [](Bytes& p) { p[PKT_SEQNO] = kSeq - 1; }, PORT_INFO_NOT_OURS},
        ForeignCase{"a packet from another service", [](Bytes& p) { p[PKT_MAGIC] = P2PC_MAGIC_ID; },
                    PORT_INFO_NOT_OURS},
        ForeignCase{"cut before the vtl_id ends", [](Bytes& p) { p.resize(PORT_INFO_RESP_MIN_LEN - 1); },
                    PORT_INFO_NOT_OURS},
        ForeignCase{"another channel's vtl_id", [](Bytes& p) { p[PI_VTL_ID + 3] ^= 1; },
                    PORT_INFO_OTHER_CHANNEL},
        ForeignCase{"the camera's own answer with another vtl_id",
                    [](Bytes& p) {
                      // This magic on its own is accepted, as a test below shows, so the refusal
                      // comes from the changed vtl_id: the camera's answers get the same identity
                      // check.
                      p[PKT_MAGIC] = IPC_MAGIC_ID;
                      p[PI_VTL_ID] ^= 0x80;
                    },
                    PORT_INFO_OTHER_CHANNEL}),
    [](const ::testing::TestParamInfo<ForeignCase>& i) { return std::to_string(i.index); });

// Through the main loop: the answer counts only from where the request went, with the
// entry's identity and seqno. Senders: the rendezvous server asked, the same server on
// another port, another address on the asked port.
TEST_F(P2pChannelPortInfo, IsTakenOnlyFromTheServerAskedWithTheIdentityAndSeqno) {
  Peer otherPort, otherHost("127.0.0.2", 0);
  // Three senders, two identities and two seqnos make 12 rounds, and only the one where all three
  // are right may act.
  for (int sender = 0; sender < 3; sender++) {
    for (bool identity : {true, false}) {
      for (bool seqno : {true, false}) {
        // The round that acts frees the query entry, so every round builds the channel anew.
        for (SockInfo& s : sockInfo)
          if (s.inUse) FreeSockInfo(&s);
        ClearTables();
        OpenWindow(viewer_);
        Prepare(CH_MEDIA, 0);
        sockaddr_in from = rendezvous_.addr();
        if (sender == 1) from = otherPort.addr();
        // Only the address is exchanged and the port stays the one asked. The sender is passed as
        // an argument, so nothing has to be sent from 127.0.0.2.
        if (sender == 2) from.sin_addr = otherHost.addr().sin_addr;
        Bytes p = WanAnswer();
        if (!identity) p[PI_VTL_ID + 1] ^= 4;
        if (!seqno) p[PKT_SEQNO]++;
        p[PKT_KEY] = 0x6D;
        EncryptPkt(p.data(), static_cast<uint16_t>(p.size()));
        // Reset in each round, so the count checked below is 0 or 1 for this datagram alone.
        ResetDropCounts();
        DispatchDatagram(SockIndex(e_), p.data(), static_cast<int>(p.size()), &from);
        const bool acted = sender == 0 && identity && seqno;
        const std::string what = "sender " + std::to_string(sender) + (identity ? " our id" : " other id") +
                                 (seqno ? " our seqno" : " other seqno");
        // e_ points into the table and can be read after the entry is freed. The main loop frees
        // it; a direct call to the handler leaves it in STATE_IDLE.
        EXPECT_EQ(e_->inUse == 0, acted) << what << ": the query entry is done";
        // STATE_HELLO alone proves nothing since the entry starts in it; the count going from 255
        // to 0 does.
        EXPECT_EQ(m_->state == STATE_HELLO && m_->portRetryCnt == 0, acted) << what;
        EXPECT_EQ(DropCount(DROP_PORT_INFO), acted ? 0u : 1u) << what;
        // Takes both hellos off the socket, so the quiet check after it holds for the acting round
        // as well.
        if (acted) ExpectTwoHellos(camWan_);
        EXPECT_TRUE(camWan_.Quiet(kLookMs)) << what;
      }
    }
  }
}

// A datagram whose vtl_id would end in the pad and checksum bytes is too short: those
// two bytes carry no field.
TEST_F(P2pChannelPortInfo, TheTrailerIsNoPartOfTheIdentity) {
  Bytes p = WanAnswer();
  // The whole packet now ends where the vtl_id would end, but EncryptPkt uses the last two bytes
  // for pad and checksum, so two bytes of the identity are missing.
  p.resize(PI_VTL_ID + 4);
  p[PKT_KEY] = 0x6D;
  EncryptPkt(p.data(), static_cast<uint16_t>(p.size()));
  sockaddr_in from = rendezvous_.addr();
  ResetDropCounts();
  DispatchDatagram(SockIndex(e_), p.data(), static_cast<int>(p.size()), &from);
  EXPECT_EQ(e_->state, STATE_PORT_INFO);
  EXPECT_EQ(DropCount(DROP_PORT_INFO), 1u);
  EXPECT_TRUE(camWan_.Quiet(kLookMs));
}

TEST_F(P2pChannelPortInfo, AnEntryNoWindowOwnsIsRefused) {
  windowInfo[0].p2pdSockInfo = nullptr;
  EXPECT_EQ(Process(WanAnswer()), PORT_INFO_NO_WINDOW);
  EXPECT_EQ(e_->state, STATE_PORT_INFO);
  // Still the value Process put there, so no window is reported to the caller.
  EXPECT_EQ(window_, -1);
  EXPECT_TRUE(camWan_.Quiet(kLookMs));
}

TEST_F(P2pChannelPortInfo, TheCamerasOwnAnswerIsAccepted) {
  Bytes p = WanAnswer();
  p[PKT_MAGIC] = IPC_MAGIC_ID;
  EXPECT_EQ(Process(p), PORT_INFO_DONE);
  ExpectTwoHellos(camWan_);
}

TEST_F(P2pChannelPortInfo, AnotherOpcodeOnTheMediaChannelFailsThePlayAndClosesTheWindow) {
  Bytes p = WanAnswer();
  p[PKT_OP] = WAN_INFO_RESP_OP;
  EXPECT_EQ(Process(p), PORT_INFO_REFUSED);
  // The window is reported on a refusal too, so the caller learns which one was closed.
  EXPECT_EQ(window_, 0);

  // The camera id of the reply is the answer's.
  ASSERT_NO_FATAL_FAILURE(ExpectFailedPlayReply(viewer_, REASON_MEDIA_LOGIN, CamText(kCam)));
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0) << "window closed";
  EXPECT_FALSE(sockInfo[0].inUse);
  EXPECT_FALSE(sockInfo[1].inUse);
  EXPECT_TRUE(camWan_.Quiet(kLookMs));
}

TEST_F(P2pChannelPortInfo, AnotherOpcodeOnTheControlChannelTellsTheWindowIsClosed) {
  for (SockInfo& e : sockInfo)
    if (e.inUse) FreeSockInfo(&e);
  // The freed entries must not stay linked to the window, because Prepare gets the same slots
  // again for the control channel.
  windowInfo[0].p2pdSockInfo = windowInfo[0].mediaSockInfo = nullptr;
  Prepare(CH_CONTROL, 0);
  Bytes p = WanAnswer();
  p[PKT_OP] = HELLO_OP;
  EXPECT_EQ(Process(p), PORT_INFO_REFUSED);

  auto msg = viewer_.Recv(2000);
  ASSERT_TRUE(msg.has_value());
  ViewerMsg v = ParseViewer(*msg);
  EXPECT_EQ(v.type, VTL_WINDOW_CLOSED);
  EXPECT_EQ(v.Var(VAR_WINDOW), Bytes{0});
  EXPECT_TRUE(viewer_.Quiet(kLookMs)) << "no play reply for the control channel";
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
}

TEST_F(P2pChannelPortInfo, NoMediaSockForTheChannelIsRefused) {
  // The window still points to this entry, so the refusal shows that the media_sock is looked up
  // by its vtl_id and not through the window.
  memset(m_->vtl_id, 0, 4);
  EXPECT_EQ(Process(WanAnswer()), PORT_INFO_REFUSED);
  EXPECT_EQ(e_->state, STATE_IDLE) << "the request counts as answered";
  EXPECT_EQ(windowInfo[0].viewerSockfd, viewerLink_.fd()) << "the window stays";
}

TEST_F(P2pChannelPortInfo, SameWanAddressReachesTheCameraAtItsLanAddress) {
  // The camera reports our own WAN address, which means both sides are behind the same one, so its
  // LAN address is used and the valid WAN port is ignored.
  EXPECT_EQ(Process(Answer(kOurWan, camWan_.port())), PORT_INFO_DONE);
  EXPECT_EQ(window_, 0);
  ExpectTwoHellos(camLan_);
  EXPECT_TRUE(camWan_.Quiet(kLookMs));
  EXPECT_EQ(m_->peer.sin_addr.s_addr, camLan_.addr().sin_addr.s_addr);
  EXPECT_EQ(m_->peer.sin_port, camLan_.addr().sin_port);
  EXPECT_EQ(m_->state, STATE_HELLO);
  EXPECT_EQ(m_->portRetryCnt, 0);
  // Raised from 1 to 3, which gives the hello its retransmissions, while the answered request
  // drops to 0.
  EXPECT_EQ(m_->reTx_cnt, 3);
  EXPECT_EQ(e_->state, STATE_IDLE);
  EXPECT_EQ(e_->reTx_cnt, 0);
}

TEST_F(P2pChannelPortInfo, OtherWanAddressReachesTheCameraAtItsWanAddress) {
  EXPECT_EQ(Process(WanAnswer()), PORT_INFO_DONE);
  ExpectTwoHellos(camWan_);
  EXPECT_TRUE(camLan_.Quiet(kLookMs));
  EXPECT_EQ(m_->peer.sin_port, camWan_.addr().sin_port);
}

// A host of the slow-hello NAT type (9) greets after a pause of the main loop, not of
// the thread; a channel the camera's own greeting moved on meanwhile sends none.
TEST_F(P2pChannelPortInfo, ASlowHelloHostGreetsAfterAPauseOfTheLoop) {
  for (bool cameraFirst : {false, true}) {
    SCOPED_TRACE(cameraFirst ? "the camera greeted during the pause" : "the pause ends");
    if (cameraFirst) {
      for (SockInfo& e : sockInfo)
        if (e.inUse && e.linkKind != LINK_VIEWER) FreeSockInfo(&e);
      Prepare(CH_MEDIA, 0);
    }
    g_nat_type = 9;
    EXPECT_EQ(Process(WanAnswer()), PORT_INFO_DONE);
    EXPECT_EQ(m_->state, STATE_HELLO);
    EXPECT_TRUE(camWan_.Quiet(kLookMs)) << "no greeting during the pause";
    EXPECT_GE(RendezvousQueryDeadlineMs(), 0) << "the pause is a step of the loop";
    if (cameraFirst) m_->state = STATE_USE;
    support::RunQueryTurns();
    if (cameraFirst) {
      EXPECT_TRUE(camWan_.Quiet(kLookMs));
    } else {
      ExpectTwoHellos(camWan_);
      EXPECT_EQ(m_->state, STATE_HELLO);
    }
  }
}

TEST_F(P2pChannelPortInfo, AnAnswerAfterTheCamerasHelloIsIgnored) {
  // Stands for a camera whose hello came first. The peer is then in use, and a late answer must
  // not redirect it.
  m_->state = STATE_USE;
  EXPECT_EQ(Process(WanAnswer()), PORT_INFO_TOO_LATE);
  EXPECT_EQ(m_->state, STATE_USE);
  EXPECT_EQ(m_->portRetryCnt, 255);
  EXPECT_TRUE(camWan_.Quiet(kLookMs));
}

TEST_F(P2pChannelPortInfo, AHelloThatCannotBeSentClosesTheMediaSocket) {
  // A camera address of 0 cannot be sent to.
  Bytes p = Answer(kOurWan, 0);
  // Six bytes clear the LAN address and the port behind it. The answer names our own WAN address,
  // so this cleared address is the one the hello goes to.
  memset(&p[PI_LAN_IP], 0, 6);
  EXPECT_EQ(Process(p), PORT_INFO_HELLO_FAILED);
  EXPECT_EQ(m_->sockfd, 0);
  EXPECT_TRUE(m_->inUse) << "the entry goes with the window";
}

struct UntraversableCase {
  const char* name;
  uint8_t ourOrder;  // the media_sock's nat_assign_order (the p2pd_sock's stays 0)
  uint8_t camOrder;
};
void PrintTo(const UntraversableCase& c, std::ostream* os) { *os << c.name; }
class P2pChannelUntraversable : public P2pChannelPortInfo,
                                public ::testing::WithParamInterface<UntraversableCase> {};

// The relay would take over here; without one the viewer is told and the window closes.
TEST_P(P2pChannelUntraversable, FailsTheWindowWithConnectFailed) {
  // Only the media_sock gets the order. The p2pd_sock keeps 0, so no port adjustment comes first
  // and the verdict rests on the media_sock's value.
  m_->nat_assign_order = GetParam().ourOrder;
  EXPECT_EQ(Process(WanAnswer(GetParam().camOrder)), PORT_INFO_REFUSED);
  EXPECT_EQ(window_, 0);
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
  EXPECT_FALSE(sockInfo[1].inUse);
  auto reply = viewer_.Recv(2000);
  ASSERT_TRUE(reply.has_value());
  ViewerMsg v = ParseViewer(*reply);
  EXPECT_EQ(v.type, VTL_PLAY_REPLY);
  EXPECT_EQ(v.Var(VAR_REASON), Bytes{REASON_CONNECT_FAILED});
  EXPECT_TRUE(camWan_.Quiet(kLookMs));
  EXPECT_TRUE(camLan_.Quiet(kLookMs));
}

// Two different grounds: a camera order of 0 fails whatever ours is, while 5 fails only when both
// sides have it.
INSTANTIATE_TEST_SUITE_P(P2pChannel, P2pChannelUntraversable,
                         ::testing::Values(UntraversableCase{"camera without a known NAT order", 3, 0},
                                           UntraversableCase{"both sides map per port", 5, 5}),
                         [](const ::testing::TestParamInfo<UntraversableCase>& i) {
                           return std::to_string(i.index);
                         });

TEST_F(P2pChannelPortInfo, CameraMappingPerPortAloneIsStillTriedDirectly) {
  // With 3 against the camera's 5 the hello goes out, unlike the pair 5 and 5 above.
  m_->nat_assign_order = 3;
  EXPECT_EQ(Process(WanAnswer(5)), PORT_INFO_DONE);
  ExpectTwoHellos(camWan_);
}

struct AdjustCase {
  uint16_t announced;
  uint16_t delta;  // the answer's bytes 19..20
  uint16_t expected;
};
class P2pChannelAdjust : public P2pChannelPortInfo, public ::testing::WithParamInterface<AdjustCase> {};

TEST_P(P2pChannelAdjust, ResendsTheRequestOnceWithTheAdjustedPort) {
  // SetUp made the entries with order 0, for which no adjustment is asked, so they are made again
  // with the adjustable one.
  for (SockInfo& e : sockInfo)
    if (e.inUse) FreeSockInfo(&e);
  Prepare(CH_MEDIA, NAT_ORDER_ADJUSTABLE);
  // Re-announce the case's port in the kept request.
  DecryptPkt(e_->txMsg, PORT_INFO_REQ_LEN);
  // The kept request is scrambled, so the port is changed between unscrambling and scrambling;
  // that also gives it a checksum that holds.
  Put16(e_->txMsg + PI_WAN_PORT, GetParam().announced);
  EncryptPkt(e_->txMsg, PORT_INFO_REQ_LEN);

  // In this state the answer's WAN port field is a number to add to the announced port, not a
  // port, so nothing is sent to the camera yet.
  EXPECT_EQ(Process(Answer(kCamWan, GetParam().delta)), PORT_INFO_RESENT);
  auto sent = rendezvous_.Recv(2000);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(Bytes(e_->txMsg, e_->txMsg + PORT_INFO_REQ_LEN), *sent) << "kept scrambled for retransmission";
  Bytes r = ExpectUnscrambled(*sent);
  EXPECT_EQ(Get16(&r[PI_WAN_PORT]), GetParam().expected);
  EXPECT_EQ(r[PI_NAT_ORDER], NAT_ORDER_ADJUSTED);
  // The raised seqno makes a late answer to the first request count as foreign.
  EXPECT_EQ(r[PKT_SEQNO], kSeq + 1);
  EXPECT_EQ(r[PKT_OP], PORT_INFO_REQ_OP);
  EXPECT_EQ(Get32(&r[PI_WAN_IP]), kOurWan) << "only the port changes";
  EXPECT_EQ(e_->seqno, kSeq + 1);
  EXPECT_EQ(e_->nat_assign_order, NAT_ORDER_ADJUSTED);
  EXPECT_EQ(e_->reTx_cnt, 3);
  EXPECT_EQ(m_->portRetryCnt, 255) << "no hello yet";
  EXPECT_TRUE(camWan_.Quiet(kLookMs));
  EXPECT_TRUE(camLan_.Quiet(kLookMs));
}

// Added as 16-bit values: 5000 + 3 gives 5003, and 65534 + 5 = 65539 wraps to 3.
INSTANTIATE_TEST_SUITE_P(P2pChannel, P2pChannelAdjust,
                         ::testing::Values(AdjustCase{5000, 3, 5003}, AdjustCase{65534, 5, 3}));

TEST_F(P2pChannelPortInfo, ASecondAdjustmentIsRefusedByTheKeptRequest) {
  for (SockInfo& e : sockInfo)
    if (e.inUse) FreeSockInfo(&e);
  Prepare(CH_MEDIA, NAT_ORDER_ADJUSTABLE);
  ASSERT_EQ(Process(Answer(kCamWan, 3)), PORT_INFO_RESENT);
  // Takes the resent request off the socket, so the quiet check below sees only what the second
  // answer causes.
  auto first = rendezvous_.Recv(2000);
  ASSERT_TRUE(first.has_value());

  // Even with the entry still asking for an adjustment, the kept request now says 7.
  e_->nat_assign_order = NAT_ORDER_ADJUSTABLE;
  // Answer() uses the entry's new seqno, so this is not refused as stale; the order byte in the
  // kept request decides.
  EXPECT_EQ(Process(Answer(kCamWan, 3)), PORT_INFO_ORDER_CHANGED);
  EXPECT_TRUE(rendezvous_.Quiet(kLookMs));
  // The kept request has to be unscrambled to read its order, so it must be scrambled again even
  // when the answer is refused.
  EXPECT_EQ(Bytes(e_->txMsg, e_->txMsg + PORT_INFO_REQ_LEN), *first) << "still the scrambled request";
}

// ---------------------------------------------------------------------------------------
// OpenP2PChannel.

class P2pChannelOpen : public ChannelTestBase {
 protected:
  void SetUp() override {
    ChannelTestBase::SetUp();
    OpenWindow(viewer_);
  }
  // The open's result, after the main-loop turns its rendezvous queries need.
  int Open(uint8_t ch, uint32_t camLanIp, uint8_t needControlCh) {
    openResult = OPEN_PENDING;
    const int rv = OpenP2PChannel(sockInfo, {.camId = kCam,
                                             .password = "secret",
                                             .vtlId = kVtl,
                                             .window = 0,
                                             .chType = ch,
                                             .camLanIp = camLanIp,
                                             .needControlCh = needControlCh,
                                             .done = [](int, uint8_t, int result) { openResult = result; }});
    if (rv != OPEN_PENDING) return rv;
    support::RunQueryTurns();
    return openResult;
  }
  static inline int openResult = OPEN_PENDING;
  // The request that arrived at peer, unscrambled; also checks that it is the one kept.
  Bytes ReceivedRequest(Peer& peer, SockInfo* p2pd) {
    auto sent = peer.Recv(2000);
    EXPECT_TRUE(sent.has_value());
    if (!sent) return {};
    EXPECT_EQ(sent->size(), static_cast<size_t>(PORT_INFO_REQ_LEN));
    EXPECT_EQ(Bytes(p2pd->txMsg, p2pd->txMsg + p2pd->txMsg_len), *sent) << "kept scrambled";
    return ExpectUnscrambled(*sent);
  }
  static uint16_t LocalPort(SOCKET s) {
    sockaddr_in a{};
    SockLocalAddr(s, &a);
    return ntohs(a.sin_port);
  }

  Peer viewer_;
};

struct LanCase {
  uint8_t ch;
  uint8_t controlFlag;
  const char* camera;  // a camera of its own: the cases may run side by side on port 11110
};
class P2pChannelOpenLan : public P2pChannelOpen, public ::testing::WithParamInterface<LanCase> {};

TEST_P(P2pChannelOpenLan, AsksTheCameraAtPort11110AndAnnouncesTheLocalAddress) {
  const LanCase c = GetParam();
  Peer camera(c.camera, CAMERA_PORT_INFO_PORT);
  FakeRendezvous rendezvous(kOurWan, 40000, true);
  UseRendezvous(rendezvous, 3);
  // A NAT type that would otherwise ask for a prediction.
  g_nat_type = NAT_TYPE_RISING;

  ASSERT_EQ(Open(c.ch, Ip(c.camera), c.controlFlag), OPEN_OK);
  WindowInfo& w = windowInfo[0];
  SockInfo* p2pd = c.ch == CH_MEDIA ? w.p2pdSockInfo : w.p2pdSockInfo2;
  SockInfo* media = c.ch == CH_MEDIA ? w.mediaSockInfo : w.controlSockInfo;
  ASSERT_NE(p2pd, nullptr);
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(c.ch == CH_MEDIA ? w.p2pdSockInfo2 : w.p2pdSockInfo, nullptr);

  Bytes r = ReceivedRequest(camera, p2pd);
  ASSERT_EQ(r.size(), static_cast<size_t>(PORT_INFO_REQ_LEN));
  EXPECT_EQ(r[PKT_LENGTH], PORT_INFO_REQ_LEN);
  EXPECT_EQ(r[PKT_SEQNO], p2pd->seqno);
  EXPECT_EQ(r[PKT_OP], PORT_INFO_REQ_OP);
  EXPECT_EQ(r[PKT_VERSION], 1);
  EXPECT_EQ(r[PKT_MAGIC], P2PC_MAGIC_ID);
  EXPECT_EQ(Bytes(&r[PI_CAM_ID], &r[PI_CAM_ID] + 3), Bytes(kCam, kCam + 3));
  EXPECT_EQ(Get32(&r[PI_LAN_IP]), kOurLan);
  EXPECT_EQ(Get16(&r[PI_LAN_PORT]), LocalPort(media->sockfd)) << "the media_sock's port";
  EXPECT_EQ(Get16(&r[PI_LAN_PORT]), local_media_port.load());
  EXPECT_EQ(Get32(&r[PI_WAN_IP]), kOurLan) << "the local address stands as WAN address";
  EXPECT_EQ(Get16(&r[PI_WAN_PORT]), local_media_port.load());
  EXPECT_EQ(r[PI_NAT_ORDER], 0) << "no prediction";
  EXPECT_EQ(Get16(&r[PI_PORT_STEP]), 0);
  EXPECT_EQ(Bytes(&r[PI_VTL_ID], &r[PI_VTL_ID] + 4), Bytes(kVtl, kVtl + 4));
  EXPECT_EQ(r[PI_FUNCTION_VERSION], P2PC_FUNCTION_VERSION);
  for (int i : {21, 22, 23, 24, 25, 26, 34, 35, 36, 37, 39, 40, 41}) EXPECT_EQ(r[i], 0) << "byte " << i;
  EXPECT_EQ(rendezvous.wanQueries(), 0) << "no public-address query, no prediction";
  EXPECT_TRUE(rendezvous.requests().empty());

  EXPECT_EQ(p2pd->state, STATE_PORT_INFO);
  EXPECT_EQ(p2pd->sockfd_type, SOCK_TYPE_P2PD);
  EXPECT_EQ(p2pd->linkKind, LINK_NETWORK);
  EXPECT_EQ(p2pd->ch_type, c.ch);
  EXPECT_EQ(p2pd->reTx_cnt, 3);
  EXPECT_EQ(p2pd->p2pdIp, 0u) << "no rendezvous server serves this request";
  EXPECT_STREQ(p2pd->ipc_passwd, "secret");
  EXPECT_EQ(media->state, STATE_HELLO);
  EXPECT_EQ(media->sockfd_type, SOCK_TYPE_P2P);
  EXPECT_EQ(media->ch_type, c.ch);
  EXPECT_EQ(media->reTx_cnt, 1);
  EXPECT_EQ(media->portRetryCnt, 255);
  EXPECT_EQ(media->nat_assign_order, 0);
  EXPECT_EQ(media->needControlCh, c.controlFlag) << "the caller's flag with a LAN address";
  EXPECT_EQ(memcmp(media->vtl_id, kVtl, 4), 0);
  EXPECT_STREQ(media->ipc_passwd, "secret");
  EXPECT_EQ(g_nat_type, NAT_TYPE_RISING);
}

INSTANTIATE_TEST_SUITE_P(P2pChannel, P2pChannelOpenLan,
                         ::testing::Values(LanCase{CH_MEDIA, 1, "127.0.0.61"}, LanCase{CH_CONTROL, 0, "127.0.0.62"}));

TEST_F(P2pChannelOpen, ThroughTheRendezvousServerAnnouncesThePredictedPort) {
  // An unknown public address forces the extra query on the p2pd_sock; with the value from SetUp
  // only the mapping would be asked.
  myWanIP = 0;
  FakeRendezvous rendezvous(kOurWan, 40000, true);
  UseRendezvous(rendezvous, 3);
  g_nat_type = NAT_TYPE_RISING;

  ASSERT_EQ(Open(CH_MEDIA, 0, 0), OPEN_OK);
  SockInfo* p2pd = windowInfo[0].p2pdSockInfo;
  SockInfo* media = windowInfo[0].mediaSockInfo;
  ASSERT_NE(p2pd, nullptr);
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(myWanIP, kOurWan) << "learnt from the public-address answer";
  // The public address is asked on the p2pd_sock, the mapping on the media_sock itself.
  std::vector<uint16_t> sources = rendezvous.wanSources();
  // Joins repeats that follow each other, as a query may be sent more than once. The order of the
  // two sockets is still checked.
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  EXPECT_EQ(sources, (std::vector<uint16_t>{LocalPort(p2pd->sockfd), LocalPort(media->sockfd)}));

  // The fake server may take the datagram in only after Open has returned, hence the wait.
  std::vector<Bytes> reqs = rendezvous.WaitForRequests();
  ASSERT_EQ(reqs.size(), 1u);
  const Bytes& r = reqs[0];
  EXPECT_EQ(r[PKT_OP], PORT_INFO_REQ_OP);
  EXPECT_EQ(Get32(&r[PI_WAN_IP]), kOurWan);
  // The server saw the media_sock at 40000, and a rising NAT gives the next mapping one port
  // higher.
  EXPECT_EQ(Get16(&r[PI_WAN_PORT]), 40001) << "sequential allocation: the next port";
  EXPECT_EQ(r[PI_NAT_ORDER], NAT_TYPE_RISING);
  EXPECT_EQ(Get16(&r[PI_PORT_STEP]), 1);
  EXPECT_EQ(Get32(&r[PI_LAN_IP]), kOurLan);
  EXPECT_EQ(Get16(&r[PI_LAN_PORT]), LocalPort(media->sockfd));
  EXPECT_EQ(media->nat_assign_order, NAT_TYPE_RISING);
  EXPECT_EQ(p2pd->nat_assign_order, NAT_TYPE_RISING);
  EXPECT_EQ(media->needControlCh, 1) << "without a LAN address the control channel follows the login";
  EXPECT_EQ(p2pd->p2pdIp, Ip("127.0.0.1"));
  EXPECT_EQ(p2pd->p2pdPort, htons(rendezvous.port()));
  EXPECT_EQ(p2pd->peer.sin_port, htons(rendezvous.port()));
}

TEST_F(P2pChannelOpen, NoNatSkipsThePredictionAndAnnouncesTheLocalAddress) {
  FakeRendezvous rendezvous(kOurWan, 40000, true);
  UseRendezvous(rendezvous, 3);
  g_nat_type = NAT_TYPE_NONE;

  ASSERT_EQ(Open(CH_MEDIA, 0, 0), OPEN_OK);
  std::vector<Bytes> reqs = rendezvous.WaitForRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(rendezvous.wanQueries(), 0) << "the public address is known and there is no NAT";
  EXPECT_EQ(Get32(&reqs[0][PI_WAN_IP]), kOurLan);
  EXPECT_EQ(Get16(&reqs[0][PI_WAN_PORT]), local_media_port.load());
  EXPECT_EQ(reqs[0][PI_NAT_ORDER], 0);
}

TEST_F(P2pChannelOpen, AFailedPredictionFreesBothEntries) {
  FakeRendezvous silent(kOurWan, 40000, false);
  UseRendezvous(silent, 3);
  g_nat_type = NAT_TYPE_CONE;

  // The public address is known from SetUp, so the failure comes from the mapping query, at a
  // point where both entries exist and have to be given back.
  EXPECT_EQ(Open(CH_MEDIA, 0, 0), OPEN_ERR_NO_PORT);
  EXPECT_EQ(windowInfo[0].p2pdSockInfo, nullptr);
  EXPECT_EQ(windowInfo[0].mediaSockInfo, nullptr);
  for (const SockInfo& e : sockInfo) EXPECT_FALSE(e.inUse);
  EXPECT_TRUE(silent.requests().empty()) << "no request went out";
}

// An open that waits on a silent server and whose window closes (a stop, or a new request
// of the window) is dropped where it stands: no result comes, and nothing it took stays.
TEST_F(P2pChannelOpen, AWaitingOpenIsDroppedWithItsWindow) {
  struct Case {
    const char* name;
    bool untilPrediction;  // wait until the media_sock's own mapping is asked
  } cases[] = {{"while the public address is asked", false}, {"while the media port's mapping is asked", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRendezvous silent(kOurWan, 40000, false);
    UseRendezvous(silent, 3);
    g_nat_type = NAT_TYPE_CONE;
    openResult = OPEN_PENDING;
    ASSERT_EQ(OpenMedia([](int, uint8_t, int result) { openResult = result; }), OPEN_PENDING);
    if (c.untilPrediction) {
      while (!windowInfo[0].mediaSockInfo && RendezvousQueryDeadlineMs() >= 0) support::RunQueryTurns(50);
      ASSERT_NE(windowInfo[0].mediaSockInfo, nullptr) << "the open reached the prediction";
    }
    EXPECT_GE(RendezvousQueryDeadlineMs(), 0) << "a query still waits";
    CloseWindowInfo(0);
    EXPECT_EQ(RendezvousQueryDeadlineMs(), -1) << "its query went with it";
    support::RunQueryTurns(1000);
    EXPECT_EQ(openResult, OPEN_PENDING) << "no result for a dropped open";
    for (const SockInfo& e : sockInfo) EXPECT_FALSE(e.inUse);
    EXPECT_TRUE(silent.requests().empty()) << "no port exchange went out";
    OpenWindow(viewer_);
  }
}

TEST_F(P2pChannelOpen, ANewOpenOfTheSameChannelReplacesAWaitingOne) {
  FakeRendezvous silent(kOurWan, 40000, false);
  UseRendezvous(silent, 3);
  g_nat_type = NAT_TYPE_CONE;
  static int results = 0;
  results = 0;
  const ChannelOpenDone count = [](int, uint8_t, int) { results++; };
  ASSERT_EQ(OpenMedia(count), OPEN_PENDING);
  ASSERT_EQ(OpenMedia(count), OPEN_PENDING);
  support::RunQueryTurns();
  EXPECT_EQ(results, 1) << "only the second open ends";
  for (const SockInfo& e : sockInfo) EXPECT_FALSE(e.inUse) << "the failed prediction freed what the open took";
}

TEST_F(P2pChannelOpen, WithoutAnyRendezvousAnswerTheRelayIsTriedAndFails) {
  // No rendezvous server has answered and the start-up check is over: the relay path,
  // which cannot open a tunnel here.
  p2pd_reachable = 0;
  stunStartupPending = 0;
  // The location is given so that the relay is chosen because no server answered, not because the
  // camera is unknown.
  CamLocation& loc = windowInfo[0].camLocation;
  loc.p2pdIp = Ip("127.0.0.1");
  loc.p2pdPort = htons(9);
  EXPECT_EQ(Open(CH_MEDIA, 0, 0), OPEN_ERR_FAILED);
  for (const SockInfo& e : sockInfo) EXPECT_FALSE(e.inUse);
  EXPECT_EQ(windowInfo[0].p2pdSockInfo, nullptr);
}

TEST_F(P2pChannelOpen, WithoutAnyRendezvousAnswerTheRelayIsTriedWithoutTheUdpQueries) {
  // The location is not known, but no server has answered since the start-up check: the
  // location and public-address queries would only time out.
  FakeP2Pd server(TestIp(1), {27540, 123}, [](const Request&) { return std::vector<Reply>{}; });
  REQUIRE_BOUND(server);
  p2pd_ip[0] = TestIp(1);
  p2pd_ip_count = 1;
  p2pd_reachable = 0;
  stunStartupPending = 0;
  g_nat_type = NAT_TYPE_CONE;
  myWanIP = 0;
  EXPECT_EQ(OpenMedia(), OPEN_OK)
      << "the relay path, started at once";
  EXPECT_EQ(RendezvousQueryDeadlineMs(), -1) << "no query waits";
  server.Fence();
  EXPECT_TRUE(server.Requests().empty()) << "nothing was asked over UDP";

  // Once a server has answered over UDP the queries come back.
  CloseWindowInfo(0);
  OpenWindow(viewer_);
  p2pd_reachable = 3;
  EXPECT_EQ(OpenMedia(), OPEN_PENDING);
  support::RunQueryTurns();
  EXPECT_FALSE(server.Requests().empty()) << "the location was asked";
}

TEST_F(P2pChannelOpen, AFullTableGivesNoEntry) {
  for (int i = 0; i < MAX_SOCK_INFO; i++) GetFreeSockInfo("filler");
  EXPECT_EQ(Open(CH_MEDIA, Ip("127.0.0.61"), 0), OPEN_ERR_NO_ENTRY);
}

TEST_F(P2pChannelOpen, NoRoomForTheMediaSockFreesTheQueryEntry) {
  // Leaves one free slot. The query entry takes it and the media_sock finds none, which gives
  // OPEN_ERR_FAILED and not the code for a full table.
  for (int i = 0; i < MAX_SOCK_INFO - 1; i++) GetFreeSockInfo("filler");
  EXPECT_EQ(Open(CH_MEDIA, Ip("127.0.0.61"), 0), OPEN_ERR_FAILED);
  EXPECT_FALSE(sockInfo[MAX_SOCK_INFO - 1].inUse);
  EXPECT_EQ(windowInfo[0].p2pdSockInfo, nullptr) << "the window does not keep a freed entry";
}

// ---------------------------------------------------------------------------------------
// The port prediction on its own, as a channel open runs it: the public-address query
// on the media socket in main-loop turns when the NAT type needs it, then the request
// written from its result.

struct PredictCase {
  const char* name;
  // Signed like the global it is put into; the request stores it as one unsigned byte, hence the
  // cast in the comparison.
  int8_t nat;
  bool answers;       // the rendezvous server answers the public-address query
  int rv;
  uint16_t wanPort;   // expected at 19..20 when rv is 0
  uint16_t step;      // expected at 28..29 (0xABAB: left as it was)
};
void PrintTo(const PredictCase& c, std::ostream* os) { *os << c.name; }
class P2pChannelPrediction : public ChannelTestBase, public ::testing::WithParamInterface<PredictCase> {};

TEST_P(P2pChannelPrediction, WritesPortOrderAndStep) {
  const PredictCase& c = GetParam();
  FakeRendezvous rendezvous(kCamWan, 40000, c.answers);
  UseRendezvous(rendezvous, 3);
  g_nat_type = c.nat;
  Peer media;
  uint8_t req[PORT_INFO_REQ_LEN];
  memset(req, 0xAB, sizeof(req));
  Bytes before(req, req + sizeof(req));

  static QueryResult asked;
  asked = QueryResult{WAN_OK, {}, {}};
  if (PredictionNeedsWanInfo()) {
    QueryTicket t = StartWanQuery(0, media.fd(), [](uintptr_t, const QueryResult& r) { asked = r; }, 0, &asked);
    if (t != 0) support::RunQueryTurns();
  }
  EXPECT_EQ(ApplyPortPrediction(req, 7777, asked.rv, asked.wan), c.rv);
  if (c.rv != PREDICT_OK) {
    EXPECT_EQ(Bytes(req, req + sizeof(req)), before) << "nothing written on failure";
    return;
  }
  EXPECT_EQ(Get32(req + PI_WAN_IP), kOurWan) << "myWanIP, not the answer's address";
  EXPECT_EQ(Get16(req + PI_WAN_PORT), c.wanPort);
  EXPECT_EQ(req[PI_NAT_ORDER], static_cast<uint8_t>(c.nat));
  EXPECT_EQ(Get16(req + PI_PORT_STEP), c.step);
  for (int i = 0; i < PORT_INFO_REQ_LEN; i++) {
    const bool written = (i >= PI_WAN_IP && i <= PI_WAN_PORT + 1) || i == PI_NAT_ORDER || i == PI_PORT_STEP ||
                         i == PI_PORT_STEP + 1;
    if (!written) {
      EXPECT_EQ(req[i], 0xAB) << "byte " << i;
    }
  }
}

// From an observed port of 40000, rising gives 40001 and cone gives 40000. The other two kinds
// announce the local port 7777 instead of the observed one.
INSTANTIATE_TEST_SUITE_P(
    P2pChannel, P2pChannelPrediction,
    ::testing::Values(PredictCase{"rising: the next port, step 1", NAT_TYPE_RISING, true, PREDICT_OK, 40001, 1},
                      PredictCase{"cone: the same port, step 0", NAT_TYPE_CONE, true, PREDICT_OK, 40000, 0},
                      PredictCase{"per port: the local port", NAT_TYPE_PER_PORT, true, PREDICT_OK, 7777, 0xABAB},
                      PredictCase{"not measured: the local port", NAT_TYPE_NOT_MEASURED, true, PREDICT_OK, 7777,
                                  0xABAB},
                      PredictCase{"rising without an answer", NAT_TYPE_RISING, false, PREDICT_ERR_RISING, 0, 0},
                      PredictCase{"cone without an answer", NAT_TYPE_CONE, false, PREDICT_ERR_CONE, 0, 0}),
    [](const ::testing::TestParamInfo<PredictCase>& i) { return std::to_string(i.index); });

// ---------------------------------------------------------------------------------------
// The play request opens channel 1; a channel that cannot start is answered at once.

int OneHostAddress(uint32_t* out, int max) {
  if (max < 1) return 0;
  out[0] = kOurLan;
  return 1;
}
int NoAdapters(uint32_t*, uint8_t*, int) { return 0; }
const AddressSource kOneAddress{.hostAddresses = OneHostAddress, .adapters = NoAdapters};

class P2pChannelPlayRequest : public ChannelTestBase {
 protected:
  void SetUp() override {
    ChannelTestBase::SetUp();
    SetAddressSourceForTest(&kOneAddress);
    // Saved before it is changed, because the base fixture does not restore this global.
    savedConnectionUp_ = connectionUp;
    connectionUp = 1;
    // Taken right after the tables are cleared, so the viewer link is entry 0; the test below
    // starts its check at entry 1 for that reason.
    viewerEntry_ = GetFreeSockInfo("test viewer link");
    viewerEntry_->sockfd = viewerLink_.fd();
    viewerEntry_->linkKind = LINK_VIEWER;
    viewerEntry_->sockfd_type = SOCK_TYPE_VIEWER;
  }
  void TearDown() override {
    // This has to come before the base TearDown, which frees every entry still in use.
    viewerEntry_->sockfd = 0;  // the socket belongs to the Peer
    SetAddressSourceForTest(nullptr);
    connectionUp = savedConnectionUp_;
    ChannelTestBase::TearDown();
  }
  void Play(const char* camText) {
    // Zeroed because both texts are copied without their terminator; the zeros behind them end the
    // strings.
    ViewerRequest req{};
    req.type = VTL_PLAY;
    req.windowNo = 0;
    memcpy(req.ipc_id, camText, strlen(camText));
    memcpy(req.ipc_passwd, "secret", 6);
    sockaddr_in from = viewer_.addr();
    ProcessRxInternalMsg(sockInfo, viewerEntry_, &req, nullptr, &from);
  }

  Peer viewer_;
  SockInfo* viewerEntry_ = nullptr;
  int savedConnectionUp_ = 0;
};

TEST_F(P2pChannelPlayRequest, AChannelThatCannotStartIsAnsweredWithConnectFailed) {
  // No rendezvous server is listed: the camera cannot be located, which leaves only the
  // relay, and no tunnel can be opened here. Every query fails at once.
  const std::string id = CamText(kCam);
  Play(id.c_str());

  ASSERT_NO_FATAL_FAILURE(ExpectFailedPlayReply(viewer_, REASON_CONNECT_FAILED, id));
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0) << "window closed";
  // A failed start must give back both channel entries; only the viewer link stays in use.
  for (int i = 1; i < MAX_SOCK_INFO; i++) EXPECT_FALSE(sockInfo[i].inUse) << "entry " << i;
  EXPECT_TRUE(viewer_.Quiet(kLookMs));
}

}  // namespace
