// The rendezvous address list: host names resolved in slot order, one address each,
// and the fallback addresses while no name resolves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pomrex/settings.h"
#include "rendezvous/rendezvous.h"
#include "rendezvous/seams.h"
#include "support/bytes.h"

namespace {

using support::Ip;

// The names the fake resolver knows, with their addresses; every other name fails.
std::map<std::string, std::vector<uint32_t>> g_names;
// The names handed to the resolver, in call order. The tests use it to show that an empty slot
// never gets that far.
std::vector<std::string> g_asked;

// Returns the number of addresses written, at most max, or -1 for an unknown name. The name is
// noted before the lookup, so failed names are listed too.
int FakeResolve(const char* name, uint32_t* out, int max) {
  g_asked.push_back(name);
  auto it = g_names.find(name);
  if (it == g_names.end()) return -1;
  int n = 0;
  for (uint32_t a : it->second) {
    if (n == max) break;
    out[n++] = a;
  }
  return n;
}

class RendezvousList : public ::testing::Test {
 protected:
  void SetUp() override {
    g_names.clear();
    g_asked.clear();
    // Has to be in place before a test calls ResolveP2PdList, so that its names are answered from
    // g_names.
    SetP2PdResolverForTest(FakeResolve);
    ClearList();
  }
  void TearDown() override {
    SetP2PdResolverForTest(nullptr);
    // Settings and list are global and outlive the test, so both are put back for whatever runs
    // next in this process.
    PomrexConfigure(PomrexDefaultSettings());
    ClearList();
  }
  // Brings the list back to the state in which no address was ever known. That state matters: the
  // fallback addresses are taken only from there.
  static void ClearList() {
    p2pd_ip[0] = 0;
    p2pd_ip[1] = 0;
    p2pd_ip_count = 0;
    p2pd_fallback_in_use = 0;
  }
  // Host-name slots (nullptr = empty slot) and the two fallback addresses.
  static void Configure(const char* host0, const char* host1, const char* fallback0 = "198.18.5.1",
                        const char* fallback1 = "198.18.5.2") {
    PomrexSettings s = PomrexDefaultSettings();
    // The default host names are wiped first, so a nullptr argument really leaves its slot empty.
    memset(s.p2pdHosts, 0, sizeof(s.p2pdHosts));
    if (host0) strcpy(s.p2pdHosts[0], host0);
    if (host1) strcpy(s.p2pdHosts[1], host1);
    s.p2pdFallback[0] = Ip(fallback0);
    s.p2pdFallback[1] = Ip(fallback1);
    PomrexConfigure(s);
  }
};

// One row of the table below. Addresses are packed from entry 0 whichever slot they came from, so
// want0 can belong to host1; an unused entry is 0.
struct ResolveCase {
  const char* name;
  const char* host0;  // nullptr: empty slot
  const char* host1;
  uint32_t want0, want1;
  uint8_t wantCount;
  uint8_t wantFallback;
};

TEST_F(RendezvousList, FillsTheListInSlotOrderOrFallsBack) {
  const uint32_t a = Ip("198.18.1.1"), a2 = Ip("198.18.1.9"), b = Ip("198.18.2.2");
  const uint32_t f0 = Ip("198.18.5.1"), f1 = Ip("198.18.5.2");
  const ResolveCase cases[] = {
      {"both names resolve", "p2pd-a", "p2pd-b", a, b, 2, 0},
      {"slot 0 empty, slot 1 resolves: its address goes to entry 0", nullptr, "p2pd-b", b, 0, 1, 0},
      {"slot 0 fails, slot 1 resolves: its address goes to entry 0", "unknown-a", "p2pd-b", b, 0, 1, 0},
      {"slot 0 resolves, slot 1 fails", "p2pd-a", "unknown-b", a, 0, 1, 0},
      {"neither resolves: the two fallback addresses", "unknown-a", "unknown-b", f0, f1, 2, 1},
      {"both slots empty: the two fallback addresses", nullptr, nullptr, f0, f1, 2, 1},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClearList();
    // The first name has a second address, which no row expects: with both names known, entry 1
    // must be b and not a2.
    g_names = {{"p2pd-a", {a, a2}}, {"p2pd-b", {b}}};
    g_asked.clear();
    Configure(c.host0, c.host1);
    ResolveP2PdList();
    EXPECT_EQ(p2pd_ip[0], c.want0);
    EXPECT_EQ(p2pd_ip[1], c.want1);
    EXPECT_EQ(p2pd_ip_count, c.wantCount);
    EXPECT_EQ(p2pd_fallback_in_use, c.wantFallback);
    for (const std::string& asked : g_asked) EXPECT_FALSE(asked.empty()) << "an empty slot is not resolved";
  }
}

TEST_F(RendezvousList, TakesOnlyTheFirstAddressOfAName) {
  // Three addresses are on offer and entry 1 of the list is free, yet the count must stay at 1.
  g_names = {{"p2pd-a", {Ip("198.18.1.1"), Ip("198.18.1.2"), Ip("198.18.1.3")}}};
  Configure("p2pd-a", nullptr);
  ResolveP2PdList();
  EXPECT_EQ(p2pd_ip_count, 1);
  EXPECT_EQ(p2pd_ip[0], Ip("198.18.1.1"));
  EXPECT_EQ(p2pd_ip[1], 0u) << "the second address of the same name is not taken";
}

TEST_F(RendezvousList, ANameThatResolvesLaterReplacesTheFallbackAddresses) {
  // SetUp left g_names empty, so both names fail and the list starts out with the two fallbacks.
  Configure("p2pd-a", "p2pd-b");
  ResolveP2PdList();
  ASSERT_EQ(p2pd_fallback_in_use, 1);
  ASSERT_EQ(p2pd_ip_count, 2);

  // Now slot 1 alone resolves. Its address overwrites the fallback in entry 0 and the count drops
  // from 2 to 1.
  g_names = {{"p2pd-b", {Ip("198.18.2.2")}}};
  ResolveP2PdList();
  EXPECT_EQ(p2pd_ip[0], Ip("198.18.2.2"));
  EXPECT_EQ(p2pd_ip_count, 1) << "only the resolved name counts; the second fallback is no longer used";
  EXPECT_EQ(p2pd_fallback_in_use, 0);
}

TEST_F(RendezvousList, AKnownListIsKeptWhenNoNameResolvesAnyMore) {
  g_names = {{"p2pd-a", {Ip("198.18.1.1")}}};
  Configure("p2pd-a", "p2pd-b");
  ResolveP2PdList();
  ASSERT_EQ(p2pd_fallback_in_use, 0);

  // From here on every lookup fails, as in a name service outage after a good start. The address
  // found earlier has to survive it, and only the flag changes, from 0 to 1.
  g_names.clear();
  ResolveP2PdList();
  EXPECT_EQ(p2pd_ip[0], Ip("198.18.1.1")) << "fallbacks are used only while no address was ever known";
  EXPECT_EQ(p2pd_ip[1], 0u);
  EXPECT_EQ(p2pd_ip_count, 1);
  EXPECT_EQ(p2pd_fallback_in_use, 1) << "the flag still asks for another resolution";
}

}  // namespace
