// SocketOpenBind: the order in which ports are tried when the wanted one is taken, and
// the rule that keeps the number of digits.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

#include "media/socket_bind.h"
#include "platform/net.h"

// Fixed ports below the ephemeral range, each used by one test only, so that tests run
// in parallel do not meet.
namespace {
// Holds 127.0.0.1 UDP ports for the duration of a case.
class TakenPorts {
 public:
  explicit TakenPorts(const std::vector<int>& ports) {
    for (int p : ports) {
      SOCKET s = SockUdp();
      if (SockBind(s, htonl(INADDR_LOOPBACK), static_cast<uint16_t>(p)) != 0)
        ADD_FAILURE() << "port " << p << " is in use on this machine; the case cannot hold it";
      held_.push_back(s);
    }
  }
  ~TakenPorts() {
    for (SOCKET s : held_) SockClose(s);
  }

 private:
  std::vector<SOCKET> held_;
};

uint16_t BoundPort(SOCKET s) {
  sockaddr_in a{};
  SockLocalAddr(s, &a);
  return ntohs(a.sin_port);
}

struct BindCase {
  const char* name;
  std::vector<int> taken;
  int wanted, step, retries;
  int rv;
  int port;  // the port bound (rv 0, 1 or -3)
};

const BindCase BIND_CASES[] = {
    {"the wanted port when free", {}, 26970, 10, 10, 0, 26970},
    {"one step up when taken", {26970}, 26970, 10, 10, 1, 26980},
    {"further steps up", {26970, 26980}, 26970, 10, 10, 1, 26990},
    {"9995: 10005 has five digits, so the search turns to 9985", {9995}, 9995, 10, 10, 1, 9985},
    {"after the turn it keeps going down", {9995, 9985}, 9995, 10, 10, 1, 9975},
    {"a negative step turns upward", {10005}, 10005, -10, 10, 1, 10015},
    {"gives up after more failures than retries", {26970, 26980, 26990}, 26970, 10, 2, -2, 0},
    {"no retries: one bind only", {26970}, 26970, 10, 0, -2, 0},
    {"both directions change the digits: bound all the same, -3", {9999}, 9999, -9990, 1, -3, 19989},
};

void TryCase(const BindCase& c) {
  TakenPorts held(c.taken);
  SOCKET s = 0;
  uint16_t port = static_cast<uint16_t>(c.wanted);
  int rv = SocketOpenBind(SOCK_DGRAM, &s, "127.0.0.1", &port, c.step, c.retries);
  EXPECT_EQ(rv, c.rv);
  if (c.rv == 0 || c.rv == 1 || c.rv == -3) {
    ASSERT_GT(s, 0);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(BoundPort(s), c.port);
  } else {
    EXPECT_EQ(s, 0);
    EXPECT_EQ(port, c.wanted) << "the port is written back only when bound";
  }
  if (s > 0) SockClose(s);
}

TEST(MediaSocketOpenBind, TriesPortsInOrder) {
  for (const BindCase& c : BIND_CASES) {
    SCOPED_TRACE(c.name);
    TryCase(c);
  }
}

TEST(MediaSocketOpenBind, ClosesTheSocketItHoldsFirst) {
  // The socket passed in holds the wanted port; it is closed before the search, so the
  // port is free again and taken as wanted.
  SOCKET s = 0;
  uint16_t port = 27970;
  ASSERT_EQ(SocketOpenBind(SOCK_DGRAM, &s, "127.0.0.1", &port, 10, 0), 0);
  ASSERT_EQ(SocketOpenBind(SOCK_DGRAM, &s, "127.0.0.1", &port, 10, 0), 0);
  EXPECT_EQ(BoundPort(s), 27970);
  SockClose(s);
}

TEST(MediaSocketOpenBind, MakesStreamSocketsToo) {
  SOCKET s = 0;
  uint16_t port = 27980;
  ASSERT_EQ(SocketOpenBind(SOCK_STREAM, &s, "127.0.0.1", &port, 10, 0), 0);
  EXPECT_EQ(SockListen(s, 1), 0) << "a TCP socket can listen, a UDP one cannot";
  SockClose(s);
}
}  // namespace
