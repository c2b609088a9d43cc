// The location and public-address queries as main-loop steps: moved on by the answers
// that arrive and by their deadlines, they end as the blocking forms do, against the
// same in-process rendezvous servers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <vector>

#include "core/packet.h"
#include "rendezvous/query_table.h"
#include "rendezvous/rendezvous.h"
#include "support/fake_clock.h"
#include "support/fake_rendezvous.h"
#include "support/query_turns.h"
#include "support/rendezvous_queries.h"

namespace {

using namespace support;

const uint8_t kCam[3] = {0x00, 0x01, 0x02};

Reply Registration(uint32_t update) {
  return LocateReply({{kCam[0], kCam[1], kCam[2]}, inet_addr("10.1.0.5"), update, 3, 0, 0, 0});  // nat type 3
}

Responder Silent() {
  return [](const Request&) { return std::vector<Reply>{}; };
}
Responder Registered(uint32_t update, Sender from = Sender::kAsked) {
  return [=](const Request&) {
    Reply r = Registration(update);
    r.from = from;
    return std::vector<Reply>{r};
  };
}
Responder WanAnswer(uint32_t ip, Sender from = Sender::kAsked) {
  return [=](const Request& q) {
    Reply r = WanReply(q, ip, htons(40001));
    r.from = from;
    return std::vector<Reply>{r};
  };
}

struct StepCase {
  const char* name;
  std::function<Responder()> first, second;  // second: nullptr for a list of one server
  bool otherCamera = false;                  // ask about a camera the servers do not hold
};

// The servers of a case, on the ports the queries use, and the list that names them.
struct Servers {
  explicit Servers(const StepCase& c)
      : a(TestIp(1), {27540, 123}, c.first()),
        b(TestIp(2), {27540, 123}, c.second ? c.second() : Silent()) {}
  FakeP2Pd a, b;
};

QueryResult stepped{};
bool steppedDone = false;

void TakeStepped(uintptr_t, const QueryResult& r) {
  stepped = r;
  steppedDone = true;
}

// Runs a started query to its end in main-loop turns; its result.
QueryResult Finish(QueryTicket ticket, const QueryResult& now) {
  if (ticket == 0) return now;
  RunQueryTurns();
  EXPECT_TRUE(steppedDone) << "the query ended and said so";
  EXPECT_EQ(RendezvousQueryDeadlineMs(), -1) << "and nothing is left under way";
  return stepped;
}

class RendezvousQuerySteps : public RendezvousQueries {
 protected:
  void SetUp() override {
    RendezvousQueries::SetUp();
    steppedDone = false;
    stepped = {};
  }
  void UseList(const StepCase& c) {
    Reset();
    if (c.second)
      SetList({TestIp(1), TestIp(2)});
    else
      SetList({TestIp(1)});
  }
};

TEST_F(RendezvousQuerySteps, LocationEndsAsTheBlockingFormDoes) {
  const StepCase cases[] = {
      {"one server holds the camera", [] { return Registered(5); }, nullptr},
      {"the camera is registered nowhere", [] { return Registered(5); }, nullptr, true},
      {"an answer from another port is a stranger's", [] { return Registered(5, Sender::kOtherPort); }, nullptr},
      {"an answer from another address is a stranger's", [] { return Registered(5, Sender::kOtherAddress); },
       nullptr},
      {"a silent server times out", [] { return Silent(); }, nullptr},
      {"two servers, the first silent", [] { return Silent(); }, [] { return Registered(9); }},
      {"two servers, the second silent", [] { return Registered(9); }, [] { return Silent(); }},
      {"two servers, the fresher wins", [] { return Registered(20); }, [] { return Registered(4); }},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int twoPorts = 0; twoPorts <= 1; twoPorts++) {
      SCOPED_TRACE(twoPorts ? "two passes" : "one pass");
      Servers servers(c);
      REQUIRE_BOUND(servers.a);
      REQUIRE_BOUND(servers.b);
      const uint8_t otherCam[3] = {0x00, 0x01, 0x03};
      const uint8_t* cam = c.otherCamera ? otherCam : kCam;

      UseList(c);
      CamLocation blocking{};
      const int8_t want = LocateP2PdForSpecificCamID(cam, &blocking, twoPorts, 0);

      UseList(c);
      steppedDone = false;
      QueryResult now{};
      const QueryResult got = Finish(StartLocateQuery(cam, twoPorts, 0, false, TakeStepped, 0, &now), now);
      EXPECT_EQ(got.rv, want);
      if (want == LOCATE_OK) {
        EXPECT_EQ(got.location.p2pdIp, blocking.p2pdIp);
        EXPECT_EQ(got.location.p2pdPort, blocking.p2pdPort);
        EXPECT_EQ(got.location.updateTime, blocking.updateTime);
        EXPECT_EQ(got.location.nat_type, blocking.nat_type);
      }
    }
  }
}

TEST_F(RendezvousQuerySteps, PublicAddressEndsAsTheBlockingFormDoes) {
  const uint32_t seen = inet_addr("198.18.7.7");
  const StepCase cases[] = {
      {"the server answers", [=] { return WanAnswer(seen); }, nullptr},
      {"an answer from another port is a stranger's", [=] { return WanAnswer(seen, Sender::kOtherPort); }, nullptr},
      {"a silent server times out", [] { return Silent(); }, nullptr},
      {"two servers, the first silent", [] { return Silent(); }, [=] { return WanAnswer(seen); }},
      {"two servers, both silent: out of waits", [] { return Silent(); }, [] { return Silent(); }},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    Servers servers(c);
    REQUIRE_BOUND(servers.a);
    REQUIRE_BOUND(servers.b);

    UseList(c);
    WanInfo blocking{};
    const int want = GetWanInfo(&blocking, 0, 0);

    UseList(c);
    steppedDone = false;
    QueryResult now{};
    const QueryResult got = Finish(StartWanQuery(0, 0, TakeStepped, 0, &now), now);
    EXPECT_EQ(got.rv, want);
    EXPECT_EQ(got.wan.ip, blocking.ip);
    EXPECT_EQ(got.wan.port, blocking.port);
    EXPECT_EQ(p2pd_reachable, want == WAN_OK ? 3 : 0);
  }
}

// Two windows' queries can be under way at once: each takes the answer to its own
// sequence number.
TEST_F(RendezvousQuerySteps, TwoPublicAddressQueriesAtOnceEachTakeTheirOwnAnswer) {
  FakeP2Pd a(TestIp(1), {27540}, [](const Request& q) { return std::vector<Reply>{WanReplyAsSeen(q, 30)}; });
  REQUIRE_BOUND(a);
  SetList({TestIp(1)});
  static QueryResult results[2];
  static int ended = 0;
  ended = 0;
  const QueryDone take = [](uintptr_t i, const QueryResult& r) {
    results[i] = r;
    ended++;
  };
  QueryResult now{};
  ASSERT_NE(StartWanQuery(0, 0, take, 0, &now), 0u);
  ASSERT_NE(StartWanQuery(0, 0, take, 1, &now), 0u);
  RunQueryTurns();
  ASSERT_EQ(ended, 2);
  EXPECT_EQ(results[0].rv, WAN_OK);
  EXPECT_EQ(results[1].rv, WAN_OK);
  EXPECT_NE(results[0].wan.port, results[1].wan.port) << "each its own socket's mapping";
  EXPECT_EQ(a.CountOn(27540), 2) << "one send each";
}

TEST_F(RendezvousQuerySteps, ALocationThatHeardNobodyRunsAgainWhenAsked) {
  FakeP2Pd a(TestIp(1), {27540, 123}, Silent());
  REQUIRE_BOUND(a);
  SetList({TestIp(1)});
  QueryResult now{};
  const QueryResult got = Finish(StartLocateQuery(kCam, 1, 0, true, TakeStepped, 0, &now), now);
  EXPECT_EQ(got.rv, LOCATE_NO_ANSWER);
  EXPECT_EQ(a.CountOn(27540), 2) << "once per run";
  EXPECT_EQ(a.CountOn(123), 2);
}

// A pause on the main loop's clock: done runs at its deadline and not before, and a
// cancelled one never.
TEST_F(RendezvousQuerySteps, APauseEndsAtItsDeadlineAndNotBefore) {
  struct Restore {
    ~Restore() { UseRealClock(); }
  } restore;
  UseFakeClock();
  const int64_t start = fakeNowMs;
  const QueryTicket t = StartQueryWait(200, TakeStepped, 0);
  ASSERT_NE(t, 0u);
  EXPECT_EQ(RendezvousQueryDeadlineMs(), start + 200);
  fakeNowMs = start + 199;
  RendezvousQueryTimers();
  EXPECT_FALSE(steppedDone);
  fakeNowMs = start + 200;
  RendezvousQueryTimers();
  EXPECT_TRUE(steppedDone);
  EXPECT_EQ(stepped.rv, 0);
  EXPECT_EQ(RendezvousQueryDeadlineMs(), -1);

  steppedDone = false;
  CancelRendezvousQuery(StartQueryWait(200, TakeStepped, 0));
  fakeNowMs += 1000;
  RendezvousQueryTimers();
  EXPECT_FALSE(steppedDone);
  EXPECT_EQ(RendezvousQueryDeadlineMs(), -1);
}

TEST_F(RendezvousQuerySteps, ACancelledQueryEndsWithoutItsResult) {
  FakeP2Pd a(TestIp(1), {27540}, Silent());
  REQUIRE_BOUND(a);
  SetList({TestIp(1)});
  QueryResult now{};
  const QueryTicket t = StartLocateQuery(kCam, 0, 0, false, TakeStepped, 0, &now);
  ASSERT_NE(t, 0u);
  EXPECT_GE(RendezvousQueryDeadlineMs(), 0) << "under way";
  CancelRendezvousQuery(t);
  EXPECT_EQ(RendezvousQueryDeadlineMs(), -1) << "nothing left to wait for";
  RunQueryTurns();
  EXPECT_FALSE(steppedDone);
}

TEST_F(RendezvousQuerySteps, AQueryWithNoServerEndsAtOnce) {
  QueryResult now{};
  EXPECT_EQ(StartLocateQuery(kCam, 1, 0, true, TakeStepped, 0, &now), 0u);
  EXPECT_EQ(now.rv, LOCATE_ERR_NO_SERVER);
  EXPECT_EQ(StartWanQuery(0, 0, TakeStepped, 0, &now), 0u);
  EXPECT_EQ(now.rv, WAN_ERR_NO_ANSWER) << "an empty list asks nobody";
  EXPECT_FALSE(steppedDone);
}

}  // namespace
