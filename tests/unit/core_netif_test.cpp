// The choice of the local address and the address rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "core/globals.h"
#include "core/netif.h"
#include "support/bytes.h"

namespace {

using support::Ip;

struct Adapter {
  const char* ip;
  bool cellular;
};

// The host the address rules see: its host-name addresses and its adapters.
std::vector<const char*> hostAddrs;
std::vector<Adapter> adapters;
// Counts calls to FakeAdapters, so a test can prove that the adapters were not consulted.
int adapterQueries = 0;

int FakeHostAddresses(uint32_t* out, int max) {
  int n = 0;
  for (const char* a : hostAddrs)
    if (n < max) out[n++] = Ip(a);
  return n;
}

// Fills two parallel arrays: entry n of ip and entry n of cellular describe the same adapter. Like
// the other fake, it stops at max and returns the number written.
int FakeAdapters(uint32_t* ip, uint8_t* cellular, int max) {
  adapterQueries++;
  int n = 0;
  for (const Adapter& a : adapters) {
    if (n >= max) break;
    ip[n] = Ip(a.ip);
    cellular[n++] = a.cellular;
  }
  return n;
}

const AddressSource fake{.hostAddresses = FakeHostAddresses, .adapters = FakeAdapters};

class LocalAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAddressSourceForTest(&fake);
    adapterQueries = 0;
    myLocalIP = 0;
    bindingIPText[0] = 0;
    connectionUp = 1;
  }
  void TearDown() override {
    SetAddressSourceForTest(nullptr);
    myLocalIP = 0;
    bindingIPText[0] = 0;
    connectionUp = 0;
  }
};

TEST_F(LocalAddressTest, ChoosesByTheRulesOfHostAndAdapters) {
  struct Case {
    const char* name;
    std::vector<const char*> host;
    std::vector<Adapter> adapters;
    int result;
    const char* binding;  // bindingIPText
    const char* local;    // myLocalIP
  } cases[] = {
      {"one usable host address", {"127.0.0.1", "198.18.0.1"}, {}, 1, "198.18.0.1", "198.18.0.1"},
      {"NIC and cellular", {"10.0.0.5", "100.64.1.2"}, {{"100.64.1.2", true}, {"10.0.0.5", false}}, 2,
       "10.0.0.5", "10.0.0.5"},
      {"NIC and cellular, NIC second", {"100.64.1.2", "10.0.0.5"}, {{"100.64.1.2", true}, {"10.0.0.5", false}},
       2, "100.64.1.2", "10.0.0.5"},
      {"NIC only", {"10.0.0.5", "10.0.0.6"}, {{"10.0.0.6", false}, {"10.0.0.5", false}}, 3, "10.0.0.6",
       "10.0.0.6"},
      {"cellular only, first host address", {"100.64.1.2", "10.9.9.9"}, {{"100.64.1.2", true}}, 4,
       "10.9.9.9", "100.64.1.2"},
      {"no host address", {"127.0.0.1"}, {}, -1, "", "0.0.0.0"},
      {"no adapter", {"10.0.0.5", "10.0.0.6"}, {}, -2, "", "0.0.0.0"},
      {"cellular equal to every host address", {"100.64.1.2", "100.64.1.2"}, {{"100.64.1.2", true}}, -2, "",
       "0.0.0.0"},
  };
  for (const Case& c : cases) {
    // Called again for each row because the globals keep the previous row's choice, and the
    // failing rows expect them empty.
    SetUp();
    hostAddrs = c.host;
    adapters = c.adapters;
    EXPECT_EQ(FindBindingIPForStreamingPlayer(1), c.result) << c.name;
    EXPECT_EQ(std::string(bindingIPText), c.binding) << c.name;
    EXPECT_EQ(myLocalIP.load(), Ip(c.local)) << c.name;
  }
}

TEST_F(LocalAddressTest, OneHostAddressAsksNoAdapterList) {
  hostAddrs = {"198.18.0.1"};
  FindBindingIPForStreamingPlayer(1);
  EXPECT_EQ(adapterQueries, 0);
}

TEST_F(LocalAddressTest, WithoutUpdateTheLocalAddressStays) {
  // An argument of 0 still fills bindingIPText but leaves myLocalIP alone.
  hostAddrs = {"198.18.0.1"};
  EXPECT_EQ(FindBindingIPForStreamingPlayer(0), 1);
  EXPECT_EQ(myLocalIP.load(), 0u);
  EXPECT_STREQ(bindingIPText, "198.18.0.1");
}

TEST_F(LocalAddressTest, LoopbackMulticastAndLinkLocalAreNeverChosen) {
  hostAddrs = {"127.0.0.1", "224.0.0.9", "239.1.1.1", "169.254.3.4", "169.224.1.1", "203.0.113.7"};
  uint32_t out[4];
  ASSERT_EQ(GetLocalIPv4List(out, 4), 1);
  EXPECT_EQ(out[0], Ip("203.0.113.7"));
}

TEST_F(LocalAddressTest, ListStopsAtItsMaximum) {
  hostAddrs = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  uint32_t out[2];
  EXPECT_EQ(GetLocalIPv4List(out, 2), 2);
}

TEST_F(LocalAddressTest, NoHostAddressAtAllIsMinusTwo) {
  hostAddrs = {};
  uint32_t out[4];
  // This -2 means an empty host list. From FindBindingIPForStreamingPlayer, -2 instead means that
  // no adapter settled the choice.
  EXPECT_EQ(GetLocalIPv4List(out, 4), -2);
}

TEST_F(LocalAddressTest, AdapterListRecordsTheFirstOfEachKind) {
  adapters = {{"10.0.0.1", false}, {"10.0.0.2", false}, {"100.64.0.1", true}, {"100.64.0.2", true}};
  AdapterList list{};
  EXPECT_EQ(ListConnectedAdapters(&list), 2);
  // Beside each found bit, the flags hold that adapter's index in list.ip: the NIC's 0 shifted by
  // 1, the cellular one's 1 shifted by 4. The second adapter of each kind is skipped, so four give
  // two entries.
  EXPECT_EQ(list.flags, ADAPTER_NIC_FOUND | (0 << 1) | ADAPTER_CELL_FOUND | (1 << 4));
  EXPECT_EQ(list.ip[0], Ip("10.0.0.1"));
  EXPECT_EQ(list.ip[1], Ip("100.64.0.1"));
}

TEST(AddressRules, UsableLocalAddress) {
  struct { const char* ip; int up; int usable; } cases[] = {
      {"169.254.1.1", 1, 1}, {"169.224.1.1", 1, 0}, {"127.0.0.1", 1, 0}, {"224.1.2.3", 1, 0},
      {"198.18.0.1", 1, 1},  {"198.18.0.1", 0, 0}, {"10.0.0.1", 0, 0},   {"0.0.0.0", 1, 0},
  };
  for (auto c : cases) {
    connectionUp = c.up;
    EXPECT_EQ(IsUsableLocalAddress(Ip(c.ip)), c.usable) << c.ip << " up=" << c.up;
  }
  // This test has no fixture, so it puts the shared flag back itself.
  connectionUp = 0;
}

TEST(AddressRules, PrivateAddressClass) {
  struct { const char* ip; int cls; } cases[] = {
      {"10.1.2.3", 1},     {"172.15.0.1", 0}, {"172.16.0.1", 2}, {"172.31.255.255", 2},
      {"172.32.0.1", 0},   {"192.168.1.1", 3}, {"192.169.1.1", 0}, {"8.8.8.8", 0},
  };
  for (auto c : cases) EXPECT_EQ(PrivateAddressClass(Ip(c.ip)), c.cls) << c.ip;
}
}  // namespace
