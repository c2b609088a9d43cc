#include "frame.h"

#include <cctype>
#include <cstdio>

#include "shared/wire_cursor.h"

namespace viewer {

namespace {

using peer_wire::ByteReader;

// n bytes of c into out; false (and nothing taken) when fewer are left.
bool GetBytes(ByteReader& c, size_t n, std::vector<uint8_t>* out) {
  const uint8_t* p = c.View(n);
  if (!p) return false;
  out->assign(p, p + n);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The two zeros hold the place of the length until Finish knows it.
FrameBuilder::FrameBuilder(uint8_t type)
    : buf_{kMagic0, kMagic1, 0, 0, kVersion, type} {}

// The check comes before the first push_back, so a refused value leaves the frame as it was. buf_
// can reach 2045 bytes, which the end marker brings to exactly 2048.
bool FrameBuilder::Append(uint8_t id, const uint8_t* value, size_t len) {
  // Room is kept for the 3-byte end marker.
  if (len > 255 || buf_.size() + 2 + len + 3 > kMaxDatagram) return false;
  buf_.push_back(id);
  buf_.push_back(static_cast<uint8_t>(len));
  buf_.insert(buf_.end(), value, value + len);
  return true;
}

bool FrameBuilder::AddByte(uint8_t id, uint8_t value) { return Append(id, &value, 1); }

bool FrameBuilder::AddU16(uint8_t id, uint16_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return Append(id, b, 2);
}

bool FrameBuilder::AddText(uint8_t id, const std::string& text) {
  if (text.empty()) return true;
  return Append(id, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool FrameBuilder::AddRaw(uint8_t id, const std::vector<uint8_t>& bytes) {
  // Unlike AddText, this writes an empty value too, as a variable of length 0.
  return Append(id, bytes.data(), bytes.size());
}

std::vector<uint8_t> FrameBuilder::Finish() const {
  // Works on a copy, so the builder stays without an end marker and can still be added to.
  std::vector<uint8_t> out = buf_;
  out.push_back(kEndMarker);
  out.push_back(1);
  out.push_back(0);
  // With a single one-byte variable the frame is 6 + 3 + 3 = 12 bytes, and the length is 8.
  const size_t length = out.size() - 4;  // everything after the length field
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
  return out;
}

Message DecodeMessage(const uint8_t* data, size_t len) {
  Message m;
  ByteReader c(data, len);
  const uint8_t magic0 = c.U8(), magic1 = c.U8();
  const uint16_t length = c.U16be();
  const uint8_t version = c.U8(), type = c.U8();
  if (!c.Ok()) {
    m.error = "shorter than the 6-byte header";
    return m;
  }
  m.type = type;
  m.version = version;
  m.length = length;
  if (magic0 != kMagic0 || magic1 != kMagic1) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "bad magic %02X %02X", magic0, magic1);
    m.error = buf;
    return m;
  }
  if (version != kVersion) m.error = "version " + std::to_string(version) + ", not 1";
  if (length < 2) {
    m.error = "length " + std::to_string(length) + " does not cover version and type";
    return m;
  }
  // The variables lie in the length field's span; a datagram shorter than that span is
  // read only as far as it goes.
  size_t span = length - 2u;
  if (span > c.Remaining()) {
    m.error = "length " + std::to_string(length) + " runs past the datagram (" +
              std::to_string(len) + " bytes)";
    span = c.Remaining();
  }
  ByteReader vars = c.Sub(span);
  while (vars.Remaining() > 0) {
    Variable v;
    v.id = vars.U8();
    if (v.id == kEndMarker) {
      m.endMarker = true;
      break;
    }
    const uint8_t vlen = vars.U8();
    if (!vars.Ok() || !GetBytes(vars, vlen, &v.value)) {
      if (m.error.empty())
        m.error = "variable 0x" + ToHex(&v.id, 1) + " runs past the length";
      break;
    }
    m.vars.push_back(std::move(v));
  }
  if (m.error.empty() && !m.endMarker) m.error = "no end marker";
  return m;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  // Holds the first digit of a pair, or -1 when none is waiting. Separators do not reset it, so "A
  // 0" reads as A0.
  int high = -1;
  for (char ch : text) {
    if (std::isspace(static_cast<unsigned char>(ch)) || ch == ':' || ch == '-' || ch == ',')
      continue;
    const int d = HexDigit(ch);
    if (d < 0) return false;
    if (high < 0) {
      high = d;
    } else {
      // Bytes are appended to what out already holds, and they stay there if a later character is
      // refused.
      out->push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  return high < 0;
}

std::string ToHex(const uint8_t* data, size_t len) {
  std::string s;
  // Room for a space, two digits and the terminating zero.
  char b[4];
  for (size_t i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", data[i]);
    s += b;
  }
  return s;
}

}  // namespace viewer
