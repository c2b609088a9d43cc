// Any datagram as a STUN answer: the parser must never read outside it, and what it
// accepts must be consistent with the header it read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "core/log.h"
#include "rendezvous/stun_client.h"
#include "rendezvous/stun_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  logSinks = 0;
  if (size > STUN_RX_BUF) return 0;  // the receive buffer holds no more
  // Exactly as long as the datagram, so a read past its end is caught.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size == 0 ? 1 : size]);
  if (size) memcpy(buf.get(), data, size);
  const int len = static_cast<int>(size);

  StunMessage m;
  const int rv = ReadStunMessage(ByteReader(buf.get(), size), &m);
  if (rv != STUN_ACCEPTED && rv != STUN_REFUSED) __builtin_trap();
  if (rv == STUN_ACCEPTED) {
    if (len < STUN_HEADER_LEN || m.length + STUN_HEADER_LEN != len || m.headerError != STUN_HDR_OK) __builtin_trap();
    if (m.type != STUN_BINDING_RESPONSE && m.type != STUN_BINDING_ERROR_RESPONSE &&
        m.type != STUN_SHARED_SECRET_RESPONSE && m.type != STUN_SHARED_SECRET_ERROR_RESPONSE)
      __builtin_trap();
    if (m.mapped.present && (m.type != STUN_BINDING_RESPONSE || m.mapped.family != 1)) __builtin_trap();
    if (m.xorMapped.present && (m.type != STUN_BINDING_RESPONSE || m.xorMapped.family != 1)) __builtin_trap();
    const StunAddress* a = StunMappedAddress(m);
    if (a && a != (m.mapped.present ? &m.mapped : &m.xorMapped)) __builtin_trap();
    if (m.error.present && m.error.reasonLen > STUN_MAX_REASON) __builtin_trap();
    if (m.unknownCount < 0 || m.unknownCount > STUN_MAX_UNKNOWN) __builtin_trap();
  } else if (m.headerError == STUN_HDR_OK || m.mapped.present) {
    __builtin_trap();
  }

  // A whole Binding Response, written again, reads back with the same addresses.
  if (rv == STUN_ACCEPTED && m.type == STUN_BINDING_RESPONSE && m.attrError == STUN_ATTR_OK) {
    uint8_t out[STUN_RX_BUF];
    ByteWriter w(out, sizeof(out));
    StunMessage again;
    if (!WriteStunMessage(w, m) || ReadStunMessage(ByteReader(out, w.Offset()), &again) != STUN_ACCEPTED ||
        again.attrError != STUN_ATTR_OK)
      __builtin_trap();
    for (auto f : {&StunMessage::mapped, &StunMessage::source, &StunMessage::changed, &StunMessage::reflected,
                   &StunMessage::attr8, &StunMessage::xorMapped}) {
      const StunAddress &a = m.*f, &b = again.*f;
      if (a.present != b.present || a.port != b.port || a.ip != b.ip) __builtin_trap();
    }
  }

  // The id rule: an answer is taken only with one of the test's ids.
  StunTxIds ids{};
  ids.count = 1;
  memset(ids.id[0], 0x5A, STUN_TID_LEN);
  StunMessage t;
  if (TakeStunAnswer(buf.get(), len, ids, false, &t)) {
    if (rv != STUN_ACCEPTED || len % 4 != 0 || memcmp(t.tid, ids.id[0], STUN_TID_LEN) != 0) __builtin_trap();
  }
  return 0;
}
