// ProcessConnectTunnelReq: starts opening the tunnel a creation request of the main
// thread asks for, through the window's HTTP proxy when the viewer gave one.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "transport/relay_record.h"
#include "transport/tunnel.h"
#include "transport/tunnel_opening.h"
#include "transport/tunnel_pkt.h"
#include "transport/tunnel_proxy.h"

namespace {
constexpr const char* USER_AGENT = "Pelkor-P2Pc";
}  // namespace

Tunnel* ProcessConnectTunnelReq(const uint8_t* p, TunnelOpening* opening) {
  if (!p) return nullptr;
  RelayRecord r;
  ReadRelayRecord(p, TT_CREATE_P2P_LEN, &r);
  const int port = ntohs(r.portNet);
  if (r.addrNet == 0 || port == 0) return nullptr;
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &r.addrNet, ip, sizeof ip);
  TunnelProxy proxy{};
  if (!TakeTunnelProxy(r.vtlId, &proxy)) {
    LogCat(LOG_CAT_ERROR, "\n err - ProcessConnectTunnelReq, can NOT find window no!\n");
    return nullptr;
  }
  LogCat(LOG_CAT_RELAY, "\n connecting to %s\n", ip);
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
