// A camera's settings read or write through an HTTP tunnel: the request that goes to the
// tunnel thread when no rendezvous server answers over UDP, the camera's answers in
// states 178 / 179, and the failures on the way. Every end releases the tunnel and
// closes window 1.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "core/states.h"
#include "platform/system.h"
#include "rendezvous/p2pd_state.h"
#include "settings/settings_3gpp.h"
#include "support/fake_rendezvous.h"
#include "support/settings_env.h"
#include "support/tunnel_window.h"
#include "viewer/settings_record.h"

using namespace support;

namespace {

// Lies outside the range of a byte, so it cannot be mistaken for a reason code sent to the viewer.
// This is why the case tables keep codes as int.
constexpr int kNoCode = -1;

// Gives window 1 a listed tunnel and an open viewer side, so the end of an exchange can be read
// from three places: the reply, the entry and the tunnel's released mark. SettingsEntry jumps
// straight to a waiting channel, Answer makes what the camera would send to it, and ExpectReply
// and ExpectEnded check the outcome. The tunnel list and the server count are globals, so TearDown
// clears them.
class TunnelSettings : public TunnelWindowTest {
 protected:
  Tunnel listed{};
  void SetUp() override {
    TunnelWindowTest::SetUp();
    ServiceMutexCreate();
    listed.tunnelID = kTunnelId;
    tunnelList = &listed;
    OpenWindow(1);
  }
  void TearDown() override {
    tunnelList = nullptr;
    p2pd_ip[0] = 0;
    p2pd_ip_count = 0;
    TunnelWindowTest::TearDown();
  }

  // Window 1's settings channel on tunnel kTunnelId in state, its request (op) kept.
  SockInfo* SettingsEntry(uint8_t state, uint8_t op) {
    SockInfo* e = TunnelEntry(CH_CONTROL, state);
    // The channel is taken from window 0 and given to window 1, so that a single window refers to
    // it and closing window 1 ends it.
    windowInfo[0].controlSockInfo = nullptr;
    windowInfo[1].controlSockInfo = e;
    static const uint8_t kSettingsId[4] = {0x99, 0xAA, 0xBB, 0xCC};  // window 1's alone
    memcpy(e->vtl_id, kSettingsId, 4);
    // Entry and window must hold the same identity. It is set before the request is built, because
    // the request carries a copy of it and the camera's answer is checked against it.
    memcpy(windowInfo[1].controlVtlId, kSettingsId, 4);
    e->tunnelSrvMagicID = P2PD_TUNNEL_SERVER_MAGIC_ID;
    e->callback = HttpTunnelEstablishedCallBack_IPCsettings;
    // The callback and pending are what a channel has while its request waits for the tunnel, so
    // entries in STATE_CREATE_HTTP_TUNNEL behave as after a real request.
    e->pending = 1;
    const uint8_t record[SETTINGS_RECORD_SIZE] = {SETTINGS_TYPE_VIDEO_INFO};
    // This message is the one place where the entry keeps op, and so what tells a read from a
    // write when the state does not.
    BuildTunnelSettingsRequest(e->txMsg, op, e->seqno, kCam, e->vtl_id, record);
    e->txMsg_len = SETTINGS_TUNNEL_LEN;
    return e;
  }

  // The camera's answer as the tunnel thread hands it on: 82 bytes, the values of a read.
  static Bytes Answer(const SockInfo* e, uint8_t op) {
    Bytes p = FromRelay(e, op, SETTINGS_REQ_LEN, P2PD_MAGIC_ID);
    p[SET_REQ_VALUE4] = 0x60;  // 352
    // Low byte first: 0x60 + 0x01 * 256 = 96 + 256 = 352.
    p[SET_REQ_VALUE4 + 1] = 0x01;
    p[SET_REQ_VALUE7] = 12;
    return p;
  }

  // One reply to the viewer for window 1, of type, failed with code (kNoCode: not failed).
  void ExpectReply(uint8_t type, int code) {
    const auto got = ViewerGot();
    // Exactly one message: a second reply, or a window-closed message beside it, fails here.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, type);
    EXPECT_EQ(got[0].Var(VAR_WINDOW), Bytes{1});
    if (code == kNoCode) {
      EXPECT_EQ(got[0].Var(VAR_FAILED), Bytes{0});
    } else {
      EXPECT_EQ(got[0].Var(VAR_FAILED), Bytes{1});
      EXPECT_EQ(got[0].Var(VAR_REASON), Bytes{static_cast<uint8_t>(code)});
    }
  }

  // The entry can still be looked at after it is freed, since freeing only gives it back to the
  // table.
  void ExpectEnded(const SockInfo* e) {
    EXPECT_FALSE(e->inUse);
    EXPECT_EQ(windowInfo[1].viewerSockfd, 0) << "window 1 is closed";
    EXPECT_EQ(listed.released, 1) << "the tunnel is released";
  }
};

// --- The request ------------------------------------------------------------------------

struct RequestCase {
  const char* name;
  uint8_t op;
  uint8_t udpState;
  uint8_t tunnelState;
};

const RequestCase kRequests[] = {
    {"read", GET_3GPP_SETTINGS_OP, STATE_GET_3GPP_SETTINGS, STATE_HT_GET_3GPP_SETTINGS},
    {"write", SET_3GPP_SETTINGS_OP, STATE_SET_3GPP_SETTINGS, STATE_HT_SET_3GPP_SETTINGS},
};

// Adds the environment of a full request to the listed tunnel. It is made after the base is set up
// and dropped before the base is torn down.
class TunnelSettingsRequest : public TunnelSettings, public ::testing::WithParamInterface<RequestCase> {
 protected:
  std::optional<SettingsRequestEnv> env;
  void SetUp() override {
    TunnelSettings::SetUp();
    env.emplace();
    p2pd_reachable = 3;  // a UDP relay request would be allowed: it must not be made
  }
  void TearDown() override {
    env.reset();
    TunnelSettings::TearDown();
  }
};

TEST_P(TunnelSettingsRequest, WithNoServerAnsweringUdpGoesThroughATunnelToPort80AndOnceUpIntoIt) {
  const RequestCase& c = GetParam();
  FakeP2Pd silent(TestIp(1), {27540}, [](const Request&) { return std::vector<Reply>{}; });
  REQUIRE_BOUND(silent);
  std::vector<uint8_t> record(SETTINGS_RECORD_SIZE, 0);
  record[0] = SETTINGS_TYPE_VIDEO_INFO;
  record[1] = 0x77;   // a write value (request byte 63)
  record[8] = 'T';    // the first text
  ASSERT_EQ(SettingsRequestAfterLocating({.camId = kCam,
                                          .password = "secret",
                                          .vtlId = kMediaId,
                                          .window = 1,
                                          .state = c.udpState,
                                          .settings = record.data(),
                                          .op = c.op}),
            SETTINGS_OK);

  SockInfo* e = windowInfo[1].controlSockInfo;
  ASSERT_NE(e, nullptr) << "a tunnel channel of window 1";
  EXPECT_EQ(e->state, STATE_CREATE_HTTP_TUNNEL);
  EXPECT_EQ(e->pending, 1);
  EXPECT_EQ(e->callback, HttpTunnelEstablishedCallBack_IPCsettings);
  auto create = tunnelThread.Recv(1000);
  ASSERT_TRUE(create);
  ASSERT_EQ(create->size(), static_cast<size_t>(TT_CREATE_LEN));
  EXPECT_EQ((*create)[TT_OP], TT_CREATE_OP);
  EXPECT_EQ((*create)[TT_CH_TYPE], CH_CONTROL);
  EXPECT_EQ((*create)[TT_KIND], P2PD_TUNNEL_SERVER_MAGIC_ID);
  const uint32_t server = TestIp(1);
  EXPECT_EQ(memcmp(&(*create)[TUNNEL_THREAD_HEADER_LEN + 14], &server, 4), 0) << "the current rendezvous server";
  EXPECT_EQ((*create)[TUNNEL_THREAD_HEADER_LEN + 18], 0);
  EXPECT_EQ((*create)[TUNNEL_THREAD_HEADER_LEN + 19], 80);

  // The request waits in txMsg, in its tunnel form.
  ASSERT_EQ(e->txMsg_len, SETTINGS_TUNNEL_LEN);
  EXPECT_EQ(e->txMsg[TT_ID], TUNNEL_THREAD_ID);
  EXPECT_EQ(e->txMsg[TT_OP], c.op);
  EXPECT_EQ(ReadTunnelID(e->txMsg), 0u) << "not known until the tunnel is up";
  for (const Request& q : silent.Requests())
    EXPECT_NE(q.bytes.size() > PKT_OP ? q.bytes[PKT_OP] : 0, HTTP_TUNNEL_REQ_OP) << "no relay request over UDP";

  Deliver(e, FromRelay(e, HTTP_TUNNEL_CREATED_OP, TT_NOTICE_LEN, TUNNEL_THREAD_MAGIC_ID));
  EXPECT_EQ(e->state, c.tunnelState);
  auto sent = tunnelThread.Recv(1000);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), static_cast<size_t>(SETTINGS_TUNNEL_LEN));
  EXPECT_EQ(TunnelOp(*sent, e), c.op);
  const uint8_t* p = sent->data() + TUNNEL_THREAD_HEADER_LEN;
  EXPECT_EQ(p[PKT_LENGTH], SETTINGS_REQ_LEN);
  EXPECT_EQ(p[PKT_MAGIC], P2PC_MAGIC_ID);
  EXPECT_NE(p[PKT_KEY], 0x99);
  EXPECT_EQ(p[PKT_SEQNO], e->seqno) << "the answer is checked against it";
  EXPECT_EQ(memcmp(p + SET_REQ_CAM_ID, kCam, 3), 0);
  EXPECT_EQ(memcmp(p + SET_REQ_VTL_ID, e->vtl_id, 4), 0);
  EXPECT_EQ(p[SET_REQ_TEXT1], 'T');
  EXPECT_EQ(p[SET_REQ_VALUE7], c.op == SET_3GPP_SETTINGS_OP ? 0x77 : 0) << "a read carries no values";
}

INSTANTIATE_TEST_SUITE_P(Ops, TunnelSettingsRequest, ::testing::ValuesIn(kRequests),
                         [](const ::testing::TestParamInfo<RequestCase>& i) { return std::string(i.param.name); });

// A record of another kind never opens a tunnel.
TEST_F(TunnelSettings, OnlyVideoInfoGoesThroughATunnel) {
  // A server is listed on purpose, so that the refusal comes from the record's kind, 2, and not
  // from having nowhere to go.
  p2pd_ip[0] = TestIp(1);
  p2pd_ip_count = 1;
  const uint8_t record[SETTINGS_RECORD_SIZE] = {2};
  EXPECT_EQ(IPC3GPPSettingsByTunnel(kCam, "secret", kMediaId, 1, record, SET_3GPP_SETTINGS_OP),
            SETTINGS_ERR_FAILED);
  EXPECT_TRUE(tunnelThread.Quiet());
  EXPECT_EQ(windowInfo[1].controlSockInfo, nullptr);
}

// --- The camera's answers ---------------------------------------------------------------

struct AnswerCase {
  const char* name;
  uint8_t state;
  uint8_t op;
  uint8_t replyType;
  int code;  // kNoCode: not failed
};

const AnswerCase kAnswers[] = {
    {"written", STATE_HT_SET_3GPP_SETTINGS, SET_3GPP_SETTINGS_OK_OP, VTL_SET_3GPP_REPLY, kNoCode},
    {"write_refused", STATE_HT_SET_3GPP_SETTINGS, SET_3GPP_SETTINGS_FAIL_OP, VTL_SET_3GPP_REPLY, 4},
    {"read", STATE_HT_GET_3GPP_SETTINGS, GET_3GPP_SETTINGS_OK_OP, VTL_GET_3GPP_REPLY, kNoCode},
    {"read_refused", STATE_HT_GET_3GPP_SETTINGS, GET_3GPP_SETTINGS_FAIL_OP, VTL_GET_3GPP_REPLY, 5},
};

class TunnelSettingsAnswer : public TunnelSettings, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(TunnelSettingsAnswer, GivesTheUdpReplyReleasesTheTunnelAndClosesWindow1) {
  const AnswerCase& c = GetParam();
  // Over UDP no server answers: the camera's own codes still reach the viewer unmasked,
  // and the servers stay unreachable over UDP.
  p2pd_reachable = 0;
  // The kept request has to agree with the state, so its op is chosen from it.
  SockInfo* e = SettingsEntry(c.state, c.state == STATE_HT_SET_3GPP_SETTINGS ? SET_3GPP_SETTINGS_OP
                                                                             : GET_3GPP_SETTINGS_OP);
  Deliver(e, Answer(e, c.op));
  ExpectReply(c.replyType, c.code);
  ExpectEnded(e);
  EXPECT_EQ(p2pd_reachable.load(), 0);
  EXPECT_TRUE(tunnelThread.Quiet()) << "nothing more goes into the tunnel";
}

TEST_F(TunnelSettings, AReadCarriesTheCamerasValues) {
  SockInfo* e = SettingsEntry(STATE_HT_GET_3GPP_SETTINGS, GET_3GPP_SETTINGS_OP);
  Deliver(e, Answer(e, GET_3GPP_SETTINGS_OK_OP));
  const auto got = ViewerGot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Var(4), (Bytes{0x60, 0x01}));
  EXPECT_EQ(got[0].Var(7), Bytes{12});
}

INSTANTIATE_TEST_SUITE_P(Answers, TunnelSettingsAnswer, ::testing::ValuesIn(kAnswers),
                         [](const ::testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

TEST_F(TunnelSettings, AnAnswerOfAnotherSeqnoIdentityOrStateIsNotTheExchangesEnd) {
  SockInfo* e = SettingsEntry(STATE_HT_GET_3GPP_SETTINGS, GET_3GPP_SETTINGS_OP);
  Bytes stale = Answer(e, GET_3GPP_SETTINGS_OK_OP);
  stale[PKT_SEQNO]++;
  Bytes other = Answer(e, GET_3GPP_SETTINGS_OK_OP);
  other[SET_REQ_VTL_ID] ^= 1;
  Deliver(e, stale);
  Deliver(e, other);
  Deliver(e, Answer(e, SET_3GPP_SETTINGS_OK_OP));  // a write's answer to a read
  // Right in every byte but sent from the camera's address, and the channel accepts packets only
  // from the tunnel thread.
  Deliver(e, Answer(e, GET_3GPP_SETTINGS_OK_OP), &camera.addr());
  EXPECT_TRUE(viewer.Quiet());
  EXPECT_TRUE(e->inUse);
  EXPECT_EQ(e->state, STATE_HT_GET_3GPP_SETTINGS);
  EXPECT_EQ(listed.released, 0);
  // Four packets were delivered but three are counted. The write's answer has the right seqno,
  // identity and sender, and is passed over without a count under DROP_TUNNEL.
  EXPECT_EQ(DropCount(DROP_TUNNEL), 3u) << "seqno, identity and sender";
  // The untouched answer still ends the exchange, so none of the four has changed what the channel
  // waits for.
  Deliver(e, Answer(e, GET_3GPP_SETTINGS_OK_OP));
  ExpectReply(VTL_GET_3GPP_REPLY, kNoCode);
}

// --- Failures on the way ----------------------------------------------------------------

struct FailureCase {
  const char* name;
  uint8_t state;
  uint8_t op;  // of the request
  uint8_t replyType;
  int code;
};

// A write's failure is told in a write's reply: the viewer waits for that type.
const FailureCase kFailures[] = {
    {"read_unanswered", STATE_HT_GET_3GPP_SETTINGS, GET_3GPP_SETTINGS_OP, VTL_GET_3GPP_REPLY, 5},
    {"write_unanswered", STATE_HT_SET_3GPP_SETTINGS, SET_3GPP_SETTINGS_OP, VTL_SET_3GPP_REPLY, 5},
    {"write_no_tunnel_in_time", STATE_CREATE_HTTP_TUNNEL, SET_3GPP_SETTINGS_OP, VTL_SET_3GPP_REPLY, 5},
};

class TunnelSettingsFailure : public TunnelSettings, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TunnelSettingsFailure, OutOfTriesWithNoServerLeftTheViewerHearsCode5) {
  const FailureCase& c = GetParam();
  SockInfo* e = SettingsEntry(c.state, c.op);
  // With no tries left and no rendezvous server listed, one direct call is enough to give up. No
  // clock has to run.
  e->reTx_cnt = 0;
  bool closeFailed = false;
  TunnelRetransmit(e, &closeFailed);
  ExpectReply(c.replyType, c.code);
  EXPECT_FALSE(e->inUse);
  EXPECT_EQ(windowInfo[1].viewerSockfd, 0);
  // In the creating state the channel has no tunnel of its own yet, so the listed one is not
  // looked at.
  if (c.state != STATE_CREATE_HTTP_TUNNEL) {
    EXPECT_EQ(listed.released, 1);
  }
  EXPECT_TRUE(tunnelThread.Quiet()) << "no stop or close for a settings channel";
}

INSTANTIATE_TEST_SUITE_P(Failures, TunnelSettingsFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

TEST_F(TunnelSettings, TheTunnelEndedByTheServerGivesCode5InTheReplyOfTheRequestsKind) {
  for (const FailureCase& c : kFailures) {
    if (c.state == STATE_CREATE_HTTP_TUNNEL) continue;  // no tunnel to end yet
    SCOPED_TRACE(c.name);
    // All cases share one window and one listed tunnel. The case before has closed the first and
    // marked the second released, so both are put back.
    OpenWindow(1);
    listed.released = 0;
    SockInfo* e = SettingsEntry(c.state, c.op);
    Deliver(e, FromRelay(e, CLOSE_OP, TT_CLOSE_NOTICE_LEN, TUNNEL_THREAD_MAGIC_ID));
    ExpectReply(c.replyType, c.code);
    ExpectEnded(e);
  }
}

TEST_F(TunnelSettings, ATunnelServerThatRefusesWithNoServerLeftAnswersTheWriteAsAWrite) {
  p2pd_ip[0] = TestIp(1);
  // The one listed server is the one that refuses, which leaves no other to move to.
  p2pd_ip_count = 1;
  SockInfo* e = SettingsEntry(STATE_CREATE_HTTP_TUNNEL, SET_3GPP_SETTINGS_OP);
  Deliver(e, FromRelay(e, HTTP_TUNNEL_CREATE_FAIL_OP, TT_NOTICE_LEN, TUNNEL_THREAD_MAGIC_ID));
  ExpectReply(VTL_SET_3GPP_REPLY, 5);
  EXPECT_FALSE(e->inUse);
  EXPECT_EQ(windowInfo[1].viewerSockfd, 0);
}

// With a second rendezvous server the request moves to a tunnel to it, in the new
// channel's name.
TEST_F(TunnelSettings, OutOfTriesTheRequestMovesToTheNextServersTunnelServer) {
  p2pd_ip[0] = TestIp(1);
  p2pd_ip[1] = TestIp(2);
  p2pd_ip_count = 2;
  SockInfo* e = SettingsEntry(STATE_HT_GET_3GPP_SETTINGS, GET_3GPP_SETTINGS_OP);
  e->reTx_cnt = 0;
  bool closeFailed = false;
  TunnelRetransmit(e, &closeFailed);
  EXPECT_TRUE(viewer.Quiet());
  EXPECT_EQ(listed.released, 1) << "the first server's tunnel is given up";
  SockInfo* next = windowInfo[1].controlSockInfo;
  ASSERT_NE(next, nullptr);
  ASSERT_NE(next, e);
  auto create = tunnelThread.Recv(1000);
  ASSERT_TRUE(create);
  EXPECT_EQ((*create)[TT_OP], TT_CREATE_OP);
  const uint32_t second = TestIp(2);
  EXPECT_EQ(memcmp(&(*create)[TUNNEL_THREAD_HEADER_LEN + 14], &second, 4), 0);
  Deliver(next, FromRelay(next, HTTP_TUNNEL_CREATED_OP, TT_NOTICE_LEN, TUNNEL_THREAD_MAGIC_ID));
  auto sent = tunnelThread.Recv(1000);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), static_cast<size_t>(SETTINGS_TUNNEL_LEN));
  EXPECT_EQ((*sent)[TUNNEL_THREAD_HEADER_LEN + PKT_SEQNO], next->seqno);
  EXPECT_EQ(memcmp(&(*sent)[TUNNEL_THREAD_HEADER_LEN + SET_REQ_VTL_ID], next->vtl_id, 4), 0);
  Deliver(next, Answer(next, GET_3GPP_SETTINGS_FAIL_OP));
  ExpectReply(VTL_GET_3GPP_REPLY, 5);
}

}  // namespace
