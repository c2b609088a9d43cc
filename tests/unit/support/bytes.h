// Byte strings as the tests build, show and compare them.
#pragma once
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace support {

using Bytes = std::vector<uint8_t>;

// An IPv4 address in network order, from its dotted form.
inline uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// "A0 0A 00 0B": the form failure messages show bytes in.
inline std::string Hex(const void* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  const uint8_t* b = static_cast<const uint8_t*>(p);
  std::string s;
  for (size_t i = 0; i < n; i++) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 0xF];
  }
  return s;
}
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

// The characters of a text, without its terminator.
inline Bytes Text(const char* t) { return Bytes(t, t + strlen(t)); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The four bytes of a channel identity.
inline Bytes Id(const uint8_t* id) { return Bytes(id, id + 4); }

// Every byte of a record, padding included (a copy of the record might not keep it).
template <typename T>
Bytes Snapshot(const T& record) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&record);
  return Bytes(b, b + sizeof(T));
}

}  // namespace support
