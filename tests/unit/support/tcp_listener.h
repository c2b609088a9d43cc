// TCP listeners on loopback at ports the system picks, for the tunnel's connects and the
// read set's connect tests; and a port that refuses a connect.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "platform/net.h"

namespace support {

// A TCP socket listening on 127.0.0.1 with backlog (0 and one connection not accepted:
// the next connects' SYNs are dropped); *at receives its address.
inline int TcpListenerOn(int backlog, sockaddr_in* at) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  *at = MakeAddr(htonl(INADDR_LOOPBACK), 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(at), sizeof *at), 0);
  EXPECT_EQ(listen(fd, backlog), 0);
  socklen_t len = sizeof *at;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(at), &len), 0);
  return fd;
}

// The same, with only its port (host order) in *port.
inline int TcpListenerOn(int backlog, uint16_t* port) {
  sockaddr_in a{};
  const int fd = TcpListenerOn(backlog, &a);
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback port (host order) nobody listens on: a listener's, closed again, so that a
// connect to it is refused.
inline uint16_t ClosedTcpPort() {
  uint16_t port = 0;
  close(TcpListenerOn(1, &port));
  return port;
}

}  // namespace support
