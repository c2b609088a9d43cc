// The viewer-authentication request against in-process rendezvous servers on loopback
// addresses of their own, and its retransmission until the window closes.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "p2p/retransmit.h"
#include "platform/system.h"
#include "rendezvous/rendezvous.h"
#include "support/fake_rendezvous.h"
#include "support/rendezvous_queries.h"

namespace {

using namespace support;

// Gives each test empty tables on top of the rendezvous fixture, and builds the two things the
// call under test takes: a request with known contents and an entry tied to window 0. Tests that
// start from a request already sent use the derived fixture below.
class RendezvousAuth : public RendezvousQueries {
 protected:
  void SetUp() override {
    RendezvousQueries::SetUp();
    ClearTables();
  }
  void TearDown() override {
    // The window is closed first, while its p2pdSockInfo still points at an entry in use; then the
    // entries are freed, and only then are the tables cleared.
    CloseWindowInfo(0);
    for (SockInfo& e : sockInfo) FreeSockInfo(&e);
    ClearTables();
    RendezvousQueries::TearDown();
  }
  static ViewerRequest AuthRequest() {
    // Zeroed first, so the bytes behind the short texts are known: the packet check compares all
    // 20 bytes of each text field.
    ViewerRequest req{};
    req.type = 0xC0;
    memcpy(req.authValue, "0123456789abcdef", 16);  // all 16 bytes, no terminator
    strcpy(req.textC1, "first text");
    strcpy(req.textC2, "second");
    memcpy(req.textC3, "twenty-bytes-exactly", 20);
    return req;
  }
  // The entry as the viewer request handler prepares it, owned by window 0.
  static SockInfo* AuthEntry() {
    SockInfo* e = GetFreeSockInfo("For mVistrel authentication");
    e->state = STATE_VTL_AUTH;
    windowInfo[0].viewerSockfd = 1;
    // This link ties the entry to its window. When the tries run out, the retransmission test
    // expects both sides of it to be cleared.
    windowInfo[0].p2pdSockInfo = e;
    return e;
  }
};

// The servers record what they receive and send nothing back, so the entry stays in its waiting
// state.
const auto kNoAnswer = [](const Request&) { return std::vector<Reply>{}; };

// The request sent by window 0's entry e_ to two silent servers, a_ (server 1) and b_.
class RendezvousAuthSent : public RendezvousAuth {
 protected:
  void SetUp() override {
    RendezvousAuth::SetUp();
    a_.emplace(TestIp(1), std::vector<uint16_t>{p2pd_auth_port}, kNoAnswer);
    b_.emplace(TestIp(2), std::vector<uint16_t>{p2pd_auth_port}, kNoAnswer);
    REQUIRE_BOUND(*a_);
    REQUIRE_BOUND(*b_);
    // The order matters: b_ is last in the list, so its address is the one left in peer and the
    // one that gets the resends.
    SetList({TestIp(1), TestIp(2)});
    e_ = AuthEntry();
    before_ = NowMs();
    ASSERT_EQ(mVistrel_Authenticate_NB(&req_, e_), 0);
  }
  void TearDown() override {
    a_.reset();  // the servers go before the tables are cleared
    b_.reset();
    RendezvousAuth::TearDown();
  }
  const ViewerRequest req_ = AuthRequest();
  std::optional<FakeP2Pd> a_, b_;
  SockInfo* e_ = nullptr;
  int64_t before_ = 0;  // the clock just before the send
};

TEST_F(RendezvousAuthSent, SendsOneIdenticalRequestToEveryServer) {
  a_->Fence();
  b_->Fence();

  ASSERT_EQ(a_->CountOn(p2pd_auth_port), 1);
  ASSERT_EQ(b_->CountOn(p2pd_auth_port), 1);
  const Request qa = a_->Requests()[0], qb = b_->Requests()[0];
  EXPECT_EQ(qa.raw, qb.raw) << "the same scrambled bytes to both servers";
  ASSERT_EQ(qa.raw.size(), 88u);
  EXPECT_EQ(0, memcmp(qa.raw.data(), e_->txMsg, 88)) << "the entry keeps the request scrambled";
  EXPECT_EQ(e_->txMsg_len, 88);

  ASSERT_EQ(qa.bytes.size(), 88u) << "the checksum holds";
  const std::vector<uint8_t>& p = qa.bytes;
  EXPECT_EQ(p[PKT_LENGTH], 88);
  EXPECT_EQ(p[PKT_SEQNO], e_->seqno);
  EXPECT_EQ(p[PKT_OP], VTL_AUTH_REQ_OP);
  EXPECT_EQ(p[PKT_VERSION], 1);
  EXPECT_EQ(p[PKT_MAGIC], VTL_AUTH_MAGIC_ID);
  EXPECT_EQ(p[6], 0);
  EXPECT_EQ(p[7], 0);
  EXPECT_EQ(0, memcmp(&p[8], req_.authValue, 16));
  EXPECT_EQ(0, memcmp(&p[24], req_.textC1, 20));
  EXPECT_EQ(0, memcmp(&p[44], req_.textC2, 20));
  EXPECT_EQ(0, memcmp(&p[64], req_.textC3, 20));
  EXPECT_EQ(p[84], 0);
  EXPECT_EQ(p[85], 0);

  EXPECT_EQ(e_->peer.sin_family, AF_INET);
  EXPECT_EQ(e_->peer.sin_addr.s_addr, TestIp(2)) << "peer ends on the last server sent to";
  EXPECT_EQ(e_->peer.sin_port, htons(27537));
  EXPECT_EQ(e_->reTx_cnt, 3);
  EXPECT_GE(static_cast<int64_t>(e_->nextTx), before_ + 1000);
  EXPECT_LE(static_cast<int64_t>(e_->nextTx), NowMs() + 1000);
}

TEST_F(RendezvousAuth, SkipsAnEmptySlot) {
  FakeP2Pd b(TestIp(2), {p2pd_auth_port}, kNoAnswer);
  REQUIRE_BOUND(b);
  SetList({0, TestIp(2)});
  SockInfo* e = AuthEntry();
  const ViewerRequest req = AuthRequest();
  EXPECT_EQ(mVistrel_Authenticate_NB(&req, e), 0);
  b.Fence();
  EXPECT_EQ(b.CountOn(p2pd_auth_port), 1);
}

TEST_F(RendezvousAuth, AnEmptyListMakesNoSocket) {
  SockInfo* e = AuthEntry();
  const ViewerRequest req = AuthRequest();
  EXPECT_EQ(mVistrel_Authenticate_NB(&req, e), -1);
  // sockfd still 0 shows that the list was checked before a socket was opened.
  EXPECT_EQ(e->sockfd, 0);
}

TEST_F(RendezvousAuthSent, TheRetransmissionCheckResendsItThenClosesTheWindow) {
  RetransmitCheck(sockInfo);
  b_->Fence();
  EXPECT_EQ(b_->CountOn(p2pd_auth_port), 1) << "nothing is resent before nextTx";

  for (int resend = 1; resend <= 3; resend++) {
    e_->nextTx = 0;  // due now
    RetransmitCheck(sockInfo);
    EXPECT_EQ(e_->reTx_cnt, 3 - resend);
  }
  a_->Fence();
  b_->Fence();
  EXPECT_EQ(a_->CountOn(p2pd_auth_port), 1) << "resends go to peer, the last server only";
  ASSERT_EQ(b_->CountOn(p2pd_auth_port), 4);
  for (const Request& q : b_->Requests()) EXPECT_EQ(q.raw, b_->Requests()[0].raw) << "resent unchanged";

  e_->nextTx = 0;
  RetransmitCheck(sockInfo);
  EXPECT_EQ(e_->inUse, 0) << "tries exhausted: the window is closed and its entry freed";
  EXPECT_EQ(windowInfo[0].p2pdSockInfo, nullptr);
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
}

}  // namespace
