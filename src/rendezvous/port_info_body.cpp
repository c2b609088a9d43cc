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

bool WritePortInfo(ByteWriter& w, const PortInfo& p) {
  WriteP2PHeader(w, p.h);
  w.Bytes(p.camId, sizeof(p.camId));
  w.U32be(ntohl(p.lanIp));
  w.U16be(ntohs(p.lanPort));
  w.U32be(ntohl(p.wanIp));
  w.U16be(ntohs(p.wanPort));
  w.Zeros(ZEROS_AFTER_WAN);
  w.U8(p.natOrder);
  w.Bytes(p.portStep, sizeof(p.portStep));
  w.Bytes(p.vtlId, sizeof(p.vtlId));
  w.Zeros(ZEROS_AFTER_VTL);
  w.U8(p.functionVersion);
  w.Zeros(TAIL_AFTER_FVER);
  return w.Ok();
}
