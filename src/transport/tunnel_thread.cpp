// HttpTunnelThread: owns every tunnel's connections. It opens tunnels when the main
// thread asks, writes the main thread's packets into them, hands what the relays send to
// the main thread's entries, and frees released tunnels.
#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "core/clock.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/relay_packet.h"
#include "core/timeouts.h"
#include "platform/readset.h"
#include "platform/system.h"
#include "transport/tunnel.h"
#include "transport/tunnel_direct.h"
#include "transport/tunnel_handoff.h"
#include "transport/tunnel_pkt.h"
#include "transport/tunnel_thread.h"
#include "transport/tunnel_thread_open.h"

namespace {
constexpr int BIND_FAILURES_MAX = 20;  // the 21st failed bind ends the thread

// Holds n bytes of the tunnel's buffer for the entry of its channel; they go out with
// the rest of the read (HandOffFlush).
void Forward(const Tunnel* t, bool control, const uint8_t* buf, int n) {
  const SOCKET s = control ? t->controlSock : t->mediaSock;
  if (s == 0) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - %p, No sockfd existed!\n", static_cast<const void*>(t));
    return;
  }
  HandOffHold(s, buf, n, control ? &t->controlAddr : &t->mediaAddr);
}

void DataFrame(Tunnel* t, uint8_t* buf, int n) {
  const int req = TunnelIo(t)->req;
  if (req == REQ_CONTROL_DATA) {
    if (DecryptPkt(buf, static_cast<uint16_t>(n)) == 0) {
      Forward(t, true, buf, n);
      return;
    }
  } else {
    if (t->fc == 1 && req == REQ_MEDIA_DATA && StartsWithControlMarker(buf, static_cast<size_t>(n)) &&
        n > CONTROL_OVER_MEDIA_MARKER_LEN &&
        DecryptPkt(buf + CONTROL_OVER_MEDIA_MARKER_LEN, static_cast<uint16_t>(n - CONTROL_OVER_MEDIA_MARKER_LEN)) == 0) {
      Forward(t, false, buf, n);
      return;
    }
    if (t->sockinfo_op == TT_MEDIA_FLOWING_OP || t->sockinfo_op == 2) {
      // The camera's RTP/RTCP for a player on UDP goes to it from here (tunnel_direct.h).
      if (req == REQ_MEDIA_DATA && DirectHold(t, buf, n)) return;
      Forward(t, false, buf, n);
      return;
    }
    if (DecryptPkt(buf, static_cast<uint16_t>(n)) == 0) {
      if (buf[PKT_OP] == CONF_OP && t->sockinfo_op == TRY_OP) t->sockinfo_op = TT_MEDIA_FLOWING_OP;
      Forward(t, false, buf, n);
      return;
    }
  }
  if (t->sockinfo_op == TRY_OP && StartsAsMpegTs(buf, n)) {
    // The first raw media after TRY_OP: an MPEG-TS sync byte.
    t->sockinfo_op = TT_MEDIA_FLOWING_OP;
    Forward(t, false, buf, n);
    return;
  }
  uint8_t first[4];  // what the packet holds of them, the rest zero
  ByteReader(buf, n > 0 ? static_cast<size_t>(n) : 0).BytesUpTo(first, sizeof first);
  LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY,
         "\n Err - HttpTunnelThread DecryptPktFailed. fc = %d, socinfo op = 0x%x, buf[0] = 0x%x-0x%x-0x%x-0x%x\n", t->fc,
         t->sockinfo_op, first[0], first[1], first[2], first[3]);
}

// What one read held goes out: the player's media first (what its route no longer
// takes joins the hand-over), then the packets for the main thread.
void Flush() {
  DirectFlush();
  HandOffFlush();
}

// The relay ended the tunnel: one close notice to the window's entry, then the release.
void TunnelEnded(Tunnel* t) {
  uint8_t notice[TT_CLOSE_NOTICE_LEN];
  P2PPacket p = {};
  p.h = {DrawPacketKey(), TT_CLOSE_NOTICE_LEN, 0, CLOSE_OP, 1, TUNNEL_THREAD_MAGIC_ID};
  {
    std::lock_guard<std::mutex> lock(ServiceMutex());
    memcpy(p.camId, t->camid, sizeof p.camId);
    memcpy(p.vtlId, t->mediaVtlId, sizeof p.vtlId);
  }
  ByteWriter w(notice, sizeof notice);
  WriteP2PPacket(w, p);
  LogMessage("\n Connection CCCCCCCClosed by Http Tunnel Server. tunnel = %p, time = %u s\n", static_cast<void*>(t),
             NowSeconds());
  const bool control = t->controlSock != 0;
  if (!control && t->mediaSock == 0) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - %p, No sockfd existed!\n", static_cast<void*>(t));
  } else {
    const int sent = SockSendTo(control ? t->controlSock : t->mediaSock, notice, TT_CLOSE_NOTICE_LEN,
                                control ? &t->controlAddr : &t->mediaAddr);
    if (sent != TT_CLOSE_NOTICE_LEN)
      LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - HttpTunnelThread, sent %d bytes, but we wanna send %d bytes\n", sent,
             TT_CLOSE_NOTICE_LEN);
  }
  // Released even without an entry to tell: a finished tunnel left listed would be
  // readable (at its end) on every turn.
  std::lock_guard<std::mutex> lock(ServiceMutex());
  ReleaseTunnel(t);
}

SOCKET BindThreadSocket() {
  for (int failures = 0;;) {
    SOCKET s = SockUdp();
    if (s == INVALID_SOCKET) {
      LogCat(LOG_CAT_ERROR, "\n Err - htsock = %d", -1);
      return INVALID_SOCKET;
    }
    // No SO_REUSEADDR: on this platform it would let another program bind the same
    // UDP port and take the main thread's packets.
    if (SockBind(s, htonl(INADDR_LOOPBACK), tunnelThreadPort) == 0) return s;
    LogCat(LOG_CAT_ERROR, "\n Err - HttpTunnelThread - Bind failed! err = %d\n", SockLastError());
    SockClose(s);
    if (++failures > BIND_FAILURES_MAX) {
      LogCat(LOG_CAT_ERROR, "\n Err - bind htsock failed over 20 times");
      return static_cast<SOCKET>(-2);
    }
    tunnelThreadPort = static_cast<uint16_t>(tunnelThreadPort + 1);
  }
}

// The POSTs joining listed tunnels, lingering ones too: their connects are watched
// beside the opens, and the wait ends by the nearest of their deadlines.
void WatchJoins(Tunnel* const* watched, int count, ReadSet* set, long* waitUs) {
  const int64_t now = NowMs();
  for (int i = 0; i < count; i++) {
    const TunnelTransport* io = TunnelIo(watched[i]);
    if (io->join_fd < 0) continue;
    if (ReadSetAddConnect(set, io->join_fd) != 0 && *waitUs > TUNNEL_JOIN_PROBE_US) *waitUs = TUNNEL_JOIN_PROBE_US;
    const int64_t left = io->join_deadline - now;
    const long us = left <= 0 ? 0 : static_cast<long>(left) * 1000;
    if (us < *waitUs) *waitUs = us;
  }
}

bool Watched(const ReadSet* set, SOCKET s) {
  for (uint32_t i = 0; i < set->connect_count; i++)
    if (set->connect_array[i] == s) return true;
  return false;
}

// Whether a released tunnel still waits for its next POST's connect: until that is
// decided, at most TUNNEL_CLOSE_JOIN_WAIT_MS from its release (and never past the
// connect's own deadline, which is brought forward to that bound). Mutex held.
bool Lingers(Tunnel* t, int64_t now) {
  TunnelTransport* io = TunnelIo(t);
  if (io->join_fd < 0) return false;
  const int64_t until = t->releasedMs + TUNNEL_CLOSE_JOIN_WAIT_MS;
  if (until < io->join_deadline) io->join_deadline = until;
  return now < io->join_deadline;
}
}  // namespace

void TunnelThreadTurn(SOCKET own) {
  DestroyReleasedTunnels();
  ReadSet set;
  ReadSetZero(&set);
  Tunnel* watched[READ_SET_MAX];
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(ServiceMutex());
    for (Tunnel* t = tunnelList; t && count < static_cast<int>(READ_SET_MAX); t = t->next) {
      TunnelTransport* io = TunnelIo(t);
      watched[count++] = t;
      // A lingering tunnel is watched for its join alone: nothing else of it is read.
      if (t->released) continue;
      if (io->in_fd > 0) ReadSetAdd(&set, io->in_fd);
      // The output connections are read too (tunnel_out_answer): what a relay or proxy
      // sends there, left unread, would make every wait return at once.
      if (io->out_fd > 0) ReadSetAdd(&set, io->out_fd);
      if (io->retired_fd > 0) ReadSetAdd(&set, io->retired_fd);
      if (t->mediaSock > 0) ReadSetAdd(&set, t->mediaSock);
    }
  }
  ReadSetAdd(&set, own);
  long waitUs = count > 0 ? TUNNEL_THREAD_WAIT_US : TUNNEL_THREAD_IDLE_WAIT_US;
  if (TunnelOpensUnderWay() > 0) {
    if (waitUs > TUNNEL_THREAD_WAIT_US) waitUs = TUNNEL_THREAD_WAIT_US;
    WatchTunnelOpens(&set, &waitUs);
  }
  WatchJoins(watched, count, &set, &waitUs);
  const int ready = SockSelect(0, &set, waitUs);
  StepTunnelOpens(&set, ready > 0);
  StepTunnelJoins(watched, count, &set, ready > 0);
  if (ready <= 0) return;
  // Only this thread frees tunnels, so the pointers stay valid for the turn.
  for (int i = 0; i < count; i++) {
    Tunnel* t = watched[i];
    const TunnelTransport* io = TunnelIo(t);
    if (!TunnelReleased(t) && io->in_fd > 0 && ReadSetHas(&set, io->in_fd)) ReadTunnelInput(t);
    for (SOCKET fd : {io->out_fd, io->retired_fd}) {
      if (TunnelReleased(t) || fd <= 0 || !ReadSetHas(&set, fd)) continue;
      if (tunnel_out_answer(t, fd) < 0) HandleTunnelRead(t, -1);
    }
  }
  if (ReadSetHas(&set, own)) {
    static uint8_t buf[TT_PKT_MAX];
    sockaddr_in from{};
    int fromLen = sizeof(from);
    // A datagram longer than the buffer is a failed read, never a cut packet.
    const int n = SockRecvFrom(own, buf, sizeof(buf), &from, &fromLen);
    if (n > 0) ProcessP2PcMainThreadPackets(own, buf, n, &from);
  }
}

void StepTunnelJoins(Tunnel* const* tunnels, int count, const ReadSet* set, bool waited) {
  for (int i = 0; i < count; i++) {
    Tunnel* t = tunnels[i];
    const SOCKET fd = TunnelIo(t)->join_fd;
    if (fd >= 0) {
      bool ready = waited && ReadSetConnectDone(set, fd);
      if (!ready && !Watched(set, fd)) ready = tunnel_out_join_decided(t);
      if (tunnel_out_join_step(t, ready) == 0) continue;
    }
    // Its join failed or timed out, or a write found the output closed: the tunnel
    // cannot go on, and ends as when the relay ends it. A released one (lingering, its
    // join now decided either way) is closed by the next turn and tells nobody.
    if (!TunnelReleased(t) && tunnel_out_lost(t)) TunnelEnded(t);
  }
}

void HandleTunnelRead(Tunnel* t, int n) {
  if (n > 0) {
    // tunnel_read never reports more than the buffer holds; this is what bounds every
    // datagram handed to the main thread.
    if (n > TUNNEL_BUF_SIZE) n = TUNNEL_BUF_SIZE;
    DataFrame(t, TunnelIo(t)->buf, n);
    Flush();
  } else if (n < 0) {
    TunnelEnded(t);
  }
}

void ReadTunnelInput(Tunnel* t) {
  // One receive, then every whole frame it completed, handed over as one batch; the
  // close notice of an ended tunnel follows the frames before it.
  for (int n = tunnel_read(t);; n = tunnel_read_buffered(t)) {
    if (n > 0) {
      DataFrame(t, TunnelIo(t)->buf, n);
    } else if (n < 0) {
      Flush();
      TunnelEnded(t);
      return;
    }
    if (!tunnel_frame_buffered(t)) break;
  }
  Flush();
  // An answer with a length that this receive used up: nothing more will come.
  if (TunnelIo(t)->body.ended) TunnelEnded(t);
}

void DestroyReleasedTunnels() {
  for (;;) {
    Tunnel* dead = nullptr;
    {
      std::lock_guard<std::mutex> lock(ServiceMutex());
      const int64_t now = NowMs();
      for (Tunnel* t = tunnelList; t; t = t->next)
        if (t->released && !Lingers(t, now)) {
          dead = t;
          break;
        }
      if (dead) UnlinkTunnel(dead);
    }
    if (!dead) return;
    // Closing writes the close frame: network I/O, outside the mutex.
    if (tunnel_destroy(dead) != 1)
      LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err @@@@@@ tunnel_destroy() failed!! tunnel = %p\n", static_cast<void*>(dead));
  }
}

int HttpTunnelThread() {
  const SOCKET own = BindThreadSocket();
  if (own == INVALID_SOCKET) return -1;
  if (own == static_cast<SOCKET>(-2)) return -2;
  for (;;) TunnelThreadTurn(own);
}
