// The host's address events: the netlink parser (only the kernel is heard; additions
// and removals of IPv4 addresses), which events break a streaming window's path, and
// the main loop's notice that it did not run for a while.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

#include "platform/netlink.h"
#include "service/loop_stall.h"
#include "service/net_events.h"

namespace {

uint32_t Ip(const char* text) { return inet_addr(text); }

// One address message (RTM_NEWADDR or RTM_DELADDR) of family, with the attributes
// given (type, IPv4 address), appended to buf as the kernel lays it out.
void AppendAddrMsg(std::vector<uint8_t>* buf, uint16_t type, uint8_t family, int ifindex,
                   const std::vector<std::pair<uint16_t, uint32_t>>& attrs) {
  const size_t start = buf->size();
  const size_t len = NLMSG_LENGTH(sizeof(ifaddrmsg)) + attrs.size() * RTA_SPACE(4);
  buf->resize(start + NLMSG_ALIGN(len));
  auto* h = reinterpret_cast<nlmsghdr*>(buf->data() + start);
  h->nlmsg_len = static_cast<uint32_t>(len);
  h->nlmsg_type = type;
  auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
  ifa->ifa_family = family;
  ifa->ifa_prefixlen = 24;
  ifa->ifa_index = static_cast<uint32_t>(ifindex);
  auto* a = IFA_RTA(ifa);
  for (const auto& [t, v] : attrs) {
    a->rta_type = t;
    a->rta_len = RTA_LENGTH(4);
    memcpy(RTA_DATA(a), &v, 4);
    a = reinterpret_cast<rtattr*>(reinterpret_cast<uint8_t*>(a) + RTA_SPACE(4));
  }
}

int Parse(const std::vector<uint8_t>& buf, uint32_t pid, std::vector<AddrEvent>* out) {
  AddrEvent ev[ADDR_EVENTS_MAX];
  int n = ParseAddrEvents(buf.data(), static_cast<int>(buf.size()), pid, ev, ADDR_EVENTS_MAX);
  out->assign(ev, ev + (n > 0 ? n : 0));
  return n;
}

TEST(NetlinkAddrEvents, AdditionsAndRemovalsOfIPv4AddressesInOrder) {
  std::vector<uint8_t> buf;
  AppendAddrMsg(&buf, RTM_NEWADDR, AF_INET, 3, {{IFA_ADDRESS, Ip("10.1.0.2")}, {IFA_LOCAL, Ip("10.1.0.2")}});
  AppendAddrMsg(&buf, RTM_NEWADDR, AF_INET6, 3, {});  // not IPv4: skipped
  // A point-to-point link: IFA_ADDRESS is the peer's, IFA_LOCAL ours, whatever the order.
  AppendAddrMsg(&buf, RTM_DELADDR, AF_INET, 5, {{IFA_LOCAL, Ip("100.64.0.7")}, {IFA_ADDRESS, Ip("100.64.0.1")}});
  AppendAddrMsg(&buf, RTM_NEWLINK, AF_INET, 5, {{IFA_ADDRESS, Ip("1.2.3.4")}});  // not an address message
  AppendAddrMsg(&buf, RTM_DELADDR, AF_INET, 2, {{IFA_ADDRESS, Ip("192.168.1.9")}});
  std::vector<AddrEvent> ev;
  ASSERT_EQ(Parse(buf, 0, &ev), 3);
  EXPECT_TRUE(ev[0].added);
  EXPECT_EQ(ev[0].ifindex, 3);
  EXPECT_EQ(ev[0].address, Ip("10.1.0.2"));
  EXPECT_FALSE(ev[1].added);
  EXPECT_EQ(ev[1].address, Ip("100.64.0.7"));
  EXPECT_FALSE(ev[2].added);
  EXPECT_EQ(ev[2].address, Ip("192.168.1.9"));
}

TEST(NetlinkAddrEvents, OnlyTheKernelIsHeard) {
  std::vector<uint8_t> buf;
  AppendAddrMsg(&buf, RTM_DELADDR, AF_INET, 3, {{IFA_LOCAL, Ip("10.1.0.2")}});
  std::vector<AddrEvent> ev;
  EXPECT_EQ(Parse(buf, 4242, &ev), NETLINK_NOT_KERNEL) << "another process on the same socket family";
  EXPECT_EQ(Parse(buf, 0, &ev), 1);
}

TEST(NetlinkAddrEvents, MessagesCutShortAreNotRead) {
  std::vector<uint8_t> buf;
  AppendAddrMsg(&buf, RTM_NEWADDR, AF_INET, 3, {{IFA_LOCAL, Ip("10.1.0.2")}});
  std::vector<AddrEvent> ev;
  for (size_t cut : {size_t{0}, size_t{8}, NLMSG_LENGTH(sizeof(ifaddrmsg)) - 1, buf.size() - 1}) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> part(buf.begin(), buf.begin() + static_cast<long>(cut));
    EXPECT_EQ(Parse(part, 0, &ev), 0);
  }
  // A header that claims more than the message holds.
  std::vector<uint8_t> lying = buf;
  reinterpret_cast<nlmsghdr*>(lying.data())->nlmsg_len = static_cast<uint32_t>(buf.size() + 64);
  EXPECT_EQ(Parse(lying, 0, &ev), 0);
}

TEST(AddressEventBreaksPath, TheAddressInUseGoneOrTheRouteTakenByANewOne) {
  const uint32_t inUse = Ip("10.1.0.2"), other = Ip("10.9.0.5");
  const struct {
    const char* what;
    AddrEvent ev;
    uint32_t route;
    bool breaks;
  } cases[] = {
      {"the address in use removed", {false, 3, inUse}, 0, true},
      {"another address removed", {false, 4, other}, inUse, false},
      {"a new address that takes the route", {true, 4, other}, other, true},
      {"a new address elsewhere, the route unchanged", {true, 4, other}, inUse, false},
      {"the address in use added again", {true, 3, inUse}, inUse, false},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressEventBreaksPath(c.ev, inUse, c.route), c.breaks) << c.what;
}

TEST(LoopStallWatch, ASpanPastItsWaitByTheLimitIsAStall) {
  LoopStallWatch w;
  EXPECT_FALSE(w.Mark(1000, 0)) << "the first mark has nothing to compare";
  EXPECT_FALSE(w.Mark(1000 + 1000 + LOOP_STALL_MS, 1000)) << "a full wait and the limit";
  EXPECT_TRUE(w.Mark(4000 + 1000 + LOOP_STALL_MS + 1, 1000));
  EXPECT_FALSE(w.Mark(7001 + LOOP_STALL_MS, 0));
  EXPECT_TRUE(w.Mark(7001 + 2 * LOOP_STALL_MS + 1, 0)) << "between the steps of a turn nothing is meant";
}

}  // namespace
