// The rendezvous and NAT thread. It prepares the rendezvous list and measures which
// rendezvous ports answer, then keeps asking a rendezvous server for the STUN server
// list (every 10 minutes once one answers) and, after the first list, measures the
// NAT once and stores its class in g_nat_type.
#include <arpa/inet.h>

#include "core/clock.h"
#include "core/drops.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/packet.h"
#include "platform/random.h"
#include "platform/readset.h"
#include "platform/system.h"
#include "rendezvous/nat_test.h"
#include "rendezvous/p2pd_state.h"
#include "rendezvous/rendezvous.h"
#include "rendezvous/rendezvous_io.h"
#include "rendezvous/stun_search.h"

namespace {
constexpr int RX_BUF = 2048;
uint8_t nat_test_pending = 1;

// Step 4: the target is entry i of the list on port k, unless one of them is 0.
void ChooseTarget(StunListSearch* s) {
  const uint32_t ip = p2pd_ip[s->server];
  const uint16_t port = p2pd_listen_port[s->portIndex];
  if (ip == 0 || port == 0) {
    LogCat(LOG_CAT_ERROR, "\n Err - GetStunSrvIpAddrThread - p2pd_ip[%d] = 0x%x, p2pd_listen_port[%d] = %d\n", s->server,
           ntohl(ip), s->portIndex, port);
    return;  // the previous target stays
  }
  s->target = MakeAddr(ip, htons(port));
}

// Waits up to a second from now for the reply; only the server and port asked, with
// the request's seqno, can give it.
bool AwaitReply(const StunListSearch& s, StunListReply* reply) {
  const int64_t deadline = NowMs() + RendezvousWaitMs(STUN_LIST_WAIT_MS);
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left < 0 || WaitReadable(s.sock, static_cast<uint32_t>(left)) != 1) return false;
    uint8_t buf[RX_BUF];
    sockaddr_in from{};
    int fromLen = sizeof(from);
    const int n = SockRecvFrom(s.sock, buf, RX_BUF, &from, &fromLen);
    if (n < 0) continue;
    if (TakeStunListReply(buf, n, from, s.target, s.seqno, reply) == STUN_LIST_ANSWER) return true;
  }
}

// Step 7: the list, and the NAT test after the first one.
void OnStunList(const StunListReply& reply) {
  // A rendezvous server answered over UDP: a play that found none reachable so far goes
  // the UDP way again, whether or not the NAT test is still to run.
  p2pd_reachable = 3;
  if (reply.count != 0) {
    LogCat(LOG_CAT_P2P, "\n got stun ip list, count = %d\n", reply.count);
    SetStunServerList(reply.count, reply.ip);
  }
  if (nat_test_pending == 1 && g_nat_type < 0) {
    const int8_t result = RunNatTest(nullptr);
    // A positive value set meanwhile by the main thread (no NAT) stays.
    int8_t expected = g_nat_type.load();
    while (expected <= 0 && !g_nat_type.compare_exchange_weak(expected, result)) {
    }
    LogMessage("\n NAT TYPE = %d\n", static_cast<int>(g_nat_type.load()));
    nat_test_pending = 0;
  }
  stunStartupPending = 0;
}
}  // namespace

bool StunListNextTarget(int* server, int* portIndex, int serverCount) {
  const bool lastPort = *portIndex == P2PD_PORT_CNT - 1;
  if (!lastPort && *server + 1 < serverCount) {
    (*server)++;
    return false;
  }
  *server = 0;
  if (lastPort) {
    *portIndex = 0;
    return true;
  }
  (*portIndex)++;
  return false;
}

void StunListSearchStart(StunListSearch* search, SOCKET sock, uint8_t seqno) {
  *search = StunListSearch{};
  search->sock = sock;
  search->seqno = seqno;
  search->chooseTarget = true;
}

StunListStep StunListSearchStep(StunListSearch* s) {
  StunListStep step{};
  if (s->chooseTarget) ChooseTarget(s);
  s->chooseTarget = false;
  if (p2pd_fallback_in_use == 1) ResolveP2PdList();
  step.target = s->target;
  if (p2pd_ip[s->server] == 0) {
    s->server = 0;
    s->chooseTarget = true;
    step.outcome = STUN_STEP_NO_SERVER;
    step.pauseMs = STUN_LIST_NO_SERVER_MS;
    return step;
  }

  uint8_t req[STUN_LIST_REQ_LEN];
  s->seqno++;
  BuildStunListRequest(req, s->seqno);
  // Whatever is queued belongs to an earlier request.
  DrainQueued(s->sock);
  if (SockSendTo(s->sock, req, STUN_LIST_REQ_LEN, &s->target) <= 0) {
    LogCat(LOG_CAT_ERROR, "\n Error!! send failed! error code = %d\n", SockLastError());
    step.outcome = STUN_STEP_SEND_FAILED;
    step.pauseMs = STUN_LIST_RETRY_MS;
    return step;
  }
  if (AwaitReply(*s, &step.reply)) {
    s->unanswered = 0;
    step.outcome = STUN_STEP_REPLY;
    step.pauseMs = STUN_LIST_REFRESH_MS;
    return step;
  }
  step.outcome = STUN_STEP_TIMEOUT;
  if (++s->unanswered < STUN_LIST_TRIES) return step;
  s->unanswered = 0;
  s->chooseTarget = true;
  step.pauseMs = STUN_LIST_RETRY_MS;
  if (StunListNextTarget(&s->server, &s->portIndex, p2pd_ip_count)) step.pauseMs += STUN_LIST_ROUND_MS;
  return step;
}

void RendezvousStartupChecks() {
  ResolveP2PdList();
  ConnectionBetweenP2PcAndP2PdCheck();
  stunStartupPending = 0;
}

void GetStunSrvIpAddrThread() {
  const uint8_t seqno = RandomU8();
  RendezvousStartupChecks();

  SOCKET sock = SockUdp();
  if (sock == INVALID_SOCKET) return;
  if (SockBind(sock, htonl(INADDR_ANY), 0) != 0) {
    LogCat(LOG_CAT_ERROR, "\n Err - GetStunSrvIpAddrThread - Bind failed!\n");
    SockClose(sock);
    return;
  }
  StunListSearch search;
  StunListSearchStart(&search, sock, seqno);
  for (;;) {
    const StunListStep step = StunListSearchStep(&search);
    if (step.outcome == STUN_STEP_REPLY) OnStunList(step.reply);
    if (step.pauseMs) SleepMs(step.pauseMs);
  }
}
