#include "core/globals.h"

uint16_t serviceListenPort = DEFAULT_SERVICE_PORT;
uint16_t viewerPort = DEFAULT_VIEWER_PORT;
sockaddr_in viewerAddr{};
std::atomic<uint16_t> tunnelThreadPort{DEFAULT_TUNNEL_THREAD_PORT};
std::atomic<uint16_t> local_media_port{1235};
uint16_t rtspListenPort = 554;
int tunnelContentLength = 102400;

std::atomic<int8_t> g_nat_type{-1};
std::atomic<uint32_t> myLocalIP{0};
std::atomic<uint32_t> myWanIP{0};
std::atomic<int8_t> stunStartupPending{-1};
std::atomic<int8_t> p2pd_reachable{0};

SOCKET sockfd2ap = 0;
SOCKET viewerLinkSocket = 0;
