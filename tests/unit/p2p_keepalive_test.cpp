// Keep-alives of an established channel: on the control channel, and over the media
// channel of a fast-connect camera. A fake clock stands for the time, so each loop turn
// is 200 ms of it; loopback sockets stand for the camera and the viewer.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/service.h"
#include "core/states.h"
#include "core/tables.h"
#include "media/rtsp_context.h"
#include "p2p/control_msg.h"
#include "p2p/p2p_msg.h"
#include "p2p/packet.h"
#include "p2p/retransmit.h"
#include "platform/net.h"
#include "platform/readset.h"
#include "platform/system.h"
#include "rendezvous/p2pd_state.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// The service's clock, moved by the test: milliseconds since 1970.
int64_t fakeNowMs = 0;
uint64_t FakeUtc() { return 116444736000000000ULL + static_cast<uint64_t>(fakeNowMs) * 10000; }

// A UDP socket on loopback that plays one outside party.
class Peer {
 public:
  Peer() {
    fd_ = SockUdp();
    EXPECT_EQ(SockBind(fd_, Ip("127.0.0.1"), 0), 0);
    SockLocalAddr(fd_, &addr_);
  }
  ~Peer() { SockClose(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  const sockaddr_in& addr() const { return addr_; }

  // The next datagram, if one is queued: loopback delivery is done when sendto returns.
  std::optional<Bytes> Take() {
    ReadSet set;
    ReadSetZero(&set);
    ReadSetAdd(&set, fd_);
    if (SockSelect(fd_ + 1, &set, 0) <= 0) return std::nullopt;
    uint8_t buf[2048];
    sockaddr_in src{};
    int slen = sizeof(src);
    int n = SockRecvFrom(fd_, buf, sizeof buf, &src, &slen);
    if (n <= 0) return std::nullopt;
    return Bytes(buf, buf + n);
  }
  std::vector<Bytes> TakeAll() {
    std::vector<Bytes> all;
    while (auto d = Take()) all.push_back(*d);
    return all;
  }

 private:
  SOCKET fd_ = INVALID_SOCKET;
  sockaddr_in addr_{};
};

// The request inside a datagram to the camera, unscrambled; over the media channel it
// follows the marker.
Bytes Request(const Bytes& d, bool overMedia = false) {
  const size_t at = overMedia ? CONTROL_OVER_MEDIA_MARKER_LEN : 0;
  if (d.size() < at) return {};
  Bytes b(d.begin() + static_cast<long>(at), d.end());
  if (DecryptPkt(b.data(), static_cast<uint16_t>(b.size())) != 0) return {};
  return b;
}

uint8_t ViewerType(const Bytes& f) { return f.size() > 5 ? f[5] : 0; }
// The value of a one-byte viewer variable, or -1.
int ViewerByte(const Bytes& f, uint8_t id) {
  for (size_t i = 6; i + 2 < f.size() && f[i] != 0xFE; i += 2 + f[i + 1])
    if (f[i] == id && f[i + 1] == 1) return f[i + 2];
  return -1;
}

constexpr uint8_t kWindowClosed = 242;
const uint8_t kCam[3] = {0x10, 0x20, 0x30};
const uint8_t kMediaId[4] = {0x11, 0x22, 0x33, 0x44};
const uint8_t kControlId[4] = {0x55, 0x66, 0x77, 0x88};
constexpr int64_t kStart = 1767168000000;  // any time will do

// What the camera received, with the time since the answer that started the count.
struct Sent {
  int64_t at;
  Bytes bytes;
};

class P2pKeepAliveTest : public ::testing::Test {
 protected:
  Peer camera;
  Peer viewer;
  SOCKET viewerLink = 0;

  void SetUp() override {
    fakeNowMs = kStart;
    SetUtcClockForTest(FakeUtc);
    ClearTables();
    ReadSetZero(&g_readSet);
    ResetRtspContext();
    logSinks = 0;
    logCategories = 0xFFFFFFFFu;  // every line formatted, none written
    p2pd_reachable = 3;
    viewerLink = SockUdp();
    sockfd2ap = SockUdp();
    viewerAddr = viewer.addr();
    WindowInfo& win = windowInfo[0];
    win.viewerSockfd = viewerLink;
    win.replyAddr = viewer.addr();
    memcpy(win.cam_id, kCam, 3);
    memcpy(win.mediaVtlId, kMediaId, 4);
    memcpy(win.controlVtlId, kControlId, 4);
  }
  void TearDown() override {
    for (SockInfo& e : sockInfo)
      if (e.inUse) FreeSockInfo(&e);
    ClearTables();
    ResetRtspContext();
    SockClose(viewerLink);
    SockClose(sockfd2ap);
    sockfd2ap = 0;
    logCategories = 0;
    p2pd_reachable = 0;
    SetUtcClockForTest(nullptr);
  }

  // Channel ch of window 0 in state, talking to the camera.
  SockInfo* Channel(uint8_t ch, uint8_t state) {
    SockInfo* e = GetFreeSockInfo("test channel");
    e->sockfd = SockUdp();
    EXPECT_EQ(SockBind(e->sockfd, Ip("127.0.0.1"), 0), 0);
    e->linkKind = LINK_NETWORK;
    e->state = state;
    e->sockfd_type = SOCK_TYPE_P2P;
    e->ch_type = ch;
    e->seqno = 40;
    memcpy(e->vtl_id, ch == CH_MEDIA ? kMediaId : kControlId, 4);
    e->peer = camera.addr();
    (ch == CH_MEDIA ? windowInfo[0].mediaSockInfo : windowInfo[0].controlSockInfo) = e;
    return e;
  }

  // The camera's answer to e's last request, as the main loop hands it on.
  static Bytes Answer(const SockInfo* e, uint8_t op) {
    Bytes p(32, 0);
    p[PKT_LENGTH] = 32;
    p[PKT_SEQNO] = e->seqno;
    p[PKT_OP] = op;
    p[PKT_VERSION] = 1;
    p[PKT_MAGIC] = IPC_MAGIC_ID;
    memcpy(&p[6], kCam, 3);
    memcpy(&p[9], e->vtl_id, 4);
    return p;
  }
  // The same answer over the media channel: the marker, then the scrambled packet.
  static Bytes AnswerOverMedia(const SockInfo* e, uint8_t op) {
    Bytes p = Answer(e, op);
    p[PKT_KEY] = 0x3A;
    EncryptPkt(p.data(), static_cast<uint16_t>(p.size()));
    Bytes d(CONTROL_OVER_MEDIA_MARKER_LEN, CONTROL_OVER_MEDIA_MARKER);
    d.insert(d.end(), p.begin(), p.end());
    return d;
  }

  // A datagram from the camera through the main loop (scrambled unless raw).
  void Loop(SockInfo* e, const Bytes& datagram, bool scramble) {
    static uint8_t buf[MAIN_LOOP_RX_BUF];
    memset(buf, 0, sizeof buf);
    memcpy(buf, datagram.data(), datagram.size());
    if (scramble) {
      buf[PKT_KEY] = 0x5B;
      EncryptPkt(buf, static_cast<uint16_t>(datagram.size()));
    }
    sockaddr_in src = camera.addr();
    DispatchDatagram(SockIndex(e), buf, static_cast<int>(datagram.size()), &src);
  }

  // Loop turns of 200 ms up to `until` ms after `from`; what the camera got, and when.
  std::vector<Sent> Run(int64_t from, int64_t until) {
    std::vector<Sent> sent;
    while (fakeNowMs < from + until) {
      fakeNowMs += 200;
      RetransmitCheck(sockInfo);
      for (Bytes& d : camera.TakeAll()) sent.push_back({fakeNowMs - from, d});
    }
    return sent;
  }

  static std::vector<int64_t> Times(const std::vector<Sent>& sent) {
    std::vector<int64_t> t;
    for (const Sent& s : sent) t.push_back(s.at);
    return t;
  }
};

class P2pKeepAliveControl : public P2pKeepAliveTest {};
class P2pKeepAliveMedia : public P2pKeepAliveTest {};

const std::vector<int64_t> kKeepAliveTimes = {10000, 11000, 12000, 13000, 14000};

TEST_F(P2pKeepAliveControl, FiveUnansweredKeepAlivesStopAndCloseTheWindow) {
  SockInfo* media = Channel(CH_MEDIA, STATE_STREAMING);
  SockInfo* c = Channel(CH_CONTROL, STATE_CONTROL);
  Loop(c, Answer(c, CONF_OP), true);  // the control channel is confirmed: the first keep-alive
  auto first = camera.Take();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(Request(*first)[PKT_OP], KEEP_ALIVE_REQ_OP);
  Loop(c, Answer(c, KEEP_ALIVE_RESP_OP), true);
  const int64_t answered = fakeNowMs;

  std::vector<Sent> sent = Run(answered, 15000);
  ASSERT_GE(sent.size(), 5u);
  std::vector<Sent> keepAlives(sent.begin(), sent.begin() + 5);
  EXPECT_EQ(Times(keepAlives), kKeepAliveTimes);
  for (const Sent& s : keepAlives) EXPECT_EQ(s.bytes, *first) << "the same keep-alive, same seqno and key";

  // At 15 s: stop and close, each twice, and the window is gone.
  std::vector<Sent> last(sent.begin() + 5, sent.end());
  ASSERT_EQ(last.size(), 4u);
  const uint8_t ops[4] = {STOP_OP, STOP_OP, CLOSE_OP, CLOSE_OP};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(last[i].at, 15000);
    Bytes r = Request(last[i].bytes);
    ASSERT_EQ(r.size(), 44u);
    EXPECT_EQ(r[PKT_OP], ops[i]);
    EXPECT_EQ(Bytes(&r[9], &r[13]), Bytes(kControlId, kControlId + 4));
    EXPECT_EQ(Bytes(&r[13], &r[17]), Bytes(kMediaId, kMediaId + 4)) << "media-id choice 1";
  }
  auto closed = viewer.Take();
  ASSERT_TRUE(closed.has_value()) << "the viewer is told";
  EXPECT_EQ(ViewerType(*closed), kWindowClosed);
  EXPECT_EQ(ViewerByte(*closed, 1), 0);
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
  EXPECT_FALSE(c->inUse);
  EXPECT_FALSE(media->inUse);
}

TEST_F(P2pKeepAliveMedia, FiveUnansweredKeepAlivesCloseTheWindowAndTellTheViewer) {
  SockInfo* m = Channel(CH_MEDIA, STATE_PLAY);
  m->fastConnect = 1;
  Loop(m, Answer(m, CONF_OP), true);  // play confirmed: the keep-alive runs over the media channel
  auto playReply = viewer.Take();
  ASSERT_TRUE(playReply.has_value());
  ASSERT_EQ(m->state, STATE_STREAMING);
  auto first = camera.Take();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 48u);

  // No answer yet: the first resend comes 10 s after the confirmation; an answer then
  // starts the count again.
  std::vector<Sent> before = Run(fakeNowMs, 10000);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].at, 10000);
  fakeNowMs += 200;
  Loop(m, AnswerOverMedia(m, KEEP_ALIVE_RESP_OP), false);  // a streaming entry: not unscrambled by the loop
  const int64_t answered = fakeNowMs;

  std::vector<Sent> sent = Run(answered, 15000);
  EXPECT_EQ(Times(sent), kKeepAliveTimes) << "nothing but the five keep-alives, nothing at 15 s";
  for (const Sent& s : sent) EXPECT_EQ(s.bytes, *first) << "the first keep-alive is the one resent";
  EXPECT_FALSE(m->inUse);
  EXPECT_EQ(windowInfo[0].mediaSockInfo, nullptr);
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
  auto closed = viewer.Take();
  ASSERT_TRUE(closed.has_value()) << "the viewer learns that its window closed";
  EXPECT_EQ(ViewerType(*closed), kWindowClosed);
  EXPECT_EQ(ViewerByte(*closed, 1), 0);
}

TEST_F(P2pKeepAliveMedia, UnansweredControlRequestFallsBackToTheKeepAlive) {
  SockInfo* m = Channel(CH_MEDIA, STATE_STREAMING);
  m->fastConnect = 1;
  ASSERT_EQ(ControlMsg2IPCOverMediaCH(m, 0, KEEP_ALIVE_REQ_OP, STATE_KEEP_ALIVE, nullptr), 0);
  Bytes keepAlive = camera.Take().value_or(Bytes{});
  m->nextTx = UINT64_MAX;  // no RTSP request waits on the entry
  const int64_t t0 = fakeNowMs;
  ASSERT_EQ(ControlMsg2IPCOverMediaCH(m, 0, STOP_OP, STATE_STOP, nullptr), 0);
  std::vector<Bytes> stop = camera.TakeAll();
  ASSERT_EQ(stop.size(), 2u);

  std::vector<Sent> sent = Run(t0, 8000);
  const std::vector<int64_t> times = {1000, 2000, 3000, 5000, 6000, 7000};
  EXPECT_EQ(Times(sent), times) << "three tries of the stop, a pause, three keep-alives";
  for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(sent[i].bytes, i < 3 ? stop[0] : keepAlive) << i;
  EXPECT_FALSE(m->inUse) << "the keep-alive is lost at 8 s";
  EXPECT_EQ(ViewerType(viewer.Take().value_or(Bytes{})), kWindowClosed);
}

TEST_F(P2pKeepAliveMedia, CameraCloseEndsTheWindow) {
  SockInfo* m = Channel(CH_MEDIA, STATE_STREAMING);
  m->fastConnect = 1;
  Bytes close = AnswerOverMedia(m, CLOSE_OP);
  EXPECT_EQ(HandleControlMsgOverMedia(m, close.data(), static_cast<int>(close.size())), 0);
  EXPECT_EQ(ViewerType(viewer.Take().value_or(Bytes{})), kWindowClosed);
  EXPECT_EQ(windowInfo[0].viewerSockfd, 0);
  EXPECT_FALSE(m->inUse);
}

// The camera's answers over the media channel and what they do to the exchange.
struct AnswerCase {
  const char* name;
  uint8_t op;
  bool scrambled;  // false: the request part does not unscramble
  int rv;
  uint8_t ctrlState;
  int8_t ctrlCnt;
  int64_t nextIn;  // ctrlNextTx after it, from now
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

constexpr int64_t kDueIn = 700;  // when the next try was due before the answer
const AnswerCase kAnswers[] = {
    {"a keep-alive answer puts the next keep-alive 10 s ahead", KEEP_ALIVE_RESP_OP, true, 0, STATE_STOP, 5, 10000},
    {"a confirmation returns to keep-alive", CONTROL_CONF_OP, true, 0, STATE_HT_KEEP_ALIVE, 5, kDueIn},
    {"a notice returns to keep-alive", CONTROL_NOTICE_OP, true, 0, STATE_HT_KEEP_ALIVE, 5, kDueIn},
    {"answer 132 returns to keep-alive", 132, true, 0, STATE_HT_KEEP_ALIVE, 5, kDueIn},
    {"answer 136 returns to keep-alive", 136, true, 0, STATE_HT_KEEP_ALIVE, 5, kDueIn},
    {"answer 138 returns to keep-alive", 138, true, 0, STATE_HT_KEEP_ALIVE, 5, kDueIn},
    {"another opcode changes nothing", CONF_OP, true, 0, STATE_STOP, 1, kDueIn},
    {"a request part that does not unscramble is dropped", KEEP_ALIVE_RESP_OP, false, -1, STATE_STOP, 1, kDueIn},
};

class P2pKeepAliveMediaAnswer : public P2pKeepAliveTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(P2pKeepAliveMediaAnswer, MovesTheExchange) {
  const AnswerCase& c = GetParam();
  SockInfo* m = Channel(CH_MEDIA, STATE_STREAMING);
  m->fastConnect = 1;
  m->ctrlState = STATE_STOP;  // a stop over the media channel on its last try
  m->ctrlCnt = 1;
  m->ctrlNextTx = static_cast<uint64_t>(fakeNowMs + kDueIn);
  Bytes d = AnswerOverMedia(m, c.op);
  if (!c.scrambled) d.back() ^= 0x5A;  // the checksum no longer holds
  EXPECT_EQ(HandleControlMsgOverMedia(m, d.data(), static_cast<int>(d.size())), c.rv);
  EXPECT_EQ(m->ctrlState, c.ctrlState);
  EXPECT_EQ(m->ctrlCnt, c.ctrlCnt);
  EXPECT_EQ(m->ctrlNextTx, static_cast<uint64_t>(fakeNowMs + c.nextIn));
  EXPECT_EQ(m->state, STATE_STREAMING);
  EXPECT_FALSE(viewer.Take().has_value());
}

TEST_F(P2pKeepAliveMedia, AnswerOnATunnelChannelIsReadAsItCame) {
  SockInfo* m = Channel(CH_MEDIA, STATE_HT_FW_VIDEO);
  m->sockfd_type = SOCK_TYPE_HTTP_TUNNEL;  // the tunnel thread has unscrambled it
  m->fastConnect = 1;
  Bytes d(CONTROL_OVER_MEDIA_MARKER_LEN, CONTROL_OVER_MEDIA_MARKER);
  Bytes p = Answer(m, KEEP_ALIVE_RESP_OP);
  d.insert(d.end(), p.begin(), p.end());
  EXPECT_EQ(HandleControlMsgOverMedia(m, d.data(), static_cast<int>(d.size())), 0);
  EXPECT_EQ(m->ctrlCnt, 5);
  EXPECT_EQ(m->ctrlNextTx, static_cast<uint64_t>(fakeNowMs + 10000));
}

INSTANTIATE_TEST_SUITE_P(P2pKeepAlive, P2pKeepAliveMediaAnswer, ::testing::ValuesIn(kAnswers));

}  // namespace
