// Datagrams arriving during the public-address query. The input is a run of records:
// a selector byte, a length byte, then that many bytes of datagram. The selector's low
// bits choose the sender (one of the two servers asked on the port asked, or a place
// not asked); with bit 0x80 the bytes are scrambled first, so that the checksum holds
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

sockaddr_in Sender(int i) {
  switch (i) {
    case 0: return MakeAddr(htonl(0xC6336401), htons(161));
    case 1: return MakeAddr(htonl(0xC6336402), htons(161));
    case 2: return MakeAddr(htonl(0xC6336401), htons(27540));  // a port not asked
    default: return MakeAddr(htonl(0xC6336409), htons(161));   // an address not asked
  }
}
constexpr int kSenders = 4;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  logSinks = 0;
  logCategories = 0xFFFFFFFFu;  // every log line is formatted, nothing is written
  AskedServers asked{};
  AskedAdd(&asked, Sender(0));
  AskedAdd(&asked, Sender(1));
  WanInfo result{};

  ForEachDatagram(data, size, [&](uint8_t sel, uint8_t* datagram, size_t n) {
    const sockaddr_in from = Sender(sel % kSenders);

    const WanInfo before = result;
    const WanVerdict v = TakeWanAnswer(datagram, static_cast<int>(n), from, asked, kSeq, &result);
    const bool asker = AskedIncludes(asked, from);
    switch (v) {
      case WAN_STRANGER:
      case WAN_SPOILED:
        if ((v == WAN_SPOILED) != asker) __builtin_trap();  // only an asked server's datagram is spoiled
        if (before.ip != result.ip || before.port != result.port) __builtin_trap();  // nothing taken
        break;
      case WAN_ANSWER:
        if (!asker || n < 14) __builtin_trap();
        if (datagram[PKT_SEQNO] != kSeq || datagram[PKT_OP] != WAN_INFO_RESP_OP || datagram[PKT_MAGIC] != P2PD_MAGIC_ID)
          __builtin_trap();
        if (memcmp(&result.ip, datagram + 6, 4) != 0 || memcmp(&result.port, datagram + 10, 2) != 0)
          __builtin_trap();
        break;
      default: __builtin_trap();
    }
  });
  return 0;
}
