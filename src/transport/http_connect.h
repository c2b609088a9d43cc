// The TCP side of a tunnel's connections: the address to connect and the connect.
#pragma once

#include "core/timeouts.h"
#include "platform/net.h"

enum : int {
  DO_CONNECT_NO_SOCKET = -1,
  DO_CONNECT_FAILED = -2,
  DO_CONNECT_BIND_FAILED = -3,
};

// Fills address with name (a dotted address, else looked up) and port; 0, or -1 when
// the name is not found.
int set_address(sockaddr_in* address, const char* name, int port);
// A non-blocking TCP socket bound to any local address and port whose connect to
// address is under way (decided when the socket becomes writable), or a DO_CONNECT_ code
// (the socket closed, the platform error kept).
SOCKET do_connect_start(const sockaddr_in* address);
// A blocking TCP socket bound to any local address and port and connected to address,
// or a DO_CONNECT_ code (the socket closed, the platform error kept).
SOCKET do_connect(const sockaddr_in* address);
