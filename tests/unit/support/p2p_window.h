// Window 0 of the service in use, with loopback sockets for its camera and its viewer:
// the fixture of the tests of the camera dialogue, its keep-alives, its retransmission
// and its control requests.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "bytes.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "fake_clock.h"
#include "loopback_peer.h"
#include "media/rtsp_context.h"
#include "p2p/control_msg.h"
#include "p2p/retransmit.h"
#include "platform/net.h"
#include "platform/readset.h"
#include "rendezvous/p2pd_state.h"
#include "service/service.h"
#include "sock_entry.h"

namespace support {

inline constexpr uint8_t kCam[3] = {0x10, 0x20, 0x30};
inline constexpr uint8_t kMediaId[4] = {0x11, 0x22, 0x33, 0x44};
inline constexpr uint8_t kControlId[4] = {0x55, 0x66, 0x77, 0x88};
inline constexpr uint8_t kSeq = 40;            // every channel's seqno when the test starts
inline constexpr uint8_t kWindowClosed = 242;  // the viewer message that a window closed

// The packet in a datagram to the camera, after `skip` bytes of marker or header,
// unscrambled; empty when it does not unscramble.
inline Bytes Unscrambled(const Bytes& d, size_t skip = 0) {
  if (d.size() < skip) return {};
  Bytes b(d.begin() + static_cast<long>(skip), d.end());
  if (DecryptPkt(b.data(), static_cast<uint16_t>(b.size())) != 0) return {};
  return b;
}

// Turns of the main loop for ms of the fake clock, 200 ms each: every turn runs the
// retransmission check, then afterTurn.
inline void LoopTurns(int64_t ms, const std::function<void()>& afterTurn = nullptr) {
  for (int64_t end = fakeNowMs + ms; fakeNowMs < end;) {
    fakeNowMs += 200;
    RetransmitCheck(sockInfo);
    if (afterTurn) afterTurn();
  }
}

class P2pWindowTest : public ::testing::Test {
 protected:
  Peer camera;
  Peer viewer;
  SOCKET viewerLink = 0;  // stands for the viewer-link socket replies leave from
  // Globals that opening a channel may learn; put back after each test.
  uint32_t savedLocalIp = 0, savedWanIp = 0;
  int8_t savedNatType = -1;

  void SetUp() override {
    savedLocalIp = myLocalIP;
    savedWanIp = myWanIP;
    savedNatType = g_nat_type;
    ClearTables();
    ReadSetZero(&g_readSet);
    ResetRtspContext();
    // Every category on but no sink: log lines are formatted, nothing is written.
    logSinks = 0;
    logCategories = 0xFFFFFFFFu;
    p2pd_reachable = 3;  // fail reasons reach the viewer as given
    viewerLink = SockUdp();
    sockfd2ap = SockUdp();
    viewerAddr = viewer.addr();
    OpenWindow(0);
  }
  void TearDown() override {
    for (SockInfo& e : sockInfo)
      if (e.inUse) FreeSockInfo(&e);
    ClearTables();
    ResetRtspContext();
    SockClose(viewerLink);
    SockClose(sockfd2ap);
    sockfd2ap = 0;
    logCategories = 0;
    p2pd_reachable = 0;
    myLocalIP = savedLocalIp;
    myWanIP = savedWanIp;
    g_nat_type = savedNatType;
  }

  // Window w as the play request leaves it, its replies going to the viewer.
  virtual void OpenWindow(int w) {
    WindowInfo& win = windowInfo[w];
    win.viewerSockfd = viewerLink;
    win.replyAddr = viewer.addr();
    win.windowNo = static_cast<uint8_t>(w);
    memcpy(win.cam_id, kCam, 3);
    memcpy(win.mediaVtlId, kMediaId, 4);
    memcpy(win.controlVtlId, kControlId, 4);
  }

  // Channel ch of window 0 (or of none) in state: a loopback socket, the camera as peer.
  SockInfo* Channel(uint8_t ch, uint8_t state, bool inWindow = true) {
    SOCKET s = SockUdp();
    EXPECT_EQ(SockBind(s, Ip("127.0.0.1"), 0), 0);
    SockInfo* e = NetworkEntry("test channel", state, SOCK_TYPE_P2P, ch, ch == CH_MEDIA ? kMediaId : kControlId, s,
                               camera.addr());
    e->seqno = kSeq;
    if (inWindow) (ch == CH_MEDIA ? windowInfo[0].mediaSockInfo : windowInfo[0].controlSockInfo) = e;
    return e;
  }

  // The answer to e's last request, unscrambled: e's seqno, the camera id at camAt and
  // e's identity at idAt, under magic (the camera's unless a relay answers).
  static Bytes Answer(const SockInfo* e, uint8_t op, size_t len = 32, uint8_t magic = IPC_MAGIC_ID, size_t camAt = 6,
                      size_t idAt = 9) {
    Bytes p(len, 0);
    p[PKT_LENGTH] = static_cast<uint8_t>(len);
    p[PKT_SEQNO] = e->seqno;
    p[PKT_OP] = op;
    p[PKT_VERSION] = 1;
    p[PKT_MAGIC] = magic;
    memcpy(&p[camAt], kCam, 3);
    memcpy(&p[idAt], e->vtl_id, 4);
    return p;
  }

  // The same answer over the media channel: the marker, then the scrambled packet.
  static Bytes AnswerOverMedia(const SockInfo* e, uint8_t op) {
    Bytes p = Answer(e, op);
    p[PKT_KEY] = 0x3A;
    EncryptPkt(p.data(), static_cast<uint16_t>(p.size()));
    Bytes d(CONTROL_OVER_MEDIA_MARKER_LEN, CONTROL_OVER_MEDIA_MARKER);
    d.insert(d.end(), p.begin(), p.end());
    return d;
  }

  // A datagram from the camera (or from `from`) through the main loop, scrambled unless
  // raw.
  void Loop(SockInfo* e, const Bytes& datagram, bool scramble = true, const sockaddr_in* from = nullptr) {
    static uint8_t buf[MAIN_LOOP_RX_BUF];
    memset(buf, 0xA5, sizeof buf);  // a reused receive buffer: no zeros past the datagram
    memcpy(buf, datagram.data(), datagram.size());
    if (scramble) {
      buf[PKT_KEY] = 0x5B;
      EncryptPkt(buf, static_cast<uint16_t>(datagram.size()));
    }
    sockaddr_in src = from ? *from : camera.addr();
    DispatchDatagram(SockIndex(e), buf, static_cast<int>(datagram.size()), &src);
  }
};

}  // namespace support
