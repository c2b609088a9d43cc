// Any datagram the tunnel thread could take from one of the service's tunnel channel
// entries: the tunnel-thread header and what follows it, exactly as long as it came.
// No tunnel is open and the socket never connects, so nothing leaves the process; a
// creation request finds no window to open for and is refused.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>

#include "core/log.h"
#include "platform/net.h"
#include "platform/system.h"
#include "record_checks.h"
#include "relay/relay.h"
#include "table_checks.h"
#include "transport/tunnel_pkt.h"
#include "transport/tunnel_thread.h"

namespace {
constexpr uint16_t kEntryPort = 40000;  // the loopback port of entry 0, never reached
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(TT_PKT_MAX) + 1) return 0;
  static const bool ready = ServiceMutexCreate();
  (void)ready;
  static const SOCKET sock = DeadSocket();
  logSinks = 0;
  logCategories = 0xFFFFFFFFu;  // every log line is formatted, nothing is written
  SetTunnelEntryPort(0, htons(kEntryPort));

  record_checks::TunnelThreadHeaderRecord(data, size);
  if (size > static_cast<size_t>(TUNNEL_THREAD_HEADER_LEN)) {
    record_checks::RelayRecordRecord(data + TUNNEL_THREAD_HEADER_LEN, size - TUNNEL_THREAD_HEADER_LEN);
    record_checks::RelayHeaderRecord(data + TUNNEL_THREAD_HEADER_LEN, size - TUNNEL_THREAD_HEADER_LEN);
  }
  auto b = record_checks::Exact(data, size);
  const sockaddr_in from = MakeAddr(htonl(INADDR_LOOPBACK), htons(kEntryPort));
  ProcessP2PcMainThreadPackets(sock, b.get(), static_cast<int>(size), &from);
  return 0;
}
