// Global settings of the service. Words that more than one thread touches are atomics,
// so a reader sees either the old or the new whole value.
#pragma once
#include <atomic>
#include <cstdint>
#include <netinet/in.h>

#include "platform/net.h"

constexpr uint16_t DEFAULT_SERVICE_PORT = 6037;
constexpr uint16_t DEFAULT_VIEWER_PORT = 6038;
constexpr uint16_t DEFAULT_TUNNEL_THREAD_PORT = 6040;

extern uint16_t serviceListenPort;  // viewer-link port (Run's argument, +100 per failed bind)
extern uint16_t viewerPort;         // where unsolicited messages go (the viewer's hello)
extern sockaddr_in viewerAddr;      // 127.0.0.1 : viewerPort
extern std::atomic<uint16_t> tunnelThreadPort;  // the tunnel thread's loopback port (it moves up when taken)
extern uint16_t local_media_port;   // next media port (port prediction)
extern uint16_t rtspListenPort;     // the RTSP proxy's port on 127.0.0.1
// The size each tunnel output connection declares for its POST body, plus one (a host
// setting; 102,400 unless the host gives another).
extern int tunnelContentLength;

extern std::atomic<int8_t> g_nat_type;         // -1 until the NAT test has run
extern std::atomic<uint32_t> myLocalIP;        // network order; 0 = none
extern std::atomic<uint32_t> myWanIP;          // network order; 0 = not learnt
extern std::atomic<int8_t> stunStartupPending;  // -1 until the first reachability check
// 0 at start; 3 once any rendezvous server has answered (tested for > 0). Written by the
// rendezvous queries, read by the replies to the viewer.
extern std::atomic<int8_t> p2pd_reachable;

extern SOCKET sockfd2ap;         // unbound UDP socket for unsolicited viewer messages
extern SOCKET viewerLinkSocket;  // copy of the viewer-link handle, for the exit request
