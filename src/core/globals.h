// Global settings of the service. Each says which thread writes it. A word that more than
// one thread touches is an atomic, so a reader sees either the old or the new whole value;
// the others belong to one thread (the main thread unless said) or are set before Run.
#pragma once
#include <atomic>
#include <cstdint>
#include <netinet/in.h>

#include "platform/net.h"

constexpr uint16_t DEFAULT_SERVICE_PORT = 6037;
constexpr uint16_t DEFAULT_VIEWER_PORT = 6038;
constexpr uint16_t DEFAULT_TUNNEL_THREAD_PORT = 6040;

extern uint16_t serviceListenPort;  // viewer-link port (Run's argument, +100 per failed bind); Run, then main
extern uint16_t viewerPort;         // where unsolicited messages go (the viewer's hello); main
extern sockaddr_in viewerAddr;      // 127.0.0.1 : viewerPort; main (other threads post, see reply.h)
extern std::atomic<uint16_t> tunnelThreadPort;  // the tunnel thread's loopback port (it moves up when taken); tunnel thread
extern std::atomic<uint16_t> local_media_port;  // next media port (main thread; the NAT test reads it)
extern uint16_t rtspListenPort;     // the RTSP proxy's port on 127.0.0.1; set before the threads start
// The size each tunnel output connection declares for its POST body, plus one (a host
// setting, set before the threads start; 102,400 unless the host gives another).
extern int tunnelContentLength;

extern std::atomic<int8_t> g_nat_type;         // -1 until the NAT test has run; NAT thread and main (no NAT)
extern std::atomic<uint32_t> myLocalIP;        // network order; 0 = none; main (data-connection check)
extern std::atomic<uint32_t> myWanIP;          // network order; 0 = not learnt; NAT thread and main
extern std::atomic<int8_t> stunStartupPending;  // -1 until the first reachability check; rendezvous thread
// 0 at start; 3 once any rendezvous server has answered (tested for > 0). Written by the
// rendezvous queries (main and rendezvous threads), read by the replies to the viewer.
extern std::atomic<int8_t> p2pd_reachable;

extern SOCKET sockfd2ap;         // unbound UDP socket for unsolicited viewer messages; main
extern SOCKET viewerLinkSocket;  // copy of the viewer-link handle, for the exit request; main
