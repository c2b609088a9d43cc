// The camera location against in-process rendezvous servers on loopback addresses of
// their own: the registration chosen and read, stale and missing ones, the ports tried.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/drops.h"
#include "core/packet.h"
#include "platform/net.h"
#include "platform/system.h"
#include "rendezvous/p2pd_state.h"
#include "rendezvous/rendezvous.h"
#include "rendezvous/rendezvous_io.h"
#include "support/fake_clock.h"
#include "support/fake_rendezvous.h"
#include "support/rendezvous_queries.h"

namespace {

using namespace support;


const uint8_t kCam[3] = {0x00, 0x01, 0x02};  // 001002003

struct ServerAnswer {
  uint32_t update;
  int delayMs;
};

TEST_F(RendezvousQueries, LocateChoosesTheFreshestRegistrationAndKeepsTheFirstOfEqualOnes) {
  struct Case {
    const char* name;
    ServerAnswer a, b;
    int wantServer;  // 1 or 2
  } cases[] = {
      {"12 and 5: the second server", {12, 0}, {5, 40}, 2},
      {"5 and 12: the first server", {5, 40}, {12, 0}, 1},
      {"7 and 7, first server answers first", {7, 0}, {7, 40}, 1},
      {"7 and 7, second server answers first", {7, 40}, {7, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    auto serve = [](ServerAnswer ans, uint8_t nat) {
      return [ans, nat](const Request&) {
        return std::vector<Reply>{LocateReply({{0x00, 0x01, 0x02}, inet_addr("10.1.0.5"), ans.update, nat, 7, 1, 0x22},
                                              ans.delayMs)};
      };
    };
    FakeP2Pd a(TestIp(1), {27540}, serve(c.a, 1));
    FakeP2Pd b(TestIp(2), {27540}, serve(c.b, 2));
    REQUIRE_BOUND(a);
    REQUIRE_BOUND(b);
    SetList({TestIp(1), TestIp(2)});
    CamLocation loc{};
    EXPECT_EQ(LocateP2PdForSpecificCamID(kCam, &loc, 1, 0), LOCATE_OK);
    EXPECT_EQ(loc.p2pdIp, TestIp(static_cast<uint8_t>(c.wantServer)));
    EXPECT_EQ(loc.p2pdPort, htons(27540));
    EXPECT_EQ(loc.updateTime, c.wantServer == 1 ? c.a.update : c.b.update);
    EXPECT_EQ(loc.nat_type, c.wantServer) << "the camera fields come from the chosen reply";
  }
}

TEST_F(RendezvousQueries, LocateReadsTheRegistrationFields) {
  // Update time 30 least significant byte first (read the other way it would be stale);
  // only bit 0 of the UPnP byte counts.
  FakeP2Pd a(TestIp(1), {27540}, [](const Request&) {
    return std::vector<Reply>{LocateReply({{0x00, 0x01, 0x02}, inet_addr("10.1.0.5"), 30, 3, 9, 0xFE, 0x33})};
  });
  REQUIRE_BOUND(a);
  SetList({TestIp(1)});
  CamLocation loc{};
  EXPECT_EQ(LocateP2PdForSpecificCamID(kCam, &loc, 0, 0), LOCATE_OK);
  EXPECT_EQ(loc.updateTime, 30u);
  EXPECT_EQ(loc.nat_type, 3);
  EXPECT_EQ(loc.modelID, 9);
  EXPECT_EQ(loc.upnp, 0);
  EXPECT_EQ(loc.function_version, 0x33);
  EXPECT_EQ(loc.zero, 0);
  EXPECT_EQ(p2pd_reachable, 3);

  ASSERT_EQ(a.Requests().size(), 1u);
  const std::vector<uint8_t> q = a.Requests()[0].bytes;
  ASSERT_EQ(q.size(), 36u);
  EXPECT_EQ(q[PKT_OP], LOCATE_CAM_REQ_OP);
  EXPECT_EQ(q[PKT_VERSION], 2);
  EXPECT_EQ(q[PKT_MAGIC], P2PC_MAGIC_ID);
  EXPECT_EQ(0, memcmp(&q[6], kCam, 3));
  for (int i = 9; i < 34; i++) EXPECT_EQ(q[i], 0) << "byte " << i;
}

TEST_F(RendezvousQueries, LocateRefusesAStaleRegistration) {
  struct Case {
    uint32_t update;
    int want;
  } cases[] = {{40, LOCATE_OK}, {41, LOCATE_STALE}, {0x100, LOCATE_STALE}};
  for (const Case& c : cases) {
    SCOPED_TRACE("update time " + std::to_string(c.update));
    Reset();
    FakeP2Pd a(TestIp(1), {27540, 123}, [&](const Request&) {
      return std::vector<Reply>{LocateReply({{0x00, 0x01, 0x02}, inet_addr("10.1.0.5"), c.update, 0, 7, 0, 0x11})};
    });
    REQUIRE_BOUND(a);
    SetList({TestIp(1)});
    CamLocation loc{};
    EXPECT_EQ(LocateP2PdForSpecificCamID(kCam, &loc, 1, 0), c.want);
    EXPECT_EQ(a.CountOn(123), 0) << "a registration found on 27540 ends the call";
  }
}

TEST_F(RendezvousQueries, LocateTellsNoAnswerFromNotRegistered) {
  struct Case {
    const char* name;
    std::function<std::vector<Reply>()> answer;
    int want;
  } cases[] = {
      {"silence", [] { return std::vector<Reply>{}; }, LOCATE_NO_ANSWER},
      {"only a bad checksum",
       [] {
         Reply r = LocateReply({{0x00, 0x01, 0x02}, inet_addr("10.1.0.5"), 3, 0, 7, 0, 0x11});
         r.badChecksum = true;
         return std::vector<Reply>{r};
       },
       LOCATE_NO_ANSWER},
      {"camera not registered (address 0)",
       [] { return std::vector<Reply>{LocateReply({{0x00, 0x01, 0x02}, 0, 3, 0, 7, 0, 0x11})}; },
       LOCATE_NOT_REGISTERED},
      {"a reply about another camera",
       [] { return std::vector<Reply>{LocateReply({{0x00, 0x01, 0x03}, inet_addr("10.1.0.5"), 3, 0, 7, 0, 0x11})}; },
       LOCATE_NOT_REGISTERED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    FakeP2Pd a(TestIp(1), {27540}, [&](const Request&) { return c.answer(); });
    REQUIRE_BOUND(a);
    SetList({TestIp(1)});
    CamLocation loc{};
    EXPECT_EQ(LocateP2PdForSpecificCamID(kCam, &loc, 0, 0), c.want);
  }
}

// Who sends the reply x what it holds. Only a reply from the server and port asked,
// with the location reply's op and the query's seqno, is an answer.
TEST_F(RendezvousQueries, LocateHearsOnlyTheServerAndPortAsked) {
  const CamRecord registered = {{0x00, 0x01, 0x02}, inet_addr("10.1.0.5"), 4, 3, 7, 1, 0x11};
  struct Case {
    const char* name;
    std::function<void(Reply*)> shape;
    int whenAsked;  // the result when the server and port asked send it
  } cases[] = {
      {"the camera's registration", [](Reply*) {}, LOCATE_OK},
      {"another seqno", [](Reply* r) { r->bytes[PKT_SEQNO] ^= 0x5A; }, LOCATE_NO_ANSWER},
      {"the query's op", [](Reply* r) { r->bytes[PKT_OP] = LOCATE_CAM_REQ_OP; }, LOCATE_NO_ANSWER},
      {"a registration of another camera", [](Reply* r) { r->bytes[8] ^= 1; }, LOCATE_NOT_REGISTERED},
      {"a bad checksum", [](Reply* r) { r->badChecksum = true; }, LOCATE_NO_ANSWER},
      // 28 bytes: the trailer would sit on upnp and function_version.
      {"too short to hold the fields and the trailer",
       [](Reply* r) {
         r->bytes.resize(28);
         r->bytes[PKT_LENGTH] = 28;
       },
       LOCATE_NO_ANSWER},
  };
  for (Sender sender : kSenders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(SenderName(sender)) + ", " + c.name);
      Reset();
      FakeP2Pd a(TestIp(1), {27540},
                 SpoiledAnswer(sender, [&](const Request&) { return LocateReply(registered); }, c.shape));
      REQUIRE_BOUND(a);
      SetList({TestIp(1)});
      CamLocation loc{};
      const int want = sender == Sender::kAsked ? c.whenAsked : LOCATE_NO_ANSWER;
      EXPECT_EQ(LocateP2PdForSpecificCamID(kCam, &loc, 0, 0), want);
      if (want == LOCATE_OK) {
        EXPECT_EQ(loc.p2pdIp, TestIp(1));
        EXPECT_EQ(loc.p2pdPort, htons(27540));
        EXPECT_EQ(loc.nat_type, 3);
      } else {
        EXPECT_EQ(loc.nat_type, 0) << "nothing of a dropped reply is taken";
      }
      EXPECT_EQ(p2pd_reachable, want == LOCATE_NO_ANSWER ? 0 : 3);
      EXPECT_EQ(DropCount(DROP_RENDEZVOUS), want == LOCATE_NO_ANSWER ? 1u : 0u);
      EXPECT_EQ(a.FailedSends(), 0);
    }
  }
}

// A registration queued on the caller's socket before the query is not an answer to it.
TEST_F(RendezvousQueries, LocateDoesNotTakeAReplyQueuedBeforeTheQuery) {
  FakeP2Pd a(TestIp(1), {27540}, [](const Request&) {
    return std::vector<Reply>{LocateReply({{0x00, 0x01, 0x02}, 0, 3, 0, 7, 0, 0x11})};  // not registered
  });
  REQUIRE_BOUND(a);
  SetList({TestIp(1)});
  sockaddr_in local{};
  SOCKET sock = CallerSocket(&local);
  ASSERT_NE(sock, 0);
  a.Push(27540, MakeAddr(htonl(INADDR_LOOPBACK), local.sin_port),
         LocateReply({{0x00, 0x01, 0x02}, inet_addr("10.1.0.5"), 1, 3, 7, 1, 0x11}));
  ASSERT_EQ(WaitReadable(sock, 1000), 1) << "the early reply is queued";
  CamLocation loc{};
  EXPECT_EQ(LocateP2PdForSpecificCamID(kCam, &loc, 0, sock), LOCATE_NOT_REGISTERED);
  EXPECT_EQ(DropCount(DROP_RENDEZVOUS), 1u);
  SockClose(sock);
}

// The clock of the next test: moved only by the stranger, so that the pass's end is
// told by how many of its datagrams the query read, not by how long it took.
std::atomic<int64_t> strangerClockMs{0};
uint64_t StrangerClockUtc() {
  return 116444736000000000ULL + static_cast<uint64_t>(strangerClockMs.load()) * 10000;
}

// A stranger sends a well-formed registration every 50 ms of the clock, each only once
// the one before it was dropped. The silence wait (200 ms here) is not restarted by
// them, so the pass ends after four or five of them; restarted, it would run to its
// 1000 ms cap (twenty and more).
TEST_F(RendezvousQueries, LocateWaitIsNotStretchedByAStranger) {
  constexpr int kStepMs = 50;
  constexpr int kSilenceMs = 2000 / static_cast<int>(kWaitDivisor);
  FakeP2Pd a(TestIp(1), {27540}, [](const Request&) { return std::vector<Reply>{}; });
  REQUIRE_BOUND(a);
  SetList({TestIp(1)});
  sockaddr_in local{};
  SOCKET sock = CallerSocket(&local);
  ASSERT_NE(sock, 0);
  SOCKET stranger = SockUdp();
  ASSERT_EQ(SockBind(stranger, FakeP2Pd::StrangerIp(), 27540), 0);

  strangerClockMs = kFakeStartMs;
  SetUtcClockForTest(StrangerClockUtc);
  std::atomic<bool> done{false};
  std::thread strangerThread([&] {
    a.WaitFor([](const std::vector<Request>& all) { return !all.empty(); });
    const sockaddr_in to = MakeAddr(htonl(INADDR_LOOPBACK), local.sin_port);
    for (uint64_t sent = 0; !done; sent++) {
      if (sent > 0) strangerClockMs += kStepMs;
      Reply r = LocateReply({{0x00, 0x01, 0x02}, inet_addr("10.9.9.9"), 1, 5, 5, 1, 0x11});
      EncryptPkt(r.bytes.data(), static_cast<uint16_t>(r.bytes.size()));
      SockSendTo(stranger, r.bytes.data(), static_cast<int>(r.bytes.size()), &to);
      // The drop is counted by the thread that reads the answer: nothing to wait on but
      // the counter.
      while (!done && DropCount(DROP_RENDEZVOUS) <= sent) std::this_thread::yield();
      // Past the pass's cap, move the clock on so that a broken wait still ends.
      if (sent > 40) strangerClockMs += 1000;
    }
  });
  CamLocation loc{};
  const int rv = LocateP2PdForSpecificCamID(kCam, &loc, 0, sock);
  done = true;
  strangerThread.join();
  SetUtcClockForTest(nullptr);

  EXPECT_EQ(rv, LOCATE_NO_ANSWER);
  EXPECT_EQ(loc.nat_type, 0);
  const uint64_t heard = DropCount(DROP_RENDEZVOUS);
  EXPECT_GE(heard, static_cast<uint64_t>(kSilenceMs / kStepMs));
  EXPECT_LE(heard, static_cast<uint64_t>(kSilenceMs / kStepMs + 1));
  SockClose(stranger);
  SockClose(sock);
}

// The clock of the next tests stands still, so a pass can only end on its answers. Should
// it wait for time instead, a rescue moves the clock past every wait after a while, and
// the test sees the clock moved. The fake servers read the same clock: answers with a
// delay would never leave.
std::atomic<int64_t> stillClockMs{0};
uint64_t StillClockUtc() { return 116444736000000000ULL + static_cast<uint64_t>(stillClockMs.load()) * 10000; }

struct StillClockRun {
  int rv;
  bool clockMoved;
};
StillClockRun LocateOnAStillClock(CamLocation* loc, int twoPorts) {
  stillClockMs = kFakeStartMs;
  SetUtcClockForTest(StillClockUtc);
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread rescue([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (ended.wait_for(lock, std::chrono::seconds(3), [&] { return done; })) return;
    while (!ended.wait_for(lock, std::chrono::milliseconds(1), [&] { return done; })) stillClockMs += 1000;
  });
  const int rv = LocateP2PdForSpecificCamID(kCam, loc, twoPorts, 0);
  const bool moved = stillClockMs.load() != kFakeStartMs;
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  ended.notify_all();
  rescue.join();
  SetUtcClockForTest(nullptr);
  return {rv, moved};
}

// Every server asked has answered: the pass ends there, with the result the silence wait
// would have given.
TEST_F(RendezvousQueries, LocatePassEndsOnceEveryServerAskedHasAnswered) {
  const CamRecord notHere = {{0x00, 0x01, 0x02}, 0, 3, 0, 7, 0, 0x11};
  auto registered = [](uint32_t update, uint8_t nat) {
    return CamRecord{{0x00, 0x01, 0x02}, inet_addr("10.1.0.5"), update, nat, 7, 0, 0x11};
  };
  struct Case {
    const char* name;
    std::function<std::vector<Reply>(const Request&)> a, b;
    int want;
    uint16_t wantPort;  // host order, for LOCATE_OK
    uint8_t wantNat;
  } cases[] = {
      {"both hold the camera: the fresher one",
       [&](const Request&) { return std::vector<Reply>{LocateReply(registered(12, 1))}; },
       [&](const Request&) { return std::vector<Reply>{LocateReply(registered(5, 2))}; }, LOCATE_OK, 27540, 2},
      {"neither holds it on 27540, both on 123: the second pass",
       [&](const Request& q) {
         return std::vector<Reply>{LocateReply(q.port == 123 ? registered(4, 1) : notHere)};
       },
       [&](const Request& q) {
         return std::vector<Reply>{LocateReply(q.port == 123 ? registered(9, 2) : notHere)};
       },
       LOCATE_OK, 123, 1},
      {"neither holds it on either port",
       [&](const Request&) { return std::vector<Reply>{LocateReply(notHere)}; },
       [&](const Request&) { return std::vector<Reply>{LocateReply(notHere)}; }, LOCATE_NOT_REGISTERED, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    FakeP2Pd a(TestIp(1), {27540, 123}, c.a);
    FakeP2Pd b(TestIp(2), {27540, 123}, c.b);
    REQUIRE_BOUND(a);
    REQUIRE_BOUND(b);
    SetList({TestIp(1), TestIp(2)});
    CamLocation loc{};
    const StillClockRun run = LocateOnAStillClock(&loc, 1);
    EXPECT_EQ(run.rv, c.want);
    EXPECT_FALSE(run.clockMoved) << "the pass waited for time after every answer was in";
    if (c.want == LOCATE_OK) {
      EXPECT_EQ(loc.p2pdPort, htons(c.wantPort));
      EXPECT_EQ(loc.nat_type, c.wantNat);
    }
  }
}

// While a server asked is still silent the silence wait holds, however many datagrams
// came: a repeated answer of the same server, or a stranger's, is not the silent server's.
// Server a sends a fresher registration 100 ms after the query, inside the 200 ms
// silence wait: it is taken only when the pass is still open.
TEST_F(RendezvousQueries, LocateSilenceWaitHoldsWhileAServerAskedIsSilent) {
  const CamRecord first = {{0x00, 0x01, 0x02}, inet_addr("10.1.0.5"), 12, 1, 7, 0, 0x11};
  const CamRecord fresher = {{0x00, 0x01, 0x02}, inet_addr("10.1.0.6"), 5, 2, 7, 0, 0x11};
  struct Case {
    const char* name;
    Sender between;  // where the datagram between a's two registrations comes from
  } cases[] = {
      {"a repeats its answer", Sender::kAsked},
      {"a stranger on another port of a", Sender::kOtherPort},
      {"a stranger on another address", Sender::kOtherAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    FakeP2Pd a(TestIp(1), {27540}, [&](const Request&) {
      Reply between = LocateReply(first, 10);
      between.from = c.between;
      return std::vector<Reply>{LocateReply(first), between, LocateReply(fresher, 100)};
    });
    FakeP2Pd b(TestIp(2), {27540}, [](const Request&) { return std::vector<Reply>{}; });
    REQUIRE_BOUND(a);
    REQUIRE_BOUND(b);
    SetList({TestIp(1), TestIp(2)});
    CamLocation loc{};
    EXPECT_EQ(LocateP2PdForSpecificCamID(kCam, &loc, 0, 0), LOCATE_OK);
    EXPECT_EQ(loc.updateTime, 5u) << "the pass ended before the silent server's wait was over";
    EXPECT_EQ(loc.nat_type, 2);
    EXPECT_EQ(DropCount(DROP_RENDEZVOUS), c.between == Sender::kAsked ? 0u : 1u);
  }
}

TEST_F(RendezvousQueries, LocateTriesPort123OnlyWhenAllowed) {
  for (int twoPorts : {0, 1}) {
    SCOPED_TRACE("two_ports " + std::to_string(twoPorts));
    Reset();
    // 27540 is blocked; the camera is known on 123.
    auto serve = [](const Request& q) {
      if (q.port != 123) return std::vector<Reply>{};
      return std::vector<Reply>{LocateReply({{0x00, 0x01, 0x02}, inet_addr("10.1.0.5"), 4, 0, 7, 0, 0x11})};
    };
    FakeP2Pd a(TestIp(1), {27540, 123}, serve);
    FakeP2Pd b(TestIp(2), {27540, 123}, serve);
    REQUIRE_BOUND(a);
    REQUIRE_BOUND(b);
    SetList({TestIp(1), TestIp(2)});
    CamLocation loc{};
    const int rv = LocateP2PdForSpecificCamID(kCam, &loc, twoPorts, 0);
    a.Fence();
    b.Fence();
    EXPECT_EQ(a.CountOn(27540), 1);
    EXPECT_EQ(b.CountOn(27540), 1);
    if (twoPorts) {
      EXPECT_EQ(rv, LOCATE_OK);
      EXPECT_EQ(loc.p2pdPort, htons(123));
      EXPECT_EQ(a.CountOn(123), 1);
      EXPECT_EQ(b.CountOn(123), 1);
      std::vector<Request> qa = a.Requests(), qb = b.Requests();
      EXPECT_EQ(qa[0].raw, qa[1].raw) << "the same bytes in every pass";
      EXPECT_EQ(qa[0].raw, qb[1].raw);
    } else {
      EXPECT_EQ(rv, LOCATE_NO_ANSWER);
      EXPECT_EQ(a.CountOn(123) + b.CountOn(123), 0);
    }
  }
}

TEST_F(RendezvousQueries, LocateNeedsAServer) {
  CamLocation loc{};
  EXPECT_EQ(LocateP2PdForSpecificCamID(kCam, &loc, 1, 0), LOCATE_ERR_NO_SERVER) << "empty list";
  SetList({0, 0});
  EXPECT_EQ(LocateP2PdForSpecificCamID(kCam, &loc, 1, 0), LOCATE_ERR_NOT_SENT) << "both slots 0";
}

TEST_F(RendezvousQueries, LocateOnTheCallersSocketLeavesItOpen) {
  FakeP2Pd a(TestIp(1), {27540}, [](const Request&) {
    return std::vector<Reply>{LocateReply({{0x00, 0x01, 0x02}, inet_addr("10.1.0.5"), 4, 0, 7, 0, 0x11})};
  });
  REQUIRE_BOUND(a);
  SetList({TestIp(1)});
  sockaddr_in local{};
  SOCKET sock = CallerSocket(&local);
  ASSERT_NE(sock, 0);
  CamLocation loc{};
  EXPECT_EQ(LocateP2PdForSpecificCamID(kCam, &loc, 0, sock), LOCATE_OK);
  ASSERT_EQ(a.Requests().size(), 1u);
  EXPECT_EQ(a.Requests()[0].from.sin_port, local.sin_port) << "the query left from the caller's socket";
  EXPECT_EQ(SockLocalAddr(sock, &local), 0);
  SockClose(sock);
}

}  // namespace
