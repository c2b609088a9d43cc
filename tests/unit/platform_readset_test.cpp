// The counted read set and select over it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/net.h"
#include "platform/readset.h"
#include "support/tcp_listener.h"

namespace {
// Handles 1 to 70 are offered and those past the limit are refused. In the full set, 3 is already
// held and gives 0, while 99 would need a new place and gives -1.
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
  // Removing a handle the set does not hold changes nothing.
  ReadSetRemove(&set, 42);
  EXPECT_EQ(set.fd_count, 3u);
}

TEST(PlatformReadSet, SelectLeavesOnlyTheReadableHandles) {
  // Port 0 lets the system pick a free port for each socket. The one datagram goes from quiet to
  // busy, so only busy has something to read.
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
  // The select before cut the set down to busy, so it has to be refilled before it is used again.
  // Nothing was ever sent to quiet, hence the result 0.
  ReadSetZero(&set);
  ReadSetAdd(&set, quiet);
  EXPECT_EQ(SockSelect(0, &set, 1000), 0);
  SockClose(quiet);
  SockClose(busy);
}

TEST(PlatformReadSet, SelectReportsTheWriteHandleApartFromTheReadableOnes) {
  SOCKET quiet = SockUdp(), writer = SockUdp();
  ASSERT_EQ(SockBind(quiet, htonl(INADDR_LOOPBACK), 0), 0);
  ReadSet set;
  ReadSetZero(&set);
  ReadSetAdd(&set, quiet);
  ReadSetWantWrite(&set, writer);
  EXPECT_EQ(SockSelect(0, &set, 1000000), 1) << "a socket with room is ready at once";
  EXPECT_EQ(set.fd_count, 0u) << "writable is not readable";
  EXPECT_TRUE(ReadSetWritable(&set, writer));
  EXPECT_FALSE(ReadSetWritable(&set, quiet));

  // A handle read and written is polled once, for both.
  ReadSetZero(&set);
  ReadSetAdd(&set, quiet);
  ReadSetWantWrite(&set, quiet);
  EXPECT_EQ(SockSelect(0, &set, 1000000), 1);
  EXPECT_EQ(set.fd_count, 0u);
  EXPECT_TRUE(ReadSetWritable(&set, quiet));

  ReadSetRemove(&set, quiet);
  EXPECT_FALSE(ReadSetWritable(&set, quiet)) << "a removed handle is not written either";
  SockClose(quiet);
  SockClose(writer);
}

TEST(PlatformNet, ATruncatedDatagramIsAFailedRead) {
  SOCKET rx = SockUdp(), tx = SockUdp();
  ASSERT_EQ(SockBind(rx, htonl(INADDR_LOOPBACK), 0), 0);
  sockaddr_in to{};
  SockLocalAddr(rx, &to);
  char big[100] = {};
  ASSERT_EQ(SockSendTo(tx, big, sizeof(big), &to), 100);
  char small[10];
  // Ten bytes of room for a datagram of 100: the read has to fail, or the caller would take the
  // first ten bytes for a whole message.
  EXPECT_EQ(SockRecvFrom(rx, small, sizeof(small), nullptr, nullptr), SOCKET_ERROR);
  EXPECT_EQ(SockLastError(), WSAEMSGSIZE);
  SockClose(rx);
  SockClose(tx);
}

// EPIPE is expected as plain 32, its own errno number on Linux; the other rows expect a WSA code.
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
  // SockLocalAddr gives the port in network order while SockBind takes it in host order, hence
  // ntohs.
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
// A host that closed its standard streams must not get them back as sockets: handle 0
// means "no socket" to the service.
TEST(PlatformNet, SocketsNeverTakeTheStandardStreamHandles) {
  int saved[3];
  // The copies are placed at 10 or above, so that closing 0 to 2 leaves those three numbers free.
  for (int fd = 0; fd < 3; fd++) saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int fd = 0; fd < 3; fd++) close(fd);
  // A new descriptor takes the lowest free number, so a plain socket call would return 0 here and
  // then 1.
  SOCKET udp = SockUdp(), tcp = SockTcp();
  // The streams are put back before the checks, so that a failure message still has somewhere to
  // go.
  for (int fd = 0; fd < 3; fd++) {
    dup2(saved[fd], fd);
    close(saved[fd]);
  }
  EXPECT_GT(udp, 2);
  EXPECT_GT(tcp, 2);
  SockClose(udp);
  SockClose(tcp);
}

TEST(PlatformNet, HandleZeroIsNeverSentOnOrClosed) {
  int probe = fcntl(0, F_GETFD);
  sockaddr_in to = MakeAddr(htonl(INADDR_LOOPBACK), htons(9));
  EXPECT_EQ(SockSendTo(0, "x", 1, &to), SOCKET_ERROR);
  EXPECT_EQ(SockLastError(), WSAENOTSOCK);
  EXPECT_EQ(SockSend(0, "x", 1), SOCKET_ERROR);
  EXPECT_EQ(SockClose(0), SOCKET_ERROR);
  EXPECT_EQ(fcntl(0, F_GETFD), probe) << "descriptor 0 is left as it was";
}
// Connects under way are watched apart from the counted handles: a refused and an
// accepted one are reported decided, one whose SYNs are dropped (a full accept queue)
// is not, and SockConnectResult tells the outcome.
TEST(PlatformReadSet, ConnectsUnderWayAreReportedWhenDecided) {
  using support::TcpListenerOn;
  sockaddr_in open{}, full{}, closed{};
  const int openFd = TcpListenerOn(4, &open), fullFd = TcpListenerOn(0, &full);
  close(TcpListenerOn(4, &closed));  // nobody listens there now
  const int filler = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&full), sizeof full), 0);

  SOCKET s[3];
  const sockaddr_in* to[3] = {&open, &closed, &full};
  ReadSet set;
  ReadSetZero(&set);
  for (int i = 0; i < 3; i++) {
    s[i] = SockTcp();
    ASSERT_EQ(SockSetNonBlocking(s[i], true), 0);
    ASSERT_GE(SockConnectStart(s[i], to[i]), 0);
    ASSERT_EQ(ReadSetAddConnect(&set, s[i]), 0);
  }
  EXPECT_EQ(SockSelect(0, &set, 2000000), 2);
  EXPECT_EQ(set.fd_count, 0u) << "no counted handle";
  EXPECT_TRUE(ReadSetConnectDone(&set, s[0]));
  EXPECT_EQ(SockConnectResult(s[0]), 0);
  EXPECT_TRUE(ReadSetConnectDone(&set, s[1]));
  EXPECT_EQ(SockConnectResult(s[1]), SOCKET_ERROR);
  EXPECT_EQ(SockLastError(), WSAECONNREFUSED);
  EXPECT_FALSE(ReadSetConnectDone(&set, s[2])) << "its SYNs are dropped";

  ReadSetZero(&set);
  for (uint32_t i = 0; i < READ_SET_CONNECTS_MAX; i++) EXPECT_EQ(ReadSetAddConnect(&set, s[2]), 0);
  EXPECT_EQ(ReadSetAddConnect(&set, s[2]), -1) << "full";
  for (SOCKET fd : s) SockClose(fd);
  for (int fd : {openFd, fullFd, filler}) close(fd);
}

}  // namespace
