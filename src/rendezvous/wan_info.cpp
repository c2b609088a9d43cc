// The public address and port of a socket, as the first answering rendezvous server
// sees them.
#include <arpa/inet.h>
#include <cstring>

#include "core/clock.h"
#include "core/drops.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/timeouts.h"
#include "rendezvous/answers.h"
#include "rendezvous/query_step.h"
#include "rendezvous/rendezvous.h"
#include "rendezvous/rendezvous_io.h"

namespace {
constexpr int RX_BUF = 2048;
}  // namespace

WanVerdict TakeWanAnswer(uint8_t* buf, int len, const sockaddr_in& from, const AskedServers& asked, uint8_t seqno,
                         WanInfo* result) {
  if (!AskedIncludes(asked, from)) {
    CountDrop(DROP_RENDEZVOUS, "public address: not an asked server and port", &from);
    return WAN_STRANGER;
  }
  if (!IsWanInfoReply(buf, len, seqno)) {
    CountDrop(DROP_RENDEZVOUS, "public address: not the reply to the query", &from);
    return WAN_SPOILED;
  }
  // The address and port behind the header, in network order as they stand.
  ByteReader r(buf, static_cast<size_t>(len));
  r.Skip(P2P_HEADER_LEN);
  r.Bytes(&result->ip, sizeof result->ip);
  r.Bytes(&result->port, sizeof result->port);
  return WAN_ANSWER;
}

namespace {
int Finish(WanStep* s, int rv) { return FinishQueryStep(s, rv); }

// Every server asked (or one answered): the address learnt, if any, is the result.
int Conclude(WanStep* s) {
  if (!s->answered && available_port_cnt == 1)
    LogCat(LOG_CAT_NOTICE, "\n GetWanInfo - Found NO response from any port of any P2Pd\n");
  if (s->result.ip != 0 && s->result.port != 0) {
    p2pd_reachable = 3;
    return Finish(s, WAN_OK);
  }
  return Finish(s, WAN_ERR_NO_ANSWER);
}

// A wait lasts one second from its start. Past the limit of waits, a query on its own
// socket has timed out; on a caller's socket each further send is left unanswered.
// True when a wait started.
bool BeginWait(WanStep* s) {
  if (++s->waits > (s->own ? OWN_SOCKET_MAX_WAITS : CALLER_SOCKET_MAX_WAITS)) return false;
  s->waitEnd = NowMs() + RendezvousWaitMs(WAN_INFO_WAIT_MS);
  return true;
}

// Sends to each server in slot order, twice each, and waits after every send; a late
// answer of a server asked earlier in this query still counts.
int SendNext(WanStep* s) {
  const int count = p2pd_ip_count;
  for (;;) {
    if (s->sends == WAN_INFO_SENDS_PER_SERVER) {
      s->server++;
      s->sends = 0;
    }
    if (s->server >= count || s->server >= P2PD_MAX) return Conclude(s);
    const uint32_t ip = p2pd_ip[s->server];
    if (ip == 0 || s->port == 0) {
      LogCat(LOG_CAT_ERROR, "\n Err - GetWanInfo - p2pd_ip[%d] = 0x%x, p2pd_using_port[%d] = %d\n", s->server, ip, 0, s->port);
      return Finish(s, WAN_ERR_NO_SERVER);
    }
    const sockaddr_in to = MakeAddr(ip, htons(s->port));
    if (SockSendTo(s->sock, s->query, WAN_INFO_REQ_LEN, &to) <= 0) {
      LogCat(LOG_CAT_ERROR, "\n Err - GetWanInfo(), failed to send request!\n");
      return Finish(s, WAN_ERR_SEND);
    }
    AskedAdd(&s->asked, to);
    s->sends++;
    if (BeginWait(s)) return QUERY_STEP_PENDING;
    if (s->own) {
      LogCat(LOG_CAT_ERROR, "\n Err - GetWanInfo(), no response. time out!\n");
      return Finish(s, WAN_ERR_TIMEOUT);
    }
  }
}

// A datagram from an asked server that is not the answer, or a failed read, ends the
// wait and a new, counted one starts without a send.
void NewWait(WanStep* s) {
  if (BeginWait(s)) return;
  if (s->own) {
    LogCat(LOG_CAT_ERROR, "\n Err - GetWanInfo(), no response. time out!\n");
    Finish(s, WAN_ERR_TIMEOUT);
    return;
  }
  SendNext(s);
}
}  // namespace

int WanStepStart(WanStep* s, uint16_t bind_port, SOCKET sock) {
  *s = WanStep{};
  s->own = sock == 0;
  if (s->own) {
    sock = SockUdp();
    if (sock == INVALID_SOCKET) {
      LogCat(LOG_CAT_ERROR, "\n Err - GetWanInfo - create QuerySock failed!\n");
      return Finish(s, WAN_ERR_SOCKET);
    }
    if (SockBind(sock, INADDR_ANY, bind_port) != 0) {
      LogCat(LOG_CAT_ERROR, "\n we bind socket error during GetWanInfo, port = %d\n", bind_port);
      SockClose(sock);
      return Finish(s, WAN_ERR_BIND);
    }
  } else {
    DrainQueued(sock);  // what came before this query is no answer to it
  }
  s->sock = sock;
  s->seqno = ++wan_query_seq;
  BuildWanInfoQuery(s->query, s->seqno);
  s->port = available_port_cnt != 0 ? available_ports[0].load() : p2pd_listen_port[0];
  return SendNext(s);
}

// Strangers are dropped and the wait goes on to its end, so they neither use up nor
// stretch waits.
void WanStepTake(WanStep* s, uint8_t* buf, int n, const sockaddr_in& from) {
  if (s->done) return;
  if (n <= 0) {
    NewWait(s);
    return;
  }
  const WanVerdict v = TakeWanAnswer(buf, n, from, s->asked, s->seqno, &s->result);
  if (v == WAN_ANSWER) {
    s->answered = true;
    Conclude(s);
  } else if (v == WAN_SPOILED) {
    NewWait(s);
  }
}

void WanStepTick(WanStep* s, int64_t now) {
  if (!s->done && now >= s->waitEnd) SendNext(s);  // a quiet wait: the next send
}

int64_t WanStepDeadline(const WanStep& s) { return s.waitEnd; }

void WanStepAbandon(WanStep* s) {
  if (!s->done) Finish(s, WAN_ERR_NO_ANSWER);
}

int GetWanInfo(WanInfo* result, uint16_t bind_port, SOCKET sock) {
  WanStep s;
  WanStepStart(&s, bind_port, sock);
  const SOCKET fd = s.sock;
  while (!s.done) {
    const int64_t left = s.waitEnd - NowMs();
    if (left < 0 || WaitReadable(fd, static_cast<uint32_t>(left)) != 1) {
      WanStepTick(&s, s.waitEnd);  // a wait that brought nothing is a quiet one
      continue;
    }
    uint8_t buf[RX_BUF];
    sockaddr_in from{};
    int fromLen = sizeof(from);
    const int n = SockRecvFrom(fd, buf, RX_BUF, &from, &fromLen);
    WanStepTake(&s, buf, n, from);
  }
  *result = s.result;
  return s.rv;
}
