#include "transport/tunnel_pkt.h"

#include <arpa/inet.h>

#include <atomic>

#include "core/packet.h"
#include "core/tables.h"

namespace {
std::atomic<uint16_t> entryPorts[MAX_SOCK_INFO];  // network order; 0 = none
}

uint8_t TunnelledOp(const uint8_t* b, size_t len) {
  ByteReader r(b, len);
  TunnelThreadHeader h;
  ReadTunnelThreadHeader(r, &h);
  P2PHeader p;
  r.Bytes(&p, sizeof p);
  return r.Ok() ? p.op : 0;
}

void SetTunnelEntryPort(int index, uint16_t portNet) {
  if (index >= 0 && index < MAX_SOCK_INFO) entryPorts[index] = portNet;
}

bool IsTunnelEntryAddress(const sockaddr_in& from) {
  if (from.sin_family != AF_INET || from.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || from.sin_port == 0)
    return false;
  for (const auto& p : entryPorts)
    if (p.load() == from.sin_port) return true;
  return false;
}
