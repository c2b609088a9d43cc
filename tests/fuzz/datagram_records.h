// The input of the fuzz targets that feed a run of datagrams from chosen senders: a run
// of records, each a selector byte, a length byte and that many bytes of datagram. With
// bit 0x80 of the selector the bytes are scrambled first, so that the checksum holds and
// the fields behind it are reached; the low seven bits are left to the target (which
// sender, usually).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/packet.h"

// Calls fn(selector & 0x7F, datagram, length) for each whole record.
template <typename Fn>
void ForEachDatagram(const uint8_t* data, size_t size, Fn fn) {
  constexpr uint8_t kScramble = 0x80;
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t sel = data[at];
    const size_t n = data[at + 1];
    at += 2;
    if (at + n > size) break;
    // Exactly as long as the datagram, so a read past its end is caught.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n == 0 ? 1 : n]);
    if (n) memcpy(buf.get(), data + at, n);
    at += n;
    if ((sel & kScramble) && n >= 4) EncryptPkt(buf.get(), static_cast<uint16_t>(n));
    fn(static_cast<uint8_t>(sel & 0x7F), buf.get(), n);
  }
}
