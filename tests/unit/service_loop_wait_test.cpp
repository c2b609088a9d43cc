// The main loop's wait: until the earliest deadline of the entries that have work when it
// comes, never 0 for entries that would do nothing, at most a second, and cut short by
// an indication another thread posts. A fake clock stands for the time.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "core/globals.h"
#include "core/states.h"
#include "core/tables.h"
#include "platform/loop_wake.h"
#include "platform/net.h"
#include "platform/readset.h"
#include "service/loop_wait.h"
#include "support/fake_clock.h"
#include "viewer/frame.h"
#include "viewer/reply.h"

namespace {

using namespace support;

constexpr SOCKET kSomeSocket = 1000;  // only looked at, never used

// One entry of the table as the retransmission check finds it after its pass.
struct EntryCase {
  const char* name;
  uint8_t sockfdType;
  uint8_t state;
  int8_t tries;
  uint16_t requestLen;
  int64_t dueInMs;  // nextTx - now; 0 or below: due already
  long waitUs;
};

// Request kept and tries left: resent when due. None kept, or none left: what the entry's
// kind does when out of tries.
const EntryCase kEntryCases[] = {
    {"request resent in 30 ms", SOCK_TYPE_P2P, STATE_HELLO, 3, 32, 30, 30000},
    {"keep-alive in 400 ms", SOCK_TYPE_P2P, STATE_KEEP_ALIVE, 3, 32, 400, 400000},
    {"resend beyond the longest wait", SOCK_TYPE_P2P, STATE_CONTROL, 3, 32, 5000, MAIN_LOOP_MAX_WAIT_US},
    {"viewer link, nextTx 0", SOCK_TYPE_VIEWER, 0, 0, 0, -kFakeStartMs, MAIN_LOOP_MAX_WAIT_US},
    {"stream with nothing to answer", SOCK_TYPE_P2P, STATE_STREAMING, 0, 0, -5000, MAIN_LOOP_MAX_WAIT_US},
    {"waiting for the control channel", SOCK_TYPE_P2P, STATE_WAIT_CONTROL, 3, 32, -10, MAIN_LOOP_MAX_WAIT_US},
    {"rendezvous entry waiting without a limit", SOCK_TYPE_P2PD, STATE_IDLE, 0, 0, -10, MAIN_LOOP_MAX_WAIT_US},
    {"tunnel carrying video", SOCK_TYPE_HTTP_TUNNEL, STATE_HT_FW_VIDEO, 0, 0, -10, MAIN_LOOP_MAX_WAIT_US},
    {"tunnel closing", SOCK_TYPE_HTTP_TUNNEL, STATE_HT_CLOSE, 0, 0, -10, MAIN_LOOP_MAX_WAIT_US},
    // Still due after the pass: it acts on every pass, so it is looked at again soon,
    // but the loop does not spin on it.
    {"channel step out of tries", SOCK_TYPE_P2P, STATE_CONTROL, 0, 32, -10, MAIN_LOOP_DUE_WAIT_US},
    {"port information out of tries", SOCK_TYPE_P2PD, STATE_PORT_INFO, 0, 32, 0, MAIN_LOOP_DUE_WAIT_US},
    {"tunnel keep-alive due", SOCK_TYPE_HTTP_TUNNEL, STATE_HT_KEEP_ALIVE, 3, 32, -10, MAIN_LOOP_DUE_WAIT_US},
    {"tunnel request resent in 250 ms", SOCK_TYPE_HTTP_TUNNEL, STATE_HT_CONNECT, 3, 32, 250, 250000},
};

class LoopWaitTest : public ::testing::Test {
 protected:
  ReadSet set{};
  SOCKET maxFd = 0;
  // An indication goes to a socket of the test, standing for the viewer.
  SOCKET savedToViewer = 0;
  SOCKET viewerSock = 0;
  sockaddr_in savedViewerAddr{};

  void SetUp() override {
    UseFakeClock();
    memset(sockInfo, 0, sizeof(sockInfo));
    ReadSetZero(&set);
    LoopWakeByTake();
    savedToViewer = sockfd2ap;
    savedViewerAddr = viewerAddr;
    viewerSock = SockUdp();
    ASSERT_EQ(SockBind(viewerSock, htonl(INADDR_LOOPBACK), 0), 0);
    sockaddr_in at{};
    socklen_t len = sizeof at;
    getsockname(viewerSock, reinterpret_cast<sockaddr*>(&at), &len);
    viewerAddr = at;
    sockfd2ap = SockUdp();
    SendPostedIndication();  // one an earlier test left
  }
  void TearDown() override {
    SendPostedIndication();
    SockClose(sockfd2ap);
    SockClose(viewerSock);
    sockfd2ap = savedToViewer;
    viewerAddr = savedViewerAddr;
    memset(sockInfo, 0, sizeof(sockInfo));
    LoopWakeByTake();
    UseRealClock();
  }

  static SockInfo* Add(int index, const EntryCase& c) {
    SockInfo* e = &sockInfo[index];
    e->inUse = 1;
    e->sockfd = kSomeSocket + index;
    e->sockfd_type = c.sockfdType;
    e->state = c.state;
    e->reTx_cnt = c.tries;
    e->txMsg_len = c.requestLen;
    e->nextTx = static_cast<uint64_t>(fakeNowMs + c.dueInMs);
    return e;
  }
  long Wait() { return MainLoopWaitUs(&set, &maxFd); }
};

TEST_F(LoopWaitTest, NoEntriesWaitsTheLongest) { EXPECT_EQ(Wait(), MAIN_LOOP_MAX_WAIT_US); }

TEST_F(LoopWaitTest, OneEntry) {
  for (const EntryCase& c : kEntryCases) {
    SCOPED_TRACE(c.name);
    memset(sockInfo, 0, sizeof(sockInfo));
    Add(3, c);
    EXPECT_EQ(Wait(), c.waitUs);
  }
}

TEST_F(LoopWaitTest, EarliestOfAllEntriesCounts) {
  // Every kind at once, in table order: the resend in 30 ms is the earliest work, as
  // the entries that would act on every pass are not in the table.
  int i = 0;
  for (const EntryCase& c : kEntryCases)
    if (c.waitUs != MAIN_LOOP_DUE_WAIT_US && i < MAX_SOCK_INFO) Add(i++, c);
  EXPECT_EQ(Wait(), 30000);
}

TEST_F(LoopWaitTest, FastConnectStreamWaitsForItsMediaKeepAlive) {
  SockInfo* e = Add(2, {"stream", SOCK_TYPE_P2P, STATE_STREAMING, 0, 0, -5000, 0});
  e->fastConnect = 1;
  e->ctrlNextTx = static_cast<uint64_t>(fakeNowMs + 700);
  EXPECT_EQ(Wait(), 700000);
}

TEST_F(LoopWaitTest, DeadlineAskedByAStepCountsOnce) {
  LoopWakeBy(fakeNowMs + 80);
  LoopWakeBy(fakeNowMs + 50);
  EXPECT_EQ(Wait(), 50000);
  EXPECT_EQ(Wait(), MAIN_LOOP_MAX_WAIT_US);
}

TEST_F(LoopWaitTest, WakeHandleJoinsTheReadSet) {
  Wait();
  ASSERT_NE(LoopWakeHandle(), INVALID_SOCKET);
  EXPECT_TRUE(ReadSetHas(&set, LoopWakeHandle()));
  EXPECT_GE(maxFd, LoopWakeHandle());
}

TEST_F(LoopWaitTest, WithoutRoomForTheWakeHandleTheWaitStaysShort) {
  for (SOCKET s = 1; s <= static_cast<SOCKET>(READ_SET_MAX); s++) ReadSetAdd(&set, kSomeSocket + s);
  EXPECT_EQ(Wait(), MAIN_LOOP_DUE_WAIT_US);
}

using PostedIndicationTest = LoopWaitTest;

TEST_F(PostedIndicationTest, PostedBeforeTheWaitMakesItZero) {
  PostIPAddrIndication(VTL_WAN_ADDR_IND, VAR_WAN_ADDR, htonl(0xC6120005));
  EXPECT_EQ(Wait(), 0);
  SendPostedIndication();
  EXPECT_EQ(Wait(), MAIN_LOOP_MAX_WAIT_US);
}

TEST_F(PostedIndicationTest, PostedDuringTheWaitEndsIt) {
  const long waitUs = Wait();
  ASSERT_EQ(waitUs, MAIN_LOOP_MAX_WAIT_US);
  std::thread poster([] { PostIPAddrIndication(VTL_WAN_ADDR_IND, VAR_WAN_ADDR, htonl(0xC6120005)); });
  // Without the wake the select would end on its time-out with nothing readable.
  const int r = SockSelect(maxFd + 1, &set, 30 * MAIN_LOOP_MAX_WAIT_US);
  poster.join();
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(ReadSetHas(&set, LoopWakeHandle()));
  EXPECT_TRUE(IndicationPosted());
  // Drained at the next wait, which is 0 for the indication still to send.
  ReadSetZero(&set);
  EXPECT_EQ(Wait(), 0);
}

}  // namespace
