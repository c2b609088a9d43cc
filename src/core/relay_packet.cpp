#include "core/relay_packet.h"

#include "wire/byte_reader.h"

bool ReadRelayHeader(const uint8_t* p, int len, RelayHeader* h) {
  ByteReader r(p, len > 0 ? static_cast<size_t>(len) : 0);
  uint8_t b[RELAY_HEADER_LEN];
  h->have = static_cast<int>(r.BytesUpTo(b, sizeof b));
  ByteReader f(b, sizeof b);
  h->type = f.U8();
  h->kind = f.U8();
  h->seq = f.U8();
  return h->have == RELAY_HEADER_LEN;
}

bool WriteRelayHeader(ByteWriter& w, const RelayHeader& h) {
  if (w.Remaining() < RELAY_HEADER_LEN) return w.Skip(RELAY_HEADER_LEN);  // fails it, writes nothing
  w.U8(h.type);
  w.U8(h.kind);
  w.U8(h.seq);
  return w.U8(0);
}

bool StartsAsMpegTs(const uint8_t* p, int len) {
  constexpr uint8_t MPEG_TS_SYNC = 0x47;
  ByteReader r(p, len > 0 ? static_cast<size_t>(len) : 0);
  return r.U8() == MPEG_TS_SYNC && r.Ok();
}

bool IsRelayMedia(const uint8_t* p, int len) {
  RelayHeader h;
  return ReadRelayHeader(p, len, &h) && len > RELAY_HEADER_LEN && h.type >= RELAY_VIDEO_RTP &&
         h.type <= RELAY_AUDIO_RTCP && h.kind == RELAY_KIND_DATA;
}
