/*
 * Tries ports around a wanted one, with a fresh socket for each try, until a bind succeeds or the
 * failures exceed the retries. The socket left in *sock belongs to the caller, who must set *sock
 * to 0 or an open socket before the call.
 */
#include "media/socket_bind.h"

#include <arpa/inet.h>

#include "core/log.h"
#include "media/rtsp_text.h"

namespace {
constexpr int PORT_MAX = 65535;

// Binds s to ip : port; a number outside the port range fails like a taken port.
int BindPort(SOCKET s, uint32_t ipNet, int port) {
  // Checked as int, before the cast could wrap 65536 to 0, which asks the system for a port of its
  // choice.
  if (port < 1 || port > PORT_MAX) {
    SockSetLastError(WSAEADDRNOTAVAIL);
    return SOCKET_ERROR;
  }
  return SockBind(s, ipNet, static_cast<uint16_t>(port));
}
}  // namespace

int SocketOpenBind(int type, SOCKET* sock, const char* addrText, uint16_t* port, int step,
                   int retries) {
  if (*sock > 0) SockClose(*sock);
  *sock = 0;
  const int wanted = *port;
  const int wantedDigits = DecimalDigits(wanted);
  uint32_t ip = 0;
  if (ParseDottedIp(addrText, &ip) != 0) ip = htonl(INADDR_NONE);  // every bind fails

  int current = wanted;
  int failures = 0;
  for (;;) {
    SOCKET s = type == SOCK_STREAM ? SockTcp() : SockUdp();
    if (s == INVALID_SOCKET) {
      LogMessage("\n Err - SocketOpenBind(), failed to create socket\n");
      return BIND_ERR_NO_SOCKET;
    }
    if (BindPort(s, ip, current) == 0) {
      *sock = s;
      *port = static_cast<uint16_t>(current);
      int digits = DecimalDigits(current);
      // The port tried right after a turn was not checked for its digits: from 99 with step 95,
      // 194 turns to 4.
      if (digits != wantedDigits) {
        LogMessage("\n Err - gee, port len not the same!!! org = %d, new = %d\n", wantedDigits,
                   digits);
        return BIND_ERR_DIGITS;
      }
      return current == wanted ? BIND_WANTED_PORT : BIND_OTHER_PORT;
    }
    LogMessage("\n Err - SocketOpenBind() Failed to bind port %d, erro = %d\n", current,
               SockLastError());
    SockClose(s);
    // With retries 0 the wanted port is the only one tried.
    if (++failures > retries) {
      LogMessage("\n Err - tried %d times to bind! Give up!\n", failures);
      return BIND_ERR_NO_PORT;
    }
    int next = current + step;
    // From 9998 with step 2, 10000 is too long, so 9996 comes next.
    if (DecimalDigits(next) != wantedDigits) {
      step = -step;
      next = wanted + step;
    }
    current = next;
  }
}
