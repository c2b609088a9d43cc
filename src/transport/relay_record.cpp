#include "transport/relay_record.h"

#include "wire/byte_reader.h"

bool ReadRelayRecord(const uint8_t* pkt, int len, RelayRecord* out) {
  // A field the packet does not hold whole reads as zero, and so does every one after it.
  ByteReader r(pkt, len > 0 ? static_cast<size_t>(len) : 0);
  r.Bytes(&out->h, sizeof out->h);
  out->version = r.U8();
  r.Bytes(out->camId, sizeof out->camId);
  r.Bytes(out->vtlId, sizeof out->vtlId);
  out->addrNet = 0;
  r.Bytes(&out->addrNet, sizeof out->addrNet);
  out->portNet = 0;
  r.Bytes(&out->portNet, sizeof out->portNet);
  return r.Ok();
}

bool WriteRelayRecord(ByteWriter& w, const RelayRecord& r) {
  if (w.Remaining() < RELAY_RECORD_LEN) return w.Skip(RELAY_RECORD_LEN);  // fails it, writes nothing
  WriteP2PHeader(w, r.h);
  w.U8(r.version);
  w.Bytes(r.camId, sizeof r.camId);
  w.Bytes(r.vtlId, sizeof r.vtlId);
  w.Bytes(&r.addrNet, sizeof r.addrNet);
  w.Bytes(&r.portNet, sizeof r.portNet);
  return w.Zeros(w.Remaining());
}
