#include "transport/http_connect.h"

#include <arpa/inet.h>

#include "core/log.h"

int set_address(sockaddr_in* address, const char* name, int port) {
  uint32_t ip = 0;
  if (ParseDottedIp(name, &ip) != 0) {
    LogConsoleLine("set_address: gethostbyname (\"%s\")", name ? name : "(null)");
    uint32_t found = 0;
    const bool ok = ResolveHostIPv4(name, &found, 1) == 1;
    LogConsoleLine("set_address: ent = %p", ok ? static_cast<void*>(&found) : nullptr);
    if (!ok) return -1;
    ip = found;
    char dotted[INET_ADDRSTRLEN];
    LogConsoleLine("set_address: host = %s", DottedIp(ip, dotted));
  }
  *address = MakeAddr(ip, htons(static_cast<uint16_t>(port)));
  return 0;
}

namespace {
// A TCP socket bound to any local address and port, or a DO_CONNECT_ code.
SOCKET BoundTcp() {
  SOCKET s = SockTcp();
  if (s == INVALID_SOCKET) return DO_CONNECT_NO_SOCKET;
  if (SockBind(s, INADDR_ANY, 0) != 0) {
    const int err = SockLastError();
    LogMessage("\n bind failed1111!!!!,error = %d\n", err);
    SockClose(s);
    SockSetLastError(err);
    return DO_CONNECT_BIND_FAILED;
  }
  return s;
}

SOCKET Failed(SOCKET s) {
  const int err = SockLastError();
  SockClose(s);
  SockSetLastError(err);
  return DO_CONNECT_FAILED;
}
}  // namespace

SOCKET do_connect_start(const sockaddr_in* address) {
  SOCKET s = BoundTcp();
  if (s < 0) return s;
  if (SockSetNonBlocking(s, true) != 0 || SockConnectStart(s, address) < 0) return Failed(s);
  return s;
}

SOCKET do_connect(const sockaddr_in* address) {
  SOCKET s = BoundTcp();
  if (s < 0) return s;
  if (SockConnectTimeout(s, address, TUNNEL_CONNECT_TIMEOUT_MS) != 0) return Failed(s);
  return s;
}
