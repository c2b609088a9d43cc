// Viewer messages as tests write and read them: a frame of A0 0A, a length, version 1
// and a type around variables of identifier, length and value, ended by FE 01 00.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "bytes.h"

namespace support {

// A frame around the given variables; the length field counts everything after itself,
// the end marker included (left out with end = false).
inline Bytes Frame(uint8_t type, const Bytes& vars, bool end = true) {
  Bytes f = {0xA0, 0x0A, 0, 0, 0x01, type};
  f.insert(f.end(), vars.begin(), vars.end());
  if (end) f.insert(f.end(), {0xFE, 0x01, 0x00});
  size_t len = f.size() - 4;
  f[2] = static_cast<uint8_t>(len >> 8);
  f[3] = static_cast<uint8_t>(len);
  return f;
}

// One variable: identifier, length, value.
inline Bytes Var(uint8_t id, const Bytes& value) {
  Bytes v = {id, static_cast<uint8_t>(value.size())};
  v.insert(v.end(), value.begin(), value.end());
  return v;
}
inline Bytes TextVar(uint8_t id, const std::string& text) { return Var(id, Bytes(text.begin(), text.end())); }

// A message the viewer received: its type and its variables by identifier.
struct ViewerMsg {
  uint8_t type = 0;
  std::map<uint8_t, Bytes> vars;
  bool Has(uint8_t id) const { return vars.count(id) != 0; }
  Bytes Var(uint8_t id) const { return Has(id) ? vars.at(id) : Bytes{}; }
};

// Reads up to the end marker; a variable that runs past the datagram ends the reading.
inline ViewerMsg ParseViewer(const Bytes& f) {
  ViewerMsg m;
  if (f.size() < 6) return m;
  m.type = f[5];
  for (size_t i = 6; i + 2 <= f.size() && f[i] != 0xFE;) {
    uint8_t id = f[i], n = f[i + 1];
    if (i + 2 + n > f.size()) break;
    m.vars[id] = Bytes(f.begin() + static_cast<long>(i) + 2, f.begin() + static_cast<long>(i) + 2 + n);
    i += 2 + n;
  }
  return m;
}

}  // namespace support
