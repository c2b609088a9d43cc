// The checked cursors: each field kind read and written in both byte orders, reads and
// writes past the end, and a failure that sticks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "wire/byte_reader.h"
#include "wire/byte_writer.h"

namespace {

const uint8_t kBytes[] = {0x12, 0x34, 0x56, 0x78, 0x9A};

struct ReadCase {
  const char* name;
  size_t len;  // how many of kBytes the reader sees
  std::function<uint32_t(ByteReader&)> read;
  uint32_t value;  // what the read gives (0 when it fails)
  bool ok;
  size_t offset;  // where the cursor stands after it
};

TEST(ByteReader, FieldsAndShortInput) {
  const ReadCase cases[] = {
      {"u8", 1, [](ByteReader& r) { return r.U8(); }, 0x12, true, 1},
      {"u8 empty", 0, [](ByteReader& r) { return r.U8(); }, 0, false, 0},
      {"u16be", 2, [](ByteReader& r) { return r.U16be(); }, 0x1234, true, 2},
      {"u16le", 2, [](ByteReader& r) { return r.U16le(); }, 0x3412, true, 2},
      {"u16 one byte", 1, [](ByteReader& r) { return r.U16be(); }, 0, false, 0},
      {"u32be", 4, [](ByteReader& r) { return r.U32be(); }, 0x12345678, true, 4},
      {"u32le", 5, [](ByteReader& r) { return r.U32le(); }, 0x78563412, true, 4},
      {"u32 three bytes", 3, [](ByteReader& r) { return r.U32le(); }, 0, false, 0},
      {"skip then u8", 5, [](ByteReader& r) { r.Skip(4); return r.U8(); }, 0x9A, true, 5},
      {"skip past end", 3, [](ByteReader& r) { r.Skip(4); return r.U8(); }, 0, false, 0},
      {"bytes", 5, [](ByteReader& r) { uint8_t b[3]; r.Bytes(b, 3); return uint32_t{b[2]}; }, 0x56, true, 3},
      {"bytes short cleared", 2, [](ByteReader& r) { uint8_t b[3] = {1, 1, 1}; r.Bytes(b, 3); return uint32_t{b[0]}; }, 0, false, 0},
      {"view", 5, [](ByteReader& r) { const uint8_t* v = r.View(2); return v ? uint32_t{v[1]} : 0u; }, 0x34, true, 2},
      {"sub stays inside", 5, [](ByteReader& r) { ByteReader s = r.Sub(2); s.U16be(); return s.U8(); }, 0, true, 2},
      {"sub past end", 1, [](ByteReader& r) { ByteReader s = r.Sub(2); return uint32_t{s.Ok()}; }, 0, false, 0},
      // What is there, the rest cleared; never a failure.
      {"bytes up to, cut", 2, [](ByteReader& r) { uint8_t b[3] = {1, 1, 1}; return uint32_t(r.BytesUpTo(b, 3) << 16 | b[1] << 8 | b[2]); }, 0x23400, true, 2},
      {"bytes up to, whole", 5, [](ByteReader& r) { uint8_t b[3]; r.BytesUpTo(b, 3); return uint32_t{b[2]}; }, 0x56, true, 3},
      {"bytes up to, passed over", 5, [](ByteReader& r) { r.BytesUpTo(nullptr, 4); return r.U8(); }, 0x9A, true, 5},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader r(kBytes, c.len);
    EXPECT_EQ(c.read(r), c.value);
    EXPECT_EQ(r.Ok(), c.ok);
    EXPECT_EQ(r.Failed(), !c.ok);
    EXPECT_EQ(r.Offset(), c.offset);
    EXPECT_EQ(r.Remaining(), c.ok ? c.len - c.offset : 0u);
  }
}

TEST(ByteReader, FailureSticks) {
  ByteReader r(kBytes, 3);
  EXPECT_EQ(r.U32be(), 0u);  // too long: fails
  EXPECT_EQ(r.U8(), 0);      // would fit, but the cursor has failed
  EXPECT_FALSE(r.Skip(0));
  EXPECT_EQ(r.View(0), nullptr);
  EXPECT_TRUE(r.Failed());
  ByteReader none(nullptr, 10);  // no bytes at all reads as empty
  EXPECT_EQ(none.Remaining(), 0u);
  EXPECT_EQ(none.U8(), 0);
  EXPECT_TRUE(none.Failed());
}

TEST(ByteReader, FixedSizeText) {
  const uint8_t field[] = {'c', 'a', 'm', 0, 'x', 'y'};
  struct Case {
    size_t len, cap, n;
    const char* text;
    bool ok;
  } cases[] = {
      {6, 16, 6, "cam", true},   // ends at its zero byte; the bytes after it are no text
      {6, 3, 6, "ca", true},     // cut to the room, with a terminator
      {3, 16, 3, "cam", true},   // a full field has no zero byte
      {5, 16, 6, "", false},     // shorter than the field
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[16] = "old";
    ByteReader r(field, c.len);
    EXPECT_EQ(r.Text(out, c.cap, c.n), c.ok);
    EXPECT_STREQ(out, c.text);
  }
}

TEST(ByteWriter, FieldsRoundTripAndOverflow) {
  uint8_t buf[16];
  memset(buf, 0xEE, sizeof(buf));
  ByteWriter w(buf, sizeof(buf));
  EXPECT_TRUE(w.U8(0x01) && w.U16be(0x0203) && w.U16le(0x0504) && w.U32be(0x06070809) && w.U32le(0x0D0C0B0A));
  EXPECT_TRUE(w.Text("ab", 3));
  EXPECT_EQ(w.Offset(), 16u);
  EXPECT_EQ(w.Remaining(), 0u);
  ByteReader r(buf, w.Offset());
  EXPECT_EQ(r.U8(), 0x01);
  EXPECT_EQ(r.U16be(), 0x0203);
  EXPECT_EQ(r.U16le(), 0x0504);
  EXPECT_EQ(r.U32be(), 0x06070809u);
  EXPECT_EQ(r.U32le(), 0x0D0C0B0Au);
  char text[4];
  EXPECT_TRUE(r.Text(text, sizeof(text), 3));
  EXPECT_STREQ(text, "ab");
  EXPECT_EQ(r.Remaining(), 0u);
  EXPECT_TRUE(r.Ok());

  // Full: nothing more is written, not even what would fit after a failed write.
  ByteWriter full(buf, 4);
  EXPECT_TRUE(full.U16be(0xAAAA));
  EXPECT_FALSE(full.U32be(0xBBBBBBBB));
  EXPECT_FALSE(full.U8(0xCC));
  EXPECT_TRUE(full.Failed());
  EXPECT_EQ(full.Offset(), 2u);
  EXPECT_EQ(buf[2], 0x03);  // left as the first writer made it
}

TEST(ByteWriter, TextZerosAndSkip) {
  uint8_t buf[8];
  memset(buf, 0xEE, sizeof(buf));
  ByteWriter w(buf, sizeof(buf));
  EXPECT_TRUE(w.Text("abcdef", 3));  // cut to the field, no terminator
  EXPECT_TRUE(w.Skip(1));            // left as it was
  EXPECT_TRUE(w.Zeros(2));
  EXPECT_TRUE(w.Text(nullptr, 2));   // no text: zero
  const uint8_t want[] = {'a', 'b', 'c', 0xEE, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(buf, want, sizeof(want)), 0);
  EXPECT_EQ(w.Remaining(), 0u);
  EXPECT_FALSE(w.Zeros(1));
}

}  // namespace
