// The packets between the main thread's tunnel channel entries and the tunnel thread:
// the tunnel-thread header (core/tunnel_thread_header.h), then a P2P packet.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "core/packet.h"
#include "core/tunnel_thread_header.h"

constexpr int TT_PKT_MAX = 2048;                  // a datagram between the two threads
constexpr uint8_t TT_CREATE_OP = 0xD0;            // open a tunnel
constexpr uint8_t TT_MEDIA_FLOWING_OP = 0xFB;     // sockinfo_op once the camera streams
constexpr uint8_t P2PD_TUNNEL_SERVER_MAGIC_ID = 0x99;

// Lengths of the requests the main thread sends (P2P part, then the whole datagram).
constexpr int TT_CREATE_P2P_LEN = 30;
constexpr int TT_CREATE_LEN = TUNNEL_THREAD_HEADER_LEN + TT_CREATE_P2P_LEN;      // 40
constexpr int TT_SHORT_LEN = TUNNEL_THREAD_HEADER_LEN + SHORT_REQ_LEN;           // 42
constexpr int TT_RELAY_REQ_LEN = TUNNEL_THREAD_HEADER_LEN + HTTP_TUNNEL_REQ_LEN; // 50
constexpr int TT_PORT_INFO_LEN = TUNNEL_THREAD_HEADER_LEN + LONG_REQ_LEN;        // 54
constexpr int TT_NOTICE_LEN = 40;  // creation answers and CONTROL_CONF_OP, to the main thread
constexpr int TT_CLOSE_NOTICE_LEN = 32;

// The op of the P2P packet behind the tunnel-thread header in the len bytes at b; 0 when
// they are too short for it.
uint8_t TunnelledOp(const uint8_t* b, size_t len);

// Writes a 32-byte request for txOP into the P2P part (offset 10) of the tunnel-thread
// packet at buffer; cam_id, vtl_id, media_id (may be nullptr) may point into buffer.
// -1 for no buffer, else 0.
int MakeNormalTunnelThreadPkt(uint8_t* buffer, uint8_t txOP, const uint8_t* cam_id, const uint8_t* vtl_id,
                              const uint8_t* media_id);

// Which loopback ports belong to the service's own tunnel channel entries: the main
// thread records an entry's port when it binds it and forgets it when the entry is
// freed; the tunnel thread acts only on datagrams from these ports on 127.0.0.1.
void SetTunnelEntryPort(int index, uint16_t portNet);
bool IsTunnelEntryAddress(const sockaddr_in& from);
