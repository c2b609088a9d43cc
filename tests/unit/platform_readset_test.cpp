// The counted read set and select over it.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "platform/net.h"
#include "platform/readset.h"

namespace {
TEST(PlatformReadSet, HoldsAtMost64DistinctHandles) {
  ReadSet set;
  ReadSetZero(&set);
  for (int i = 1; i <= 70; i++) ReadSetAdd(&set, i);
  EXPECT_EQ(set.fd_count, READ_SET_MAX);
  EXPECT_EQ(ReadSetAdd(&set, 3), 0) << "a handle already held is not a failure";
  EXPECT_EQ(ReadSetAdd(&set, 99), -1);
}

TEST(PlatformReadSet, RemoveTakesTheFirstEqualHandleAndKeepsOrder) {
  ReadSet set;
  ReadSetZero(&set);
  for (SOCKET s : {4, 5, 6, 7}) ReadSetAdd(&set, s);
  ReadSetRemove(&set, 5);
  ASSERT_EQ(set.fd_count, 3u);
  EXPECT_EQ(set.fd_array[0], 4);
  EXPECT_EQ(set.fd_array[1], 6);
  EXPECT_EQ(set.fd_array[2], 7);
  ReadSetRemove(&set, 42);
  EXPECT_EQ(set.fd_count, 3u);
}

TEST(PlatformReadSet, SelectLeavesOnlyTheReadableHandles) {
  SOCKET quiet = SockUdp(), busy = SockUdp();
  ASSERT_EQ(SockBind(quiet, htonl(INADDR_LOOPBACK), 0), 0);
  ASSERT_EQ(SockBind(busy, htonl(INADDR_LOOPBACK), 0), 0);
  sockaddr_in to{};
  SockLocalAddr(busy, &to);
  ASSERT_EQ(SockSendTo(quiet, "x", 1, &to), 1);
  ReadSet set;
  ReadSetZero(&set);
  ReadSetAdd(&set, quiet);
  ReadSetAdd(&set, busy);
  EXPECT_EQ(SockSelect(0, &set, 1000000), 1);
  ASSERT_EQ(set.fd_count, 1u);
  EXPECT_EQ(set.fd_array[0], busy);
  ReadSetZero(&set);
  ReadSetAdd(&set, quiet);
  EXPECT_EQ(SockSelect(0, &set, 1000), 0);
  SockClose(quiet);
  SockClose(busy);
}

TEST(PlatformNet, ATruncatedDatagramIsAFailedRead) {
  SOCKET rx = SockUdp(), tx = SockUdp();
  ASSERT_EQ(SockBind(rx, htonl(INADDR_LOOPBACK), 0), 0);
  sockaddr_in to{};
  SockLocalAddr(rx, &to);
  char big[100] = {};
  ASSERT_EQ(SockSendTo(tx, big, sizeof(big), &to), 100);
  char small[10];
  EXPECT_EQ(SockRecvFrom(rx, small, sizeof(small), nullptr, nullptr), SOCKET_ERROR);
  EXPECT_EQ(SockLastError(), WSAEMSGSIZE);
  SockClose(rx);
  SockClose(tx);
}

TEST(PlatformNet, ErrnoValuesMapToSocketCodes) {
  struct { int err; int code; } cases[] = {
      {EAGAIN, WSAEWOULDBLOCK}, {EHOSTUNREACH, WSAEHOSTUNREACH}, {ECONNREFUSED, WSAECONNREFUSED},
      {EADDRINUSE, WSAEADDRINUSE}, {EPIPE, 32}, {ECONNRESET, WSAECONNRESET},
  };
  for (auto c : cases) EXPECT_EQ(SockErrorFromErrno(c.err), c.code) << c.err;
}

TEST(PlatformNet, BindingABusyPortReportsAddressInUse) {
  SOCKET a = SockUdp(), b = SockUdp();
  ASSERT_EQ(SockBind(a, htonl(INADDR_LOOPBACK), 0), 0);
  sockaddr_in at{};
  SockLocalAddr(a, &at);
  EXPECT_EQ(SockBind(b, htonl(INADDR_LOOPBACK), ntohs(at.sin_port)), SOCKET_ERROR);
  EXPECT_EQ(SockLastError(), WSAEADDRINUSE);
  SockClose(a);
  SockClose(b);
}

TEST(PlatformNet, SendingToAddressZeroFailsInsteadOfReachingThisHost) {
  SOCKET rx = SockUdp(), tx = SockUdp();
  ASSERT_EQ(SockBind(rx, htonl(INADDR_ANY), 0), 0);
  sockaddr_in at{};
  SockLocalAddr(rx, &at);
  sockaddr_in zero = MakeAddr(0, at.sin_port);
  EXPECT_EQ(SockSendTo(tx, "x", 1, &zero), SOCKET_ERROR);
  EXPECT_EQ(SockLastError(), WSAEADDRNOTAVAIL);
  SockClose(rx);
  SockClose(tx);
}
}  // namespace
