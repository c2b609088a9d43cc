// The tunnel-thread packet: how the main thread's tunnel channel entries and the tunnel
// thread talk, one UDP datagram on the loopback address each.
//
//   0      1    2         3   4              8                9    10
//   +------+----+---------+---+--------------+----------------+----+-------------
//   | 0x22 | op | ch_type | 0 | tunnelID(LE) | tunnelSrvMagic | fc | P2P part ...
//   +------+----+---------+---+--------------+----------------+----+-------------
//
// Towards the main thread the tunnel thread sends bare P2P packets (no header).
#pragma once
#include <cstdint>
#include <netinet/in.h>

enum : int { TT_ID = 0, TT_OP = 1, TT_CH_TYPE = 2, TT_RESERVED = 3, TT_TUNNEL_ID = 4, TT_KIND = 8, TT_FC = 9 };
constexpr int TT_HEADER_LEN = 10;
constexpr int TT_PKT_MAX = 2048;                  // a datagram between the two threads
constexpr uint8_t TT_PACKET_ID = 0x22;            // P2PC_TUNNEL_THREAD_ID
constexpr uint8_t TT_CREATE_OP = 0xD0;            // open a tunnel
constexpr uint8_t TT_MEDIA_FLOWING_OP = 0xFB;     // sockinfo_op once the camera streams
constexpr uint8_t P2PD_TUNNEL_SERVER_MAGIC_ID = 0x99;
constexpr uint8_t FAST_CONNECT_PREFIX = 0x99;     // 99 99 99 99 before a control packet on the media channel
constexpr int FAST_CONNECT_PREFIX_LEN = 4;

// Lengths of the requests the main thread sends (P2P part, then the whole datagram).
constexpr int TT_CREATE_P2P_LEN = 30;
constexpr int TT_CREATE_LEN = TT_HEADER_LEN + TT_CREATE_P2P_LEN;      // 40
constexpr int TT_SHORT_LEN = TT_HEADER_LEN + 32;                      // 42
constexpr int TT_RELAY_REQ_LEN = TT_HEADER_LEN + 40;                  // 50
constexpr int TT_PORT_INFO_LEN = TT_HEADER_LEN + 44;                  // 54
constexpr int TT_NOTICE_LEN = 40;  // creation answers and CONTROL_CONF_OP, to the main thread
constexpr int TT_CLOSE_NOTICE_LEN = 32;

void WriteTunnelThreadHeader(uint8_t* b, uint8_t op, uint8_t ch_type, uint32_t tunnelID, uint8_t kind, uint8_t fc);
uint32_t ReadTunnelID(const uint8_t* b);

// Which loopback ports belong to the service's own tunnel channel entries: the main
// thread records an entry's port when it binds it and forgets it when the entry is
// freed; the tunnel thread acts only on datagrams from these ports on 127.0.0.1.
void SetTunnelEntryPort(int index, uint16_t portNet);
bool IsTunnelEntryAddress(const sockaddr_in& from);
