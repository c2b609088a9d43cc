// Opening a tunnel as steps that never wait: each connect and the wait for the GET's
// response head is a state, moved on when its socket is ready or its time is up, so a
// relay or proxy that drops SYNs, stays silent or answers slowly holds up only its own
// tunnel. Tunnel thread only.
#pragma once
#include <cstdint>

#include "transport/http_response.h"
#include "transport/tunnel.h"

enum class OpenStep : uint8_t {
  OUT_CONNECTING,  // the output connection's connect is under way
  POST_WRITTEN,    // the POST head is out
  IN_CONNECTING,   // the input connection's connect is under way
  GET_WRITTEN,     // the GET head is out
  AWAIT_HEAD,      // collecting the GET's response head
  OPEN,
  FAILED,
};

struct TunnelOpening {
  Tunnel* tunnel;    // not listed while it opens
  OpenStep step;
  int64_t deadline;  // of the current step, on the ms clock: a connect's time-out, then the head's
  HttpHeadReader head;
};

// Starts opening a disconnected tunnel (its output connect). 0 under way, -1 failed
// (the failure logged; the tunnel is the caller's to destroy).
int tunnel_open_start(TunnelOpening* o, Tunnel* tunnel);
// The socket the current step waits on; *connecting says it waits for a connect to be
// decided (else for input). INVALID_SOCKET when the open is over.
SOCKET tunnel_open_socket(const TunnelOpening* o, bool* connecting);
// Moves the open on; ready says its socket was reported ready. 1 open (both
// connections up, not listed), 0 still under way, -1 failed (as tunnel_open_start).
int tunnel_open_step(TunnelOpening* o, bool ready);

// Makes the service's tunnel with its options and credentials, not connected; nullptr
// on failure (logged).
Tunnel* new_http_tunnel(const char* relay_ip_text, int relay_port, const char* proxy, int proxy_port,
                        const char* proxy_credentials, const char* user_agent);
// An opened tunnel becomes usable: both connections non-blocking, the reader reset, the
// tunnel at the head of the list (the service mutex taken here).
void tunnel_open_list(Tunnel* tunnel);
// A tunnel that could not be opened: the line for it, then destroyed.
void tunnel_open_failed(Tunnel* tunnel);

// Starts opening the tunnel a creation request asks for (p: its P2P part, 20 bytes at
// least: vtl_id at 10, relay address at 14, port at 18, network order), through the
// window's HTTP proxy when the viewer gave one. The tunnel under way, or nullptr when
// the address is empty, no window has that channel, or the open failed at once.
Tunnel* ProcessConnectTunnelReq(const uint8_t* p, TunnelOpening* opening);
