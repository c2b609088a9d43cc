// The checked cursors of the test peers and the viewer CLI: ByteReader and ByteWriter
// as the service has them, kept here as a copy of their own (in namespace peer_wire) so
// that the programs that check the service read its records with code it does not share.
// A read or write past the end fails, does nothing and fails every later call; the
// caller checks Ok() once per record. No exceptions, no heap.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace peer_wire {
class ByteReader {
 public:
  constexpr ByteReader(const uint8_t* data, size_t len) : data_(data), len_(data ? len : 0) {}

  constexpr bool Ok() const { return !failed_; }
  constexpr bool Failed() const { return failed_; }
  constexpr size_t Remaining() const { return failed_ ? 0 : len_ - pos_; }
  constexpr size_t Offset() const { return pos_; }

  uint8_t U8() {
    const uint8_t* p = Take(1);
    return p ? p[0] : 0;
  }
  uint16_t U16be() {
    const uint8_t* p = Take(2);
    return p ? static_cast<uint16_t>((p[0] << 8) | p[1]) : 0;
  }
  uint16_t U16le() {
    const uint8_t* p = Take(2);
    return p ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : 0;
  }
  uint32_t U32be() {
    const uint8_t* p = Take(4);
    return p ? (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3] : 0;
  }
  uint32_t U32le() {
    const uint8_t* p = Take(4);
    return p ? p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24) : 0;
  }
  // n bytes into out; on a failed read out is cleared.
  bool Bytes(void* out, size_t n) {
    const uint8_t* p = Take(n);
    if (p)
      memcpy(out, p, n);
    else if (n)
      memset(out, 0, n);
    return p != nullptr;
  }
  // A fixed-size text field of n bytes into out (cap bytes): the characters up to the
  // field's first zero byte, at most cap - 1 of them, and a terminator. Fails as a read of
  // n bytes does, leaving out empty.
  bool Text(char* out, size_t cap, size_t n) {
    const uint8_t* p = Take(n);
    if (cap == 0) return p != nullptr;
    size_t k = 0;
    if (p)
      for (; k < n && k + 1 < cap && p[k] != 0; k++) out[k] = static_cast<char>(p[k]);
    out[k] = 0;
    return p != nullptr;
  }
  bool Skip(size_t n) { return Take(n) != nullptr; }
  // Up to n bytes into out (nullptr: passed over), as many as are left, the rest of out
  // cleared: for records whose fields past the end read as zero. Never fails the cursor;
  // returns how many bytes were there.
  size_t BytesUpTo(void* out, size_t n) {
    const size_t have = Remaining() < n ? Remaining() : n;
    const uint8_t* p = Take(have);
    if (out) {
      if (have) memcpy(out, p, have);
      memset(static_cast<uint8_t*>(out) + have, 0, n - have);
    }
    return have;
  }
  // The next n bytes in place (the cursor moves past them), or nullptr on a failed read.
  const uint8_t* View(size_t n) { return Take(n); }
  // A cursor over the next n bytes, which this one moves past; a failed one when fewer
  // are left.
  ByteReader Sub(size_t n) {
    const uint8_t* p = Take(n);
    ByteReader r(p, p ? n : 0);
    if (!p) r.failed_ = true;
    return r;
  }

 private:
  const uint8_t* Take(size_t n) {
    if (failed_ || len_ - pos_ < n) {
      failed_ = true;
      return nullptr;
    }
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

  const uint8_t* data_;
  size_t len_;
  size_t pos_ = 0;
  bool failed_ = false;
};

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

}  // namespace peer_wire
