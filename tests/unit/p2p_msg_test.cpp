// The camera dialogue of a direct channel: which packets are accepted, what each answer
// makes the service send and where it moves the entry, and the main loop's steps on the
// results. Loopback sockets stand for the camera and the viewer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/globals.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "p2p/channel.h"
#include "p2p/control_msg.h"
#include "p2p/digest.h"
#include "p2p/p2p_msg.h"
#include "platform/net.h"
#include "platform/readset.h"
#include "service/service.h"
#include "support/bytes.h"
#include "support/loopback_peer.h"
#include "support/p2p_window.h"
#include "support/viewer_messages.h"

namespace {

using namespace support;

// Type byte of the viewer message that answers a play request. The same type reports success and
// failure; kVarFailed tells them apart.
constexpr uint8_t kPlayReply = 4;
// Numbers of the variables inside a viewer message. kVarFailed is 0 when the stream plays and 1
// when it does not, and kVarReason then says why. The reasons met in these tests are 1 for a
// refused login, 2 for a refused claim, 3 for a channel 2 that cannot start, 7 for a missing
// confirmation and 8 for a camera error.
constexpr uint8_t kVarWindow = 1, kVarCamId = 2, kVarPort = 8, kVarFailed = 9, kVarReason = 10, kVarTime = 17;

// Read back, 017, 033 and 049 are the bytes 16, 32 and 48.
const char kCamText[] = "017033049";  // each byte of kCam + 1, three digits
// RFC 1321 "a..z" split into password and nonce: MD5 c3fcd3d76192e4007dfb496cca67e13b.
const char kPassword[] = "abcdefghij";
// Sixteen letters, the length of a nonce on the wire. Copies take 16 bytes, so the terminating
// zero stays out of the packet.
const char kNonce[] = "klmnopqrstuvwxyz";
// The digest is the MD5 of the password followed by the nonce, with nothing between them. Ten
// letters plus sixteen give the alphabet in order, so swapping the two parts or hashing a
// terminator would give another value.
const uint8_t kDigest[16] = {0xc3, 0xfc, 0xd3, 0xd7, 0x61, 0x92, 0xe4, 0x00,
                             0x7d, 0xfb, 0x49, 0x6c, 0xca, 0x67, 0xe1, 0x3b};

// A typical test puts an entry into a state with Channel, builds the camera's packet with Answer,
// hands it over with Deliver or Loop, and then looks at three things: the entry, what the camera
// received and what the viewer received. Deliver calls the handler directly and shows its result;
// Loop goes through the main loop and shows what is done with that result.
class P2pMsgTest : public P2pWindowTest {
 protected:
  // The password has to be on the window too, because a channel 2 opened by the service takes its
  // password from there. Tests whose passes close the window call this again at the start of a
  // pass.
  void OpenWindow(int w) override {
    P2pWindowTest::OpenWindow(w);
    strcpy(windowInfo[w].ipc_passwd, kPassword);
  }

  // Channel ch of window 0 (or of none) in state, with the window's password.
  SockInfo* Channel(uint8_t ch, uint8_t state, bool inWindow = true) {
    SockInfo* e = P2pWindowTest::Channel(ch, state, inWindow);
    strcpy(e->ipc_passwd, kPassword);
    return e;
  }

  // The rendezvous query entry of a channel, still waiting for its answer.
  SockInfo* QueryEntry(uint8_t ch) {
    // The entry starts with an all-zero peer. A test that sends an answer through it sets peer and
    // seqno afterwards, so that the answer matches the query.
    SockInfo* q = NetworkEntry("test query", STATE_PORT_INFO, SOCK_TYPE_P2PD, ch, ch == CH_MEDIA ? kMediaId : kControlId,
                               SockUdp(), sockaddr_in{});
    (ch == CH_MEDIA ? windowInfo[0].p2pdSockInfo : windowInfo[0].p2pdSockInfo2) = q;
    return q;
  }

  // Calls the handler with a plain packet, so no unscrambling takes part. expected is the opcode
  // the caller claims to await, which lets a test offer a packet the main loop would have tried
  // under another opcode. Without from, the packet comes from the camera's own address.
  int Deliver(SockInfo* e, const Bytes& p, uint8_t expected, const sockaddr_in* from = nullptr) {
    sockaddr_in src = from ? *from : camera.addr();
    return ProcessP2PMsg(sockInfo, SockIndex(e), p.data(), static_cast<int>(p.size()), &src, expected);
  }

  // The next request the camera received, unscrambled.
  Bytes CameraRequest(Peer& at) {
    // A missing request fails the test without ending it and gives empty Bytes, so assert the size
    // before reading fields from the result.
    auto d = at.Recv();
    EXPECT_TRUE(d.has_value()) << "the camera got no request";
    return d ? Unscrambled(*d) : Bytes{};
  }
  Bytes CameraRequest() { return CameraRequest(camera); }

  // A missing message fails the test but still returns a default ViewerMsg, so the checks after it
  // run on empty values.
  ViewerMsg ViewerMessage() {
    auto d = viewer.Recv();
    EXPECT_TRUE(d.has_value()) << "the viewer got no message";
    return d ? ParseViewer(*d) : ViewerMsg{};
  }

  // Looks at the viewer socket and the media entry. The control entry and the inUse flags are not
  // covered, so tests that care about them check them separately.
  static bool WindowClosed(int w) { return windowInfo[w].viewerSockfd == 0 && !windowInfo[w].mediaSockInfo; }
};

// One suite per part of the dialogue, all on the same fixture.
class P2pMsgAccept : public P2pMsgTest {};
class P2pMsgHello : public P2pMsgTest {};
class P2pMsgFastConnect : public P2pMsgTest {};
class P2pMsgLogin : public P2pMsgTest {};
class P2pMsgSend : public P2pMsgTest {};
class P2pMsgConfFail : public P2pMsgTest {};
class P2pMsgConfirmation : public P2pMsgTest {};
class P2pMsgClose : public P2pMsgTest {};
class P2pMsgMainLoop : public P2pMsgTest {};

// Tolerance for times taken from the running clock. The unsigned time is made signed before the
// subtraction, so a time slightly too early gives a small negative difference instead of a huge
// positive one. With 6000 expected, 6003 passes, as do 5801 and 6199; 5800 and 6200 do not.
bool Near(uint64_t t, int64_t expected) {
  int64_t d = static_cast<int64_t>(t) - expected;
  return d > -200 && d < 200;
}

// ---------------------------------------------------------------------------------------
// Acceptance: foreign, late and duplicated packets are refused before anything changes.

struct AcceptCase {
  const char* name;
  uint8_t state;
  uint8_t expected;                     // the opcode the state awaits
  uint8_t op;                           // what the camera sends
  // An empty function leaves the answer as built. That is enough where the packet is wrong by its
  // opcode or by the place its identity is read from.
  std::function<void(Bytes&)> mutate;   // applied to the camera's answer
  // Tells which check refused the packet: -80 for the magic, -81 for the identity, -82 for the
  // opcode, -83 for the seqno.
  int rv;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. A failing case is then reported by its name instead of a dump of its bytes.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

// The rows start from an otherwise valid answer and spoil as little as needed. Byte 2 is the
// seqno, byte 5 the magic and bytes 9 to 12 the identity. The relay row needs no change at all:
// the identity sits at 9..12, so a reader that takes 10..13 sees it shifted by one byte and finds
// no match.
const AcceptCase kAcceptCases[] = {
    {"our own magic is refused", STATE_USE, CONF_OP, CONF_OP, [](Bytes& p) { p[5] = P2PC_MAGIC_ID; }, -80},
    {"the pseudo magic with a camera opcode is refused", STATE_PLAY, CONF_OP, CONF_OP,
     [](Bytes& p) { p[5] = PSEUDO_MAGIC_ID; }, -80},
    {"another channel's identity is refused", STATE_USE, CONF_OP, CONF_OP, [](Bytes& p) { p[12] ^= 1; }, -81},
    {"an opcode the state does not await is refused", STATE_USE, CONF_OP, CHALLENGE_OP, nullptr, -82},
    {"a stale seqno is refused", STATE_USE, CONF_OP, CONF_OP, [](Bytes& p) { p[2]--; }, -83},
    {"a CLOSE_OP echoing our seqno is an unexpected opcode", STATE_PLAY, CONF_OP, CLOSE_OP, nullptr, -82},
    {"a KEEP_ALIVE_RESP_OP with another seqno still needs the awaited opcode", STATE_PLAY, CONF_OP,
     KEEP_ALIVE_RESP_OP, [](Bytes& p) { p[2]++; }, -82},
    {"a KEEP_ALIVE_RESP_OP with another seqno still needs our identity", STATE_KEEP_ALIVE, KEEP_ALIVE_RESP_OP,
     KEEP_ALIVE_RESP_OP, [](Bytes& p) { p[2]++; p[9] ^= 1; }, -81},
    {"a HELLO_OP still needs our identity", STATE_HELLO, HELLO_OP, HELLO_OP, [](Bytes& p) { p[10] ^= 1; }, -81},
    {"the relay answer's identity is read at 10..13", STATE_HT_RELAY_REQ, HTTP_TUNNEL_REP_OP, HTTP_TUNNEL_REP_OP,
     nullptr, -81},
};

class P2pMsgAcceptRefused : public P2pMsgTest, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(P2pMsgAcceptRefused, ChangesNothing) {
  const AcceptCase& c = GetParam();
  SockInfo* e = Channel(CH_MEDIA, c.state);
  Bytes p = Answer(e, c.op);
  if (c.mutate) c.mutate(p);
  // Both snapshots are taken after the entry and the packet are complete and just before delivery.
  // Comparing the whole structures also catches a touched retry count or timer, which a check of
  // the state alone would miss.
  Bytes before = Snapshot(*e), windowBefore = Snapshot(windowInfo[0]);
  EXPECT_EQ(Deliver(e, p, c.expected), c.rv);
  EXPECT_EQ(Snapshot(*e), before) << "the entry changed";
  EXPECT_EQ(Snapshot(windowInfo[0]), windowBefore) << "the window changed";
  EXPECT_TRUE(camera.Quiet());
  EXPECT_TRUE(viewer.Quiet());
}

INSTANTIATE_TEST_SUITE_P(P2pMsg, P2pMsgAcceptRefused, ::testing::ValuesIn(kAcceptCases));

TEST_F(P2pMsgAccept, RefusesANegativeIndexAndNoPacket) {
  uint8_t p[32] = {};
  sockaddr_in src = camera.addr();
  // The index has to be refused before it is used to reach into sockInfo. The second call has a
  // valid index, so there the null packet is the one reason for the -1.
  EXPECT_EQ(ProcessP2PMsg(sockInfo, -1, p, 32, &src, HELLO_OP), -1);
  SockInfo* e = Channel(CH_MEDIA, STATE_HELLO);
  EXPECT_EQ(ProcessP2PMsg(sockInfo, SockIndex(e), nullptr, 32, &src, HELLO_OP), -1);
  EXPECT_EQ(e->state, STATE_HELLO);
}

// What passes the checks although it does not look like an answer to our request.
TEST_F(P2pMsgAccept, TakesTheCameraOwnPackets) {
  SockInfo* e = Channel(CH_MEDIA, STATE_HELLO);
  Bytes hello = Answer(e, HELLO_OP);
  hello[PKT_SEQNO] = 0x99;  // a greeting answers no request
  EXPECT_EQ(Deliver(e, hello, HELLO_OP), 0);

  // Two packets that refill the tries, although their seqno is not that of the last request. The
  // count is set below 5 beforehand so that the refill shows. The results differ: -3 after the
  // keep-alive answer, 0 after the notice.
  SockInfo* c = Channel(CH_CONTROL, STATE_KEEP_ALIVE);
  Bytes resp = Answer(c, KEEP_ALIVE_RESP_OP);
  resp[PKT_SEQNO]++;  // the answer to an earlier keep-alive
  c->reTx_cnt = 2;
  EXPECT_EQ(Deliver(c, resp, KEEP_ALIVE_RESP_OP), -3);
  EXPECT_EQ(c->reTx_cnt, 5);

  Bytes notice = Answer(c, CONTROL_NOTICE_OP);
  notice[PKT_SEQNO] = 1;  // whatever seqno it carries
  c->reTx_cnt = 1;
  EXPECT_EQ(Deliver(c, notice, KEEP_ALIVE_RESP_OP), 0);
  EXPECT_EQ(c->reTx_cnt, 5);
}

// A close is the camera's own request, so its seqno differs from ours and it gets through although
// STATE_PLAY awaits CONF_OP. The same opcode with our seqno is refused with -82, as the acceptance
// table shows.
TEST_F(P2pMsgAccept, ActsOnACameraCloseWithItsOwnSeqno) {
  SockInfo* e = Channel(CH_MEDIA, STATE_PLAY);
  Bytes close = Answer(e, CLOSE_OP);
  close[PKT_SEQNO] = 3;
  close[19] = 7;  // the reason
  EXPECT_EQ(Deliver(e, close, CONF_OP), -3);
  ViewerMsg m = ParseViewer(viewer.Recv().value_or(Bytes{}));
  EXPECT_EQ(m.type, kWindowClosed);
  EXPECT_EQ(m.Var(kVarWindow), Bytes{0});
  EXPECT_TRUE(WindowClosed(0));
  // Entries are slots of the global sockInfo array, so the pointer can still be read after the
  // entry was freed.
  EXPECT_FALSE(e->inUse);
}

// Unlike a close, which the viewer sees as kWindowClosed, a camera error ends the request with a
// failed play reply that names the camera.
TEST_F(P2pMsgAccept, ActsOnACameraErrorWithAnySeqno) {
  SockInfo* e = Channel(CH_MEDIA, STATE_LOGIN);
  Bytes err = Answer(e, Error_OP);
  err[PKT_SEQNO] = 0;
  EXPECT_EQ(Deliver(e, err, CHALLENGE_OP), -3);
  ViewerMsg m = ViewerMessage();
  EXPECT_EQ(m.type, kPlayReply);
  EXPECT_EQ(m.Var(kVarFailed), Bytes{1});
  EXPECT_EQ(m.Var(kVarReason), Bytes{8});
  EXPECT_EQ(m.Var(kVarCamId), Text(kCamText));
  EXPECT_TRUE(WindowClosed(0));
}

TEST_F(P2pMsgAccept, FreesTheEntryOnACameraErrorWithoutAWindow) {
  SockInfo* e = Channel(CH_MEDIA, STATE_USE, false);
  EXPECT_EQ(Deliver(e, Answer(e, Error_OP), CONF_OP), -3);
  EXPECT_FALSE(e->inUse);
  EXPECT_TRUE(viewer.Quiet());
  EXPECT_EQ(windowInfo[0].viewerSockfd, viewerLink) << "another window is left alone";
}

// ---------------------------------------------------------------------------------------
// One step of the dialogue each: the answer, the request it makes the service send, and
// the entry's next state and tries.

enum class Due { Unchanged, Zero, InASecond, InTenSeconds };

// The row gives the situation and the packet first, then the result, the request sent and where
// the entry stands afterwards.
struct StepCase {
  const char* name;
  uint8_t state;
  uint8_t ch;
  // On channel 1, a 1 makes an accepted login wait for channel 2, while a 0 starts the stream at
  // once. On channel 2, a 1 means that its login must start the waiting stream of channel 1; with
  // 0 it sends just its own CONTROL_OP.
  uint8_t needControlCh;
  uint8_t op;        // the camera's packet
  uint8_t expected;  // what the state awaits
  // Matters for the greeting rows: 0x22 and 0xFF lead straight to TRY_OP, while 0x11 and the
  // malformed 0x21 lead to USE_OP and the longer login.
  uint8_t version;   // byte 4 of the camera's packet
  // 0 means handled here. 1 and 49 hand the next step to the main loop: 49 opens channel 2, and 1
  // replies to the viewer in STATE_PLAY or sends the close in STATE_STOP. -3 leaves the loop
  // nothing to do; it is not an error as such, since a keep-alive answer returns it too.
  int rv;
  uint8_t sent;      // the request the camera gets next; 0 = none
  uint8_t nextState;
  // Tries given to the new request: 5 for USE_OP and the keep-alive, 3 for LOGIN_OP, DIGEST_OP,
  // TRY_OP and CONTROL_OP.
  int8_t reTx;       // -1: not looked at
  Due due;
};
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

// Followed by state, a basic camera goes HELLO, USE, LOGIN, DIGEST and then PLAY on channel 1 or
// CONTROL on channel 2; a fast-connect camera jumps from HELLO to PLAY. In the rows for repeated
// or early packets, such as a challenge after the digest, expected equals the opcode sent. The
// packet therefore passes the acceptance checks, and it is the state that has to turn it down.
const StepCase kSteps[] = {
    {"greeting of a basic camera claims the channel", STATE_HELLO, CH_MEDIA, 1, HELLO_OP, HELLO_OP, 0x11, 0, USE_OP,
     STATE_USE, 5, Due::InASecond},
    {"greeting with a malformed version claims the channel", STATE_HELLO, CH_MEDIA, 1, HELLO_OP, HELLO_OP, 0x21, 0,
     USE_OP, STATE_USE, 5, Due::InASecond},
    {"greeting of a fast-connect camera starts the stream", STATE_HELLO, CH_MEDIA, 1, HELLO_OP, HELLO_OP, 0x22, 0,
     TRY_OP, STATE_PLAY, 3, Due::InASecond},
    {"greeting version 0xFF is fast connect", STATE_HELLO, CH_MEDIA, 1, HELLO_OP, HELLO_OP, 0xFF, 0, TRY_OP,
     STATE_PLAY, 3, Due::InASecond},
    {"a second greeting is dropped", STATE_USE, CH_MEDIA, 1, HELLO_OP, CONF_OP, 0x11, -3, 0, STATE_USE, -1,
     Due::Unchanged},
    {"the claim confirmed asks for a challenge", STATE_USE, CH_MEDIA, 1, CONF_OP, CONF_OP, 1, 0, LOGIN_OP,
     STATE_LOGIN, 3, Due::InASecond},
    {"the challenge is answered with the digest", STATE_LOGIN, CH_MEDIA, 1, CHALLENGE_OP, CHALLENGE_OP, 1, 0,
     DIGEST_OP, STATE_DIGEST, 3, Due::InASecond},
    {"a challenge after the digest is dropped", STATE_DIGEST, CH_MEDIA, 1, CHALLENGE_OP, CHALLENGE_OP, 1, -3, 0,
     STATE_DIGEST, -1, Due::Unchanged},
    {"channel 1 logged in waits for its control channel", STATE_DIGEST, CH_MEDIA, 1, LOGIN_OK_OP, LOGIN_OK_OP, 1, 49,
     0, STATE_WAIT_CONTROL, -1, Due::Zero},
    {"channel 1 logged in with its control channel starts the stream", STATE_DIGEST, CH_MEDIA, 0, LOGIN_OK_OP,
     LOGIN_OK_OP, 1, 0, TRY_OP, STATE_PLAY, 3, Due::InASecond},
    {"channel 2 logged in becomes the control channel", STATE_DIGEST, CH_CONTROL, 0, LOGIN_OK_OP, LOGIN_OK_OP, 1, 0,
     CONTROL_OP, STATE_CONTROL, 3, Due::InASecond},
    {"a login accepted before the digest is dropped", STATE_LOGIN, CH_MEDIA, 1, LOGIN_OK_OP, LOGIN_OK_OP, 1, -3, 0,
     STATE_LOGIN, -1, Due::Unchanged},
    {"a login refusal before the digest is dropped", STATE_LOGIN, CH_MEDIA, 1, LOGIN_FAIL_OP, LOGIN_FAIL_OP, 1, -3, 0,
     STATE_LOGIN, -1, Due::Unchanged},
    {"the control channel confirmed starts the keep-alive", STATE_CONTROL, CH_CONTROL, 1, CONF_OP, CONF_OP, 1, 0,
     KEEP_ALIVE_REQ_OP, STATE_KEEP_ALIVE, 5, Due::InASecond},
    {"play confirmed goes back to the main loop", STATE_PLAY, CH_MEDIA, 1, CONF_OP, CONF_OP, 1, 1, 0, STATE_PLAY,
     -1, Due::Unchanged},
    {"a confirmation nothing waits for is dropped", STATE_HELLO, CH_MEDIA, 1, CONF_OP, CONF_OP, 1, -3, 0, STATE_HELLO,
     -1, Due::Unchanged},
    {"the stop carried out goes back to the main loop", STATE_STOP, CH_CONTROL, 1, CONTROL_CONF_OP, CONTROL_CONF_OP,
     1, 1, 0, STATE_STOP, -1, Due::Unchanged},
    {"the close carried out returns to keep-alive", STATE_CLOSE, CH_CONTROL, 1, CONTROL_CONF_OP, CONTROL_CONF_OP, 1,
     -3, 0, STATE_KEEP_ALIVE, 5, Due::InTenSeconds},
    {"a keep-alive answer sets the next keep-alive", STATE_KEEP_ALIVE, CH_CONTROL, 1, KEEP_ALIVE_RESP_OP,
     KEEP_ALIVE_RESP_OP, 1, -3, 0, STATE_KEEP_ALIVE, 5, Due::InTenSeconds},
    {"a keep-alive answer outside keep-alive is dropped", STATE_CONTROL, CH_CONTROL, 1, KEEP_ALIVE_RESP_OP,
     KEEP_ALIVE_RESP_OP, 1, -3, 0, STATE_CONTROL, -1, Due::Unchanged},
    {"a control notice keeps the countdown without moving the keep-alive", STATE_KEEP_ALIVE, CH_CONTROL, 1,
     CONTROL_NOTICE_OP, KEEP_ALIVE_RESP_OP, 1, 0, 0, STATE_KEEP_ALIVE, 5, Due::Unchanged},
    {"an opcode without a handler is dropped", STATE_USE, CH_MEDIA, 1, STOP_OP, STOP_OP, 1, -3, 0, STATE_USE, -1,
     Due::Unchanged},
};

class P2pMsgStep : public P2pMsgTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(P2pMsgStep, SendsTheNextRequestAndMovesTheState) {
  const StepCase& c = GetParam();
  SockInfo* e = Channel(c.ch, c.state);
  e->needControlCh = c.needControlCh;
  // Marker values that differ from what a step sets: the tries become 3 or 5, and the time becomes
  // 0 or lies seconds ahead. A field still holding 1 or 777 was not touched.
  e->reTx_cnt = 1;
  e->nextTx = 777;
  Bytes p = Answer(e, c.op);
  p[PKT_VERSION] = c.version;
  // Taken before the delivery, so the due times below are measured from the moment the packet went
  // in.
  int64_t now = NowMs();
  EXPECT_EQ(Deliver(e, p, c.expected), c.rv);
  // The fields of a freed entry say nothing about the step, so the test ends here if the entry is
  // gone.
  ASSERT_TRUE(e->inUse);
  EXPECT_EQ(e->state, c.nextState);
  if (c.reTx >= 0) {
    EXPECT_EQ(e->reTx_cnt, c.reTx);
  }
  switch (c.due) {
    case Due::Unchanged: EXPECT_EQ(e->nextTx, 777u); break;
    case Due::Zero: EXPECT_EQ(e->nextTx, 0u); break;
    case Due::InASecond: EXPECT_TRUE(Near(e->nextTx, now + 1000)) << e->nextTx - now; break;
    case Due::InTenSeconds: EXPECT_TRUE(Near(e->nextTx, now + 10000)) << e->nextTx - now; break;
  }
  if (!c.sent) {
    EXPECT_TRUE(camera.Quiet());
    return;
  }
  Bytes r = CameraRequest();
  ASSERT_GE(r.size(), 32u);
  // Relies on the opcode numbering: requests from STOP_OP upwards have the 44-byte form with extra
  // parameters, the keep-alive among them, while those below, such as LOGIN_OP, have 32 bytes.
  bool longForm = c.sent >= STOP_OP;
  EXPECT_EQ(r.size(), longForm ? 44u : 32u);
  EXPECT_EQ(r[PKT_LENGTH], r.size());
  EXPECT_EQ(r[PKT_OP], c.sent);
  // The seqno is one byte on the wire, so the sum is cut to a byte before the comparison; 255 is
  // followed by 0.
  EXPECT_EQ(r[PKT_SEQNO], static_cast<uint8_t>(kSeq + 1)) << "the entry's next seqno";
  EXPECT_EQ(r[PKT_MAGIC], P2PC_MAGIC_ID);
  EXPECT_EQ(Hex(&r[6], 3), Hex(kCam, 3)) << "cam_id from the camera's packet";
  EXPECT_EQ(Hex(&r[9], 4), Hex(e->vtl_id, 4));
  EXPECT_EQ(e->txMsg_len, r.size());
  // A keep-alive names two identities: the sending channel's at 9..12 and the media channel's at
  // 13..16. It is also stored apart from txMsg; its length here is 44 because no marker precedes
  // it on the control channel.
  if (c.sent == KEEP_ALIVE_REQ_OP) {
    EXPECT_EQ(Hex(&r[13], 4), Hex(kMediaId, 4)) << "media_id is the window's media channel";
    EXPECT_EQ(e->keepAliveMsg_len, 44);
  }
}

INSTANTIATE_TEST_SUITE_P(P2pMsg, P2pMsgStep, ::testing::ValuesIn(kSteps));

// ---------------------------------------------------------------------------------------
// The greeting.

TEST_F(P2pMsgHello, AnswersWhereTheGreetingCameFromAndEndsThePortExchange) {
  // The entry first points to a port where the test has no socket, and the greeting comes from a
  // second socket. USE_OP can reach that socket only if the service took the sender's address over
  // the one from the port exchange.
  SockInfo* q = QueryEntry(CH_MEDIA);
  SockInfo* e = Channel(CH_MEDIA, STATE_HELLO);
  e->peer = MakeAddr(Ip("127.0.0.1"), htons(9));  // where the port answer pointed
  Peer nat("127.0.0.1");                          // where the camera's greeting really came from
  ASSERT_EQ(Deliver(e, Answer(e, HELLO_OP), HELLO_OP, &nat.addr()), 0);
  EXPECT_EQ(e->peer.sin_port, nat.addr().sin_port);
  EXPECT_EQ(CameraRequest(nat)[PKT_OP], USE_OP);
  EXPECT_FALSE(q->inUse) << "the rendezvous query entry is freed";
  EXPECT_EQ(windowInfo[0].p2pdSockInfo, nullptr);
  EXPECT_EQ(windowInfo[0].camLanIp, 0u) << "loopback is no LAN address";

  // A repeated greeting changes nothing.
  Bytes before = Snapshot(*e);
  // The entry is now in STATE_USE and awaits CONF_OP, but a greeting passes the checks in this
  // state too. It has to be dropped without sending USE_OP again or resetting the tries.
  EXPECT_EQ(Deliver(e, Answer(e, HELLO_OP), CONF_OP, &nat.addr()), -3);
  EXPECT_EQ(Snapshot(*e), before);
  EXPECT_TRUE(nat.Quiet());
}

TEST_F(P2pMsgHello, FromALanAddressRecordsTheCameraLanAddress) {
  SockInfo* e = Channel(CH_MEDIA, STATE_HELLO);
  // A socket that cannot send, so nothing leaves for the private address.
  SockClose(e->sockfd);
  e->sockfd = SockTcp();
  sockaddr_in lan = MakeAddr(Ip("192.168.7.9"), htons(5000));
  // The result is -4 because USE_OP could not leave, yet the LAN address is recorded. Recording it
  // does not depend on the send.
  EXPECT_EQ(Deliver(e, Answer(e, HELLO_OP), HELLO_OP, &lan), -4);
  EXPECT_EQ(windowInfo[0].camLanIp, Ip("192.168.7.9"));
  EXPECT_EQ(e->sockfd, 0) << "a request that cannot be sent closes the socket";

  // Channel 2's greeting does not change it.
  windowInfo[0].camLanIp = 0;
  // The field was cleared first, so a write by channel 2 would show as a nonzero address.
  SockInfo* c = Channel(CH_CONTROL, STATE_HELLO);
  SockClose(c->sockfd);
  c->sockfd = SockTcp();
  EXPECT_EQ(Deliver(c, Answer(c, HELLO_OP), HELLO_OP, &lan), -4);
  EXPECT_EQ(windowInfo[0].camLanIp, 0u);
}

// Two ways into fast connect: the greeting says so with version 0x22, or the entry already carries
// the flag and the greeting has 0x11. The greeting is 40 bytes long so that it holds the nonce at
// 13..28, and TRY_OP returns the digest at the same place, which saves the challenge round.
TEST_F(P2pMsgFastConnect, SendsTheDigestOverTheGreetingNonce) {
  for (uint8_t version : {uint8_t{0x22}, uint8_t{0x11}}) {
    SCOPED_TRACE(version);
    SockInfo* e = Channel(CH_MEDIA, STATE_HELLO);
    e->fastConnect = version == 0x11;  // already known from the relay answer
    Bytes hello = Answer(e, HELLO_OP, 40);
    hello[PKT_VERSION] = version;
    memcpy(&hello[13], kNonce, 16);
    ASSERT_EQ(Deliver(e, hello, HELLO_OP), 0);
    EXPECT_EQ(e->fastConnect, 1);
    Bytes r = CameraRequest();
    ASSERT_EQ(r.size(), 32u);
    EXPECT_EQ(r[PKT_OP], TRY_OP);
    EXPECT_EQ(Hex(&r[13], 16), Hex(kDigest, 16));
    // Gives the channel back, so that the second pass starts with a new entry in STATE_HELLO.
    FreeChannelEntry(e);
  }
}

// ---------------------------------------------------------------------------------------
// The normal login.

TEST_F(P2pMsgLogin, DigestIsOverThePasswordAndTheChallengeNonce) {
  SockInfo* e = Channel(CH_MEDIA, STATE_LOGIN);
  Bytes challenge = Answer(e, CHALLENGE_OP);
  memcpy(&challenge[13], kNonce, 16);
  ASSERT_EQ(Deliver(e, challenge, CHALLENGE_OP), 0);
  Bytes r = CameraRequest();
  ASSERT_EQ(r.size(), 32u);
  EXPECT_EQ(r[PKT_OP], DIGEST_OP);
  EXPECT_EQ(Hex(&r[13], 16), Hex(kDigest, 16));
}

TEST_F(P2pMsgLogin, ShortChallengeReadsTheMissingNonceAsZero) {
  SockInfo* e = Channel(CH_MEDIA, STATE_LOGIN);
  Bytes challenge = Answer(e, CHALLENGE_OP, 20);  // nonce bytes 13..19 only
  memcpy(&challenge[13], kNonce, 7);
  // The wanted digest is over "klmnopq" followed by nine zero bytes. No published value exists for
  // this input, so AuthDigest computes it; the alphabet digest in the test above pins the function
  // itself. The packet ends at byte 19, so a fixed read of 13..28 would run past it.
  uint8_t nonce[16] = {};
  memcpy(nonce, kNonce, 7);
  uint8_t want[16];
  ASSERT_EQ(AuthDigest(nonce, kPassword, want), 0);
  ASSERT_EQ(Deliver(e, challenge, CHALLENGE_OP), 0);
  Bytes r = CameraRequest();
  ASSERT_EQ(r.size(), 32u);
  EXPECT_EQ(Hex(&r[13], 16), Hex(want, 16));
}

// One accepted login causes two requests. Channel 1 gets its own peer so that TRY_OP and
// CONTROL_OP can be told apart, and its own seqno, 200, so that the 201 in TRY_OP proves it was
// counted on the media entry and not on channel 2's.
TEST_F(P2pMsgLogin, OfChannelTwoStartsTheStreamOnChannelOne) {
  SockInfo* m = Channel(CH_MEDIA, STATE_WAIT_CONTROL);
  Peer mediaCam;
  m->peer = mediaCam.addr();
  m->seqno = 200;
  SockInfo* c = Channel(CH_CONTROL, STATE_DIGEST);
  c->needControlCh = 1;
  int64_t now = NowMs();
  ASSERT_EQ(Deliver(c, Answer(c, LOGIN_OK_OP), LOGIN_OK_OP), 0);

  Bytes t = CameraRequest(mediaCam);
  ASSERT_EQ(t.size(), 32u);
  EXPECT_EQ(t[PKT_OP], TRY_OP);
  EXPECT_EQ(t[PKT_SEQNO], 201);
  EXPECT_EQ(Hex(&t[6], 3), Hex(kCam, 3)) << "the window's cam_id";
  EXPECT_EQ(Hex(&t[9], 4), Hex(kMediaId, 4));
  EXPECT_EQ(m->state, STATE_PLAY);
  EXPECT_EQ(m->reTx_cnt, 3);
  EXPECT_TRUE(Near(m->nextTx, now + 1000));

  EXPECT_EQ(CameraRequest()[PKT_OP], CONTROL_OP);
  EXPECT_EQ(c->state, STATE_CONTROL);
}

// With needControlCh set, the login must start the stream of channel 1, which is reached through
// the window. Without a window there is no such channel, and not even CONTROL_OP goes out.
TEST_F(P2pMsgLogin, OfChannelTwoWithoutAWindowIsRefused) {
  SockInfo* c = Channel(CH_CONTROL, STATE_DIGEST, false);
  c->needControlCh = 1;
  EXPECT_EQ(Deliver(c, Answer(c, LOGIN_OK_OP), LOGIN_OK_OP), -5);
  EXPECT_TRUE(camera.Quiet());
}

TEST_F(P2pMsgLogin, OfChannelTwoFailsWhenChannelOneCannotSend) {
  SockInfo* m = Channel(CH_MEDIA, STATE_WAIT_CONTROL);
  m->peer = MakeAddr(0, htons(9));  // address 0 is no destination
  SockInfo* c = Channel(CH_CONTROL, STATE_DIGEST);
  c->needControlCh = 1;
  // The -4 stems from channel 1's TRY_OP, although the packet arrived on channel 2. TRY_OP comes
  // first and CONTROL_OP follows only if it left, so a failure closes channel 1's socket and
  // leaves channel 2's open.
  EXPECT_EQ(Deliver(c, Answer(c, LOGIN_OK_OP), LOGIN_OK_OP), -4);
  EXPECT_EQ(m->sockfd, 0) << "channel 1's socket is closed";
  EXPECT_NE(c->sockfd, 0);
  EXPECT_TRUE(camera.Quiet()) << "no CONTROL_OP after a failed start";
}

TEST_F(P2pMsgLogin, RefusedOnChannelOneEndsThePlay) {
  for (uint8_t state : {STATE_DIGEST, STATE_PLAY}) {  // STATE_PLAY: fast connect, wrong password
    SCOPED_TRACE(state);
    // The refusal closes window 0, so the second pass needs it opened again.
    OpenWindow(0);
    SockInfo* e = Channel(CH_MEDIA, state);
    EXPECT_EQ(Deliver(e, Answer(e, LOGIN_FAIL_OP), LOGIN_FAIL_OP), -3);
    ViewerMsg v = ViewerMessage();
    EXPECT_EQ(v.type, kPlayReply);
    EXPECT_EQ(v.Var(kVarReason), Bytes{1});
    EXPECT_EQ(v.Var(kVarCamId), Text(kCamText));
    EXPECT_TRUE(WindowClosed(0));
    EXPECT_FALSE(e->inUse);
  }
}

// A refusal on channel 2 does not end the play request: the window keeps its media entry and the
// viewer hears nothing. The window's pointer has to be cleared with the entry, because the freed
// slot can be handed out again.
TEST_F(P2pMsgLogin, RefusedOnChannelTwoFreesOnlyIt) {
  SockInfo* m = Channel(CH_MEDIA, STATE_WAIT_CONTROL);
  SockInfo* c = Channel(CH_CONTROL, STATE_DIGEST);
  EXPECT_EQ(Deliver(c, Answer(c, LOGIN_FAIL_OP), LOGIN_FAIL_OP), -3);
  EXPECT_FALSE(c->inUse);
  EXPECT_EQ(windowInfo[0].controlSockInfo, nullptr);
  EXPECT_EQ(windowInfo[0].mediaSockInfo, m);
  EXPECT_TRUE(viewer.Quiet());
}

// ---------------------------------------------------------------------------------------
// The sending rule.

TEST_F(P2pMsgSend, FailureClosesTheSocketAndKeepsTheRequest) {
  SockInfo* e = Channel(CH_MEDIA, STATE_USE);
  SOCKET old = e->sockfd;
  // Entered by hand so that its removal can be seen. The system may give the number of a closed
  // handle to a later socket, which a stale set would then watch by mistake.
  ReadSetAdd(&g_readSet, old);
  e->peer = MakeAddr(0, htons(9));
  EXPECT_EQ(Deliver(e, Answer(e, CONF_OP), CONF_OP), -4);
  EXPECT_EQ(e->sockfd, 0);
  EXPECT_FALSE(ReadSetHas(&g_readSet, old)) << "the closed handle left the read set";
  EXPECT_TRUE(e->inUse);
  // The state moves on although nothing was sent: the claim is confirmed, and the stored LOGIN_OP
  // is what the camera is still owed.
  EXPECT_EQ(e->state, STATE_LOGIN);
  EXPECT_EQ(e->txMsg_len, 32);
  Bytes kept = Unscrambled(Bytes(e->txMsg, e->txMsg + e->txMsg_len));
  ASSERT_FALSE(kept.empty()) << "the kept request is scrambled for retransmission";
  EXPECT_EQ(kept[PKT_OP], LOGIN_OP);
}

// ---------------------------------------------------------------------------------------
// Confirmations and refusals.

struct ConfCase {
  const char* name;
  uint8_t state;
  uint8_t op;
  // Results of the helper, not of ProcessP2PMsg. 0 means a request was built, 1 leaves the rest to
  // the main loop, 2 asks for the first keep-alive, -3 drops the packet and -9 reports a refusal.
  // Seen through Deliver, the 2 becomes 0 once the keep-alive is sent, and the -9 becomes -3 once
  // the entry is freed.
  int rv;
  uint8_t built;      // request left in txMsg, not sent; 0 = none
  uint8_t nextState;
  bool failReply;     // the viewer gets a failed play reply with reason 2
};
void PrintTo(const ConfCase& c, std::ostream* os) { *os << c.name; }

// The same packet means different things by state. FAIL_OP ends the request while claiming or
// logging in, but is ignored once the entry is in STATE_PLAY. MEDIA_ARRIVED_OP gives the same
// results as CONF_OP in the two states tried here.
const ConfCase kConfCases[] = {
    {"claim confirmed", STATE_USE, CONF_OP, 0, LOGIN_OP, STATE_LOGIN, false},
    {"media seen while claiming counts as a confirmation", STATE_USE, MEDIA_ARRIVED_OP, 0, LOGIN_OP, STATE_LOGIN,
     false},
    {"control channel confirmed", STATE_CONTROL, CONF_OP, 2, 0, STATE_KEEP_ALIVE, false},
    {"play confirmed", STATE_PLAY, CONF_OP, 1, 0, STATE_PLAY, false},
    {"media arrived while playing", STATE_PLAY, MEDIA_ARRIVED_OP, 1, 0, STATE_PLAY, false},
    {"confirmation in keep-alive", STATE_KEEP_ALIVE, CONF_OP, -3, 0, STATE_KEEP_ALIVE, false},
    {"claim refused", STATE_USE, FAIL_OP, -9, 0, STATE_USE, true},
    {"refused while logging in", STATE_LOGIN, FAIL_OP, -9, 0, STATE_LOGIN, true},
    {"refusal while playing", STATE_PLAY, FAIL_OP, -3, 0, STATE_PLAY, false},
};

class P2pMsgConfFailByState : public P2pMsgTest, public ::testing::WithParamInterface<ConfCase> {};

TEST_P(P2pMsgConfFailByState, Acts) {
  const ConfCase& c = GetParam();
  SockInfo* e = Channel(CH_MEDIA, c.state);
  Bytes p = Answer(e, c.op);
  // Called directly, so the request stays in txMsg as built, still plain. Scrambling and sending
  // belong to the caller, which is why the test of a failed send finds the stored request
  // scrambled.
  EXPECT_EQ(ProcessP2PConfFailResponse(e, c.op, kCam, p.data()), c.rv);
  EXPECT_EQ(e->state, c.nextState);
  if (c.built) {
    EXPECT_EQ(e->txMsg[PKT_OP], c.built) << "built plain";
    EXPECT_EQ(e->txMsg[PKT_SEQNO], kSeq + 1);
  }
  EXPECT_TRUE(camera.Quiet()) << "the caller sends";
  if (!c.failReply) {
    EXPECT_TRUE(viewer.Quiet());
    return;
  }
  ViewerMsg v = ViewerMessage();
  EXPECT_EQ(v.type, kPlayReply);
  EXPECT_EQ(v.Var(kVarReason), Bytes{2});
  EXPECT_FALSE(v.Has(kVarCamId)) << "a refusal names no camera";
}

INSTANTIATE_TEST_SUITE_P(P2pMsg, P2pMsgConfFailByState, ::testing::ValuesIn(kConfCases));

TEST_F(P2pMsgConfFail, RefusalWithoutAWindowTellsNoOne) {
  SockInfo* e = Channel(CH_MEDIA, STATE_USE, false);
  Bytes p = Answer(e, FAIL_OP);
  p[9] = 0xEE;  // no window has this identity either
  EXPECT_EQ(ProcessP2PConfFailResponse(e, FAIL_OP, kCam, p.data()), -9);
  EXPECT_TRUE(viewer.Quiet());
}

// The helper tells the viewer and reports the refusal; its caller frees the entry and clears the
// window's pointer to it.
TEST_F(P2pMsgConfFail, RefusedClaimFreesTheChannelEntry) {
  SockInfo* e = Channel(CH_MEDIA, STATE_USE);
  EXPECT_EQ(Deliver(e, Answer(e, FAIL_OP), FAIL_OP), -3);
  EXPECT_FALSE(e->inUse);
  EXPECT_EQ(windowInfo[0].mediaSockInfo, nullptr) << "no window keeps a freed entry";
  EXPECT_EQ(ViewerMessage().Var(kVarReason), Bytes{2});
}

TEST_F(P2pMsgFastConnect, PlayConfirmedStartsTheKeepAliveOverTheMediaChannel) {
  SockInfo* e = Channel(CH_MEDIA, STATE_PLAY);
  e->fastConnect = 1;
  int64_t now = NowMs();
  EXPECT_EQ(Deliver(e, Answer(e, CONF_OP), CONF_OP), 1);
  // For a basic camera the state stays STATE_PLAY until the main loop has handled the result 1.
  // Here it has already moved, and a second exchange begins beside it: ctrlState, ctrlCnt and
  // ctrlNextTx track the keep-alive, while state describes the stream.
  EXPECT_EQ(e->state, STATE_STREAMING);
  EXPECT_EQ(e->ctrlState, STATE_KEEP_ALIVE);
  EXPECT_EQ(e->ctrlCnt, 5);
  EXPECT_TRUE(Near(e->ctrlNextTx, now + 10000));

  auto d = camera.Recv();
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->size(), 48u);
  EXPECT_EQ(Hex(d->data(), 4), "99 99 99 99") << "the plain marker";
  // Skips the four marker bytes, which are sent plain, and unscrambles the 44 bytes behind them.
  // The kept message is 48 bytes because it includes the marker and can be resent as it is.
  Bytes r = Unscrambled(*d, 4);
  ASSERT_EQ(r.size(), 44u);
  EXPECT_EQ(r[PKT_OP], KEEP_ALIVE_REQ_OP);
  EXPECT_EQ(Hex(&r[9], 4), Hex(kMediaId, 4));
  EXPECT_EQ(Hex(&r[13], 4), Hex(kMediaId, 4));
  EXPECT_EQ(e->keepAliveMsg_len, 48);
  EXPECT_EQ(Bytes(e->keepAliveMsg, e->keepAliveMsg + 48), *d) << "kept for resending";
}

// The state still moves to keep-alive, but the keep-alive names the window's media identity and so
// cannot be built without a window. The result is -3 and nothing is sent.
TEST_F(P2pMsgConfirmation, WithoutAWindowIsDropped) {
  SockInfo* e = Channel(CH_CONTROL, STATE_CONTROL, false);
  EXPECT_EQ(Deliver(e, Answer(e, CONF_OP), CONF_OP), -3);
  EXPECT_EQ(e->state, STATE_KEEP_ALIVE);
  EXPECT_TRUE(camera.Quiet());
}

// The socket type decides which keep-alive state follows. The same packet on a direct channel
// leads to STATE_KEEP_ALIVE.
TEST_F(P2pMsgClose, ConfirmedOnATunnelChannelReturnsToTheTunnelKeepAlive) {
  SockInfo* e = Channel(CH_CONTROL, STATE_CLOSE);
  e->sockfd_type = SOCK_TYPE_HTTP_TUNNEL;
  EXPECT_EQ(Deliver(e, Answer(e, CONTROL_CONF_OP), CONTROL_CONF_OP), -3);
  EXPECT_EQ(e->state, STATE_HT_KEEP_ALIVE);
}

// ---------------------------------------------------------------------------------------
// Through the main loop: the second awaited opcode and the steps on the results.

TEST_F(P2pMsgMainLoop, TriesTheSecondAwaitedOpcode) {
  // Here the loop, not the test, chooses what is awaited. STATE_USE waits for a confirmation, and
  // FAIL_OP must still reach its handler instead of being refused as an unexpected opcode.
  SockInfo* e = Channel(CH_MEDIA, STATE_USE);
  Loop(e, Answer(e, FAIL_OP));
  EXPECT_FALSE(e->inUse);
  EXPECT_EQ(ViewerMessage().Var(kVarReason), Bytes{2});

  SockInfo* c = Channel(CH_CONTROL, STATE_KEEP_ALIVE);
  c->reTx_cnt = 1;
  c->nextTx = 777;
  Loop(c, Answer(c, CONTROL_NOTICE_OP));
  EXPECT_EQ(c->reTx_cnt, 5);
  EXPECT_EQ(c->nextTx, 777u);
}

TEST_F(P2pMsgMainLoop, DropsWhatDoesNotUnscramble) {
  SockInfo* e = Channel(CH_MEDIA, STATE_USE);
  Bytes p = Answer(e, CONF_OP);
  p[0] = 0x47;  // looks like media, but only STATE_PLAY takes media
  Bytes before = Snapshot(*e);
  Loop(e, p, false);
  EXPECT_EQ(Snapshot(*e), before);
  EXPECT_TRUE(camera.Quiet());
  EXPECT_TRUE(viewer.Quiet());
}

// The first media datagrams stand for the missing confirmation.
TEST_F(P2pMsgMainLoop, MediaArrivedStartsPlaying) {
  const Bytes kMedia[] = {
      {0x47, 0x40, 0x11, 0x10, 0x00, 0x42, 0xF0, 0x25},  // MPEG-TS packet start
      {0x21, 0x43, 0x65, 0x87, 0x01, 0x02, 0x03, 0x04},  // 0x87654321, least significant byte first
      {0x47},                                            // shorter than a header
  };
  for (const Bytes& media : kMedia) {
    SCOPED_TRACE(Hex(media));
    OpenWindow(0);
    SockInfo* e = Channel(CH_MEDIA, STATE_PLAY);
    e->needControlCh = 1;  // its control channel exists already
    // Stands for the TRY_OP still waiting to be resent. The length has to drop to 0 when media
    // arrives, or a request the camera has already carried out would stay pending.
    e->txMsg_len = 32;
    Loop(e, media, false);
    ViewerMsg v = ViewerMessage();
    EXPECT_EQ(v.type, kPlayReply);
    EXPECT_EQ(v.Var(kVarFailed), Bytes{0});
    // The port is sent least significant byte first: 0xD2 + 0x04 * 256 = 210 + 1024 = 1234.
    EXPECT_EQ(v.Var(kVarPort), (Bytes{0xD2, 0x04}));
    EXPECT_FALSE(v.Has(kVarTime)) << "the pseudo packet carries no time";
    EXPECT_EQ(e->state, STATE_STREAMING);
    EXPECT_EQ(e->txMsg_len, 0);
    EXPECT_TRUE(camera.Quiet());
    FreeChannelEntry(e);
  }
}

TEST_F(P2pMsgMainLoop, PlayConfirmedRepliesWithTheCameraTime) {
  SockInfo* e = Channel(CH_MEDIA, STATE_PLAY);
  e->needControlCh = 1;
  Bytes conf = Answer(e, CONF_OP);
  // The confirmation carries the time as six bytes at 13..18. They reach the viewer as decimal
  // numbers joined by hyphens without leading zeros, so the 9 stays one digit.
  const uint8_t time[6] = {9, 12, 31, 23, 59, 58};
  memcpy(&conf[13], time, 6);
  Loop(e, conf);
  ViewerMsg v = ViewerMessage();
  EXPECT_EQ(v.Var(kVarPort), (Bytes{0xD2, 0x04}));
  EXPECT_EQ(v.Var(kVarTime), Text("9-12-31-23-59-58"));
  EXPECT_EQ(e->state, STATE_STREAMING);
}

// The media channel carries the keep-alive itself, so no control channel is needed. Both pointers
// are checked: the first would show a port exchange begun for channel 2, the second its entry.
TEST_F(P2pMsgMainLoop, FastConnectPlayOpensNoControlChannel) {
  SockInfo* e = Channel(CH_MEDIA, STATE_PLAY);
  e->fastConnect = 1;
  Loop(e, Answer(e, CONF_OP));
  EXPECT_EQ(ViewerMessage().Var(kVarFailed), Bytes{0});
  EXPECT_EQ(e->state, STATE_STREAMING);
  auto keepAlive = camera.Recv();
  ASSERT_TRUE(keepAlive.has_value());
  EXPECT_EQ(keepAlive->size(), 48u);
  EXPECT_EQ(windowInfo[0].p2pdSockInfo2, nullptr);
  EXPECT_EQ(windowInfo[0].controlSockInfo, nullptr);
}

TEST_F(P2pMsgMainLoop, NoConfirmationWhilePlayingEndsThePlay) {
  SockInfo* e = Channel(CH_MEDIA, STATE_PLAY);
  // A challenge is neither a confirmation nor a login refusal, so the play request fails with
  // reason 7.
  Bytes p = Answer(e, CHALLENGE_OP);
  const uint8_t other[3] = {0, 0, 1};  // the camera id the reply names is the packet's
  memcpy(&p[6], other, 3);
  Loop(e, p);
  ViewerMsg v = ViewerMessage();
  EXPECT_EQ(v.type, kPlayReply);
  EXPECT_EQ(v.Var(kVarFailed), Bytes{1});
  EXPECT_EQ(v.Var(kVarReason), Bytes{7});
  // The bytes 0, 0, 1 each grow by one and are written with three digits. A reply built from the
  // window's camera id would read 017033049 instead.
  EXPECT_EQ(v.Var(kVarCamId), Text("001001002"));
  EXPECT_TRUE(WindowClosed(0));
}

TEST_F(P2pMsgMainLoop, LoginRefusedWhilePlayingIsNoMissingConfirmation) {
  SockInfo* e = Channel(CH_MEDIA, STATE_PLAY);
  // LOGIN_FAIL_OP is no confirmation either, so the loop must not add the reason 7 reply of the
  // test above once the refusal has been handled with reason 1.
  Loop(e, Answer(e, LOGIN_FAIL_OP));
  EXPECT_EQ(ViewerMessage().Var(kVarReason), Bytes{1});
  EXPECT_TRUE(viewer.Quiet()) << "one reply only";
  EXPECT_TRUE(WindowClosed(0));
}

TEST_F(P2pMsgMainLoop, StopConfirmedClosesTheChannelAndTheWindow) {
  SockInfo* m = Channel(CH_MEDIA, STATE_STREAMING);
  // A separate socket for channel 1 shows that the close goes out on the control channel alone.
  Peer mediaCam;
  m->peer = mediaCam.addr();
  SockInfo* c = Channel(CH_CONTROL, STATE_STOP);
  Loop(c, Answer(c, CONTROL_CONF_OP));
  for (int copy = 0; copy < 2; copy++) {  // sent twice, never resent
    Bytes r = CameraRequest();
    ASSERT_EQ(r.size(), 44u);
    EXPECT_EQ(r[PKT_OP], CLOSE_OP);
    // Both copies carry the same seqno, so the second is a repeat of the first and not a new
    // request. Repeating it at once makes up for the lack of a resend, since the window and both
    // entries are gone afterwards.
    EXPECT_EQ(r[PKT_SEQNO], kSeq + 1);
    EXPECT_EQ(Hex(&r[6], 3), Hex(kCam, 3));
    EXPECT_EQ(Hex(&r[9], 4), Hex(kControlId, 4));
    EXPECT_EQ(Hex(&r[13], 4), Hex(kControlId, 4)) << "parameter 2: the control identity";
  }
  EXPECT_TRUE(mediaCam.Quiet());
  EXPECT_TRUE(WindowClosed(0));
  EXPECT_FALSE(c->inUse);
  EXPECT_FALSE(m->inUse);
}

TEST_F(P2pMsgMainLoop, StopOfAFastConnectCameraClosesOverTheMediaChannel) {
  SockInfo* m = Channel(CH_MEDIA, STATE_STREAMING);
  // This flag on the media entry moves the close to the media channel, although the confirmation
  // came in on channel 2. It then travels behind the marker and carries the media identity at
  // 9..12.
  m->fastConnect = 1;
  Peer mediaCam;
  m->peer = mediaCam.addr();
  SockInfo* c = Channel(CH_CONTROL, STATE_STOP);
  Loop(c, Answer(c, CONTROL_CONF_OP));
  for (int copy = 0; copy < 2; copy++) {
    auto d = mediaCam.Recv();
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->size(), 48u);
    EXPECT_EQ(Hex(d->data(), 4), "99 99 99 99");
    Bytes r = Unscrambled(*d, 4);
    ASSERT_EQ(r.size(), 44u);
    EXPECT_EQ(r[PKT_OP], CLOSE_OP);
    EXPECT_EQ(Hex(&r[9], 4), Hex(kMediaId, 4));
  }
  EXPECT_TRUE(camera.Quiet());
  EXPECT_TRUE(WindowClosed(0));
}

// Channel 2 is opened to a camera on the LAN, which answers the port exchange itself.
class P2pMsgControlChannel : public P2pMsgTest {
 protected:
  // Each case binds port 11110 and the cases may run side by side (a process each): each
  // has a LAN camera address of its own, each named below (127.0.0.78 stands for the rendezvous server).
  static const char* LanCameraIp() {
    static const char* const kByCase[][2] = {{"LoginOfChannelOneOpensChannelTwo", "127.0.0.77"},
                                            {"ChannelTwoThatCannotStartEndsThePlay", "127.0.0.79"},
                                            {"PlayOpensAMissingControlChannel", "127.0.0.80"}};
    const char* name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (const auto& c : kByCase)
      if (strcmp(c[0], name) == 0) return c[1];
    return "127.0.0.81";
  }
  Peer lanCamera{LanCameraIp(), CAMERA_PORT_INFO_PORT};
  void SetUp() override {
    P2pMsgTest::SetUp();
    windowInfo[0].camLanIp = Ip(LanCameraIp());
    windowInfo[0].camLocation.p2pdIp = Ip("127.0.0.78");  // known: no location query
    windowInfo[0].camLocation.p2pdPort = htons(27540);
    myLocalIP = Ip("127.0.0.1");
  }
  // The port-information request of channel 2, with the identity it announces.
  void ExpectPortInfoRequest() {
    Bytes r = CameraRequest(lanCamera);
    ASSERT_EQ(r.size(), 44u);
    EXPECT_EQ(r[PKT_OP], PORT_INFO_REQ_OP);
    EXPECT_EQ(Hex(&r[PI_VTL_ID], 4), Hex(windowInfo[0].controlVtlId, 4));
  }
};

TEST_F(P2pMsgControlChannel, LoginOfChannelOneOpensChannelTwo) {
  // Cleared so that a newly drawn identity shows. Both flags are set so that the test can tell
  // clearing one of them from resetting the whole field.
  memset(windowInfo[0].controlVtlId, 0, 4);
  windowInfo[0].windowFlags = WINDOW_SECOND_TRY | WINDOW_FAST_CONNECT;
  SockInfo* e = Channel(CH_MEDIA, STATE_DIGEST);
  e->needControlCh = 1;
  Loop(e, Answer(e, LOGIN_OK_OP));
  EXPECT_EQ(e->state, STATE_WAIT_CONTROL);
  EXPECT_NE(Hex(windowInfo[0].controlVtlId, 4), "00 00 00 00") << "a fresh control identity";
  EXPECT_EQ(windowInfo[0].windowFlags, WINDOW_FAST_CONNECT) << "channel 2 gets its own second attempt";
  ASSERT_NE(windowInfo[0].controlSockInfo, nullptr);
  EXPECT_EQ(windowInfo[0].controlSockInfo->ch_type, CH_CONTROL);
  // Channel 1 is waiting, so channel 2 is marked to start the stream with its own login. When
  // channel 2 is opened after the stream has started, the value is 0, and its login starts nothing
  // a second time.
  EXPECT_EQ(windowInfo[0].controlSockInfo->needControlCh, 1);
  EXPECT_STREQ(windowInfo[0].controlSockInfo->ipc_passwd, kPassword);
  ExpectPortInfoRequest();
  EXPECT_TRUE(viewer.Quiet());
}

TEST_F(P2pMsgControlChannel, ChannelTwoThatCannotStartEndsThePlay) {
  SockInfo* e = Channel(CH_MEDIA, STATE_DIGEST);
  e->needControlCh = 1;
  // One free entry: the rendezvous query entry is taken, the media entry is not.
  while (true) {
    // Counted anew on every pass, because GetFreeSockInfo takes one more slot each time. With
    // MAX_SOCK_INFO - 1 in use exactly one is left, while opening channel 2 takes two.
    int used = 0;
    for (const SockInfo& s : sockInfo) used += s.inUse;
    if (used == MAX_SOCK_INFO - 1) break;
    GetFreeSockInfo("filler");
  }
  Loop(e, Answer(e, LOGIN_OK_OP));
  ViewerMsg v = ViewerMessage();
  EXPECT_EQ(v.type, kPlayReply);
  EXPECT_EQ(v.Var(kVarReason), Bytes{3});
  EXPECT_TRUE(WindowClosed(0));
  // The request for port information is not sent when an entry is missing, so the camera sees no
  // half-started exchange.
  EXPECT_TRUE(lanCamera.Quiet());
}

TEST_F(P2pMsgControlChannel, PlayOpensAMissingControlChannel) {
  // Set to show the difference from the login path, which clears this flag when it opens channel
  // 2.
  windowInfo[0].windowFlags = WINDOW_SECOND_TRY;
  SockInfo* e = Channel(CH_MEDIA, STATE_PLAY);
  e->needControlCh = 0;  // channel 1 started its stream without a control channel
  Loop(e, Answer(e, CONF_OP));
  EXPECT_EQ(ViewerMessage().Var(kVarFailed), Bytes{0});
  EXPECT_EQ(e->state, STATE_STREAMING);
  ASSERT_NE(windowInfo[0].controlSockInfo, nullptr);
  EXPECT_EQ(windowInfo[0].controlSockInfo->needControlCh, 0);
  EXPECT_EQ(windowInfo[0].windowFlags, WINDOW_SECOND_TRY) << "left as it was";
  ExpectPortInfoRequest();
}

TEST_F(P2pMsgMainLoop, AnsweredPortExchangeFreesTheQueryEntry) {
  // The answer below carries this same public address. That puts the camera on the service's own
  // network, so the service greets it at its LAN address.
  myWanIP = Ip("198.51.100.20");
  SockInfo* q = QueryEntry(CH_MEDIA);
  // The seqno must equal the one in the answer below. The camera's socket plays both parts here:
  // the rendezvous server that answers, and the camera whose LAN address that answer gives, which
  // is why HELLO_OP arrives at the same socket.
  q->seqno = 9;
  q->peer = camera.addr();
  SockInfo* m = Channel(CH_MEDIA, STATE_HELLO);
  // The rendezvous server's answer: same public address, so the camera's LAN address.
  Bytes p(PORT_INFO_REQ_LEN, 0);
  p[PKT_LENGTH] = PORT_INFO_REQ_LEN;
  p[PKT_SEQNO] = 9;
  p[PKT_OP] = PORT_INFO_RESP_OP;
  p[PKT_VERSION] = 1;
  p[PKT_MAGIC] = P2PD_MAGIC_ID;
  memcpy(&p[PI_CAM_ID], kCam, 3);
  // Address and port are copied as stored in the socket address, already in network byte order.
  memcpy(&p[PI_LAN_IP], &camera.addr().sin_addr.s_addr, 4);
  memcpy(&p[PI_LAN_PORT], &camera.addr().sin_port, 2);
  uint32_t wan = myWanIP;
  memcpy(&p[PI_WAN_IP], &wan, 4);
  memcpy(&p[PI_VTL_ID], kMediaId, 4);
  Loop(q, p);
  EXPECT_FALSE(q->inUse);
  EXPECT_EQ(windowInfo[0].p2pdSockInfo, nullptr);
  // Only the query entry has done its work; the media entry stays with the window and sends the
  // greeting.
  EXPECT_EQ(windowInfo[0].mediaSockInfo, m);
  EXPECT_EQ(CameraRequest()[PKT_OP], HELLO_OP);
}

}  // namespace
