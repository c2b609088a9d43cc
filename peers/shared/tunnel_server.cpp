#include "tunnel_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frames.h"
#include "platform/random.h"
#include "stream_conn.h"

namespace {

// A GET may come before its POST: a proxy opens its two upstream connections side by
// side. It then waits (GetWaiting) for the POST as long as a POST waits for its GET.
// A POST that declares its body (Content-Length) ends with it, and the service's next
// POST with the same number joins the tunnel; while the current one still has body to
// come, the next waits (PostNext) unread, so the frames keep their order.
enum class Role : uint8_t { Free, Head, Post, PostNext, GetWaiting, Get };

struct Conn {
  Role role;
  int tunnel;  // -1 until paired
  int64_t madeMs;
  uint32_t crap;  // GetWaiting: the number it waits for
  int64_t bodyLeft;  // Post: body bytes still to come; -1 no length declared (until the close)
  StreamConn io;
};

constexpr int64_t TS_BODY_MAX = 1LL << 30;  // a declared body above this is refused

Conn g_conns[TS_MAX_CONNS];
ServedTunnel g_tunnels[TS_MAX_TUNNELS];
int g_listener = -1;
TunnelHandlers g_handlers;
TunnelFaults g_faults;
uint64_t g_tunnelsMade = 0;  // tunnels made since the start, for headFaultsFrom
void (*g_log)(const char*) = nullptr;
int g_pollConn[TS_MAX_CONNS + 1];  // pollfd position -> connection slot (-1 the listener)

const char kPostAnswer[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n"
    "Connection: close\r\n\r\n";
// The answer to a POST whose declared body has all come: complete, so a proxy ends it.
const char kPostBodyAnswer[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...) {
  if (!g_log) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  g_log(line);
}

void Addr(const sockaddr_in& a, char* out, size_t size) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  snprintf(out, size, "%s:%u", ip, ntohs(a.sin_port));
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Refused";
  }
}

// Does not touch the tunnel's post and get, so a paired connection must be freed through
// CloseTunnel; otherwise the tunnel would keep the number of a slot that the next accept can
// reuse.
void FreeConn(int i) {
  ScClose(g_conns[i].io);
  g_conns[i].role = Role::Free;
  g_conns[i].tunnel = -1;
}

// Answers a request that opens no tunnel, and drops the connection.
void RefuseConn(int i, int status, const char* why) {
  char addr[32], head[160];
  Addr(g_conns[i].io.peer, addr, sizeof addr);
  Log("tunnel error from=%s why=%s status=%d", addr, why, status);
  const int n = snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\nConnection: close\r\n\r\n", status, Reason(status));
  // Sent straight to the socket, because FreeConn empties the output queue. One attempt is made,
  // and the connection is dropped whatever its result.
  send(g_conns[i].io.fd, head, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
  FreeConn(i);
}

void CloseTunnel(ServedTunnel& t, const char* why, bool sayClose) {
  if (!t.used) return;
  if (t.get >= 0 && t.open && sayClose) {
    const uint8_t close = TF_CLOSE;
    ScQueue(g_conns[t.get].io, &close, 1);
    ScFlush(g_conns[t.get].io, 0);
  }
  Log("tunnel close id=%08x why=%s in=%u out=%u dropped=%u posts=%u", t.id, why, t.framesIn, t.framesOut, t.dropped,
      t.posts);
  if (g_handlers.onClose) g_handlers.onClose(t, why);
  if (t.post >= 0) FreeConn(t.post);
  if (t.nextPost >= 0) FreeConn(t.nextPost);
  if (t.get >= 0) FreeConn(t.get);
  t = ServedTunnel{};
}

int TunnelIndex(const ServedTunnel& t) { return static_cast<int>(&t - g_tunnels); }

// The number after "crap=" in the request target; false when there is none.
bool CrapOf(const char* target, uint32_t* out) {
  const char* p = strstr(target, "crap=");
  if (!p) return false;
  p += 5;
  // strtoul would accept blanks or a sign, so "crap=-1" has to be refused here. Text after the
  // digits is ignored: "crap=12&a" gives 12.
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long v = strtoul(p, &end, 10);
  // errno catches what overflows unsigned long; the comparison is needed where that type has 64
  // bits. 4294967295 passes, 4294967296 is refused.
  if (errno != 0 || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

void PairGet(int ci, ServedTunnel* t);
void OnPostFrames(int ci);

// A POST with a declared body and the number of a tunnel from the same address whose
// POSTs declare theirs: the next connection of that tunnel. False when there is none.
bool JoinPost(int ci, uint32_t crap, int64_t length) {
  Conn& c = g_conns[ci];
  c.bodyLeft = length;
  for (ServedTunnel& t : g_tunnels) {
    if (!t.used || !t.sized || t.crap != crap || t.peerAddr != c.io.peer.sin_addr.s_addr) continue;
    char addr[32];
    Addr(c.io.peer, addr, sizeof addr);
    if (t.nextPost >= 0) {
      RefuseConn(ci, 409, "post-already-waiting");
      return true;
    }
    c.tunnel = TunnelIndex(t);
    ++t.posts;
    Log("tunnel join id=%08x from=%s crap=%u post=%u", t.id, addr, crap, t.posts);
    if (t.post >= 0) {
      c.role = Role::PostNext;  // read once the current one has ended
      t.nextPost = ci;
      return true;
    }
    c.role = Role::Post;  // OnReadable parses what came with the head
    t.post = ci;
    t.postGoneMs = 0;
    return true;
  }
  return false;
}

void OnPost(int ci, uint32_t crap, int64_t length) {
  if (length >= 0 && JoinPost(ci, crap, length)) return;
  int ti = 0;
  while (ti < TS_MAX_TUNNELS && g_tunnels[ti].used) ++ti;
  if (ti == TS_MAX_TUNNELS) {
    RefuseConn(ci, 503, "tunnel-table-full");
    return;
  }
  ServedTunnel& t = g_tunnels[ti];
  t = ServedTunnel{};
  t.used = true;
  t.id = RandomU32();
  t.crap = crap;
  t.post = ci;
  t.nextPost = -1;
  t.get = -1;
  t.link = -1;
  t.madeMs = TsNowMs();
  t.posts = 1;
  t.headFaults = ++g_tunnelsMade >= static_cast<uint64_t>(g_faults.headFaultsFrom);
  Conn& c = g_conns[ci];
  c.role = Role::Post;
  c.tunnel = ti;
  c.bodyLeft = length;
  t.sized = length >= 0;
  t.peerAddr = c.io.peer.sin_addr.s_addr;
  // A POST without a length is answered at once: a proxy relays such a body only after
  // the answer's head. One with a length is answered when its body has come.
  if (t.sized)
    ;
  else if (t.headFaults && g_faults.headDelayS > 0)
    t.postHeadMs = t.madeMs + g_faults.headDelayS * 1000LL;
  else
    send(c.io.fd, kPostAnswer, sizeof kPostAnswer - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  char addr[32];
  Addr(c.io.peer, addr, sizeof addr);
  if (t.sized)
    Log("tunnel post id=%08x from=%s crap=%u length=%lld", t.id, addr, crap, static_cast<long long>(length));
  else
    Log("tunnel post id=%08x from=%s crap=%u", t.id, addr, crap);
  for (int gi = 0; gi < TS_MAX_CONNS; ++gi) {
    const Conn& g = g_conns[gi];
    if (g.role == Role::GetWaiting && g.crap == crap && g.io.peer.sin_addr.s_addr == c.io.peer.sin_addr.s_addr) {
      PairGet(gi, &t);
      return;
    }
  }
}

void OnGet(int ci, uint32_t crap) {
  Conn& c = g_conns[ci];
  ServedTunnel* t = nullptr;
  for (ServedTunnel& cand : g_tunnels) {
    // The newest POST of that number from the same address that has no GET yet.
    if (cand.used && cand.get < 0 && cand.getGoneMs == 0 && cand.crap == crap && cand.peerAddr == c.io.peer.sin_addr.s_addr &&
        (!t || cand.madeMs >= t->madeMs))
      t = &cand;
  }
  if (!t) {
    c.role = Role::GetWaiting;
    c.crap = crap;
    c.madeMs = TsNowMs();
    return;
  }
  PairGet(ci, t);
}

void AnswerGet(ServedTunnel* t, bool headSent = false);

// Pairs the GET with tunnel t and answers it, now or (head delay) from TsTick.
void PairGet(int ci, ServedTunnel* t) {
  Conn& c = g_conns[ci];
  t->get = ci;
  c.role = Role::Get;
  c.tunnel = TunnelIndex(*t);
  int one = 1;
  setsockopt(c.io.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (t->headFaults && g_faults.dripMs > 0) {
    t->dripMs = TsNowMs() + g_faults.dripMs;
    t->dripSent = 0;
    Log("tunnel drip id=%08x crap=%u every=%dms", t->id, t->crap, g_faults.dripMs);
    return;
  }
  if (t->headFaults && g_faults.headDelayS > 0) {
    t->getHeadMs = TsNowMs() + g_faults.headDelayS * 1000LL;
    Log("tunnel held id=%08x crap=%u delay=%ds", t->id, t->crap, g_faults.headDelayS);
    return;
  }
  AnswerGet(t);
}

// The GET's response head, as the faults say; its length.
int GetHead(char* head, size_t size) {
  return snprintf(head, size,
                  "HTTP/%d.%d %d %s\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n"
                  "Connection: close\r\n\r\n",
                  g_faults.getMajor, g_faults.getMinor, g_faults.getStatus, Reason(g_faults.getStatus));
}

// Answers the GET of tunnel t, which opens it (or, with a refusing fault, closes it);
// headSent: a drip has sent the head already.
void AnswerGet(ServedTunnel* t, bool headSent) {
  Conn& c = g_conns[t->get];
  const uint32_t crap = t->crap;
  t->getHeadMs = 0;
  char head[200], post[32], get[32];
  if (!headSent) {
    const int n = GetHead(head, sizeof head);
    ScQueue(c.io, reinterpret_cast<const uint8_t*>(head), n);
    ScFlush(c.io, 0);
  }
  if (t->post >= 0)
    Addr(g_conns[t->post].io.peer, post, sizeof post);
  else
    snprintf(post, sizeof post, "-");
  Addr(c.io.peer, get, sizeof get);
  Log("tunnel %s id=%08x post=%s get=%s crap=%u status=%d version=%d.%d",
      g_faults.getStatus == 200 ? "open" : "refused", t->id, post, get, crap, g_faults.getStatus, g_faults.getMajor,
      g_faults.getMinor);
  if (g_faults.getStatus != 200) {
    CloseTunnel(*t, "get-status", false);
    return;
  }
  t->open = true;
  t->openMs = TsNowMs();
  if (g_handlers.onOpen) g_handlers.onOpen(*t);
}

// The Content-Length of a request head (-1 when it has none); false for a bad one, or
// for two that differ.
bool HeadLength(const uint8_t* head, int headLen, int64_t* out) {
  static const char kName[] = "content-length:";
  const int nameLen = static_cast<int>(sizeof kName - 1);
  *out = -1;
  for (int at = 0; at < headLen;) {
    int eol = at;
    while (eol < headLen && head[eol] != '\n') ++eol;
    if (eol - at > nameLen && strncasecmp(reinterpret_cast<const char*>(head + at), kName, nameLen) == 0) {
      int p = at + nameLen;
      while (p < eol && (head[p] == ' ' || head[p] == '\t')) ++p;
      int64_t v = 0;
      int digits = 0;
      for (; p < eol && head[p] >= '0' && head[p] <= '9'; ++p, ++digits) {
        v = v * 10 + (head[p] - '0');
        if (v > TS_BODY_MAX) return false;
      }
      while (p < eol && (head[p] == ' ' || head[p] == '\t' || head[p] == '\r')) ++p;
      if (digits == 0 || p != eol || (*out >= 0 && *out != v)) return false;
      *out = v;
    }
    at = eol + 1;
  }
  return true;
}

// A complete request head in the connection's input: pair it. Bytes behind the head
// (the first frames of a POST) stay in the input.
void OnHead(int ci, int headLen) {
  Conn& c = g_conns[ci];
  char line[512];
  int n = 0;
  while (n < headLen && n + 1 < static_cast<int>(sizeof line) && c.io.in[n] != '\r' && c.io.in[n] != '\n') {
    line[n] = static_cast<char>(c.io.in[n]);
    ++n;
  }
  line[n] = '\0';
  int64_t length = -1;
  if (!HeadLength(c.io.in, headLen, &length)) {
    ScConsume(c.io, headLen);
    RefuseConn(ci, 400, "bad-content-length");
    return;
  }
  ScConsume(c.io, headLen);
  char method[16], target[400], version[16];
  if (sscanf(line, "%15s %399s %15s", method, target, version) != 3 || strncmp(version, "HTTP/1.", 7) != 0) {
    RefuseConn(ci, 400, "bad-request-line");
    return;
  }
  uint32_t crap = 0;
  if (!CrapOf(target, &crap)) {
    RefuseConn(ci, 404, "no-crap");
    return;
  }
  if (strcmp(method, "POST") == 0)
    OnPost(ci, crap, length);
  else if (strcmp(method, "GET") == 0)
    OnGet(ci, crap);
  else
    RefuseConn(ci, 405, "method");
}

// The declared body of tunnel t's current POST has all come: it is answered and closed,
// and the next POST, when one waits, takes its place.
void EndPostBody(ServedTunnel& t) {
  Conn& c = g_conns[t.post];
  send(c.io.fd, kPostBodyAnswer, sizeof kPostBodyAnswer - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  Log("tunnel post-end id=%08x post=%u in=%u", t.id, t.posts - (t.nextPost >= 0 ? 1 : 0), t.framesIn);
  FreeConn(t.post);
  t.post = t.nextPost;
  t.nextPost = -1;
  if (t.post < 0) {
    if (t.getGoneMs > 0) {
      CloseTunnel(t, "get-closed", false);
      return;
    }
    t.postGoneMs = TsNowMs();
    return;
  }
  g_conns[t.post].role = Role::Post;
  OnPostFrames(t.post);
}

// Frames of a POST body.
void OnPostFrames(int ci) {
  Conn& c = g_conns[ci];
  ServedTunnel& t = g_tunnels[c.tunnel];
  for (;;) {
    if (c.bodyLeft == 0) {
      EndPostBody(t);
      return;
    }
    // Bytes past a declared body are no frames of it (the service sends none).
    const int avail = c.bodyLeft >= 0 && c.bodyLeft < c.io.inLen ? static_cast<int>(c.bodyLeft) : c.io.inLen;
    Frame f{};
    const int used = ParseFrame(c.io.in, avail, true, TF_MAX_PAYLOAD, &f);
    if (used == FRAME_MORE) {
      if (c.bodyLeft >= 0 && avail == c.bodyLeft) CloseTunnel(t, "frame-split-at-body-end", true);
      return;
    }
    if (used == FRAME_TOO_LONG) {
      char why[48];
      snprintf(why, sizeof why, "too-long len=%d", c.io.in[1] << 8 | c.io.in[2]);
      CloseTunnel(t, why, true);
      return;
    }
    if (!TunnelCodeKnown(f.code)) {
      char why[48];
      snprintf(why, sizeof why, "protocol-error code=0x%02x", f.code);
      CloseTunnel(t, why, true);
      return;
    }
    const uint8_t code = f.code;
    if (code == TF_CLOSE || code == TF_END || code == TF_ERROR) {
      CloseTunnel(t, code == TF_CLOSE ? "close-request" : code == TF_END ? "end-request" : "error-request", false);
      return;
    }
    if (code == TF_MEDIA || code == TF_CONNECT || code == TF_CONTROL) {
      ++t.framesIn;
      if (!t.open) {
        ++t.dropped;
        Log("tunnel rx id=%08x code=0x%02x len=%d error=not-open", t.id, code, f.len);
      } else if (t.stalled) {
        ++t.dropped;
      } else {
        g_handlers.onFrame(t, code, f.payload, f.len);
        if (!t.used || c.role != Role::Post) return;  // the handler closed it
      }
    }
    ScConsume(c.io, used);
    if (c.bodyLeft > 0) c.bodyLeft -= used;
  }
}

void OnReadable(int ci) {
  Conn& c = g_conns[ci];
  int rv = ScRead(c.io);
  // A full input holds complete frames (the longest fits several times): parse, read on.
  while (rv == SC_FULL && c.role == Role::Post) {
    OnPostFrames(ci);
    if (c.role != Role::Post) return;
    rv = ScRead(c.io);
  }
  ServedTunnel* t = c.tunnel >= 0 ? &g_tunnels[c.tunnel] : nullptr;
  if (c.role == Role::Head) {
    for (int i = 3; i < c.io.inLen; ++i) {
      if (memcmp(c.io.in + i - 3, "\r\n\r\n", 4) == 0) {
        OnHead(ci, i + 1);
        if (g_conns[ci].role == Role::Post) OnPostFrames(ci);
        return;
      }
    }
    if (rv != SC_OK) {
      if (rv == SC_FULL)
        RefuseConn(ci, 400, "head-too-long");
      else
        FreeConn(ci);
    }
    return;
  }
  if (c.role == Role::Post) {
    OnPostFrames(ci);
    if (c.role != Role::Post) return;  // a frame ended the tunnel: the connection is freed
  } else if (c.role == Role::Get || c.role == Role::GetWaiting) {
    c.io.inLen = 0;  // nothing is expected on the GET after its head
    if (c.role == Role::GetWaiting && rv != SC_OK) {
      FreeConn(ci);
      return;
    }
  }
  // The GET closed while the POST still carries frames: a proxy passes the two on
  // independently, so the service's last frames and its close request may still be on
  // their way. The POST is read to its end (TS_PAIR_MS at most) before the tunnel closes.
  if (rv == SC_EOF && t && t->used && c.role == Role::Get && t->post >= 0) {
    FreeConn(ci);
    t->get = -1;
    t->getGoneMs = TsNowMs();
    return;
  }
  if (rv != SC_OK && t && t->used) CloseTunnel(*t, rv == SC_EOF ? (c.role == Role::Post ? "post-closed" : "get-closed") : "socket-error", false);
}

void Accept() {
  for (;;) {
    sockaddr_in peer{};
    const int fd = AcceptTcp(g_listener, &peer);
    if (fd < 0) return;
    int ci = 0;
    while (ci < TS_MAX_CONNS && g_conns[ci].role != Role::Free) ++ci;
    char addr[32];
    Addr(peer, addr, sizeof addr);
    if (ci == TS_MAX_CONNS) {
      Log("tunnel error from=%s why=too-many-connections", addr);
      close(fd);
      continue;
    }
    Conn& c = g_conns[ci];
    c.role = Role::Head;
    c.tunnel = -1;
    c.bodyLeft = -1;
    c.madeMs = TsNowMs();
    ScOpen(c.io, fd, peer);
    Log("tunnel accept from=%s", addr);
  }
}

}  // namespace

TunnelFaults TsDefaultFaults() {
  TunnelFaults f{};
  f.closeAfterS = -1;
  f.stallAfterS = -1;
  f.fillBytes = -1;
  f.splitBytes = 0;
  f.getStatus = 200;
  f.getMajor = 1;
  f.getMinor = 1;
  f.headFaultsFrom = 1;
  return f;
}

int64_t TsNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void TsSetLog(void (*line)(const char* text)) { g_log = line; }

int TsStart(uint32_t addrNet, uint16_t port, const TunnelHandlers& handlers, const TunnelFaults& faults) {
  // Clears the tables without closing anything, so a running server must go through TsStop first.
  for (Conn& c : g_conns) {
    c.role = Role::Free;
    c.tunnel = -1;
    // Zeroed storage would leave 0 here, a valid descriptor that ScClose would close.
    c.io.fd = -1;
  }
  for (ServedTunnel& t : g_tunnels) t = ServedTunnel{};
  g_handlers = handlers;
  g_faults = faults;
  g_listener = ListenTcp(addrNet, port);
  return g_listener >= 0 ? 0 : -1;
}

void TsStop() {
  // Tunnels go first, so that the service gets REQ_CLOSE and the program its onClose; the loop
  // after it frees the connections that were never paired.
  for (ServedTunnel& t : g_tunnels) CloseTunnel(t, "stop", true);
  for (int i = 0; i < TS_MAX_CONNS; ++i) {
    if (g_conns[i].role != Role::Free) FreeConn(i);
  }
  if (g_listener >= 0) close(g_listener);
  g_listener = -1;
}

bool TsRunning() { return g_listener >= 0; }

int TsPollFds(pollfd* fds, int max) {
  // A waiting next POST is not read: its frames come after the current one's.
  auto at = [](int i) -> const StreamConn* {
    return g_conns[i].role != Role::Free && g_conns[i].role != Role::PostNext ? &g_conns[i].io : nullptr;
  };
  return ScPollFds(g_listener, TS_MAX_CONNS, at, fds, g_pollConn, max);
}

namespace {
void OnConnReady(int ci, const pollfd& entry) {
  Conn& c = g_conns[ci];
  // Closing a tunnel frees both its connections, so an earlier entry can empty the slot of a later
  // one.
  if (c.role == Role::Free || c.io.fd != entry.fd) return;  // freed earlier in this pass
  if (entry.revents & POLLOUT) {
    if (ScFlush(c.io, g_faults.splitBytes) != SC_OK && c.tunnel >= 0) {
      CloseTunnel(g_tunnels[c.tunnel], "socket-error", false);
      return;
    }
  }
  // Hang-ups and errors take the read path too, where recv reports them and the connection is
  // freed.
  if (entry.revents & (POLLIN | POLLHUP | POLLERR)) OnReadable(ci);
}
}  // namespace

void TsOnPoll(const pollfd* fds, int count) { ScOnPoll(fds, count, g_pollConn, Accept, OnConnReady); }

int TsTick(int64_t nowMs) {
  int64_t next = -1;
  auto due = [&](int64_t at) {
    if (next < 0 || at - nowMs < next) next = at - nowMs < 0 ? 0 : at - nowMs;
  };
  for (int i = 0; i < TS_MAX_CONNS; ++i) {
    const Conn& c = g_conns[i];
    if (c.role == Role::GetWaiting) {
      if (nowMs - c.madeMs >= TS_PAIR_MS)
        RefuseConn(i, 404, "unpaired-get");
      else
        due(c.madeMs + TS_PAIR_MS);
      continue;
    }
    if (c.role != Role::Head) continue;
    if (nowMs - c.madeMs >= TS_HEAD_MS) {
      char addr[32];
      Addr(c.io.peer, addr, sizeof addr);
      Log("tunnel error from=%s why=head-timeout", addr);
      FreeConn(i);
    } else {
      due(c.madeMs + TS_HEAD_MS);
    }
  }
  for (ServedTunnel& t : g_tunnels) {
    if (!t.used) continue;
    if (t.postHeadMs > 0) {
      if (nowMs >= t.postHeadMs) {
        t.postHeadMs = 0;
        send(g_conns[t.post].io.fd, kPostAnswer, sizeof kPostAnswer - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      } else {
        due(t.postHeadMs);
      }
    }
    if (t.dripMs > 0) {
      if (nowMs >= t.dripMs) {
        char head[200];
        const int n = GetHead(head, sizeof head);
        if (send(g_conns[t.get].io.fd, head + t.dripSent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) t.dripSent++;
        t.dripMs = t.dripSent < n ? nowMs + g_faults.dripMs : 0;
        if (t.dripMs == 0) {
          AnswerGet(&t, true);
          continue;
        }
      }
      due(t.dripMs);
      continue;
    }
    if (t.getHeadMs > 0) {
      if (nowMs >= t.getHeadMs)
        AnswerGet(&t);  // may close the tunnel (a refusing status)
      else
        due(t.getHeadMs);
      continue;
    }
    if (!t.open) {
      if (nowMs - t.madeMs >= TS_PAIR_MS)
        CloseTunnel(t, "no-get", false);
      else
        due(t.madeMs + TS_PAIR_MS);
      continue;
    }
    if (t.getGoneMs > 0) {  // the GET closed: the POST's last frames are read, then it closes
      if (nowMs - t.getGoneMs >= TS_PAIR_MS || t.post < 0) {
        CloseTunnel(t, "get-closed", false);
        continue;
      }
      due(t.getGoneMs + TS_PAIR_MS);
    }
    if (t.post < 0 && t.postGoneMs > 0) {  // a body ended and no next POST came
      if (nowMs - t.postGoneMs >= TS_PAIR_MS) {
        CloseTunnel(t, "no-next-post", true);
        continue;
      }
      due(t.postGoneMs + TS_PAIR_MS);
    }
    if (g_faults.stallAfterS >= 0 && !t.stalled) {
      const int64_t at = t.openMs + g_faults.stallAfterS * 1000LL;
      if (nowMs >= at) {
        t.stalled = true;
        Log("tunnel stall id=%08x after=%ds", t.id, g_faults.stallAfterS);
      } else {
        due(at);
      }
    }
    if (g_faults.closeAfterS >= 0) {
      const int64_t at = t.openMs + g_faults.closeAfterS * 1000LL;
      if (nowMs >= at)
        CloseTunnel(t, "close-after", true);
      else
        due(at);
    }
  }
  return static_cast<int>(next);
}

bool TsSend(ServedTunnel& t, uint8_t code, const uint8_t* payload, int len) {
  if (!t.used || !t.open || t.get < 0 || len > TF_MAX_PAYLOAD) return false;
  if (t.stalled) {
    ++t.dropped;
    return false;
  }
  StreamConn& io = g_conns[t.get].io;
  // Room for one filler byte, a filler frame and the frame itself, both at full size. They are
  // queued in one call, so either all of them enter the queue or none.
  uint8_t buf[2 * (TF_HEADER + TF_MAX_PAYLOAD) + 1];
  int n = 0;
  if (g_faults.fillBytes >= 0) {
    static const uint8_t zeros[TF_MAX_PAYLOAD] = {};
    buf[n++] = TF_FILL_BYTE;
    n += BuildFrame(TF_FILL, zeros, g_faults.fillBytes, buf + n);
  }
  n += BuildFrame(code, payload, len, buf + n);
  if (!ScQueue(io, buf, n)) {
    // A frame that does not fit costs the whole tunnel, so a sender that wants to keep it asks
    // TsHasRoom first. After false the slot may already be cleared.
    CloseTunnel(t, "queue-full", false);
    return false;
  }
  ++t.framesOut;
  if (ScFlush(io, g_faults.splitBytes) != SC_OK) {
    CloseTunnel(t, "socket-error", false);
    return false;
  }
  return true;
}

bool TsHasRoom(const ServedTunnel& t, int len) {
  if (!t.used || !t.open || t.get < 0) return false;
  // Must match what TsSend builds. With 3-byte headers, 100 filler bytes and a payload of 500 need
  // 104 + 503 = 607 free bytes.
  const int fill = g_faults.fillBytes >= 0 ? 1 + TF_HEADER + g_faults.fillBytes : 0;
  return fill + TF_HEADER + len <= SC_OUT_MAX - g_conns[t.get].io.outLen;
}

void TsClose(ServedTunnel& t, const char* why) { CloseTunnel(t, why, true); }

// Returns unused slots as well, so the caller has to test used.
ServedTunnel* TsTunnelAt(int i) { return i >= 0 && i < TS_MAX_TUNNELS ? &g_tunnels[i] : nullptr; }

ServedTunnel* TsFindTunnel(uint32_t id) {
  for (ServedTunnel& t : g_tunnels) {
    if (t.used && t.id == id) return &t;
  }
  return nullptr;
}
