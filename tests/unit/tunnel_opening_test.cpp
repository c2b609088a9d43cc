// The open of a tunnel as steps that never wait: each tunnel keeps its own time-outs,
// so one that is stuck holds up nothing else.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/readset.h"
#include "support/fake_clock.h"
#include "support/tunnel_server.h"
#include "transport/http_connect.h"
#include "transport/tunnel_opening.h"

namespace {

using support::ReadHead;

// A listener on loopback. Stuck() fills its accept queue (backlog 0, one connection
// never accepted), so the kernel drops the SYNs of the next connects: they stay under
// way, as towards a relay whose SYNs are filtered.
class Listener {
 public:
  explicit Listener(int backlog = 4) {
    fd_ = support::TcpListenerOn(backlog, &port_);
  }
  ~Listener() {
    for (int fd : {fd_, filler_, accepted_[0], accepted_[1]})
      if (fd >= 0) close(fd);
  }
  void Stuck() {
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = MakeAddr(htonl(INADDR_LOOPBACK), htons(port_));
    ASSERT_EQ(connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // The next connection (the POST first, then the GET) with its request head.
  int Accept(std::string* head) {
    int fd = accept(fd_, nullptr, nullptr);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    accepted_[count_++ % 2] = fd;
    if (head) *head = ReadHead(fd);
    return fd;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, filler_ = -1, count_ = 0;
  uint16_t port_ = 0;
  int accepted_[2] = {-1, -1};
};

class TunnelOpeningTest : public ::testing::Test {
 protected:
  void SetUp() override { support::UseFakeClock(); }
  void TearDown() override {
    support::UseRealClock();
    for (TunnelOpening& o : opens_)
      if (o.tunnel) tunnel_destroy(o.tunnel);
  }
  TunnelOpening* Start(int i, int port) {
    TunnelOpening& o = opens_[i];
    Tunnel* t = tunnel_new_client("127.0.0.1", port, nullptr, 0, TUNNEL_CONTENT_LENGTH);
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(tunnel_open_start(&o, t), 0);
    return &o;
  }
  // One turn of the loop for the opens started: a wait of at most 100 ms (real time) on
  // their sockets, then a step of each; the results by index.
  void Turn(int results[2]) {
    ReadSet set;
    ReadSetZero(&set);
    for (TunnelOpening& o : opens_) {
      if (!o.tunnel || o.step == OpenStep::OPEN || o.step == OpenStep::FAILED) continue;
      bool connecting = false;
      const SOCKET s = tunnel_open_socket(&o, &connecting);
      connecting ? ReadSetAddConnect(&set, s) : ReadSetAdd(&set, s);
    }
    const bool waited = SockSelect(0, &set, 100000) > 0;
    for (int i = 0; i < 2; i++) {
      TunnelOpening& o = opens_[i];
      results[i] = 0;
      if (!o.tunnel) continue;
      bool connecting = false;
      const SOCKET s = tunnel_open_socket(&o, &connecting);
      const bool ready = waited && s > 0 && (connecting ? ReadSetConnectDone(&set, s) : ReadSetHas(&set, s));
      results[i] = tunnel_open_step(&o, ready);
    }
  }
  // Turns until open i reaches step (at most 50).
  bool TurnUntil(int i, OpenStep step) {
    int results[2];
    for (int turn = 0; turn < 50 && opens_[i].step != step; turn++) Turn(results);
    return opens_[i].step == step;
  }
  TunnelOpening opens_[2] = {};
};

TEST_F(TunnelOpeningTest, AStuckConnectTimesOutOnlyItsOwnTunnelWhileAnotherOpens) {
  Listener dropping(0), relay;
  dropping.Stuck();
  TunnelOpening* stuck = Start(0, dropping.port());
  TunnelOpening* good = Start(1, relay.port());
  ASSERT_TRUE(TurnUntil(1, OpenStep::AWAIT_HEAD));
  std::string postHead, getHead;
  relay.Accept(&postHead);
  const int get = relay.Accept(&getHead);
  EXPECT_EQ(postHead.rfind("POST /index.html?crap=", 0), 0u) << postHead;
  EXPECT_EQ(getHead.rfind("GET /index.html?crap=", 0), 0u) << getHead;
  const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
  ASSERT_EQ(send(get, ok.data(), ok.size(), 0), static_cast<ssize_t>(ok.size()));
  ASSERT_TRUE(TurnUntil(1, OpenStep::OPEN));
  EXPECT_EQ(stuck->step, OpenStep::OUT_CONNECTING) << "the stuck connect is still under way";
  EXPECT_EQ(tunnel_open_step(good, false), 1);

  // Just before its connect time the stuck one still waits; at it, it fails alone.
  support::fakeNowMs += TUNNEL_CONNECT_TIMEOUT_MS - 1;
  EXPECT_EQ(tunnel_open_step(stuck, false), 0);
  support::fakeNowMs += 1;
  EXPECT_EQ(tunnel_open_step(stuck, false), -1);
  EXPECT_EQ(TunnelIo(stuck->tunnel)->out_fd, INVALID_SOCKET) << "its socket is closed";
  EXPECT_EQ(tunnel_open_step(good, false), 1);
}

struct HeadCase {
  const char* name;
  std::string head;     // what the relay answers the GET with
  int64_t beforeMs;     // the fake time that passes before it comes
  int want;             // the open's result
};

TEST_F(TunnelOpeningTest, TheGetsResponseHeadHasItsDeadlineFromTheGet) {
  const HeadCase cases[] = {
      {"silent: fails at the deadline", "", HTTP_RESPONSE_DEADLINE_MS + 1, -1},
      {"a head just within the deadline opens", "HTTP/1.1 200 OK\r\n\r\n", HTTP_RESPONSE_DEADLINE_MS, 1},
      {"a refusal fails at once", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 0, -1},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    opens_[0] = {};
    Listener relay;
    TunnelOpening* o = Start(0, relay.port());
    ASSERT_TRUE(TurnUntil(0, OpenStep::AWAIT_HEAD));
    relay.Accept(nullptr);
    const int get = relay.Accept(nullptr);
    EXPECT_EQ(tunnel_open_step(o, false), 0) << "waiting for the head";
    support::fakeNowMs += c.beforeMs;
    if (!c.head.empty()) {
      ASSERT_EQ(send(get, c.head.data(), c.head.size(), 0), static_cast<ssize_t>(c.head.size()));
      pollfd p{TunnelIo(o->tunnel)->in_fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 2000), 1);
    }
    EXPECT_EQ(tunnel_open_step(o, !c.head.empty()), c.want);
    tunnel_destroy(o->tunnel);
    o->tunnel = nullptr;
  }
}

TEST_F(TunnelOpeningTest, AHeadThatComesAByteAtATimeWithinTheDeadlineOpensAndKeepsTheFrameBehindIt) {
  Listener relay;
  TunnelOpening* o = Start(0, relay.port());
  ASSERT_TRUE(TurnUntil(0, OpenStep::AWAIT_HEAD));
  relay.Accept(nullptr);
  const int get = relay.Accept(nullptr);
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
  const int64_t step = (HTTP_RESPONSE_DEADLINE_MS - 1) / static_cast<int64_t>(head.size());
  for (size_t i = 0; i < head.size(); i++) {
    ASSERT_EQ(send(get, &head[i], 1, 0), 1);
    pollfd p{TunnelIo(o->tunnel)->in_fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    support::fakeNowMs += step;
    const int r = tunnel_open_step(o, true);
    ASSERT_EQ(r, i + 1 < head.size() ? 0 : 1) << "byte " << i;
  }
  // A frame that follows the head is the frame reader's.
  const std::string frame("\x08\x00\x02" "hi", 5);
  ASSERT_EQ(send(get, frame.data(), frame.size(), 0), 5);
  pollfd p{TunnelIo(o->tunnel)->in_fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_EQ(tunnel_read(o->tunnel), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(TunnelIo(o->tunnel)->buf), 2), "hi");
}

TEST_F(TunnelOpeningTest, AConnectRefusedFailsTheOpenAtOnce) {
  Start(0, support::ClosedTcpPort());
  int results[2] = {};
  for (int turn = 0; turn < 50 && results[0] == 0; turn++) Turn(results);
  EXPECT_EQ(results[0], -1);
}

}  // namespace
