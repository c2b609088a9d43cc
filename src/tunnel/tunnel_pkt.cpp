/*
 * Writes and reads the header of tunnel-thread packets byte by byte, so that host byte order and
 * alignment do not matter, and keeps the table of loopback ports against which a sender is
 * matched.
 */
#include "tunnel/tunnel_pkt.h"

#include <arpa/inet.h>

#include <atomic>

#include "core/packet.h"
#include "core/tables.h"

namespace {
std::atomic<uint16_t> entryPorts[MAX_SOCK_INFO];  // network order; 0 = none
}

void WriteTunnelThreadHeader(uint8_t* b, uint8_t op, uint8_t ch_type, uint32_t tunnelID, uint8_t kind, uint8_t fc) {
  b[TT_ID] = TT_PACKET_ID;
  b[TT_OP] = op;
  b[TT_CH_TYPE] = ch_type;
  b[TT_RESERVED] = 0;
  // Lowest byte first: 0x12345678 goes out as 78 56 34 12, and ReadTunnelID rebuilds it from the
  // top byte down.
  for (int i = 0; i < 4; i++) b[TT_TUNNEL_ID + i] = static_cast<uint8_t>(tunnelID >> (8 * i));
  b[TT_KIND] = kind;
  b[TT_FC] = fc;
}

uint32_t ReadTunnelID(const uint8_t* b) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | b[TT_TUNNEL_ID + i];
  return v;
}

void SetTunnelEntryPort(int index, uint16_t portNet) {
  if (index >= 0 && index < MAX_SOCK_INFO) entryPorts[index] = portNet;
}

bool IsTunnelEntryAddress(const sockaddr_in& from) {
  // Port 0 has to be refused here, as it would match an empty entry of the table.
  if (from.sin_family != AF_INET || from.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || from.sin_port == 0)
    return false;
  for (const auto& p : entryPorts)
    if (p.load() == from.sin_port) return true;
  return false;
}
