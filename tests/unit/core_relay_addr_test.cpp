// Which relay addresses a rendezvous server may name: one table of addresses, the
// server that named them and the phone's networks, with the verdict.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "core/relay_addr.h"

namespace {

uint32_t A(const char* text) { return inet_addr(text); }

// The phone: Wi-Fi 192.168.1.23/24, a carrier link 100.70.3.4/30, loopback.
const HostNet kPhone[] = {
    {A("192.168.1.23"), A("255.255.255.0")},
    {A("100.70.3.4"), A("255.255.255.252")},
    {A("127.0.0.1"), A("255.0.0.0")},
};

struct Case {
  const char* relay;
  const char* server;
  int verdict;
};
const Case kCases[] = {
    {"198.51.100.20", "203.0.113.7", RELAY_ADDR_OK},
    {"8.8.4.4", "10.0.0.1", RELAY_ADDR_OK},  // a private server may name a public relay
    {"0.0.0.0", "203.0.113.7", RELAY_ADDR_UNSPECIFIED},
    {"0.1.2.3", "203.0.113.7", RELAY_ADDR_UNSPECIFIED},
    {"127.0.0.1", "203.0.113.7", RELAY_ADDR_LOOPBACK},
    {"127.0.0.1", "127.0.0.1", RELAY_ADDR_LOOPBACK},  // even from a server on loopback
    {"127.255.0.9", "10.0.0.1", RELAY_ADDR_LOOPBACK},
    {"224.0.0.1", "203.0.113.7", RELAY_ADDR_MULTICAST},
    {"239.255.255.250", "203.0.113.7", RELAY_ADDR_MULTICAST},
    {"240.0.0.1", "203.0.113.7", RELAY_ADDR_MULTICAST},
    {"255.255.255.255", "10.0.0.1", RELAY_ADDR_BROADCAST},
    {"192.168.1.255", "192.168.1.1", RELAY_ADDR_BROADCAST},  // the Wi-Fi's directed broadcast
    {"100.70.3.7", "100.64.0.1", RELAY_ADDR_BROADCAST},      // the carrier link's
    {"192.168.1.23", "192.168.1.1", RELAY_ADDR_OWN},
    {"100.70.3.4", "100.64.0.1", RELAY_ADDR_OWN},
    {"169.254.10.20", "203.0.113.7", RELAY_ADDR_LINK_LOCAL},
    {"169.254.10.20", "10.0.0.1", RELAY_ADDR_LINK_LOCAL},  // from a private server too
    {"10.0.0.5", "203.0.113.7", RELAY_ADDR_PRIVATE},
    {"172.16.0.5", "203.0.113.7", RELAY_ADDR_PRIVATE},
    {"172.31.255.254", "203.0.113.7", RELAY_ADDR_PRIVATE},
    {"192.168.1.40", "203.0.113.7", RELAY_ADDR_PRIVATE},
    {"100.64.0.9", "203.0.113.7", RELAY_ADDR_PRIVATE},
    {"10.0.0.5", "127.0.0.1", RELAY_ADDR_PRIVATE},  // loopback is no private network
    {"10.0.0.5", "192.168.7.1", RELAY_ADDR_OK},
    {"192.168.1.40", "10.0.0.1", RELAY_ADDR_OK},
    {"172.16.0.5", "100.127.0.1", RELAY_ADDR_OK},
    {"172.32.0.5", "203.0.113.7", RELAY_ADDR_OK},   // just past 172.16/12
    {"100.128.0.1", "203.0.113.7", RELAY_ADDR_OK},  // just past 100.64/10
    {"192.168.2.255", "203.0.113.7", RELAY_ADDR_PRIVATE},  // no network of the phone's
};

TEST(RelayAddress, TableOfAddressesAndTheServersThatNameThem) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.relay) + " named by " + c.server);
    EXPECT_EQ(RelayAddressVerdict(A(c.relay), A(c.server), kPhone, 3), c.verdict);
  }
}

TEST(RelayAddress, APointToPointLinkHasNoBroadcastAddress) {
  const HostNet link[] = {{A("198.51.100.2"), A("255.255.255.254")}, {A("203.0.113.9"), A("255.255.255.255")}};
  EXPECT_EQ(RelayAddressVerdict(A("198.51.100.3"), A("203.0.113.7"), link, 2), RELAY_ADDR_OK);
  EXPECT_EQ(RelayAddressVerdict(A("203.0.113.9"), A("203.0.113.7"), link, 2), RELAY_ADDR_OWN);
}

TEST(RelayAddress, TheHostsOwnAddressesAreReadFromItsInterfaces) {
  EXPECT_EQ(CheckNamedRelayAddress(A("127.0.0.1"), A("203.0.113.7")), RELAY_ADDR_LOOPBACK);
  HostNet nets[32];
  const int n = HostIPv4Networks(nets, 32);
  ASSERT_GT(n, 0) << "loopback at least";
  for (int i = 0; i < n; i++) {
    const uint32_t h = ntohl(nets[i].ip);
    if ((h >> 24) == 127) continue;
    EXPECT_NE(CheckNamedRelayAddress(nets[i].ip, A("10.0.0.1")), RELAY_ADDR_OK) << "an address of this host";
  }
}

}  // namespace
