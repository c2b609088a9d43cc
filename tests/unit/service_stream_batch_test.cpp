// A streaming channel's queued datagrams are read in batches: a bounded number a turn,
// in order, and the batch stops when a datagram of it ends the channel.
#include <gtest/gtest.h>

#include <cstring>

#include "media/rtsp_context.h"
#include "media/rtsp_proxy.h"
#include "p2p/control_msg.h"
#include "service/service.h"
#include "support/p2p_window.h"

namespace {
using namespace support;

// ASSERT_EQ needs a function that returns void, and a failure leaves only this helper, not the
// test that called it.
void Send(const Peer& from, const sockaddr_in& to, const Bytes& d) {
  ASSERT_EQ(SockSendTo(from.fd(), d.data(), static_cast<int>(d.size()), &to), static_cast<int>(d.size()));
}

TEST(PlatformNet, ABatchReadTakesWhatIsQueuedAndRefusesCutDatagrams) {
  Peer rx, tx;
  uint8_t bufs[3][16];
  RxSlot slots[3];
  for (int i = 0; i < 3; i++) slots[i] = {bufs[i], 16, 0, {}};
  EXPECT_EQ(SockRecvBatch(rx.fd(), slots, 3), 0) << "nothing queued: no wait, no error";
  Send(tx, rx.addr(), Bytes{1, 2, 3});
  // The cut datagram still uses up a slot and counts in the returned 2, but its len is -1 instead
  // of 16, so a caller must check each slot's len before using the bytes.
  Send(tx, rx.addr(), Bytes(40, 7));  // longer than its slot
  ASSERT_TRUE(Readable(rx.fd()));
  ASSERT_EQ(SockRecvBatch(rx.fd(), slots, 3), 2);
  EXPECT_EQ(slots[0].len, 3);
  EXPECT_EQ(slots[0].from.sin_port, tx.addr().sin_port);
  EXPECT_EQ(slots[1].len, -1);
  EXPECT_EQ(SockRecvBatch(0, slots, 3), SOCKET_ERROR) << "handle 0 is no socket";
}

TEST(PlatformNet, ABatchSendStopsAtAnAddressZeroAndSaysHowManyWent) {
  Peer tx, a, b;
  const uint8_t one[] = {1}, two[] = {2}, three[] = {3};
  sockaddr_in nowhere = MakeAddr(0, htons(9));
  // The third address is zero, so sending stops there and 2 is returned. The fourth slot is
  // addressed to a again; that a holds a single datagram below shows that nothing after the
  // failure was sent.
  TxSlot slots[] = {{one, 1, &a.addr()}, {two, 1, &b.addr()}, {three, 1, &nowhere}, {one, 1, &a.addr()}};
  EXPECT_EQ(SockSendBatch(tx.fd(), slots, 4), 2);
  ASSERT_TRUE(Readable(a.fd()));
  ASSERT_TRUE(Readable(b.fd()));
  EXPECT_EQ(a.TakeAll(), std::vector<Bytes>{Bytes{1}});
  EXPECT_EQ(b.TakeAll(), std::vector<Bytes>{Bytes{2}});
  // Starting at the bad slot, nothing has gone out before the failure, and the result is
  // SOCKET_ERROR, not a count of 0.
  EXPECT_EQ(SockSendBatch(tx.fd(), &slots[2], 2), SOCKET_ERROR) << "the first one failed";
  EXPECT_EQ(SockSendBatch(0, slots, 1), SOCKET_ERROR) << "handle 0 is no socket";
}

class StreamBatchTest : public P2pWindowTest {
 protected:
  Peer player;
  SockInfo* media = nullptr;

  // The base fixture is set up first, as the channel is made on top of it. The player's address is
  // a Peer of the test, so what the channel forwards can be read back.
  void SetUp() override {
    P2pWindowTest::SetUp();
    media = Channel(CH_MEDIA, STATE_STREAMING);
    media->fastConnect = 1;
    rtsp_client.rtpV_srv_fd = UdpOn();
    rtsp_client.rtpV_player = player.addr();
  }

  // Video RTP number i from the camera, queued on the channel's socket.
  void QueueRtp(uint8_t i) {
    // The number is also the last byte, which is the one PlayerGot reads to tell the datagrams
    // apart.
    Bytes d = {RELAY_VIDEO_RTP, RELAY_KIND_DATA, i, 0, 0x80, i};
    Send(camera, AddrOf(media->sockfd), d);
  }
  std::vector<uint8_t> PlayerGot() {
    std::vector<uint8_t> seen;
    for (const Bytes& d : player.TakeAll()) seen.push_back(d.back());
    return seen;
  }
};

TEST_F(StreamBatchTest, QueuedMediaGoesOutInOrderABoundedBatchATurn) {
  // 40 is more than the 32 of one batch, so the first turn leaves 8 for the second. If the batch
  // grows to 40 or more, this count has to grow too, or the second turn finds nothing.
  for (uint8_t i = 0; i < 40; i++) QueueRtp(i);
  ASSERT_TRUE(Readable(media->sockfd));
  HandleReadableEntry(SockIndex(media));
  ASSERT_TRUE(Readable(player.fd()));
  std::vector<uint8_t> first = PlayerGot();
  ASSERT_EQ(first.size(), 32u) << "one turn reads at most one batch";
  HandleReadableEntry(SockIndex(media));
  ASSERT_TRUE(Readable(player.fd()));
  std::vector<uint8_t> rest = PlayerGot();
  first.insert(first.end(), rest.begin(), rest.end());
  ASSERT_EQ(first.size(), 40u);
  // Checked over both turns together, so the step from 31 to 32, across the batch border, is
  // covered as well.
  for (uint8_t i = 0; i < 40; i++) EXPECT_EQ(first[i], i);
}

TEST_F(StreamBatchTest, EachTrackKeepsItsOrderAcrossItsOwnSocket) {
  Peer rtcpSink;
  rtsp_client.rtcpV_srv_fd = UdpOn();
  rtsp_client.rtcpV_player = rtcpSink.addr();
  for (uint8_t i = 0; i < 6; i++) {
    // Even numbers go as RTP and odd ones as RTCP, so the tracks alternate within one batch. Each
    // has its own destination, and order is only checked within a track: 0, 2, 4 and 1, 3, 5.
    Bytes d = {static_cast<uint8_t>(i % 2 ? RELAY_VIDEO_RTCP : RELAY_VIDEO_RTP), RELAY_KIND_DATA, i, 0, 0x80, i};
    Send(camera, AddrOf(media->sockfd), d);
  }
  ASSERT_TRUE(Readable(media->sockfd));
  HandleReadableEntry(SockIndex(media));
  ASSERT_TRUE(Readable(player.fd()));
  ASSERT_TRUE(Readable(rtcpSink.fd()));
  EXPECT_EQ(PlayerGot(), (std::vector<uint8_t>{0, 2, 4}));
  std::vector<uint8_t> rtcp;
  for (const Bytes& d : rtcpSink.TakeAll()) rtcp.push_back(d.back());
  EXPECT_EQ(rtcp, (std::vector<uint8_t>{1, 3, 5}));
}

TEST_F(StreamBatchTest, TheBatchEndsWithTheChannel) {
  for (uint8_t i = 0; i < 3; i++) QueueRtp(i);
  // The camera closes the channel over the media channel; what it queued after that is
  // not the channel's any more.
  Bytes close = Answer(media, CLOSE_OP, 44);
  close[PKT_KEY] = 0x21;
  // Encrypts in place, so the packet's fields must be filled in before this and the copy into d
  // made after it.
  EncryptPkt(close.data(), static_cast<uint16_t>(close.size()));
  Bytes d(CONTROL_OVER_MEDIA_MARKER_LEN, CONTROL_OVER_MEDIA_MARKER);
  d.insert(d.end(), close.begin(), close.end());
  const SOCKET fd = media->sockfd;
  Send(camera, AddrOf(fd), d);
  // Queued before the handler runs, so all seven datagrams fit into one batch of 32. Numbers 3 to
  // 5 must be dropped even if they were read together with the close.
  for (uint8_t i = 3; i < 6; i++) QueueRtp(i);
  ASSERT_TRUE(Readable(fd));
  HandleReadableEntry(SockIndex(media));
  EXPECT_EQ(windowInfo[0].mediaSockInfo, nullptr) << "the close ended the window";
  EXPECT_EQ(PlayerGot(), (std::vector<uint8_t>{0, 1, 2}));
}
}  // namespace
