/*
 * Defines the shared rendezvous state, zero at start: empty list, no answering ports.
 */
#include "rendezvous/p2pd_state.h"

std::atomic<uint32_t> p2pd_ip[P2PD_MAX]{};
std::atomic<uint8_t> p2pd_ip_count{0};
std::atomic<uint8_t> p2pd_fallback_in_use{0};
std::atomic<uint16_t> available_ports[P2PD_PORT_CNT]{};
std::atomic<uint8_t> available_port_cnt{0};
uint8_t wan_query_seq = 0;
