// ProcessConnectTunnelReq: starts opening the tunnel a creation request of the main
// thread asks for, through the window's HTTP proxy when the viewer gave one.
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_opening.h"
#include "tunnel/tunnel_proxy.h"

namespace {
constexpr int C_VTL_ID = 10, C_ADDR = 14, C_PORT = 18;
constexpr const char* USER_AGENT = "Pelkor-P2Pc";
}  // namespace

Tunnel* ProcessConnectTunnelReq(const uint8_t* p, TunnelOpening* opening) {
  if (!p) return nullptr;
  const uint8_t* a = p + C_ADDR;
  const int port = (p[C_PORT] << 8) | p[C_PORT + 1];
  if ((a[0] | a[1] | a[2] | a[3]) == 0 || port == 0) return nullptr;
  char ip[16];
  snprintf(ip, sizeof(ip), "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  TunnelProxy proxy{};
  if (!TakeTunnelProxy(p + C_VTL_ID, &proxy)) {
    LogCat(0x4, "\n err - ProcessConnectTunnelReq, can NOT find window no!\n");
    return nullptr;
  }
  LogCat(0x100, "\n connecting to %s\n", ip);
  Tunnel* t;
  if (proxy.host[0] && proxy.port != 0)  // credentials only when the viewer gave them
    t = new_http_tunnel(ip, port, proxy.host, proxy.port, proxy.auth[0] ? proxy.auth : nullptr, USER_AGENT);
  else
    t = new_http_tunnel(ip, port, nullptr, 0, nullptr, nullptr);
  explicit_bzero(&proxy, sizeof(proxy));
  if (!t) return nullptr;
  if (tunnel_open_start(opening, t) != 0) {
    tunnel_open_failed(t);
    return nullptr;
  }
  return t;
}
