// The one place that makes tunnels for the service: create, set the options, open
// (the steps of tunnel_opening.h, without the service mutex), then list the tunnel
// under the mutex.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/globals.h"
#include "core/log.h"
#include "platform/system.h"
#include "transport/base64.h"
#include "transport/tunnel.h"
#include "transport/tunnel_opening.h"

namespace {
void FreeSecret(char* text, int n) {
  if (!text) return;
  explicit_bzero(text, static_cast<size_t>(n));
  free(text);
}

// Sets "Basic <base64 of credentials>" as the Proxy-Authorization value. -1 only when
// memory for the value cannot be had; a failed encoding leaves the tunnel without one.
int SetProxyAuthorization(Tunnel* tunnel, const char* credentials) {
  char* encoded = nullptr;
  const int n = encode_base64(credentials, strlen(credentials), &encoded);
  if (n < 0) {
    LogConsoleLine("encode_base64 error: %d", SockLastError());
    return 0;
  }
  if (n == 0) return 0;
  const int size = n + 7;  // "Basic ", the text and its terminator
  char* value = static_cast<char*>(malloc(static_cast<size_t>(size)));
  if (!value) {
    LogConsoleLine("out of memory when encoding authorization string");
    FreeSecret(encoded, n);
    return -1;
  }
  snprintf(value, static_cast<size_t>(size), "Basic %s", encoded);
  FreeSecret(encoded, n);
  const int r = set_tunnel_option(tunnel, "proxy_authorization", value);
  FreeSecret(value, size);
  if (r != 0) return -1;
  // That they are set, never what they are.
  LogCat(LOG_CAT_RELAY, "\n proxy credentials set, tunnel = %p", static_cast<void*>(tunnel));
  return 0;
}
}  // namespace

Tunnel* new_http_tunnel(const char* relay_ip_text, int relay_port, const char* proxy, int proxy_port,
                        const char* proxy_credentials, const char* user_agent) {
  Tunnel* tunnel = tunnel_new_client(relay_ip_text, relay_port, proxy, proxy_port, tunnelContentLength);
  if (!tunnel) {
    LogConsoleLine("couldn't create tunnel");
    return nullptr;
  }
  const int strict = 0, keepAlive = 5, maxAge = 300;
  set_tunnel_option(tunnel, "strict_content_length", &strict);
  set_tunnel_option(tunnel, "keep_alive", &keepAlive);
  set_tunnel_option(tunnel, "max_connection_age", &maxAge);
  if (proxy_credentials && SetProxyAuthorization(tunnel, proxy_credentials) != 0) {
    tunnel_destroy(tunnel);
    return nullptr;
  }
  if (user_agent) set_tunnel_option(tunnel, "user_agent", user_agent);
  return tunnel;
}

void tunnel_open_failed(Tunnel* tunnel) {
  LogMessage("\n couldn't open tunnel\n");
  tunnel_destroy(tunnel);
}

void tunnel_open_list(Tunnel* tunnel) {
  TunnelTransport* io = TunnelIo(tunnel);
  const TunnelDest& d = io->dest;
  if (d.proxy_name)
    LogCat(LOG_CAT_RELAY, "\n connected to %s:%d via %s:%d, tunnel = %p", d.host_name, d.host_port, d.proxy_name, d.proxy_port,
           static_cast<void*>(tunnel));
  else
    LogCat(LOG_CAT_RELAY, "\n connected to %s:%d, tunnel = %p", d.host_name, d.host_port, static_cast<void*>(tunnel));
  SockSetNonBlocking(io->in_fd, true);
  SockSetNonBlocking(io->out_fd, true);
  std::lock_guard<std::mutex> lock(ServiceMutex());
  tunnel->next = tunnelList;
  tunnelList = tunnel;
}

Tunnel* open_http_tunnel(const char* relay_ip_text, int relay_port, const char* proxy, int proxy_port,
                         const char* proxy_credentials, const char* user_agent) {
  Tunnel* tunnel = new_http_tunnel(relay_ip_text, relay_port, proxy, proxy_port, proxy_credentials, user_agent);
  if (!tunnel) return nullptr;
  if (tunnel_connect(tunnel) != 0) {
    tunnel_open_failed(tunnel);
    return nullptr;
  }
  tunnel_open_list(tunnel);
  return tunnel;
}
