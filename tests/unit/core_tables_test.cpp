// The socket and window tables: taking, freeing, finding, and the read set.
#include <gtest/gtest.h>

#include <cstring>

#include "core/tables.h"
#include "media/rtsp_context.h"
#include "platform/readset.h"

namespace {
// Checks the socket table, the window table and the read set through the globals they share:
// sockInfo, windowInfo, g_readSet and rtsp_client. Tests take entries with GetFreeSockInfo, plant
// the fields a running program would set, call one table function and compare the globals
// afterwards. The fixture empties the tables before each test, so the first entry taken is index 0
// and several tests count on that. Teardown frees the entries in use before it clears the tables.
class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearTables();
    ReadSetZero(&g_readSet);
  }
  void TearDown() override {
    // Entries go through FreeSockInfo while they still hold their handles; clearing the table
    // first would lose the handles. A free entry is turned into nullptr, which FreeSockInfo
    // accepts.
    for (SockInfo& e : sockInfo) FreeSockInfo(e.inUse ? &e : nullptr);
    ClearTables();
    ResetRtspContext();
  }
  // Compares raw bytes rather than fields, so a field added to a struct later is covered without
  // touching the tests.
  static bool AllZero(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; i++)
      if (b[i]) return false;
    return true;
  }
};

TEST_F(TablesTest, FullTableGivesNoneAndAFreedEntryComesBackCleared) {
  SockInfo* taken[MAX_SOCK_INFO];
  for (int i = 0; i < MAX_SOCK_INFO; i++) {
    taken[i] = GetFreeSockInfo("test");
    ASSERT_EQ(taken[i], &sockInfo[i]) << "entries are taken in index order";
  }
  EXPECT_EQ(GetFreeSockInfo("one too many"), nullptr);

  // Entry 6 lies in the middle of a full table, so getting the same pointer back shows that the
  // search finds a hole. The fields written here would make a partial clearing visible.
  SockInfo* e = taken[6];
  e->state = 28;
  e->sockfd = SockUdp();
  e->txMsg_len = 44;
  e->txMsg[0] = 0xAB;
  FreeSockInfo(e);
  EXPECT_TRUE(AllZero(e, sizeof(*e)));
  EXPECT_EQ(GetFreeSockInfo("again"), e) << "exactly the freed entry is available";
  EXPECT_EQ(GetFreeSockInfo("again"), nullptr);
}

TEST_F(TablesTest, FreeingKeepsTheOrderOfTheOtherReadableHandles) {
  SockInfo* a = GetFreeSockInfo("a");
  SockInfo* b = GetFreeSockInfo("b");
  SockInfo* c = GetFreeSockInfo("c");
  a->sockfd = SockUdp();
  b->sockfd = SockUdp();
  c->sockfd = SockUdp();
  BuildReadSet(&g_readSet);
  ASSERT_EQ(g_readSet.fd_count, 3u);
  SOCKET first = a->sockfd, third = c->sockfd;
  // The read set is not rebuilt after this call, so FreeSockInfo itself has to take the handle
  // out: the third handle moves from index 2 to index 1.
  FreeSockInfo(b);
  ASSERT_EQ(g_readSet.fd_count, 2u);
  EXPECT_EQ(g_readSet.fd_array[0], first);
  EXPECT_EQ(g_readSet.fd_array[1], third);
}

TEST_F(TablesTest, FreeingNoneOrAFreeEntryIsHarmless) {
  FreeSockInfo(nullptr);
  FreeSockInfo(&sockInfo[3]);
  EXPECT_TRUE(AllZero(sockInfo, sizeof(sockInfo)));
}

TEST_F(TablesTest, CloseWindowInfoRefusesNumbersOutsideTheTwoWindows) {
  // Windows are numbered 0 and 1, so -1 and 2 are the nearest numbers on either side of the valid
  // range.
  for (int w : {-1, 2, 200}) EXPECT_EQ(CloseWindowInfo(w), -1) << w;
}

TEST_F(TablesTest, ClosingAFreeWindowChangesNothingElse) {
  SockInfo* e = GetFreeSockInfo("kept");
  // A nonzero viewerSockfd marks the window as in use. The 9 is only a mark, not a socket opened
  // here.
  windowInfo[0].viewerSockfd = 9;
  windowInfo[0].p2pdSockInfo = e;
  EXPECT_EQ(CloseWindowInfo(1), 0);
  EXPECT_EQ(windowInfo[0].p2pdSockInfo, e);
  EXPECT_TRUE(e->inUse);
}

TEST_F(TablesTest, ClosingAWindowFreesItsFourEntries) {
  WindowInfo& w = windowInfo[1];
  w.viewerSockfd = 5;
  // The four entries are taken first from an empty table and so have indices 0 to 3, which the
  // loop below relies on; the fifth, index 4, must survive.
  w.p2pdSockInfo = GetFreeSockInfo("p2pd");
  w.mediaSockInfo = GetFreeSockInfo("media");
  w.p2pdSockInfo2 = GetFreeSockInfo("p2pd2");
  w.controlSockInfo = GetFreeSockInfo("control");
  // One entry gets a real socket and the other three keep handle 0, so closing meets both kinds.
  w.mediaSockInfo->sockfd = SockUdp();
  SockInfo* other = GetFreeSockInfo("not the window's");
  EXPECT_EQ(CloseWindowInfo(1), 0);
  EXPECT_TRUE(AllZero(&w, sizeof(w)));
  for (int i = 0; i < 4; i++) EXPECT_FALSE(sockInfo[i].inUse) << i;
  EXPECT_TRUE(other->inUse);
}

TEST_F(TablesTest, ClosingWindowZeroResetsThePlayerContext) {
  rtsp_client.fd = SockTcp();
  rtsp_client.rtpV_srv_fd = SockUdp();
  rtsp_client.videoCSeq = 3;
  EXPECT_EQ(CloseWindowInfo(0), 0);
  EXPECT_TRUE(AllZero(&rtsp_client, sizeof(rtsp_client)));
}

TEST_F(TablesTest, ClosingWindowOneKeepsThePlayer) {
  // Counterpart of the test before: the player context belongs to window 0, so closing window 1
  // must leave it alone.
  rtsp_client.videoCSeq = 3;
  EXPECT_EQ(CloseWindowInfo(1), 0);
  EXPECT_EQ(rtsp_client.videoCSeq, 3);
}

TEST_F(TablesTest, FindSockInfoForTheViewerLinkIgnoresTheIdentity) {
  SockInfo* other = GetFreeSockInfo("p2p");
  other->sockfd_type = SOCK_TYPE_P2P;
  SockInfo* viewer = GetFreeSockInfo("viewer");
  viewer->sockfd_type = SOCK_TYPE_VIEWER;
  // Neither entry was given this identity. The viewer is found by its type alone, past an entry of
  // another type that comes first.
  const uint8_t id[4] = {1, 2, 3, 4};
  EXPECT_EQ(FindSockInfo(id, SOCK_TYPE_VIEWER), viewer);
  EXPECT_EQ(FindSockInfo(nullptr, SOCK_TYPE_VIEWER), viewer);
}

TEST_F(TablesTest, FindSockInfoMatchesIdentityAndType) {
  // The two identities differ in the last byte only, so a comparison that stops early would fail
  // the lookup for other.
  const uint8_t id[4] = {1, 2, 3, 4}, other[4] = {1, 2, 3, 5};
  SockInfo* p2pd = GetFreeSockInfo("p2pd");
  p2pd->sockfd_type = SOCK_TYPE_P2PD;
  memcpy(p2pd->vtl_id, id, 4);
  SockInfo* media = GetFreeSockInfo("media");
  media->sockfd_type = SOCK_TYPE_P2P;
  memcpy(media->vtl_id, id, 4);
  EXPECT_EQ(FindSockInfo(id, SOCK_TYPE_P2P), media);
  EXPECT_EQ(FindSockInfo(id, SOCK_TYPE_P2PD), p2pd);
  EXPECT_EQ(FindSockInfo(other, SOCK_TYPE_P2P), nullptr);
  FreeSockInfo(media);
  EXPECT_EQ(FindSockInfo(id, SOCK_TYPE_P2P), nullptr) << "free entries are not found";
}

TEST_F(TablesTest, FindWindowNoByAnyOfItsEntriesOrIdentities) {
  SockInfo* e[4];
  for (SockInfo*& p : e) p = GetFreeSockInfo("w1");
  WindowInfo& w = windowInfo[1];
  w.viewerSockfd = 7;
  w.p2pdSockInfo = e[0];
  w.mediaSockInfo = e[1];
  w.p2pdSockInfo2 = e[2];
  w.controlSockInfo = e[3];
  const uint8_t media[4] = {9, 8, 7, 6}, control[4] = {5, 4, 3, 2}, none[4] = {1, 1, 1, 1};
  memcpy(w.mediaVtlId, media, 4);
  memcpy(w.controlVtlId, control, 4);
  for (SockInfo* p : e) EXPECT_EQ(FindWindowNo(p, nullptr), 1);
  EXPECT_EQ(FindWindowNo(nullptr, media), 1);
  EXPECT_EQ(FindWindowNo(nullptr, control), 1);
  EXPECT_EQ(FindWindowNo(nullptr, none), -1);
  // An entry in use that no window points to gives -1, just as an unknown identity does.
  EXPECT_EQ(FindWindowNo(GetFreeSockInfo("stranger"), none), -1);
  EXPECT_EQ(FindWindowNo(nullptr, nullptr), -1);
}

// A free window, or one whose control identity is not drawn yet, holds zeros there: a
// zero identity must name neither.
TEST_F(TablesTest, FindWindowNoMatchesNoZeroIdentity) {
  const uint8_t zero[4] = {}, media[4] = {9, 8, 7, 6};
  EXPECT_EQ(FindWindowNo(nullptr, zero), -1);
  // Window 0 is now in use with its media identity set and its control identity still zero, the
  // second of the two situations described above.
  windowInfo[0].viewerSockfd = 7;
  memcpy(windowInfo[0].mediaVtlId, media, 4);
  EXPECT_EQ(FindWindowNo(nullptr, zero), -1);
  EXPECT_EQ(FindWindowNo(nullptr, media), 0);
}

TEST_F(TablesTest, ReadSetTakesInUseSocketsOnceAndMaxSocketIsTheLargest) {
  SockInfo* a = GetFreeSockInfo("a");
  SockInfo* b = GetFreeSockInfo("b");
  // This entry is in use but has handle 0, so it must not count in the read set.
  GetFreeSockInfo("no socket");
  a->sockfd = SockUdp();
  b->sockfd = SockUdp();
  sockInfo[9].sockfd = 77;  // not in use: never waited on
  BuildReadSet(&g_readSet);
  // Building twice must still give 2 handles, not 4.
  BuildReadSet(&g_readSet);
  EXPECT_EQ(g_readSet.fd_count, 2u);
  EXPECT_EQ(MaxSocket(), std::max(a->sockfd, b->sockfd));
  // The 77 was planted, not opened, so it is taken out again before teardown.
  sockInfo[9].sockfd = 0;
}

TEST_F(TablesTest, MaxSocketOfAnEmptyTableIsZero) { EXPECT_EQ(MaxSocket(), 0); }
}  // namespace
