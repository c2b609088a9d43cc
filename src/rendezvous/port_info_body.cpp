// The port-information body, read and written through the cursors.
#include <arpa/inet.h>


#include "rendezvous/port_info.h"

namespace {
constexpr size_t ZEROS_AFTER_WAN = 6;   // 21..26
constexpr size_t ZEROS_AFTER_VTL = 4;   // 34..37
constexpr size_t TAIL_AFTER_FVER = 5;   // 39..43: zero, then pad and checksum
}  // namespace

bool ReadPortInfo(const uint8_t* pkt, int len, PortInfo* out) {
  *out = {};
  ByteReader r(pkt, len > 0 ? static_cast<size_t>(len) : 0);
  r.Bytes(&out->h, P2P_HEADER_LEN);
  r.Bytes(out->camId, sizeof(out->camId));
  out->lanIp = htonl(r.U32be());
  out->lanPort = htons(r.U16be());
  out->wanIp = htonl(r.U32be());
  out->wanPort = htons(r.U16be());
  r.Skip(ZEROS_AFTER_WAN);
  out->natOrder = r.U8();
  r.Bytes(out->portStep, sizeof(out->portStep));
  r.Bytes(out->vtlId, sizeof(out->vtlId));
  ByteReader trailer = r;
  trailer.Skip(2);  // pad and checksum, which are no data
  if (!trailer.Ok()) {
    *out = {};
    return false;
  }
  // The answers end after their trailer; only a request carries the function version.
  r.Skip(ZEROS_AFTER_VTL);
  out->functionVersion = r.U8();
  if (!r.Ok()) out->functionVersion = 0;
  return true;
}

namespace {
// The one layout of the request: whole, the header, every field and zeros in the gaps;
// else only the fields in fields, the rest passed over as it is.
bool Write(ByteWriter& w, const PortInfo& p, bool whole, unsigned fields) {
  if (whole) fields = ~0u;
  const auto take = [&](unsigned field, size_t n, auto write) {
    if (fields & field) return write();
    return w.Skip(n);
  };
  const auto gap = [&](size_t n) { return whole ? w.Zeros(n) : w.Skip(n); };
  if (whole) WriteP2PHeader(w, p.h); else w.Skip(P2P_HEADER_LEN);
  take(PI_FIELD_CAM_ID, sizeof(p.camId), [&] { return w.Bytes(p.camId, sizeof(p.camId)); });
  take(PI_FIELD_LAN, 6, [&] { return w.U32be(ntohl(p.lanIp)) && w.U16be(ntohs(p.lanPort)); });
  take(PI_FIELD_WAN_IP, 4, [&] { return w.U32be(ntohl(p.wanIp)); });
  take(PI_FIELD_WAN_PORT, 2, [&] { return w.U16be(ntohs(p.wanPort)); });
  gap(ZEROS_AFTER_WAN);
  take(PI_FIELD_NAT_ORDER, 1, [&] { return w.U8(p.natOrder); });
  take(PI_FIELD_PORT_STEP, sizeof(p.portStep), [&] { return w.Bytes(p.portStep, sizeof(p.portStep)); });
  take(PI_FIELD_VTL_ID, sizeof(p.vtlId), [&] { return w.Bytes(p.vtlId, sizeof(p.vtlId)); });
  gap(ZEROS_AFTER_VTL);
  take(PI_FIELD_FUNCTION_VERSION, 1, [&] { return w.U8(p.functionVersion); });
  gap(TAIL_AFTER_FVER);
  return w.Ok();
}
}  // namespace

bool WritePortInfo(ByteWriter& w, const PortInfo& p) { return Write(w, p, true, 0); }

void WritePortInfoFields(uint8_t* req, const PortInfo& p, unsigned fields) {
  ByteWriter w(req, PORT_INFO_REQ_LEN);
  Write(w, p, false, fields);
}
