#include "media/player_port.h"

#include <arpa/inet.h>

#include <cstdio>

#include "core/log.h"
#include "platform/net.h"
#include "platform/random.h"

uint16_t (*playerPortDraw)() = RandomU16;

uint16_t CreateBindingWithVTL(const SockInfo* entry) {
  (void)entry;
  for (int i = 0; i < PLAYER_PORT_TRIES; i++) {
    const SOCKET s = SockUdp();
    if (s == INVALID_SOCKET) {
      LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - CreateBindingWithVTL - fwdSockinfo->vlc_sockfd (%d) < 0", s);
      return 0;
    }
    const uint16_t port = static_cast<uint16_t>(PLAYER_PORT_FIRST + playerPortDraw() % PLAYER_PORT_SPAN);
    const int rv = SockBind(s, htonl(INADDR_LOOPBACK), port);
    SockClose(s);
    if (rv != 0) {
      LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - CreateBindingWithVTL - bind failed, rv = %d\n", rv);
      continue;
    }
    if (LogOn(LOG_CAT_RELAY)) printf("\n bindingPort = %d\n", port);
    return htons(port);
  }
  return 0;
}
