// The STUN server table and the STUN-list request: which list the NAT test uses, the
// order in which the rendezvous servers and ports are asked with their pauses, and
// which datagrams count as the reply.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/drops.h"
#include "core/packet.h"
#include "pomrex/settings.h"
#include "rendezvous/p2pd_state.h"
#include "rendezvous/stun_list.h"
#include "rendezvous/stun_search.h"
#include "support/fake_rendezvous.h"
#include "support/loopback_peer.h"
#include "support/rendezvous_queries.h"

namespace {

using namespace support;

// Literal addresses, so resolving them needs no name lookup. They lie in a different range from
// those of Supplied(), so a look at the table tells which of the two lists filled it.
std::vector<std::string> BuiltinNames(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; i++) names.push_back("10.9.0." + std::to_string(i + 1));
  return names;
}

class StunTable : public RendezvousQueries {
 protected:
  void SetUp() override {
    RendezvousQueries::SetUp();
    Configure(BuiltinNames(8));
  }
  void TearDown() override {
    PomrexConfigure(PomrexDefaultSettings());
    ResetStunServers();
    p2pd_fallback_in_use = 0;
    RendezvousQueries::TearDown();
  }
  // Replaces the whole built-in list. The reset comes after PomrexConfigure so that the next
  // ResolveStunServers() starts from the new names and not from entries an earlier call left in
  // the table.
  static void Configure(const std::vector<std::string>& names) {
    PomrexSettings s = PomrexDefaultSettings();
    // Clears the default entries first; otherwise those behind the last new name would stay in the
    // settings.
    memset(s.stunServers, 0, sizeof(s.stunServers));
    for (size_t i = 0; i < names.size(); i++) strcpy(s.stunServers[i], names[i].c_str());
    s.stunServerCount = static_cast<int>(names.size());
    PomrexConfigure(s);
    ResetStunServers();
  }
  // Shows the live table as "address:port" text, so that a failed comparison prints readable
  // entries. The port is printed without a byte swap: stun_port is in host order.
  static std::vector<std::string> Table() {
    std::vector<std::string> t;
    for (int i = 0; i < stun_ip_count; i++) {
      char text[16];
      t.push_back(std::string(DottedIp(stun_ip[i], text)) + ":" + std::to_string(stun_port[i]));
    }
    return t;
  }
  // 3478 is the port an entry gets when it names none.
  static std::vector<std::string> WithPort(const std::vector<std::string>& names) {
    std::vector<std::string> v;
    for (const std::string& n : names) v.push_back(n + ":3478");
    return v;
  }
};

// The last octet is the index plus one, which lets a test tell from one address which position it
// came from: index 7 is 192.0.2.8.
std::vector<uint32_t> Supplied(int n) {
  std::vector<uint32_t> v;
  for (int i = 0; i < n; i++) v.push_back(Ip(("192.0.2." + std::to_string(i + 1)).c_str()));
  return v;
}
std::vector<std::string> SuppliedNames(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) v.push_back("192.0.2." + std::to_string(i + 1) + ":3478");
  return v;
}

// A supplied list of exactly eight is what the test asks; any other length gives way
// to the built-in list; more than twelve are cut to twelve.
TEST_F(StunTable, WhichListTheTestUses) {
  struct Case {
    int supplied;
    std::vector<std::string> table;
  };
  // Fifteen takes both rules in turn: the list is first cut to 12, and since 12 is not 8 either,
  // the built-in list replaces it.
  const Case cases[] = {
      {8, SuppliedNames(8)},
      {5, WithPort(BuiltinNames(8))},
      {0, WithPort(BuiltinNames(8))},
      {15, WithPort(BuiltinNames(8))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.supplied) + " addresses supplied");
    ResetStunServers();
    const std::vector<uint32_t> list = Supplied(c.supplied);
    SetStunServerList(c.supplied, list.data());
    // Has to be read before ResolveStunServers(), which may replace the table: with 5 supplied the
    // count is 5 here and 8 afterwards.
    EXPECT_EQ(stun_ip_count, c.supplied > 12 ? 12 : c.supplied);
    ResolveStunServers();
    EXPECT_EQ(Table(), c.table);
  }
}

TEST_F(StunTable, BuiltinListEndsAtAShortEntryAndTakesPorts) {
  Configure({"10.9.0.1:4000", "10.9.0.2", "x", "10.9.0.4"});
  ResolveStunServers();
  EXPECT_EQ(Table(), (std::vector<std::string>{"10.9.0.1:4000", "10.9.0.2:3478"}));
}

TEST_F(StunTable, AnEntryThatDoesNotResolveIsTriedAgainAndTheOthersStay) {
  // Two ways to fail: a name under .invalid, which is reserved and never resolves, and a port that
  // does not fit in 16 bits. Neither may take a place in the table, nor may the second call list
  // the first entry twice.
  Configure({"10.9.0.1", "no-such-host.invalid", "10.9.0.3:70000"});
  ResolveStunServers();
  EXPECT_EQ(Table(), (std::vector<std::string>{"10.9.0.1:3478"}));
  ResolveStunServers();
  EXPECT_EQ(Table(), (std::vector<std::string>{"10.9.0.1:3478"})) << "a second call keeps what resolved";
}

// The order of targets and pauses with every server silent.
TEST_F(StunTable, SearchOrderOverServersAndPortsWithPauses) {
  struct Case {
    std::vector<uint32_t> servers;
    std::vector<std::pair<int, int>> order;  // (server, port index) of each target
  };
  // Servers alternate within a port before the next port is tried. The last port, index 3, is
  // asked of server 0 only and closes the round, so two servers make a round of 7 targets and one
  // server a round of 4. The final {0, 0} is the start of the second round.
  const Case cases[] = {
      {{TestIp(41), TestIp(42)}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {0, 3}, {0, 0}}},
      {{TestIp(41)}, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.servers.size()) + " rendezvous servers");
    SetList(c.servers);
    SOCKET sock = UdpOn(0);
    StunListSearch search;
    StunListSearchStart(&search, sock, 7);
    for (size_t t = 0; t < c.order.size(); t++) {
      const auto [server, port] = c.order[t];
      const sockaddr_in want = MakeAddr(c.servers[server], htons(p2pd_listen_port[port]));
      for (int attempt = 0; attempt < STUN_LIST_TRIES; attempt++) {
        SCOPED_TRACE("target " + std::to_string(t) + ", attempt " + std::to_string(attempt));
        const StunListStep step = StunListSearchStep(&search);
        EXPECT_EQ(step.outcome, STUN_STEP_TIMEOUT);
        EXPECT_TRUE(SameEndpoint(step.target, want));
        const bool last = attempt == STUN_LIST_TRIES - 1;
        const bool roundEnds = port == P2PD_PORT_CNT - 1;
        // Attempts at the same target follow each other without a pause; only the last one carries
        // a pause, and it is longer when the target was on the last port. With two servers that is
        // target 6, {0, 3}.
        EXPECT_EQ(step.pauseMs, !last ? 0u : roundEnds ? STUN_LIST_RETRY_MS + STUN_LIST_ROUND_MS : STUN_LIST_RETRY_MS);
      }
    }
    SockClose(sock);
  }
}

TEST_F(StunTable, AnEmptyServerSlotPausesAndStartsAgain) {
  // The zero is an explicit second slot, unlike the one-server list above, where the search moves
  // on to the next port of the same server.
  SetList({TestIp(41), 0});
  SOCKET sock = UdpOn(0);
  StunListSearch search;
  StunListSearchStart(&search, sock, 7);
  // Uses up the attempts at the first server, so that the next step reaches the empty slot.
  for (int i = 0; i < STUN_LIST_TRIES; i++) StunListSearchStep(&search);
  const StunListStep step = StunListSearchStep(&search);
  EXPECT_EQ(step.outcome, STUN_STEP_NO_SERVER);
  EXPECT_EQ(step.pauseMs, STUN_LIST_NO_SERVER_MS);
  EXPECT_EQ(StunListSearchStep(&search).target.sin_addr.s_addr, TestIp(41)) << "back to the first server";
  SockClose(sock);
}

// The reply as p2pd-sim sends it: the request's seqno, op 9, magic 0x99, n and the addresses.
Reply ListReply(const Request& q, int n, int present) {
  Reply r;
  r.bytes.assign(static_cast<size_t>(9 + 4 * present), 0);
  r.bytes[PKT_KEY] = 0x33;
  r.bytes[PKT_LENGTH] = static_cast<uint8_t>(r.bytes.size());
  r.bytes[PKT_SEQNO] = q.bytes.empty() ? 0 : q.bytes[PKT_SEQNO];
  r.bytes[PKT_OP] = STUN_LIST_RESP_OP;
  r.bytes[PKT_VERSION] = 1;
  r.bytes[PKT_MAGIC] = P2PD_MAGIC_ID;
  r.bytes[6] = static_cast<uint8_t>(n);
  const std::vector<uint32_t> list = Supplied(present);
  for (int i = 0; i < present; i++) memcpy(&r.bytes[7 + 4 * i], &list[i], 4);
  return r;
}

// Each entry spoils one property of an otherwise good reply, so a refusal can be traced to a
// single check.
const AnswerFault kListFaults[] = {
    {"bad checksum", [](Reply* r) { r->badChecksum = true; }},
    {"seqno of another request", [](Reply* r) { r->bytes[PKT_SEQNO]++; }},
    {"op other than 9", [](Reply* r) { r->bytes[PKT_OP] = WAN_INFO_RESP_OP; }},
    {"magic_id of a camera", [](Reply* r) { r->bytes[PKT_MAGIC] = IPC_MAGIC_ID; }},
};

// Who sends the reply x what is wrong with it: only the reply to this request from the
// server and port asked is taken; everything else is dropped and counted.
TEST_F(StunTable, SearchTakesOnlyTheReplyFromTheServerAndPortAsked) {
  // The well-formed reply is in the list too, so that a wrong sender is also refused when nothing
  // else is wrong.
  std::vector<AnswerFault> faults = {kWellFormed};
  faults.insert(faults.end(), std::begin(kListFaults), std::end(kListFaults));
  for (Sender sender : kSenders) {
    for (const AnswerFault& fault : faults) {
      const bool taken = sender == Sender::kAsked && std::string(fault.name) == kWellFormed.name;
      SCOPED_TRACE(std::string(SenderName(sender)) + ", " + fault.name);
      Reset();
      FakeP2Pd server(TestIp(43), {27540}, [&](const Request& q) {
        Reply r = ListReply(q, 8, 8);
        fault.spoil(&r);
        r.from = sender;
        return std::vector<Reply>{r};
      });
      REQUIRE_BOUND(server);
      SetList({TestIp(43)});
      SOCKET sock = UdpOn(0);
      StunListSearch search;
      StunListSearchStart(&search, sock, 200);
      const StunListStep step = StunListSearchStep(&search);
      // Holds for refused replies as well: one step sends one query, and a dropped datagram does
      // not make it ask again.
      EXPECT_EQ(server.CountOn(27540), 1);
      if (taken) {
        EXPECT_EQ(step.outcome, STUN_STEP_REPLY);
        EXPECT_EQ(step.pauseMs, STUN_LIST_REFRESH_MS);
        EXPECT_EQ(step.reply.count, 8);
        // The last of the eight, which shows that the addresses were read in order up to the end.
        EXPECT_EQ(step.reply.ip[7], Ip("192.0.2.8"));
        EXPECT_EQ(DropCount(DROP_RENDEZVOUS), 0u);
        const Request q = server.Requests()[0];
        ASSERT_EQ(q.bytes.size(), 52u);
        EXPECT_EQ(q.bytes[PKT_OP], STUN_LIST_REQ_OP);
        EXPECT_EQ(q.bytes[PKT_SEQNO], 201) << "incremented before the request";
        EXPECT_EQ(q.bytes[PKT_MAGIC], P2PC_MAGIC_ID);
        // Covers bytes 6 to 49 of the 52; the last two are not compared.
        EXPECT_EQ(Hex(&q.bytes[6], 44), Hex(Bytes(44, 0)));
      } else {
        // A refused datagram does not end the step: it goes on to its timeout as if nothing had
        // come.
        EXPECT_EQ(step.outcome, STUN_STEP_TIMEOUT);
        EXPECT_EQ(DropCount(DROP_RENDEZVOUS), 1u);
      }
      SockClose(sock);
    }
  }
}

// The count byte and the addresses the datagram really carries.
TEST_F(StunTable, ReplyCarriesAtMostTwelveOfTheAddressesPresent) {
  struct Case {
    int announced, present, taken;
  };
  // Taken is the smallest of announced, present and 12: 8 announced with 3 present gives 3, and
  // 255 with 20 gives 12. The announced number itself is reported uncut.
  const Case cases[] = {{0, 0, 0}, {5, 5, 5}, {15, 15, 12}, {8, 3, 3}, {255, 20, 12}};
  const sockaddr_in server = MakeAddr(Ip("198.51.100.1"), htons(27540));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.announced) + " announced, " + std::to_string(c.present) + " present");
    Request q{27540, {}, Bytes(52, 0), {}};
    q.bytes[PKT_SEQNO] = 9;
    Bytes b = ListReply(q, c.announced, c.present).bytes;
    // TakeStunListReply() expects the datagram as it comes off the wire, so the plain bytes are
    // encrypted in place first.
    EncryptPkt(b.data(), static_cast<uint16_t>(b.size()));
    StunListReply reply{};
    // The same endpoint serves as sender and as server asked, and 9 matches the seqno set above,
    // so only the count and the length decide the result.
    ASSERT_EQ(TakeStunListReply(b.data(), static_cast<int>(b.size()), server, server, 9, &reply), STUN_LIST_ANSWER);
    EXPECT_EQ(reply.announced, c.announced);
    EXPECT_EQ(reply.count, c.taken);
  }
}

}  // namespace
