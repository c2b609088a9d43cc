// Replies and indications to the viewer: the variable builder and the exact datagrams of
// every sender, caught on loopback sockets that stand for the viewer.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/tables.h"
#include "platform/net.h"
#include "rendezvous/p2pd_state.h"
#include "support/bytes.h"
#include "support/loopback_peer.h"
#include "support/viewer_messages.h"
#include "viewer/frame.h"
#include "viewer/reply.h"

namespace {

using namespace support;

// ---------------------------------------------------------------------------------------
// AppendVariable.

struct AppendCase {
  const char* name;
  uint8_t id;
  uint8_t form;
  // The byte form uses only the low half: 0x0102 is written as 02.
  uint16_t value;
  std::string text;  // passed when form is text; "<null>" passes none
  int room;          // bytes between position and end
  Bytes written;     // empty: nothing written
};
void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }

// The explicit length keeps the zeros inside the string, which would otherwise stop after "ab".
// The second zero is byte 16, so the two Z behind it must not appear in the result.
const std::string kAuth("ab\0cdefghijklmn\0ZZ", 19);  // 16 bytes taken, zeros included
// Longer than 255, the most that the one-byte length can state.
const std::string k300(300, 't');

// Parentheses select the constructor that fills n bytes; braces would make a list of two elements.
Bytes Repeat(size_t n, uint8_t b) { return Bytes(n, b); }

class AppendVariableCase : public ::testing::TestWithParam<AppendCase> {};

TEST_P(AppendVariableCase, WritesTheVariableOrNothing) {
  const AppendCase& c = GetParam();
  uint8_t buf[600];
  memset(buf, 0xEE, sizeof(buf));
  // Writing starts one byte into the buffer, so buf[0] can reveal a store in front of the
  // position.
  uint8_t* pos = buf + 1;
  // Starting at 7 instead of 0 tells a length that is added to from one that is overwritten.
  uint16_t len = 7;
  const char* text = c.text == "<null>" ? nullptr : c.text.data();
  uint8_t* after = AppendVariable(pos, c.id, c.form, c.value, text, &len, pos + c.room);

  // This is an ASSERT because the checks below use the returned pointer as the end of a range.
  ASSERT_EQ(after - pos, static_cast<long>(c.written.size())) << "returned position";
  EXPECT_EQ(len, 7 + c.written.size()) << "running length grows by the variable's size";
  EXPECT_EQ(Hex(Bytes(pos, after)), Hex(c.written));
  EXPECT_EQ(buf[0], 0xEE);
  // Everything from the returned position to the end of the buffer must be untouched, so a
  // variable that does not fit may not leave a partly written header either.
  for (uint8_t* p = after; p < buf + sizeof(buf); p++)
    ASSERT_EQ(*p, 0xEE) << "byte " << (p - pos) << " past the variable was written";
}

// A variable needs two header bytes plus its value: 3 for a byte, 4 for 16 bits and 2 + 3 = 5 for
// "abc". Each size is tested with exactly that room and with one byte less, where nothing is
// written. A text is shortened only at the 255 limit, never to fit the room.
INSTANTIATE_TEST_SUITE_P(
    ViewerReply, AppendVariableCase,
    ::testing::Values(
        AppendCase{"OneByte", 0x01, VAR_FORM_BYTE, 0x0102, "", 512, {0x01, 0x01, 0x02}},
        AppendCase{"SixteenBitLowByteFirst", 0x08, VAR_FORM_U16, 0x04D2, "", 512, {0x08, 0x02, 0xD2, 0x04}},
        AppendCase{"Text", 0x02, VAR_FORM_TEXT, 0, "001002256", 512,
                   Cat({{0x02, 0x09}, Bytes({'0', '0', '1', '0', '0', '2', '2', '5', '6'})})},
        AppendCase{"EmptyTextWritesNothing", 0x02, VAR_FORM_TEXT, 0, "", 512, {}},
        AppendCase{"NoTextWritesNothing", 0x02, VAR_FORM_TEXT, 0, "<null>", 512, {}},
        AppendCase{"AuthValueIsSixteenBytesWhateverTheyHold", 0xC0, VAR_FORM_TEXT, 0, kAuth, 512,
                   Cat({{0xC0, 0x10}, Bytes(kAuth.begin(), kAuth.begin() + 16)})},
        AppendCase{"EmptyAuthValueWritesNothing", 0xC0, VAR_FORM_TEXT, 0, "", 512, {}},
        AppendCase{"LongTextIsCutTo255", 0x11, VAR_FORM_TEXT, 0, k300, 512, Cat({{0x11, 0xFF}, Repeat(255, 't')})},
        AppendCase{"UnknownFormZero", 0x01, 0, 1, "x", 512, {}},
        AppendCase{"UnknownFormThree", 0x01, 3, 1, "x", 512, {}},
        AppendCase{"UnknownFormFour", 0x01, 4, 1, "x", 512, {}},
        AppendCase{"ByteFitsExactly", 0x01, VAR_FORM_BYTE, 5, "", 3, {0x01, 0x01, 0x05}},
        AppendCase{"ByteOneShort", 0x01, VAR_FORM_BYTE, 5, "", 2, {}},
        AppendCase{"SixteenBitFitsExactly", 0x08, VAR_FORM_U16, 0x0102, "", 4, {0x08, 0x02, 0x02, 0x01}},
        AppendCase{"SixteenBitOneShort", 0x08, VAR_FORM_U16, 0x0102, "", 3, {}},
        AppendCase{"TextFitsExactly", 0x02, VAR_FORM_TEXT, 0, "abc", 5, {0x02, 0x03, 'a', 'b', 'c'}},
        AppendCase{"TextOneShort", 0x02, VAR_FORM_TEXT, 0, "abc", 4, {}},
        AppendCase{"NoRoomAtAll", 0x01, VAR_FORM_BYTE, 5, "", 0, {}}),
    [](const ::testing::TestParamInfo<AppendCase>& i) { return std::string(i.param.name); });

TEST(ViewerReply, AppendVariableWithoutARunningLengthStillWrites) {
  uint8_t buf[8] = {};
  // The running length is optional: with a null pointer the variable is written and the position
  // advances as usual.
  uint8_t* after = AppendVariable(buf, 0x09, VAR_FORM_BYTE, 1, nullptr, nullptr, buf + sizeof(buf));
  EXPECT_EQ(after, buf + 3);
  EXPECT_EQ(Hex(Bytes(buf, after)), "09 01 01");
}

// ---------------------------------------------------------------------------------------
// The senders. Two loopback sockets stand for the viewer: its listening port
// (viewerAddr, for unsolicited messages) and the socket its requests came from
// (replyAddr). The service's viewer-link socket and sockfd2ap are bound too, so the
// source of every datagram shows which socket sent it.

class ViewerSend : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearTables();
    viewer = Bound(&viewerAt);
    requester = Bound(&requesterAt);
    link = Bound(&linkAt);
    other = Bound(&otherAt);
    ind = Bound(&indAt);
    sockfd2ap = ind;
    viewerAddr = viewerAt;
    // No server reached and no NAT type known is the starting point; tests that need another state
    // set it themselves.
    p2pd_reachable = 0;
    g_nat_type = -1;
    // Indexed by window, then media (0) or control (1). All four identities differ, so a lookup
    // can match only one window. There are rows for two windows, so raising MAX_WINDOWS means
    // adding rows here.
    const uint8_t ids[2][2][4] = {{{0x10, 0x11, 0x12, 0x13}, {0x14, 0x15, 0x16, 0x17}},
                                  {{0x20, 0x21, 0x22, 0x23}, {0x24, 0x25, 0x26, 0x27}}};
    for (int w = 0; w < MAX_WINDOWS; w++) {
      windowInfo[w].viewerSockfd = link;
      // Both windows begin with the same socket and requester. Tests that must tell them apart
      // replace the values of one window.
      windowInfo[w].replyAddr = requesterAt;
      windowInfo[w].windowNo = static_cast<uint8_t>(w);
      // The models 0x50 and 0x51 appear in the play replies as variable 40, so an expected
      // datagram also shows which window was used.
      windowInfo[w].camLocation.modelID = static_cast<uint8_t>(0x50 + w);
      memcpy(windowInfo[w].mediaVtlId, ids[w][0], 4);
      memcpy(windowInfo[w].controlVtlId, ids[w][1], 4);
    }
  }
  void TearDown() override {
    // The tables and globals outlive a fixture, so they are reset before the sockets they refer to
    // are closed.
    ClearTables();
    sockfd2ap = 0;
    viewerAddr = sockaddr_in{};
    p2pd_reachable = 0;
    g_nat_type = -1;
    // A member that is still 0 was never opened and is left alone.
    for (SOCKET s : {viewer, requester, link, other, ind})
      if (s > 0) SockClose(s);
  }

  static SOCKET Bound(sockaddr_in* at) {
    SOCKET s = UdpOn();
    *at = AddrOf(s);
    return s;
  }

  // The next datagram that reached s, and where it came from; empty after 2 s of silence.
  static Bytes Next(SOCKET s, sockaddr_in* from = nullptr) {
    Bytes d = RecvDatagram(s, 2000, from);
    // Records a failure without ending the test; the caller then compares against an empty
    // datagram.
    if (d.empty()) ADD_FAILURE() << "nothing arrived";
    return d;
  }

  // Expects exactly `want` on s, sent from the socket bound at `sender`.
  void ExpectMessage(SOCKET s, const Bytes& want, const sockaddr_in& sender) {
    sockaddr_in from{};
    Bytes got = Next(s, &from);
    EXPECT_EQ(Hex(got), Hex(want));
    // Comparing ports is enough, because the sockets all sit on the loopback address and differ
    // only in their port.
    EXPECT_EQ(ntohs(from.sin_port), ntohs(sender.sin_port)) << "sent from another socket";
  }

  // Nothing was sent to s: a marker sent now is the first datagram waiting there
  // (loopback delivers datagrams in the order they were sent).
  void ExpectNothing(SOCKET s, const sockaddr_in& at) {
    const uint8_t mark[4] = {'M', 'A', 'R', 'K'};
    // The marker leaves from a socket of its own choosing, independent of the sender under test. A
    // failed send stops the check at once, since the wait below would have nothing to find.
    ASSERT_EQ(SockSendTo(other, mark, sizeof(mark), &at), 4);
    EXPECT_EQ(Hex(Next(s)), Hex(Bytes(mark, mark + 4))) << "an unexpected message was sent";
  }
  void ExpectNothingAnywhere() {
    ExpectNothing(viewer, viewerAt);
    ExpectNothing(requester, requesterAt);
  }

  SOCKET viewer = 0, requester = 0, link = 0, other = 0, ind = 0;
  sockaddr_in viewerAt{}, requesterAt{}, linkAt{}, otherAt{}, indAt{};
};

TEST_F(ViewerSend, HelloAcknowledgementIsNineBytesOnTheEntrysSocket) {
  SockInfo entry{};
  // The entry's socket is `other`, which differs from the windows' socket, so the source port
  // shows that the entry was used.
  entry.sockfd = other;
  SendP2PcAck2VTL(&entry, &requesterAt);
  ExpectMessage(requester, {0xA0, 0x0A, 0x00, 0x05, 0x01, 0x02, 0xFE, 0x01, 0x00}, otherAt);
  ExpectNothing(viewer, viewerAt);
}

// --- Normal replies.

struct NormalCase {
  const char* name;
  uint8_t type;
  uint8_t window;
  // A full int, because the decision to add the code looks at the whole value while only the low
  // byte is sent.
  int failed;
  uint8_t code;
  // Put into p2pd_reachable before the call: 0 stands for no server reached yet, 3 is the state
  // used for reached.
  int8_t reachable;
  Bytes want;
};
void PrintTo(const NormalCase& c, std::ostream* os) { *os << c.name; }

// Combines the socket fixture with test parameters. Both tests below run over the whole table,
// once with an entry and once without.
class NormalReply : public ViewerSend, public ::testing::WithParamInterface<NormalCase> {};

TEST_P(NormalReply, IsSentOnTheEntrysSocket) {
  const NormalCase& c = GetParam();
  p2pd_reachable = c.reachable;
  SockInfo entry{};
  entry.sockfd = other;
  SendNormalReply2VTL(&entry, &requesterAt, c.type, c.window, c.failed, c.code);
  ExpectMessage(requester, c.want, otherAt);
}

// Window 1 supplies the socket whatever window the reply is about; ExitReplyForWindowZero shows
// this for window 0.
TEST_P(NormalReply, WithoutAnEntryGoesOnWindowOnesViewerSocket) {
  const NormalCase& c = GetParam();
  p2pd_reachable = c.reachable;
  windowInfo[0].viewerSockfd = ind;  // must not be used
  SendNormalReply2VTL(nullptr, &requesterAt, c.type, c.window, c.failed, c.code);
  ExpectMessage(requester, c.want, linkAt);
}

// StopReply has length 0x0B: 2 for version and type plus three variables of 3 bytes. Code 3 turns
// into 9 only for type 50 and only while nothing is reachable; type 52 keeps its 3. A failed value
// of 0x102 is sent as 02. With 0x100 the byte sent is 00, yet the code still follows because the
// whole value is not zero.
INSTANTIATE_TEST_SUITE_P(
    ViewerReply, NormalReply,
    ::testing::Values(
        NormalCase{"StopReply", 10, 1, 0, 0, 0,
                   {0xA0, 0x0A, 0x00, 0x0B, 0x01, 0x0A, 0x01, 0x01, 0x01, 0x09, 0x01, 0x00, 0xFE, 0x01, 0x00}},
        NormalCase{"ExitReplyForWindowZero", 241, 0, 0, 7, 0,
                   {0xA0, 0x0A, 0x00, 0x0B, 0x01, 0xF1, 0x01, 0x01, 0x00, 0x09, 0x01, 0x00, 0xFE, 0x01, 0x00}},
        NormalCase{"SettingsReadFailureBecomesCode9WhileUnreachable", 50, 1, 1, 3, 0,
                   Frame(50, Cat({Var(1, {1}), Var(9, {1}), Var(10, {9})}))},
        NormalCase{"SettingsReadFailureKeepsItsCodeOnceReachable", 50, 1, 1, 3, 3,
                   Frame(50, Cat({Var(1, {1}), Var(9, {1}), Var(10, {3})}))},
        NormalCase{"SettingsWriteFailureKeepsItsCodeWhileUnreachable", 52, 1, 1, 3, 0,
                   Frame(52, Cat({Var(1, {1}), Var(9, {1}), Var(10, {3})}))},
        NormalCase{"NoCodeWhenNotFailed", 52, 1, 0, 3, 0, Frame(52, Cat({Var(1, {1}), Var(9, {0})}))},
        NormalCase{"FailedIsSentAsItsLowByte", 10, 0, 0x102, 4, 3,
                   Frame(10, Cat({Var(1, {0}), Var(9, {0x02}), Var(10, {4})}))},
        NormalCase{"FailedWithAZeroLowByteStillCarriesTheCode", 10, 0, 0x100, 4, 3,
                   Frame(10, Cat({Var(1, {0}), Var(9, {0x00}), Var(10, {4})}))}),
    [](const ::testing::TestParamInfo<NormalCase>& i) { return std::string(i.param.name); });

TEST_F(ViewerSend, NormalReplyWithoutAnySocketSendsNothing) {
  // Takes away the socket used when there is no entry, so no way to send is left.
  windowInfo[1].viewerSockfd = 0;
  SendNormalReply2VTL(nullptr, &requesterAt, 10, 1, 0, 0);
  ExpectNothingAnywhere();
}

// --- Play replies.

const uint8_t kCam[3] = {0x00, 0x01, 0xFF};

TEST_F(ViewerSend, FailedPlayReplyCarriesTheCameraAndReason9WhileUnreachable) {
  EXPECT_EQ(SendPlayFailed2VTL(nullptr, 0, 3, kCam), 0);
  Bytes want = {0xA0, 0x0A, 0x00, 0x1C, 0x01, 0x04,             // header, length 28, type 4
                0x01, 0x01, 0x00,                               // window 0
                0x28, 0x01, 0x50,                               // camera model
                0x09, 0x01, 0x01,                               // failed
                0x02, 0x09, '0', '0', '1', '0', '0', '2', '2', '5', '6',  // camera identifier
                0x0A, 0x01, 0x09,                               // reason: no rendezvous server yet
                0xFE, 0x01, 0x00};
  ExpectMessage(requester, want, linkAt);
}

TEST_F(ViewerSend, FailedPlayReplyKeepsItsReasonOnceReachable) {
  p2pd_reachable = 3;
  EXPECT_EQ(SendPlayFailed2VTL(nullptr, 1, 3, nullptr), 1);
  ExpectMessage(requester, Frame(4, Cat({Var(1, {1}), Var(40, {0x51}), Var(9, {1}), Var(10, {3})})), linkAt);
}

TEST_F(ViewerSend, FailedPlayReplyFindsTheWindowOfTheEntry) {
  p2pd_reachable = 3;
  SockInfo entry{};
  windowInfo[1].p2pdSockInfo2 = &entry;
  windowInfo[1].replyAddr = viewerAt;  // the window's own requester, not window 0's
  windowInfo[1].viewerSockfd = other;
  EXPECT_EQ(SendPlayFailed2VTL(&entry, -1, 2, kCam), 1);
  ExpectMessage(viewer,
                Frame(4, Cat({Var(1, {1}), Var(40, {0x51}), Var(9, {1}), TextVar(2, "001002256"), Var(10, {2})})),
                otherAt);
  ExpectNothing(requester, requesterAt);
}

// The camera's answer to a play: a P2P packet whose bytes 9..12 name the channel and
// 13..18 carry the camera's time, exactly `len` bytes long on the heap.
std::unique_ptr<uint8_t[]> CameraPacket(int len, uint8_t magic, const uint8_t* vtlId, const Bytes& time) {
  // The parentheses set the bytes to zero, so whatever a case does not fill in has a known value.
  std::unique_ptr<uint8_t[]> p(new uint8_t[len]());
  if (len > 5) p[5] = magic;
  for (int k = 0; k < 4 && 9 + k < len; k++) p[9 + k] = vtlId[k];
  // Filling stops at the packet's end. With a length of 16 only bytes 13 to 15 receive time
  // values, and a sender that reads byte 16 leaves the allocation.
  for (size_t k = 0; k < time.size() && 13 + k < static_cast<size_t>(len); k++) p[13 + k] = time[k];
  return p;
}

TEST_F(ViewerSend, SuccessfulPlayReplyCarriesThePortAndTheCamerasTime) {
  auto pkt = CameraPacket(40, 0x11, windowInfo[1].mediaVtlId, {7, 1, 2, 3, 4, 5});
  // No window and no entry are given, so window 1 is found through the media identity inside the
  // packet. The return value confirms it.
  EXPECT_EQ(SendPlayReply2VTL(0x04D2, pkt.get(), 40, 0, nullptr, -1, 0, kCam), 1);
  Bytes want = Cat({{0xA0, 0x0A, 0x00, 0x1F, 0x01, 0x04},
                    {0x01, 0x01, 0x01},
                    {0x28, 0x01, 0x51},
                    {0x09, 0x01, 0x00},
                    {0x08, 0x02, 0xD2, 0x04},  // port value 0x04D2, low byte first
                    TextVar(17, "7-1-2-3-4-5"),
                    {0xFE, 0x01, 0x00}});
  ExpectMessage(requester, want, linkAt);
}

struct SuccessCase {
  const char* name;
  int len;
  uint8_t magic;
  bool controlId;  // the packet names window 0's control channel instead of its media channel
  Bytes time;
  // Either a window number, or -1 to have the window found through the packet's identity.
  int8_t window;
  Bytes timeVar;  // expected variable 17, or empty
};
void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.name; }

class PlaySuccess : public ViewerSend, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(PlaySuccess, TimeTextOnlyForARealPacketWithTimeInformation) {
  const SuccessCase& c = GetParam();
  const uint8_t* id = c.controlId ? windowInfo[0].controlVtlId : windowInfo[0].mediaVtlId;
  auto pkt = CameraPacket(c.len, c.magic, id, c.time);
  EXPECT_EQ(SendPlayStarted2VTL(nullptr, c.window, htons(8554), pkt.get(), c.len), 0);
  ExpectMessage(requester, Frame(4, Cat({Var(1, {0}), Var(40, {0x50}), Var(9, {0}), Var(8, {0x21, 0x6A}), c.timeVar})),
                linkAt);
}

// Time occupies bytes 13 to 18, so 19 is the shortest packet that holds it, and its first byte
// must be at least 7. Marker 0x44 at byte 5 suppresses the time although the bytes look valid. The
// last three packets end too early for a time; they still get a successful reply, only without
// variable 17. They pass window 0 because not all of them are long enough to name a channel.
INSTANTIATE_TEST_SUITE_P(
    ViewerReply, PlaySuccess,
    ::testing::Values(
        SuccessCase{"PseudoPacketHasNoTime", 40, 0x44, false, {9, 1, 2, 3, 4, 5}, -1, {}},
        SuccessCase{"TimeBelow7IsIncorrect", 40, 0x11, false, {6, 1, 2, 3, 4, 5}, -1, {}},
        SuccessCase{"TimeOf7IsTaken", 19, 0x11, false, {7, 0, 255, 10, 59, 200}, -1, TextVar(17, "7-0-255-10-59-200")},
        SuccessCase{"ControlChannelIdentityFindsTheWindow", 19, 0x11, true, {8, 1, 1, 1, 1, 1}, -1, TextVar(17, "8-1-1-1-1-1")},
        // Given a window, a packet too short for the time is read no further than it goes.
        SuccessCase{"PacketEndingBeforeTheTime", 13, 0x11, false, {}, 0, {}},
        SuccessCase{"PacketEndingInsideTheTime", 16, 0x11, false, {9, 9, 9}, 0, {}},
        SuccessCase{"PacketOfOneByte", 1, 0x11, false, {}, 0, {}}),
    [](const ::testing::TestParamInfo<SuccessCase>& i) { return std::string(i.param.name); });

struct RefusalCase {
  const char* name;
  int rv;
  // A function and not ready arguments, because the window table holds its values only after SetUp
  // has run.
  std::function<int(ViewerSend&)> call;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class PlayRefusal : public ViewerSend, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PlayRefusal, ReturnsItsCodeAndSendsNothing) {
  // A refusal has to show in both ways: the exact code is returned, and neither viewer socket
  // receives anything.
  EXPECT_EQ(GetParam().call(*this), GetParam().rv);
  ExpectNothingAnywhere();
}

int Success(uint16_t port, int len, const uint8_t* vtlId, int8_t window, bool nullPacket = false) {
  auto pkt = CameraPacket(len > 0 ? len : 1, 0x11, vtlId, {7, 1, 1, 1, 1, 1});
  return SendPlayStarted2VTL(nullptr, window, port, nullPacket ? nullptr : pkt.get(), len);
}
const uint8_t kUnknownId[4] = {0x99, 0x98, 0x97, 0x96};

INSTANTIATE_TEST_SUITE_P(
    ViewerReply, PlayRefusal,
    ::testing::Values(
        RefusalCase{"FailureWithoutWindowOrEntry", -1,
                    [](ViewerSend&) { return SendPlayFailed2VTL(nullptr, -1, 3, kCam); }},
        RefusalCase{"FailureForAnEntryOfNoWindow", -3,
                    [](ViewerSend&) {
                      SockInfo stray{};
                      return SendPlayFailed2VTL(&stray, -1, 3, kCam);
                    }},
        RefusalCase{"FailureForAWindowOutsideTheTable", -3,
                    [](ViewerSend&) { return SendPlayFailed2VTL(nullptr, 2, 3, kCam); }},
        RefusalCase{"SuccessWithPortZero", -2, [](ViewerSend&) { return Success(0, 40, windowInfo[0].mediaVtlId, 0); }},
        RefusalCase{"SuccessWithoutPacket", -2,
                    [](ViewerSend&) { return Success(1234, 40, windowInfo[0].mediaVtlId, 0, true); }},
        RefusalCase{"SuccessWithLengthZero", -2, [](ViewerSend&) { return Success(1234, 0, windowInfo[0].mediaVtlId, 0); }},
        RefusalCase{"SuccessForAnUnknownChannel", -3, [](ViewerSend&) { return Success(1234, 40, kUnknownId, -1); }},
        RefusalCase{"SuccessWhosePacketIsTooShortToNameTheChannel", -3,
                    [](ViewerSend&) { return Success(1234, 12, windowInfo[0].mediaVtlId, -1); }},
        RefusalCase{"SuccessForAWindowOutsideTheTable", -3,
                    [](ViewerSend&) { return Success(1234, 40, windowInfo[0].mediaVtlId, 5); }},
        RefusalCase{"SendFailure", -4,
                    [](ViewerSend&) {
                      windowInfo[0].viewerSockfd = 0;
                      return Success(1234, 40, windowInfo[0].mediaVtlId, 0);
                    }}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

// --- 3GPP settings.

// The camera's settings answer, 73 bytes: 63 value 7, 64..65 bit rate (low byte first),
// 66..67 value 4, 68..69 value 5, 70 byte 18, 71 byte 19, 72 byte 69.
Bytes SettingsAnswer(uint16_t rate) {
  // The filler 0xCC is none of the values set below, so a field read from a wrong offset outside
  // them is noticed.
  Bytes a(73, 0xCC);
  a[63] = 0x07;
  a[64] = static_cast<uint8_t>(rate);
  a[65] = static_cast<uint8_t>(rate >> 8);
  // The only value here with its low byte first: 128 is stored as 80 00.
  a[66] = 0x11;
  a[67] = 0x22;
  a[68] = 0x33;
  a[69] = 0x44;
  a[70] = 0x18;
  a[71] = 0x19;
  a[72] = 0x45;
  return a;
}

TEST_F(ViewerSend, SettingsReplyGoesToTheViewerAndMarksTheServersReachable) {
  Bytes a = SettingsAnswer(128);
  // The requester's address is passed, but the reply must go to the viewer's listening port over
  // the indication socket. The two checks at the end cover both sides.
  SendGetSettingsReply2VTL(nullptr, &requesterAt, 50, 1, a.data(), static_cast<int>(a.size()));
  // SetUp left this at 0, so the sender itself raised it: an answer from the camera counts as
  // proof of reachability.
  EXPECT_EQ(p2pd_reachable.load(), 3);
  Bytes want = {0xA0, 0x0A, 0x00, 0x23, 0x01, 0x32,
                0x01, 0x01, 0x01,        // window
                0x04, 0x02, 0x11, 0x22,  // value 4 in the packet's order
                0x05, 0x02, 0x33, 0x44,  // value 5
                0x06, 0x02, 0x00, 0x02,  // 128 kbps is index 2
                0x07, 0x01, 0x07,
                0x12, 0x01, 0x18,
                0x13, 0x01, 0x19,
                0x45, 0x01, 0x45,
                0x09, 0x01, 0x00,
                0xFE, 0x01, 0x00};
  ExpectMessage(viewer, want, indAt);
  ExpectNothing(requester, requesterAt);
}

// The reverse of the settings record's lookup: 32 gives index 0 and 256 gives index 4, sent in two
// bytes with the high one first. A rate of 0 is reported as 5, and an unlisted rate such as 100 as
// 40 00.
TEST_F(ViewerSend, SettingsReplyGivesTheBitRatesIndex) {
  const struct {
    uint16_t rate;
    Bytes var6;
  } cases[] = {{32, {0x00, 0x00}}, {256, {0x00, 0x04}}, {0, {0x00, 0x05}}, {100, {0x40, 0x00}},
               {0x8000, {0x40, 0x00}}};
  for (const auto& c : cases) {
    Bytes a = SettingsAnswer(c.rate);
    // No entry and no address are needed, since this reply uses neither.
    SendGetSettingsReply2VTL(nullptr, nullptr, 50, 0, a.data(), static_cast<int>(a.size()));
    Bytes got = Next(viewer);
    // Makes sure that the slice below, which ends at 21, stays inside the datagram.
    ASSERT_GE(got.size(), 21u);
    // Variable 6 starts at 17: six header bytes, three for the window and four each for variables
    // 4 and 5.
    EXPECT_EQ(Hex(Bytes(got.begin() + 17, got.begin() + 21)), Hex(Cat({{0x06, 0x02}, c.var6}))) << "rate " << c.rate;
  }
}

TEST_F(ViewerSend, SettingsAnswerTooShortSendsNothing) {
  Bytes a = SettingsAnswer(128);
  // One byte short of the 73 needed, on the heap in exactly that size, so a read of byte 72 is
  // caught by the address sanitizer.
  std::unique_ptr<uint8_t[]> cut(new uint8_t[72]);
  memcpy(cut.get(), a.data(), 72);
  SendGetSettingsReply2VTL(nullptr, nullptr, 50, 0, cut.get(), 72);
  // A missing answer is treated like a short one.
  SendGetSettingsReply2VTL(nullptr, nullptr, 50, 0, nullptr, 0);
  ExpectNothingAnywhere();
}

// --- Address indications.

struct IndicationCase {
  const char* name;
  // The message type, and the identifier of the variable that carries the address text.
  uint8_t type, id;
  const char* address;
  // The value -1 means the type is not known; the message then carries the address alone.
  int8_t nat;
  Bytes want;
};
void PrintTo(const IndicationCase& c, std::ostream* os) { *os << c.name; }

class AddressIndication : public ViewerSend, public ::testing::WithParamInterface<IndicationCase> {};

TEST_P(AddressIndication, GoesToTheViewerOnTheIndicationSocket) {
  const IndicationCase& c = GetParam();
  g_nat_type = c.nat;
  // inet_addr returns the address in network byte order, which is the form the sender expects.
  SendIPAddrIndication2VTL(c.type, c.id, inet_addr(c.address));
  ExpectMessage(viewer, c.want, indAt);
}

INSTANTIATE_TEST_SUITE_P(
    ViewerReply, AddressIndication,
    ::testing::Values(
        IndicationCase{"LocalWithoutNatType", 0xC3, 0xC4, "192.168.1.20", -1,
                       Frame(0xC3, TextVar(0xC4, "192.168.1.20"))},
        IndicationCase{"LocalWithNatType", 0xC3, 0xC4, "10.0.0.7", 2,
                       Frame(0xC3, Cat({TextVar(0xC4, "10.0.0.7"), Var(0xC6, {2})}))},
        IndicationCase{"NatTypeZeroIsSent", 0xC4, 0xC5, "203.0.113.255", 0,
                       Frame(0xC4, Cat({TextVar(0xC5, "203.0.113.255"), Var(0xC6, {0})}))},
        IndicationCase{"LongestAddress", 0xC4, 0xC5, "255.255.255.254", 5,
                       Frame(0xC4, Cat({TextVar(0xC5, "255.255.255.254"), Var(0xC6, {5})}))}),
    [](const ::testing::TestParamInfo<IndicationCase>& i) { return std::string(i.param.name); });

// Another thread posts; nothing goes out until the main thread's turn sends it, with the
// NAT type as it was when posted, once, and a later post replaces an unsent one.
TEST_F(ViewerSend, PostedIndicationGoesOutOnceAtTheMainThreadsTurn) {
  g_nat_type = 2;
  std::thread([] { PostIPAddrIndication(0xC4, 0xC5, inet_addr("203.0.113.1")); }).join();
  std::thread([] { PostIPAddrIndication(0xC4, 0xC5, inet_addr("203.0.113.9")); }).join();
  ExpectNothingAnywhere();
  g_nat_type = 4;
  SendPostedIndication();
  ExpectMessage(viewer, Frame(0xC4, Cat({TextVar(0xC5, "203.0.113.9"), Var(0xC6, {2})})), indAt);
  SendPostedIndication();
  ExpectNothingAnywhere();
}

TEST_F(ViewerSend, AddressIndicationForAddressZeroSendsNothing) {
  // A known NAT type alone is not enough to cause a message when there is no address.
  g_nat_type = 1;
  SendIPAddrIndication2VTL(0xC3, 0xC4, 0);
  ExpectNothingAnywhere();
}

// --- Window closed.

// The frame of a window_closed for window w with the reason text (variable 80).
Bytes WindowClosedFrame(uint8_t w, const std::string& reason) {
  Bytes b = {0xA0, 0x0A, 0x00, static_cast<uint8_t>(5 + 3 + 2 + reason.size()), 0x01, 0xF2, 0x01, 0x01, w,
             0x50, static_cast<uint8_t>(reason.size())};
  b.insert(b.end(), reason.begin(), reason.end());
  b.insert(b.end(), {0xFE, 0x01, 0x00});
  return b;
}

TEST_F(ViewerSend, WindowClosedToTheRequester) {
  windowInfo[1].viewerSockfd = other;
  CloseWindow2VTL(1, 1, CloseReason::CAMERA);
  ExpectMessage(requester,
                {0xA0, 0x0A, 0x00, 0x10, 0x01, 0xF2, 0x01, 0x01, 0x01, 0x50, 0x06, 'c', 'a', 'm', 'e', 'r', 'a',
                 0xFE, 0x01, 0x00},
                otherAt);
  ExpectNothing(viewer, viewerAt);
}

TEST_F(ViewerSend, WindowClosedToTheViewer) {
  CloseWindow2VTL(0, 0, CloseReason::NETWORK);
  ExpectMessage(viewer,
                {0xA0, 0x0A, 0x00, 0x11, 0x01, 0xF2, 0x01, 0x01, 0x00, 0x50, 0x07, 'n', 'e', 't', 'w', 'o', 'r', 'k',
                 0xFE, 0x01, 0x00},
                indAt);
  ExpectNothing(requester, requesterAt);
}

TEST_F(ViewerSend, WindowClosedCarriesEachReasonAsItsText) {
  const struct {
    CloseReason reason;
    const char* text;
  } cases[] = {{CloseReason::CAMERA, "camera"},
               {CloseReason::PLAYER, "player"},
               {CloseReason::NETWORK, "network"},
               {CloseReason::RELAY, "relay"},
               {CloseReason::VIEWER, "viewer"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CloseWindow2VTL(1, 0, c.reason);
    ExpectMessage(viewer, WindowClosedFrame(1, c.text), indAt);
  }
}

TEST_F(ViewerSend, WindowClosedToTheRequesterOfAWindowOutsideTheTableSendsNothing) {
  CloseWindow2VTL(7, 1, CloseReason::VIEWER);
  ExpectNothingAnywhere();
}

}  // namespace
