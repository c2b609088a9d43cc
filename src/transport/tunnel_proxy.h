// The HTTP proxy a viewer window asked for, handed from the main thread to the tunnel
// thread under the service mutex (the tunnel thread never reads the window table).
// The credentials are a secret: they are wiped when replaced and never logged.
#pragma once
#include <cstdint>

#include "core/tables.h"

struct TunnelProxy {
  char host[sizeof(WindowInfo::proxyHost)];
  uint16_t port;  // host order
  char auth[sizeof(WindowInfo::proxyAuth)];  // "user:password"
};

// Main thread: publishes window w's proxy for tunnels whose media channel is vtl_id.
void PublishTunnelProxy(int w, const uint8_t* vtl_id);
// Tunnel thread: the proxy for the media channel vtl_id; false when no window has that
// channel. A window without a proxy host and port gives an empty host; one without
// credentials an empty auth.
bool TakeTunnelProxy(const uint8_t* vtl_id, TunnelProxy* out);
// Forgets window w's entry (the window closed).
void ForgetTunnelProxy(int w);
