// A cursor that writes a record front to back into the caller's buffer. A write that
// does not fit fails, writes nothing and leaves the cursor where it was; once one has
// failed every later one fails too, so a builder writes all fields and checks Ok() once.
// No exceptions and no heap.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

class ByteWriter {
 public:
  constexpr ByteWriter(uint8_t* data, size_t cap) : data_(data), cap_(data ? cap : 0) {}

  constexpr bool Ok() const { return !failed_; }
  constexpr bool Failed() const { return failed_; }
  constexpr size_t Remaining() const { return failed_ ? 0 : cap_ - pos_; }
  constexpr size_t Offset() const { return pos_; }  // the bytes written so far

  bool U8(uint8_t v) {
    uint8_t* p = Take(1);
    if (p) p[0] = v;
    return p != nullptr;
  }
  bool U16be(uint16_t v) {
    uint8_t* p = Take(2);
    if (p) p[0] = static_cast<uint8_t>(v >> 8), p[1] = static_cast<uint8_t>(v);
    return p != nullptr;
  }
  bool U16le(uint16_t v) {
    uint8_t* p = Take(2);
    if (p) p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8);
    return p != nullptr;
  }
  bool U32be(uint32_t v) {
    uint8_t* p = Take(4);
    if (p)
      for (int k = 0; k < 4; k++) p[k] = static_cast<uint8_t>(v >> (24 - 8 * k));
    return p != nullptr;
  }
  bool U32le(uint32_t v) {
    uint8_t* p = Take(4);
    if (p)
      for (int k = 0; k < 4; k++) p[k] = static_cast<uint8_t>(v >> (8 * k));
    return p != nullptr;
  }
  bool Bytes(const void* in, size_t n) {
    uint8_t* p = Take(n);
    if (p && n) memcpy(p, in, n);
    return p != nullptr;
  }
  // A fixed-size text field of n bytes: text up to its first zero byte, at most n
  // characters (no terminator when full), the rest zero.
  bool Text(const char* text, size_t n) {
    uint8_t* p = Take(n);
    if (!p) return false;
    size_t k = 0;
    if (text)
      for (; k < n && text[k] != 0; k++) p[k] = static_cast<uint8_t>(text[k]);
    if (k < n) memset(p + k, 0, n - k);
    return true;
  }
  bool Zeros(size_t n) {
    uint8_t* p = Take(n);
    if (p && n) memset(p, 0, n);
    return p != nullptr;
  }
  // Moves past n bytes and leaves them as they are.
  bool Skip(size_t n) { return Take(n) != nullptr; }

 private:
  uint8_t* Take(size_t n) {
    if (failed_ || cap_ - pos_ < n) {
      failed_ = true;
      return nullptr;
    }
    uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

  uint8_t* data_;
  size_t cap_;
  size_t pos_ = 0;
  bool failed_ = false;
};
