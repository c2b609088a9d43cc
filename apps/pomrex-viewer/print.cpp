#include "print.h"

#include <cstdio>

#include "names.h"

namespace viewer {

namespace {

enum class Shown { kByte, kU16, kText, kHex };

bool Printable(const std::vector<uint8_t>& v) {
  if (v.empty()) return false;
  for (uint8_t b : v)
    if (b < 0x20 || b > 0x7E) return false;
  return true;
}

Shown ShownAs(const Variable& v) {
  switch (VarFormOf(v.id)) {
    case VarForm::kText:
      return Shown::kText;
    case VarForm::kNumber:
      if (v.value.size() == 1) return Shown::kByte;
      if (v.value.size() == 2) return Shown::kU16;
      return Shown::kHex;
    case VarForm::kRaw:
      break;
  }
  if (v.value.size() == 1) return Shown::kByte;
  if (v.value.size() == 2) return Shown::kU16;
  return Printable(v.value) ? Shown::kText : Shown::kHex;
}

// The service writes ports and indexes so that they arrive most significant byte first;
// both readings are shown so a wrong order is visible at once.
unsigned MsbFirst(const std::vector<uint8_t>& v) { return (v[0] << 8) | v[1]; }
unsigned LsbFirst(const std::vector<uint8_t>& v) { return (v[1] << 8) | v[0]; }

// Text bytes with '"' and '\\' escaped by a backslash and every byte outside printable
// ASCII written with hexFormat.
std::string Escaped(const uint8_t* p, size_t n, const char* hexFormat) {
  std::string s;
  char b[8];
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E) {
      std::snprintf(b, sizeof b, hexFormat, c);
      s += b;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

// Texts as JSON string bodies; bytes outside printable ASCII become \u00XX, so the
// output stays valid JSON whatever the service sends.
std::string JsonEscape(const uint8_t* p, size_t n) { return Escaped(p, n, "\\u%04x"); }

std::string JsonString(const std::string& t) {
  return "\"" + JsonEscape(reinterpret_cast<const uint8_t*>(t.data()), t.size()) + "\"";
}

// Texts for people: like C escapes.
std::string HumanText(const std::vector<uint8_t>& v) { return "\"" + Escaped(v.data(), v.size(), "\\x%02x") + "\""; }

int WindowOf(const Message& m) {
  for (const Variable& v : m.vars)
    if (v.id == kVarWindow && !v.value.empty()) return v.value[0];
  return -1;
}

std::string TypeLabel(const Message& m) {
  if (m.type < 0) return "type ? (no header)";
  return "type " + std::to_string(m.type) + " " + TypeName(m.type);
}

}  // namespace

std::string FormatHuman(const Arrival& a, const Message& m, bool withHex) {
  std::string out = "<- " + std::string(a.via) + " from " + a.from + ": " + TypeLabel(m);
  const int window = WindowOf(m);
  out += window >= 0 ? ", window " + std::to_string(window) : ", no window";
  out += " (" + std::to_string(a.len) + " bytes)\n";
  char buf[96];
  for (const Variable& v : m.vars) {
    // Identifiers from 0xC0 on are the address and authentication group, known by hex.
    std::snprintf(buf, sizeof buf, v.id >= 0xC0 ? "     %s(0x%02X) = " : "     %s(%u) = ",
                  VarName(v.id).c_str(), v.id);
    out += buf;
    switch (ShownAs(v)) {
      case Shown::kByte:
        out += std::to_string(v.value[0]);
        break;
      case Shown::kU16:
        std::snprintf(buf, sizeof buf, "%02X %02X (msb-first %u, lsb-first %u)", v.value[0],
                      v.value[1], MsbFirst(v.value), LsbFirst(v.value));
        out += buf;
        break;
      case Shown::kText:
        out += HumanText(v.value);
        break;
      case Shown::kHex:
        out += "[" + ToHex(v.value.data(), v.value.size()) + "]";
        break;
    }
    out += "\n";
  }
  if (!m.error.empty()) out += "     !! " + m.error + "\n";
  if (withHex || !m.error.empty()) out += "     bytes: " + ToHex(a.data, a.len) + "\n";
  return out;
}

std::string FormatJson(const Arrival& a, const Message& m) {
  std::string out = "{\"type\":";
  out += m.type >= 0 ? std::to_string(m.type) : "null";
  out += ",\"type_name\":";
  out += m.type >= 0 ? JsonString(TypeName(m.type)) : "null";
  const int window = WindowOf(m);
  out += ",\"window\":";
  out += window >= 0 ? std::to_string(window) : "null";
  out += ",\"vars\":{";
  bool first = true;
  std::vector<std::string> seen;
  for (const Variable& v : m.vars) {
    // A repeated variable gets a suffix so that no key is lost.
    std::string key = VarName(v.id);
    int n = 1;
    for (const std::string& s : seen)
      if (s == VarName(v.id)) ++n;
    seen.push_back(key);
    if (n > 1) key += "_" + std::to_string(n);
    if (!first) out += ",";
    first = false;
    out += JsonString(key) + ":";
    char buf[96];
    switch (ShownAs(v)) {
      case Shown::kByte:
        out += std::to_string(v.value[0]);
        break;
      case Shown::kU16:
        std::snprintf(buf, sizeof buf, "{\"bytes\":\"%02X %02X\",\"msb_first\":%u,\"lsb_first\":%u}",
                      v.value[0], v.value[1], MsbFirst(v.value), LsbFirst(v.value));
        out += buf;
        break;
      case Shown::kText:
        out += "\"" + JsonEscape(v.value.data(), v.value.size()) + "\"";
        break;
      case Shown::kHex:
        out += "{\"hex\":" + JsonString(ToHex(v.value.data(), v.value.size())) + "}";
        break;
    }
  }
  out += "},\"via\":" + JsonString(a.via) + ",\"from\":" + JsonString(a.from);
  out += ",\"hex\":" + JsonString(ToHex(a.data, a.len));
  if (!m.error.empty()) out += ",\"error\":" + JsonString(m.error);
  return out + "}\n";
}

}  // namespace viewer
