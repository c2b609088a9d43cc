#include "media/interleaved_frame.h"

int ReadInterleavedFrameHead(ByteReader& r, InterleavedFrameHead* h) {
  const uint8_t magic = r.U8();
  h->channel = r.U8();
  h->length = r.U16be();
  if (!r.Ok()) {
    *h = {};
    return INTERLEAVED_SHORT;
  }
  return magic == INTERLEAVED_MAGIC ? INTERLEAVED_OK : INTERLEAVED_NOT_FRAME;
}

bool WriteInterleavedFrameHead(ByteWriter& w, const InterleavedFrameHead& h) {
  if (w.Remaining() < INTERLEAVED_HEADER_LEN) return w.Skip(INTERLEAVED_HEADER_LEN);  // fails it, writes nothing
  w.U8(INTERLEAVED_MAGIC);
  w.U8(h.channel);
  return w.U16be(h.length);
}
