#include "rendezvous/query_table.h"

#include <cstring>

#include "core/clock.h"
#include "rendezvous/query_step.h"

namespace {
// Two windows with two channels each (a query, or a channel's pause before its
// greetings), settings, a hello and a pause per window, with room to spare.
constexpr int MAX_QUERIES = 12;
constexpr int RX_BUF = 2048;

enum class Kind : uint8_t { Locate, Wan, Wait };

struct Query {
  QueryTicket ticket;  // 0: free
  Kind kind;
  bool againOnSilence;
  bool ranAgain;
  bool listed;  // its socket is in the read set of this turn
  LocateStep locate;
  WanStep wan;
  int64_t waitEnd;  // a wait's deadline
  bool waited;      // ... reached
  QueryDone done;
  uintptr_t ctx;
};

Query queries[MAX_QUERIES];  // main thread only
QueryTicket lastTicket = 0;

QueryTicket NextTicket() {
  if (++lastTicket == 0) lastTicket = 1;
  return lastTicket;
}

Query* Find(QueryTicket ticket) {
  if (ticket == 0) return nullptr;
  for (Query& q : queries)
    if (q.ticket == ticket) return &q;
  return nullptr;
}

Query* FreeSlot() {
  for (Query& q : queries)
    if (q.ticket == 0) return &q;
  return nullptr;
}

bool Done(const Query& q) {
  switch (q.kind) {
    case Kind::Locate: return q.locate.done;
    case Kind::Wan: return q.wan.done;
    case Kind::Wait: return q.waited;
  }
  return true;
}

// A wait listens on no socket.
SOCKET SocketOf(const Query& q) {
  if (q.kind == Kind::Wait) return 0;
  return q.kind == Kind::Locate ? q.locate.sock : q.wan.sock;
}

QueryResult ResultOf(const Query& q) {
  QueryResult r{};
  if (q.kind == Kind::Locate) {
    r.rv = q.locate.rv;
    r.location = q.locate.result;
  } else if (q.kind == Kind::Wan) {
    r.rv = q.wan.rv;
    r.wan = q.wan.result;
  }
  return r;
}

// A location query that heard nobody runs once more when asked to, on a new socket.
bool RunAgain(Query* q) {
  if (q->kind != Kind::Locate || !q->againOnSilence || q->ranAgain || q->locate.rv != LOCATE_NO_ANSWER) return false;
  q->ranAgain = true;
  q->listed = false;  // a new socket: not in this turn's read set
  uint8_t cam[3];
  memcpy(cam, q->locate.cam_id, 3);
  return LocateStepStart(&q->locate, cam, q->locate.two_ports, 0) == QUERY_STEP_PENDING;
}

// After a step moved: an ended query leaves the table first, then its done runs (which
// may start or cancel queries).
void Settle(Query* q) {
  if (!Done(*q) || RunAgain(q)) return;
  const QueryResult r = ResultOf(*q);
  const QueryDone done = q->done;
  const uintptr_t ctx = q->ctx;
  q->ticket = 0;
  if (done) done(ctx, r);
}

QueryTicket Enter(Query* q, QueryResult* now) {
  if (RunAgain(q) || !Done(*q)) {
    q->ticket = NextTicket();
    return q->ticket;
  }
  if (now) *now = ResultOf(*q);
  return 0;
}
}  // namespace

QueryTicket StartLocateQuery(const uint8_t* cam_id, int two_ports, SOCKET sock, bool again_on_silence,
                             QueryDone done, uintptr_t ctx, QueryResult* now) {
  Query* q = FreeSlot();
  if (!q) {
    // A full table cannot happen with the windows there are; the query is answered as
    // one that found no server rather than waited for.
    if (now) *now = QueryResult{LOCATE_ERR_NO_SERVER, {}, {}};
    return 0;
  }
  *q = Query{0, Kind::Locate, again_on_silence, false, false, {}, {}, 0, false, done, ctx};
  LocateStepStart(&q->locate, cam_id, two_ports, sock);
  return Enter(q, now);
}

QueryTicket StartWanQuery(uint16_t bind_port, SOCKET sock, QueryDone done, uintptr_t ctx, QueryResult* now) {
  Query* q = FreeSlot();
  if (!q) {
    if (now) *now = QueryResult{WAN_ERR_SOCKET, {}, {}};
    return 0;
  }
  *q = Query{0, Kind::Wan, false, false, false, {}, {}, 0, false, done, ctx};
  WanStepStart(&q->wan, bind_port, sock);
  return Enter(q, now);
}

QueryTicket StartQueryWait(uint32_t ms, QueryDone done, uintptr_t ctx) {
  Query* q = FreeSlot();
  if (!q) return 0;
  *q = Query{0, Kind::Wait, false, false, false, {}, {}, NowMs() + ms, false, done, ctx};
  return Enter(q, nullptr);
}

void CancelRendezvousQuery(QueryTicket ticket) {
  Query* q = Find(ticket);
  if (!q) return;
  const SOCKET s = SocketOf(*q);
  if (s != 0) ReadSetRemove(&g_readSet, s);  // a handle closed in a pass must not look readable
  if (q->kind == Kind::Locate)
    LocateStepAbandon(&q->locate);
  else if (q->kind == Kind::Wan)
    WanStepAbandon(&q->wan);
  q->ticket = 0;
}

void AddRendezvousQuerySockets(ReadSet* set, SOCKET* maxFd) {
  for (Query& q : queries) {
    q.listed = false;
    if (q.ticket == 0) continue;
    const SOCKET s = SocketOf(q);
    if (s == 0 || s == INVALID_SOCKET) continue;
    q.listed = ReadSetAdd(set, s) == 0;
    if (s > *maxFd) *maxFd = s;
  }
}

void HandleRendezvousQuerySockets(const ReadSet* set) {
  // What was readable when select returned: a done that runs in between may end or
  // start queries, and only a query whose socket was waited on is read (a new socket
  // may have the number of one closed in this pass).
  QueryTicket ready[MAX_QUERIES];
  int count = 0;
  for (const Query& q : queries)
    if (q.ticket != 0 && q.listed && SocketOf(q) != 0 && ReadSetHas(set, SocketOf(q))) ready[count++] = q.ticket;
  for (int i = 0; i < count; i++) {
    Query* q = Find(ready[i]);
    if (!q || !q->listed) continue;
    uint8_t buf[RX_BUF];
    sockaddr_in from{};
    int fromLen = sizeof(from);
    // A location reply is read as its blocking form reads it: at most one query's length.
    const int cap = q->kind == Kind::Locate ? LOCATE_CAM_REQ_LEN : RX_BUF;
    const int n = SockRecvFrom(SocketOf(*q), buf, cap, &from, &fromLen);
    if (q->kind == Kind::Locate)
      LocateStepTake(&q->locate, buf, n, from);
    else
      WanStepTake(&q->wan, buf, n, from);
    Settle(q);
  }
}

void RendezvousQueryTimers() {
  const int64_t now = NowMs();
  for (Query& q : queries) {
    if (q.ticket == 0) continue;
    if (q.kind == Kind::Locate)
      LocateStepTick(&q.locate, now);
    else if (q.kind == Kind::Wan)
      WanStepTick(&q.wan, now);
    else
      q.waited = now >= q.waitEnd;
    Settle(&q);
  }
}

int64_t RendezvousQueryDeadlineMs() {
  int64_t earliest = -1;
  for (const Query& q : queries) {
    if (q.ticket == 0) continue;
    const int64_t d = q.kind == Kind::Locate ? LocateStepDeadline(q.locate)
                      : q.kind == Kind::Wan  ? WanStepDeadline(q.wan)
                                             : q.waitEnd;
    if (earliest < 0 || d < earliest) earliest = d;
  }
  return earliest;
}
