// Window 0 relayed through a tunnel: a loopback socket stands for the tunnel thread,
// tunnel channel entries of the window talk to it, and packets "from the relay" are
// handed to the main loop as the tunnel thread hands them (in clear, from its address).
#pragma once
#include <gtest/gtest.h>

#include <cstring>

#include "core/drops.h"
#include "core/globals.h"
#include "p2p_window.h"
#include "relay/relay.h"
#include "service/service.h"
#include "transport/tunnel_list.h"
#include "transport/tunnel_pkt.h"
#include "tunnel_thread_bytes.h"
#include "viewer/frame.h"
#include "viewer_messages.h"

namespace support {

inline constexpr uint32_t kTunnelId = 0x0A0B0C0D;

class TunnelWindowTest : public P2pWindowTest {
 protected:
  Peer tunnelThread;  // where the entries send, and whose address the main loop trusts
  uint16_t savedPort = 0;

  void SetUp() override {
    P2pWindowTest::SetUp();
    savedPort = tunnelThreadPort;
    tunnelThreadPort = tunnelThread.port();
    ResetDropCounts();
  }
  void TearDown() override {
    P2pWindowTest::TearDown();
    tunnelThreadPort = savedPort;
  }

  // A tunnel channel entry of window 0 on tunnel kTunnelId to a relay server.
  SockInfo* TunnelEntry(uint8_t ch, uint8_t state, bool fast = false) {
    SockInfo* e = NetworkEntry("test tunnel channel", state, SOCK_TYPE_HTTP_TUNNEL, ch,
                               ch == CH_MEDIA ? kMediaId : kControlId, UdpOn(), tunnelThread.addr());
    e->linkKind = LINK_TUNNEL;
    e->seqno = kSeq;
    e->tunnelID = kTunnelId;
    e->tunnelSrvMagicID = HTTP_RELAY_SERVER_MAGIC_ID;
    e->fastConnect = fast ? 1 : 0;
    strcpy(e->ipc_passwd, "secret");
    (ch == CH_MEDIA ? windowInfo[0].p2pdSockInfo : windowInfo[0].controlSockInfo) = e;
    SetTunnelEntryPort(SockIndex(e), AddrOf(e->sockfd).sin_port);
    return e;
  }

  // What the relay (or the camera behind it) answers e, as the tunnel thread hands it on:
  // e's seqno, the camera id and e's identity where the op carries them.
  static Bytes FromRelay(const SockInfo* e, uint8_t op, size_t len = 32, uint8_t magic = IPC_MAGIC_ID) {
    if (op == PORT_INFO_RESP_OP && len < 44) len = 44;
    const bool relay = op == TUNNEL_CONNECT_RESP_OP || op == HTTP_TUNNEL_CREATED_OP ||
                       op == HTTP_TUNNEL_CREATE_FAIL_OP || op == HTTP_TUNNEL_REP_OP;
    return Answer(e, op, len, magic, relay ? 7 : 6, op == PORT_INFO_RESP_OP ? 30 : relay ? 10 : 9);
  }

  // d through the main loop, from the tunnel thread unless from is given.
  void Deliver(SockInfo* e, const Bytes& d, const sockaddr_in* from = nullptr) {
    static uint8_t buf[MAIN_LOOP_RX_BUF];
    memset(buf, 0xA5, sizeof buf);  // a reused receive buffer: no zeros past the datagram
    memcpy(buf, d.data(), d.size());
    const sockaddr_in src = from ? *from : tunnelThread.addr();
    DispatchDatagram(SockIndex(e), buf, static_cast<int>(d.size()), &src);
  }

  // The viewer's messages so far, decoded.
  std::vector<ViewerMsg> ViewerGot() {
    std::vector<ViewerMsg> all;
    for (const Bytes& d : viewer.TakeAll()) all.push_back(ParseViewer(d));
    return all;
  }
};

// The op of a tunnel-thread packet, checking its header on the way.
inline int TunnelOp(const Bytes& d, const SockInfo* e) {
  if (d.size() < TUNNEL_THREAD_HEADER_LEN + 6 || d[TT_ID] != TUNNEL_THREAD_ID) return -1;
  if (ReadTunnelID(d.data()) != e->tunnelID || d[TT_CH_TYPE] != e->ch_type) return -2;
  if (d[TT_OP] != d[TUNNEL_THREAD_HEADER_LEN + PKT_OP]) return -3;
  return d[TT_OP];
}

}  // namespace support
