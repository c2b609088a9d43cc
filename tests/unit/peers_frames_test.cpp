// The frame reader of the test peers (peers/shared/frames.h): the tunnel servers and the
// relay link check what the service sends with it, so it must take a frame only when
// it is whole, refuse a length above the limit before its payload arrives, and tell the
// one-byte tunnel codes from the others.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../../peers/shared/frames.h"

namespace {

struct ParseCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool noPayloadBit;
  int maxLen;
  int want;  // bytes taken, FRAME_MORE or FRAME_TOO_LONG
  int wantLen;
};

std::vector<uint8_t> FrameOf(uint8_t code, int len) {
  std::vector<uint8_t> f = {code, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  f.resize(3 + static_cast<size_t>(len), 0xAB);
  return f;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> v, size_t n) {
  v.resize(n);
  return v;
}

TEST(PeerFrames, ParsesWholeFramesOnly) {
  const ParseCase cases[] = {
      {"nothing yet", {}, true, TF_MAX_PAYLOAD, FRAME_MORE, 0},
      {"a code alone waits for its length", {TF_MEDIA}, true, TF_MAX_PAYLOAD, FRAME_MORE, 0},
      {"half a length field waits", {TF_MEDIA, 0x00}, true, TF_MAX_PAYLOAD, FRAME_MORE, 0},
      {"a payload one byte short waits", Cut(FrameOf(TF_CONTROL, 10), 12), true, TF_MAX_PAYLOAD, FRAME_MORE, 0},
      {"an empty payload is a frame", FrameOf(TF_MEDIA, 0), true, TF_MAX_PAYLOAD, 3, 0},
      {"a payload of exactly 2,048 bytes is taken", FrameOf(TF_MEDIA, 2048), true, TF_MAX_PAYLOAD, 2051, 2048},
      {"2,049 is refused before its payload comes", {TF_MEDIA, 0x08, 0x01}, true, TF_MAX_PAYLOAD, FRAME_TOO_LONG, 0},
      {"REQ_FILL_BYTE is one byte", {TF_FILL_BYTE, 0x12, 0x34}, true, TF_MAX_PAYLOAD, 1, 0},
      {"REQ_CLOSE is one byte", {TF_CLOSE}, true, TF_MAX_PAYLOAD, 1, 0},
      {"a link frame with bit 0x40 still has a length", {0x45, 0x00, 0x01, 0x07}, false, TF_MAX_PAYLOAD, 4, 1},
      {"the link's own limit applies", FrameOf(0x22, 2053), false, 2052, FRAME_TOO_LONG, 0},
      {"bytes behind a frame are left for the next", {TF_MEDIA, 0, 1, 0x55, TF_CLOSE}, true, TF_MAX_PAYLOAD, 4, 1},
  };
  for (const ParseCase& c : cases) {
    Frame f{};
    const int got = ParseFrame(c.bytes.data(), static_cast<int>(c.bytes.size()), c.noPayloadBit, c.maxLen, &f);
    EXPECT_EQ(got, c.want) << c.name;
    if (got > 0) {
      EXPECT_EQ(f.code, c.bytes[0]) << c.name;
      EXPECT_EQ(f.len, c.wantLen) << c.name;
    }
  }
}

TEST(PeerFrames, AFrameBuiltIsTheFrameParsed) {
  const uint8_t payload[5] = {1, 2, 3, 4, 5};
  uint8_t buf[16];
  const int n = BuildFrame(TF_CONTROL, payload, 5, buf);
  ASSERT_EQ(n, 8);
  Frame f{};
  ASSERT_EQ(ParseFrame(buf, n, true, TF_MAX_PAYLOAD, &f), 8);
  EXPECT_EQ(f.code, TF_CONTROL);
  ASSERT_EQ(f.len, 5);
  EXPECT_EQ(0, memcmp(f.payload, payload, 5));
}

TEST(PeerFrames, OnlyTheTunnelTableIsKnown) {
  for (int code = 0; code < 256; ++code) {
    const bool known = code == 0x01 || code == 0x02 || code == 0x03 || code == 0x04 || code == 0x08 || code == 0x09 ||
                       code == 0x45 || code == 0x46 || code == 0x47;
    EXPECT_EQ(TunnelCodeKnown(static_cast<uint8_t>(code)), known) << code;
  }
}

}  // namespace
