// The tunnel-thread header: its bytes on the loopback datagram, a round trip through the
// cursors, and what a short or foreign datagram reads as.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/tunnel_thread_header.h"
#include "transport/tunnel_pkt.h"

namespace {

const TunnelThreadHeader kHeader = {0x7C, 2, 0x11223344, 0xAA, 1};
const uint8_t kBytes[] = {0x22, 0x7C, 2, 0, 0x44, 0x33, 0x22, 0x11, 0xAA, 1};

TEST(TunnelThreadHeader, WritesTheLayoutAndReadsItBack) {
  uint8_t b[TUNNEL_THREAD_HEADER_LEN + 2] = {};
  b[TUNNEL_THREAD_HEADER_LEN] = 0x5A;
  ASSERT_EQ(WriteTunnelThreadHeader(b, sizeof b, kHeader), TUNNEL_THREAD_HEADER_LEN);
  EXPECT_EQ(std::vector<uint8_t>(b, b + TUNNEL_THREAD_HEADER_LEN), std::vector<uint8_t>(kBytes, kBytes + sizeof kBytes));
  EXPECT_EQ(b[TUNNEL_THREAD_HEADER_LEN], 0x5A) << "nothing past the header is touched";

  TunnelThreadHeader h;
  ASSERT_EQ(ReadTunnelThreadHeader(b, sizeof b, &h), TTH_OK);
  EXPECT_EQ(h.op, kHeader.op);
  EXPECT_EQ(h.chType, kHeader.chType);
  EXPECT_EQ(h.tunnelID, kHeader.tunnelID);
  EXPECT_EQ(h.kind, kHeader.kind);
  EXPECT_EQ(h.fc, kHeader.fc);
}

TEST(TunnelThreadHeader, ShortOrForeignInputIsRefusedAtTheRead) {
  struct Case {
    const char* name;
    size_t len;
    uint8_t id;
    int result;
  };
  const Case cases[] = {
      {"empty", 0, 0x22, TTH_SHORT},
      {"id only", 1, 0x22, TTH_SHORT},
      {"cut in the tunnel id", 6, 0x22, TTH_SHORT},
      {"no fc", 9, 0x22, TTH_SHORT},
      {"whole", 10, 0x22, TTH_OK},
      {"another id", 10, 0x23, TTH_NOT_TUNNEL_THREAD},
      {"short with another id", 9, 0x23, TTH_SHORT},
  };
  for (const Case& c : cases) {
    uint8_t b[sizeof kBytes];
    memcpy(b, kBytes, sizeof b);
    b[0] = c.id;
    TunnelThreadHeader h = {9, 9, 9, 9, 9};
    EXPECT_EQ(ReadTunnelThreadHeader(b, c.len, &h), c.result) << c.name;
    if (c.result == TTH_SHORT) {
      EXPECT_EQ(h.tunnelID | h.op | h.fc, 0u) << c.name << ": nothing half-read is left";
    }
  }
}

TEST(TunnelThreadHeader, WriteThatDoesNotFitWritesNothing) {
  uint8_t b[TUNNEL_THREAD_HEADER_LEN] = {};
  EXPECT_EQ(WriteTunnelThreadHeader(b, TUNNEL_THREAD_HEADER_LEN - 1, kHeader), -1);
  EXPECT_EQ(std::vector<uint8_t>(b, b + sizeof b), std::vector<uint8_t>(sizeof b, 0));
}

TEST(TunnelThreadHeader, TunnelledOpNeedsTheWholeP2PHeader) {
  uint8_t b[TUNNEL_THREAD_HEADER_LEN + 6] = {};
  WriteTunnelThreadHeader(b, sizeof b, kHeader);
  b[TUNNEL_THREAD_HEADER_LEN + 3] = 0x7C;
  EXPECT_EQ(TunnelledOp(b, sizeof b), 0x7C);
  EXPECT_EQ(TunnelledOp(b, sizeof b - 1), 0) << "a P2P header cut short";
  EXPECT_EQ(TunnelledOp(b, 4), 0);
}

}  // namespace
