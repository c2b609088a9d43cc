// The relay packet's header: its bytes, what a short datagram holds of it, and which
// datagrams are the camera's media.
#include <gtest/gtest.h>

#include <vector>

#include "core/relay_packet.h"

namespace {

TEST(RelayHeader, WritesTheLayoutAndReadsItBack) {
  uint8_t b[RELAY_HEADER_LEN + 1] = {9, 9, 9, 9, 9};
  ByteWriter w(b, sizeof b);
  ASSERT_TRUE(WriteRelayHeader(w, {RELAY_VIDEO_RTCP, RELAY_KIND_DATA, 0xFE, 0}));
  EXPECT_EQ(std::vector<uint8_t>(b, b + sizeof b), (std::vector<uint8_t>{RELAY_VIDEO_RTCP, RELAY_KIND_DATA, 0xFE, 0, 9}));
  RelayHeader h;
  ASSERT_TRUE(ReadRelayHeader(b, sizeof b, &h));
  EXPECT_EQ(h.type, RELAY_VIDEO_RTCP);
  EXPECT_EQ(h.kind, RELAY_KIND_DATA);
  EXPECT_EQ(h.seq, 0xFE);
  EXPECT_EQ(h.have, RELAY_HEADER_LEN);

  ByteWriter small(b, RELAY_HEADER_LEN - 1);
  EXPECT_FALSE(WriteRelayHeader(small, {RELAY_RTSP, RELAY_KIND_ACK, 1, 0}));
  EXPECT_EQ(small.Offset(), 0u);
}

TEST(RelayHeader, ShortDatagramsHoldWhatTheyHave) {
  const uint8_t ack[] = {RELAY_RTSP, RELAY_KIND_ACK, 7, 0};
  struct Case {
    int len;
    bool whole;
    int have;
    uint8_t kind, seq;  // what reads as there
  };
  const Case cases[] = {
      {-1, false, 0, 0, 0},                // nothing
      {0, false, 0, 0, 0},
      {1, false, 1, 0, 0},                 // a type only
      {2, false, 2, RELAY_KIND_ACK, 0},    // an acknowledgement without its sequence
      {3, false, 3, RELAY_KIND_ACK, 7},    // with it
      {4, true, 4, RELAY_KIND_ACK, 7},
  };
  for (const Case& c : cases) {
    RelayHeader h = {9, 9, 9, 9};
    EXPECT_EQ(ReadRelayHeader(ack, c.len, &h), c.whole) << c.len;
    EXPECT_EQ(h.have, c.have) << c.len;
    EXPECT_EQ(h.kind, c.kind) << c.len;
    EXPECT_EQ(h.seq, c.seq) << c.len;
  }
}

TEST(RelayHeader, OnlyDataOfTheFourTracksIsMedia) {
  struct Case {
    std::vector<uint8_t> d;
    bool media;
  };
  const Case cases[] = {
      {{RELAY_VIDEO_RTP, RELAY_KIND_DATA, 1, 0, 0x80}, true},
      {{RELAY_AUDIO_RTCP, RELAY_KIND_DATA, 1, 0, 0x80}, true},
      {{RELAY_VIDEO_RTP, RELAY_KIND_DATA, 1, 0}, false},  // no payload
      {{RELAY_RTSP, RELAY_KIND_DATA, 1, 0, 'R'}, false},
      {{RELAY_VIDEO_RTP, RELAY_KIND_ACK, 1, 0, 0x80}, false},
      {{RELAY_CONTROL, RELAY_CONTROL, RELAY_CONTROL, RELAY_CONTROL, 0}, false},
      {{6, RELAY_KIND_DATA, 1, 0, 0x80}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsRelayMedia(c.d.data(), static_cast<int>(c.d.size())), c.media) << int{c.d[0]} << "/" << int{c.d[1]};
}

}  // namespace
