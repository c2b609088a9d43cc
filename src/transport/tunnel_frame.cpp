#include "transport/tunnel_frame.h"

bool ReadTunnelFrameHead(ByteReader& r, TunnelFrameHead* h) {
  h->code = r.U8();
  h->length = TunnelFrameBare(h->code) ? 0 : r.U16be();
  if (!r.Ok()) *h = {};
  return r.Ok();
}

bool WriteTunnelFrameHead(ByteWriter& w, const TunnelFrameHead& h) {
  const int len = TunnelFrameHeadLen(h.code);
  if (w.Remaining() < static_cast<size_t>(len)) return w.Skip(static_cast<size_t>(len));  // fails it, writes nothing
  w.U8(h.code);
  return len == TUNNEL_BARE_FRAME || w.U16be(h.length);
}

int WriteTunnelFrame(uint8_t* b, size_t cap, uint8_t code, const void* payload, int length) {
  const int size = TunnelFrameBare(code) ? TUNNEL_BARE_FRAME : TUNNEL_FRAME_HEAD + length;
  if (length < 0 || static_cast<size_t>(size) > cap) return -1;
  ByteWriter w(b, cap);
  WriteTunnelFrameHead(w, {code, static_cast<uint16_t>(TunnelFrameBare(code) ? 0 : length)});
  if (!TunnelFrameBare(code) && length > 0) w.Bytes(payload, static_cast<size_t>(length));
  return w.Ok() ? size : -1;
}
