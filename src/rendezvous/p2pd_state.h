// Rendezvous state shared across threads, and the fixed ports of the rendezvous servers.
// The list and the port measurements are written by the GetStunSrvIpAddrThread thread
// and read by the main thread; each word is an atomic, so a reader sees a whole value.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/globals.h"  // p2pd_reachable

constexpr int P2PD_MAX = 2;       // rendezvous servers in the list
constexpr int P2PD_PORT_CNT = 4;  // UDP ports every rendezvous server listens on

// The rendezvous UDP ports in order of preference (host order).
inline constexpr uint16_t p2pd_listen_port[P2PD_PORT_CNT] = {27540, 123, 161, 53};
// The viewer-authentication port (not one of the four above).
inline constexpr uint16_t p2pd_auth_port = 27537;

// Rendezvous server addresses, network order; slot 0 is tried first everywhere.
extern std::atomic<uint32_t> p2pd_ip[P2PD_MAX];
// Valid entries of p2pd_ip (0, 1 or 2). Written after the entries it covers.
extern std::atomic<uint8_t> p2pd_ip_count;
// 1 when the last resolution resolved no host name (the list holds fallback addresses
// or the previous list, and is resolved again before each STUN-list query).
extern std::atomic<uint8_t> p2pd_fallback_in_use;
// Rendezvous ports (host order) that answered the reachability check, in order of
// first answer; available_port_cnt of them are valid.
extern std::atomic<uint16_t> available_ports[P2PD_PORT_CNT];
extern std::atomic<uint8_t> available_port_cnt;
// Sequence of the public-address queries of GetWanInfo: seeded with a random value when
// the main loop starts, incremented before each query. Main thread only.
extern uint8_t wan_query_seq;
