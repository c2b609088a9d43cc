// Datagrams arriving during a camera-location pass. The input is a run of records:
// a selector byte, a length byte, then that many bytes of datagram. The selector's low
// bits choose the sender (one of the two servers the pass asked on its port, or a place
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
const uint8_t kCam[3] = {0x12, 0x34, 0x56};
constexpr uint8_t kSeqno = 0;  // the query's; the seeds' replies carry it

sockaddr_in Sender(int i) {
  switch (i) {
    case 0: return MakeAddr(htonl(0xC6336401), htons(27540));
    case 1: return MakeAddr(htonl(0xC6336402), htons(27540));
    case 2: return MakeAddr(htonl(0xC6336401), htons(123));   // the port of the other pass
    default: return MakeAddr(htonl(0xC6336409), htons(27540));  // an address not asked
  }
}
constexpr int kSenders = 4;

uint32_t LittleEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  logSinks = 0;
  logCategories = 0xFFFFFFFFu;  // every log line is formatted, nothing is written
  p2pd_reachable = 0;
  AskedServers asked{};
  AskedAdd(&asked, Sender(0));
  AskedAdd(&asked, Sender(1));
  LocateChoice choice{};
  CamLocation result{};
  bool answered = false;

  ForEachDatagram(data, size, [&](uint8_t sel, uint8_t* datagram, size_t n) {
    const sockaddr_in from = Sender(sel % kSenders);

    const LocateChoice was = choice;
    const CamLocation had = result;
    const LocateVerdict v = TakeLocateReply(datagram, static_cast<int>(n), from, asked, kSeqno, kCam, &choice, &result);
    switch (v) {
      case LOCATE_DROPPED:
      case LOCATE_ANSWERED:
        // Neither moves the choice or the camera fields.
        if (was.found != choice.found || was.ip != choice.ip || was.port != choice.port ||
            was.update != choice.update || memcmp(&had, &result, sizeof(result)) != 0)
          __builtin_trap();
        if (v == LOCATE_ANSWERED && !AskedIncludes(asked, from)) __builtin_trap();
        if (v == LOCATE_ANSWERED && (datagram[PKT_OP] != LOCATE_CAM_RESP_OP || datagram[PKT_SEQNO] != kSeqno))
          __builtin_trap();
        answered |= v == LOCATE_ANSWERED;
        break;
      case LOCATE_CANDIDATE: {
        answered = true;
        if (!AskedIncludes(asked, from) || n < LOCATE_REPLY_MIN_LEN || n > LOCATE_CAM_REQ_LEN) __builtin_trap();
        if (memcmp(datagram + 6, kCam, 3) != 0) __builtin_trap();
        if (datagram[PKT_OP] != LOCATE_CAM_RESP_OP || datagram[PKT_SEQNO] != kSeqno) __builtin_trap();
        const uint32_t update = LittleEndian32(datagram + 16);
        if (!choice.found || choice.update != update) __builtin_trap();
        if (was.found && update >= was.update) __builtin_trap();  // only a fresher one replaces
        if (choice.ip != from.sin_addr.s_addr || choice.port != from.sin_port) __builtin_trap();
        if (result.nat_type != datagram[24] || result.modelID != datagram[25] || result.upnp > 1 ||
            result.function_version != datagram[27])
          __builtin_trap();
        break;
      }
      default: __builtin_trap();
    }
    if ((p2pd_reachable == 3) != answered) __builtin_trap();  // only answers count as answers
  });
  // The server fields are written by the caller at the end of a pass, never here.
  if (result.p2pdIp != 0 || result.p2pdPort != 0 || result.updateTime != 0 || result.zero != 0) __builtin_trap();
  return 0;
}
