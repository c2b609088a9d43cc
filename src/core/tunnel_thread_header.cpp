#include "core/tunnel_thread_header.h"

int ReadTunnelThreadHeader(ByteReader& r, TunnelThreadHeader* h) {
  const uint8_t id = r.U8();
  h->op = r.U8();
  h->chType = r.U8();
  r.Skip(1);
  h->tunnelID = r.U32le();
  h->kind = r.U8();
  h->fc = r.U8();
  if (!r.Ok()) {
    *h = {};
    return TTH_SHORT;
  }
  return id == TUNNEL_THREAD_ID ? TTH_OK : TTH_NOT_TUNNEL_THREAD;
}

int ReadTunnelThreadHeader(const uint8_t* b, size_t len, TunnelThreadHeader* h) {
  ByteReader r(b, len);
  return ReadTunnelThreadHeader(r, h);
}

bool WriteTunnelThreadHeader(ByteWriter& w, const TunnelThreadHeader& h) {
  if (w.Remaining() < TUNNEL_THREAD_HEADER_LEN) return w.Skip(TUNNEL_THREAD_HEADER_LEN);  // fails it, writes nothing
  w.U8(TUNNEL_THREAD_ID);
  w.U8(h.op);
  w.U8(h.chType);
  w.U8(0);
  w.U32le(h.tunnelID);
  w.U8(h.kind);
  return w.U8(h.fc);
}

int WriteTunnelThreadHeader(uint8_t* b, size_t cap, const TunnelThreadHeader& h) {
  ByteWriter w(b, cap);
  return WriteTunnelThreadHeader(w, h) ? TUNNEL_THREAD_HEADER_LEN : -1;
}
