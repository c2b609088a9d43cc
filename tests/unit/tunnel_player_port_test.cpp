// The player's port of a relayed play: drawn in 40000..59999, probed on 127.0.0.1,
// eleven draws at most.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <vector>

#include "media/player_port.h"
#include "platform/random.h"
#include "support/loopback_peer.h"

using namespace support;

namespace {
std::vector<uint16_t> draws;
size_t drawn = 0;
uint16_t Scripted() { return drawn < draws.size() ? draws[drawn++] : 0; }

class PlayerPort : public ::testing::Test {
 protected:
  void SetUp() override {
    drawn = 0;
    draws.clear();
  }
  void TearDown() override { playerPortDraw = RandomU16; }
};

TEST_F(PlayerPort, AlwaysInRangeAndInNetworkOrder) {
  for (int i = 0; i < 50; i++) {
    const uint16_t net = CreateBindingWithVTL(nullptr);
    ASSERT_NE(net, 0);
    EXPECT_GE(ntohs(net), 40000);
    EXPECT_LE(ntohs(net), 59999);
  }
}

// Eleven ports held by others; the draws name them in turn, then a twelfth.
TEST_F(PlayerPort, TheEleventhDrawIsTheLastOne) {
  std::vector<std::unique_ptr<Peer>> held;
  for (uint16_t p = 41000; held.size() < 12 && p < 42000; p++) {
    SOCKET s = SockUdp();
    if (SockBind(s, Ip("127.0.0.1"), p) != 0) {  // taken by someone else already: fine too
      SockClose(s);
      continue;
    }
    SockClose(s);
    held.push_back(std::make_unique<Peer>("127.0.0.1", p));
    draws.push_back(static_cast<uint16_t>(p - 40000));
  }
  ASSERT_EQ(held.size(), 12u);
  playerPortDraw = Scripted;
  // The eleventh draw free: it is the answer.
  const uint16_t eleventh = held[10]->port();
  held[10].reset();
  EXPECT_EQ(ntohs(CreateBindingWithVTL(nullptr)), eleventh);
  EXPECT_EQ(drawn, 11u);
  // All eleven taken (the twelfth port, free, is never tried).
  held[10] = std::make_unique<Peer>("127.0.0.1", eleventh);
  held[11].reset();
  drawn = 0;
  EXPECT_EQ(CreateBindingWithVTL(nullptr), 0);
  EXPECT_EQ(drawn, 11u);
}
}  // namespace
