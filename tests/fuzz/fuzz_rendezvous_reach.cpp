// Datagrams arriving during the reachability check. The input is a run of records:
// a selector byte, a length byte, then that many bytes of datagram. The selector's low
// bits choose the sender (one of the eight servers and ports the check asked, or one it
// did not ask); with bit 0x80 the bytes are scrambled first, so that the checksum holds
// and the fields behind it are reached.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "core/packet.h"
#include "datagram_records.h"
#include "rendezvous/answers.h"
#include "rendezvous/rendezvous_io.h"

namespace {
constexpr uint8_t kSeq = 0x42;
constexpr int kAskedCount = P2PD_MAX * P2PD_PORT_CNT;

sockaddr_in Sender(int i) {
  const uint32_t servers[P2PD_MAX] = {htonl(0xC6336401), htonl(0xC6336402)};
  if (i < kAskedCount) return MakeAddr(servers[i / P2PD_PORT_CNT], htons(p2pd_listen_port[i % P2PD_PORT_CNT]));
  if (i == kAskedCount) return MakeAddr(htonl(0xC6336409), htons(27540));  // another address
  return MakeAddr(servers[0], htons(27541));                               // another port
}
constexpr int kSenders = kAskedCount + 2;

bool Listed(uint16_t port) {
  for (uint16_t p : p2pd_listen_port)
    if (p == port) return true;
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  logSinks = 0;
  logCategories = 0xFFFFFFFFu;  // every log line is formatted, nothing is written
  AskedServers asked{};
  for (int i = 0; i < kAskedCount; i++) AskedAdd(&asked, Sender(i));
  ReachTally tally{};

  ForEachDatagram(data, size, [&](uint8_t sel, uint8_t* datagram, size_t n) {
    const sockaddr_in from = Sender(sel % kSenders);

    const ReachTally before = tally;
    const bool took = TakeReachAnswer(datagram, static_cast<int>(n), from, asked, kSeq, &tally);
    if (!took) {
      if (memcmp(&before, &tally, sizeof(tally)) != 0) __builtin_trap();  // a dropped datagram changes nothing
      return;
    }
    if (!AskedIncludes(asked, from)) __builtin_trap();
    if (n < 14 || datagram[PKT_SEQNO] != kSeq || datagram[PKT_OP] != WAN_INFO_RESP_OP || datagram[PKT_MAGIC] != P2PD_MAGIC_ID)
      __builtin_trap();
    if (tally.count < before.count || tally.count > before.count + 1) __builtin_trap();
    bool listed = false;
    for (int i = 0; i < tally.count; i++) listed |= tally.ports[i] == ntohs(from.sin_port);
    if (!listed) __builtin_trap();
  });

  if (tally.count < 0 || tally.count > P2PD_PORT_CNT) __builtin_trap();
  for (int i = 0; i < tally.count; i++) {
    if (!Listed(tally.ports[i])) __builtin_trap();
    for (int j = 0; j < i; j++)
      if (tally.ports[i] == tally.ports[j]) __builtin_trap();  // each port once
  }
  return 0;
}
