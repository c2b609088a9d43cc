// The tunnel list: lookups skip released tunnels, release forgets the camera, unlinking
// hands back the follower.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/system.h"
#include "transport/tunnel_list.h"

namespace {

// The three tunnels are members linked by hand, and c ends the list because its next starts out
// null. The global head is saved first and put back afterwards, since it would otherwise point
// into a fixture that no longer exists.
class TunnelListTest : public ::testing::Test {
 protected:
  Tunnel a{}, b{}, c{};
  Tunnel* saved = nullptr;
  void SetUp() override {
    ServiceMutexCreate();
    saved = tunnelList;
    // Newest first: a, b, c; a and b share an identity.
    a.tunnelID = 7;
    b.tunnelID = 7;
    c.tunnelID = 9;
    a.next = &b;
    b.next = &c;
    tunnelList = &a;
  }
  void TearDown() override { tunnelList = saved; }
};

TEST_F(TunnelListTest, FindsTheNewestWithTheIdentity) {
  std::lock_guard<std::mutex> lock(ServiceMutex());
  EXPECT_EQ(FindTunnel(7), &a);
  EXPECT_EQ(FindTunnel(9), &c);
  EXPECT_EQ(FindTunnel(8), nullptr);
}

TEST_F(TunnelListTest, AReleasedTunnelIsNotFoundThoughStillListed) {
  a.camid[0] = 1;
  a.mediaVtlId[3] = 4;
  EXPECT_EQ(ReleaseTunnelLocked(7), &a);
  EXPECT_EQ(a.released, 1);
  EXPECT_EQ(a.camid[0], 0);
  EXPECT_EQ(a.mediaVtlId[3], 0);
  EXPECT_EQ(tunnelList, &a) << "only the tunnel thread takes it out";
  EXPECT_FALSE(TunnelAliveLocked(7)) << "not even the older one of the same identity";
  // Tunnel b has the same identity and is not released, yet a second release neither returns it
  // nor marks it.
  EXPECT_EQ(ReleaseTunnelLocked(7), nullptr);
  EXPECT_EQ(b.released, 0);
  EXPECT_TRUE(TunnelAliveLocked(9));
}

TEST_F(TunnelListTest, UnlinkHandsBackTheFollowerAndClearsFastConnect) {
  std::lock_guard<std::mutex> lock(ServiceMutex());
  b.fc = 1;
  EXPECT_EQ(UnlinkTunnel(&b), &c);
  EXPECT_EQ(b.fc, 0);
  EXPECT_EQ(a.next, &c);
  EXPECT_EQ(UnlinkTunnel(&b), nullptr) << "no longer listed";
  // Null answers both for a tunnel that is not listed and for the last one, so a caller cannot
  // tell the two apart by the result.
  EXPECT_EQ(UnlinkTunnel(&c), nullptr) << "the last one has no follower";
  EXPECT_EQ(UnlinkTunnel(&a), nullptr);
  EXPECT_EQ(tunnelList, nullptr);
}

}  // namespace
