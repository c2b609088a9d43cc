#include "p2p/path_check.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/clock.h"
#include "core/drops.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "p2p/control_msg.h"
#include "p2p/p2p_msg.h"
#include "platform/random.h"

namespace {
struct Check {
  bool pending;          // a keep-alive went out and waits for its answer
  uint8_t vtl[4];        // the channel it is for (the entry may be freed and reused)
  sockaddr_in target;    // where it went
  uint8_t seqno;         // what the answer must carry
  bool started;          // lastStart holds a time
  int64_t lastStart;
};
Check checks[MAX_SOCK_INFO];  // main thread only, by entry index
uint64_t checksSent = 0;
uint64_t peerMoves = 0;

constexpr int D_REQ = CONTROL_OVER_MEDIA_MARKER_LEN;  // the request follows the marker

// The camera's control packet behind the marker, unscrambled into out, when it carries
// e's identity and the window's camera id.
bool CarriesIdentity(const SockInfo* e, const uint8_t* d, int len, uint8_t* out) {
  if (len < D_REQ + P2P_VTL_ID + 4 + 2 || len > CONTROL_OVER_MEDIA_LEN) return false;
  for (int i = 0; i < D_REQ; i++)
    if (d[i] != CONTROL_OVER_MEDIA_MARKER) return false;
  const int n = len - D_REQ;
  memcpy(out, d + D_REQ, static_cast<size_t>(n));
  if (DecryptPkt(out, static_cast<uint16_t>(n)) != 0) return false;
  if (out[PKT_MAGIC] != IPC_MAGIC_ID || memcmp(out + P2P_VTL_ID, e->vtl_id, 4) != 0) return false;
  const int8_t w = FindWindowNo(e, nullptr);
  return w >= 0 && memcmp(out + P2P_CAM_ID, windowInfo[w].cam_id, 3) == 0;
}

// The check's keep-alive to `to`, as the channel's keep-alive over the media channel
// is made, with the check's own sequence byte.
bool SendCheck(const SockInfo* e, const sockaddr_in& to, uint8_t seqno) {
  const int8_t w = FindWindowNo(e, nullptr);
  if (w < 0) return false;
  uint8_t b[CONTROL_OVER_MEDIA_LEN];
  memset(b, CONTROL_OVER_MEDIA_MARKER, D_REQ);
  uint8_t* r = b + D_REQ;
  P2PPacket k{};
  k.h = {DrawPacketKey(), LONG_REQ_LEN, seqno, KEEP_ALIVE_REQ_OP, 1, P2PC_MAGIC_ID};
  memcpy(k.camId, windowInfo[w].cam_id, sizeof k.camId);
  memcpy(k.vtlId, e->vtl_id, sizeof k.vtlId);
  memcpy(k.body, e->vtl_id, sizeof k.vtlId);  // the media_id
  ByteWriter out(r, LONG_REQ_LEN);
  WriteP2PPacket(out, k);
  EncryptPkt(r, LONG_REQ_LEN);
  return SockSendTo(e->sockfd, b, sizeof b, &to) == static_cast<int>(sizeof b);
}

Check& CheckOf(const SockInfo* e) {
  Check& c = checks[SockIndex(e)];
  if (memcmp(c.vtl, e->vtl_id, 4) != 0) {
    c = Check{};
    memcpy(c.vtl, e->vtl_id, 4);
  }
  return c;
}

void LogEndpoint(const char* what, const sockaddr_in& a) {
  LogCat(LOG_CAT_DROPS, "\n peer check: %s 0x%x:%d\n", what, ntohl(a.sin_addr.s_addr), ntohs(a.sin_port));
}
}  // namespace

PathCheckVerdict PathCheckTake(SockInfo* e, const uint8_t* d, int len, const sockaddr_in& from) {
  if (!e || !d || e->sockfd_type != SOCK_TYPE_P2P || e->state != STATE_STREAMING || e->sockfd == 0)
    return PATH_IGNORED;
  const int index = SockIndex(e);
  if (index < 0 || index >= MAX_SOCK_INFO) return PATH_IGNORED;
  uint8_t p[LONG_REQ_LEN];
  if (!CarriesIdentity(e, d, len, p)) return PATH_IGNORED;
  Check& c = CheckOf(e);
  const int64_t now = NowMs();
  // Only the answer to the check, from the source under check, moves the channel.
  if (c.pending && SameEndpoint(from, c.target) && p[PKT_OP] == KEEP_ALIVE_RESP_OP && p[PKT_SEQNO] == c.seqno) {
    LogEndpoint("the camera moved from", e->peer);
    LogEndpoint("... to", from);
    e->peer = from;
    c.pending = false;
    peerMoves++;
    // The answer is a keep-alive answer: the countdown of the channel starts again.
    e->ctrlCnt = KEEP_ALIVE_TRIES;
    e->ctrlNextTx = static_cast<uint64_t>(now + KEEP_ALIVE_INTERVAL_MS);
    return PATH_MOVED;
  }
  // Anything else with the identity starts a check (a lost one is replaced), at the
  // pace of the interval.
  if (c.started && now - c.lastStart < PATH_CHECK_INTERVAL_MS) return PATH_IGNORED;
  c.started = true;
  c.lastStart = now;
  c.target = from;
  c.seqno = RandomU8();
  c.pending = SendCheck(e, from, c.seqno);
  if (!c.pending) return PATH_IGNORED;
  checksSent++;
  LogEndpoint("keep-alive sent to a new source", from);
  return PATH_CHECK_SENT;
}

uint64_t PathChecksSent() { return checksSent; }
uint64_t PathPeerMoves() { return peerMoves; }

void PathCheckReset() {
  memset(checks, 0, sizeof checks);
  checksSent = peerMoves = 0;
}
