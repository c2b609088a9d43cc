// Datagrams while the STUN-list request waits, as a run of records (datagram_records.h):
// the selector picks the sender, the server and port asked or a stranger. Only the
// reply from there is taken, and it never yields more addresses than it carries or
// than the table holds.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/drops.h"
#include "core/log.h"
#include "core/packet.h"
#include "datagram_records.h"
#include "rendezvous/stun_list.h"

namespace {
constexpr uint8_t kSeq = 0x17;

sockaddr_in Sender(int i) {
  const uint32_t server = htonl(0xC6336401);
  switch (i % 3) {
    case 0: return MakeAddr(server, htons(27540));                // asked
    case 1: return MakeAddr(server, htons(123));                  // another port
    default: return MakeAddr(htonl(0xC6336409), htons(27540));    // another address
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  logSinks = 0;
  logCategories = 0xFFFFFFFFu;  // every log line is formatted, nothing is written
  const sockaddr_in asked = Sender(0);
  ForEachDatagram(data, size, [&](uint8_t sel, uint8_t* datagram, size_t n) {
    const sockaddr_in from = Sender(sel);
    StunListReply reply;
    memset(&reply, 0xEE, sizeof(reply));
    const StunListVerdict v = TakeStunListReply(datagram, static_cast<int>(n), from, asked, kSeq, &reply);
    if (v != STUN_LIST_ANSWER) return;
    if (!SameEndpoint(from, asked)) __builtin_trap();
    if (n < STUN_LIST_REPLY_MIN_LEN || datagram[PKT_OP] != STUN_LIST_RESP_OP || datagram[PKT_SEQNO] != kSeq ||
        datagram[PKT_MAGIC] != P2PD_MAGIC_ID)
      __builtin_trap();
    if (reply.count < 0 || reply.count > STUN_TABLE_MAX || reply.count > reply.announced) __builtin_trap();
    if (7 + 4 * static_cast<size_t>(reply.count) + 2 > n) __builtin_trap();  // only addresses it carries
    for (int i = 0; i < reply.count; i++)
      if (memcmp(&reply.ip[i], datagram + 7 + 4 * i, 4) != 0) __builtin_trap();
    SetStunServerList(reply.count, reply.ip);
    if (stun_ip_count != reply.count) __builtin_trap();
  });
  return 0;
}
