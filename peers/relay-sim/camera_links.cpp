/*
 * Keeps a fixed table of camera connections and carries framed packets between them and the
 * tunnels. A connection is accepted into a free slot, must register a camera id before it sends
 * anything else, and then has its media, control and close frames matched to tunnels by handle. In
 * the other direction LinkSend wraps a tunnel's packet with its handle and queues it. A slot index
 * names a link throughout, and nearly every step can close the link, so code that goes on using
 * one checks its used flag first. LinksPollFds must run before LinksOnPoll, which reads the
 * mapping it filled.
 */
#include "camera_links.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../shared/peer_text.h"
#include "../shared/relay_link.h"
#include "../shared/stream_conn.h"
#include "../shared/tunnel_server.h"
#include "relay_log.h"
#include "relay_tunnels.h"

namespace {

struct Link {
  bool used;
  bool registered;
  uint8_t camId[3];
  // Time of the last complete frame, or of the accept before the first one; LinksTick measures
  // silence from it.
  int64_t lastRxMs;
  char name[32];
  StreamConn io;
};

Link g_links[LINK_TABLE_MAX];
int g_listener = -1;
// Link index behind each poll entry, written by LinksPollFds and read by LinksOnPoll; the extra
// place is for the listener.
int g_pollLink[LINK_TABLE_MAX + 1];

// Does nothing on a free slot, so a second close during the same event is harmless. The id is
// formatted before registered is cleared, as the log line needs it.
void CloseLink(int li, const char* why) {
  Link& l = g_links[li];
  if (!l.used) return;
  char id[10] = "-";
  if (l.registered) PeerFormatCamId9(l.camId, id);
  // A link closed for a full queue lost data: said even with --quiet (a benchmark reads it).
  (strcmp(why, "queue-full") == 0 ? RelayNote : RelayEvent)("link close from=%s cam=%s why=%s", l.name, id, why);
  l.used = false;  // first, so that the tunnels' ends send nothing back on it
  l.registered = false;
  ScClose(l.io);
  TunnelsOfLinkGone(li);
}

// Frames the body, queues it and tries to send at once. False means that the link has already been
// closed, so the caller must not go on using it. The body may hold at most LINK_MAX_BODY bytes,
// the room in frame.
bool Queue(int li, uint8_t type, const uint8_t* body, int len) {
  Link& l = g_links[li];
  uint8_t frame[TF_HEADER + LINK_MAX_BODY];
  const int n = BuildFrame(type, body, len, frame);
  if (!ScQueue(l.io, frame, n)) {
    CloseLink(li, "queue-full");
    return false;
  }
  if (ScFlush(l.io, 0) != SC_OK) {
    CloseLink(li, "socket-error");
    return false;
  }
  return true;
}

// Claims a camera id for this link. Other links are searched for the same id: one from the same IP
// address is closed in favour of this one, whatever its port, while one from another address keeps
// the id and this link is refused.
void OnRegister(int li, const uint8_t* body, int len) {
  Link& l = g_links[li];
  if (len < 3) {
    CloseLink(li, "short-register");
    return;
  }
  char id[10];
  PeerFormatCamId9(body, id);
  uint8_t status = LINK_STATUS_OK;
  int replaced = 0;
  for (int k = 0; k < LINK_TABLE_MAX; ++k) {
    Link& o = g_links[k];
    if (k == li || !o.used || !o.registered || memcmp(o.camId, body, 3) != 0) continue;
    // The same camera again (its old link half dead) may take over; another address may not.
    if (o.io.peer.sin_addr.s_addr == l.io.peer.sin_addr.s_addr) {
      CloseLink(k, "replaced");
      replaced = 1;
    } else {
      status = LINK_STATUS_TAKEN;
    }
  }
  RelayEvent("link register from=%s cam=%s status=%s replaced=%d", l.name, id,
             status == LINK_STATUS_OK ? "ok" : "taken", replaced);
  uint8_t answer[6] = {body[0], body[1], body[2], status, 0, LINK_PING_S};
  // The answer goes out before a refused link is closed, so the camera can learn the status. If
  // queueing fails, the link is already closed and must not be marked as registered.
  if (!Queue(li, LINK_REGISTERED, answer, sizeof answer)) return;
  if (status != LINK_STATUS_OK) {
    CloseLink(li, "id-taken");
    return;
  }
  memcpy(l.camId, body, 3);
  l.registered = true;
}

// A packet or a close for one of the link's tunnels.
void OnTunnelFrame(int li, uint8_t type, const uint8_t* body, int len) {
  if (len < LINK_HANDLE_LEN) {
    CloseLink(li, "short-frame");
    return;
  }
  const uint32_t handle = GetHandle(body);
  ServedTunnel* t = TsFindTunnel(handle);
  // The tunnel must be joined to this very link, or one camera could feed or close another
  // camera's tunnel. A stale handle costs only a log line, since the tunnel may have ended while
  // the frame was on its way.
  if (!t || !t->connected || t->link != li) {
    RelayEvent("link rx from=%s type=0x%02x handle=%08x len=%d error=unknown-handle", g_links[li].name, type, handle,
               len);
    return;
  }
  if (type == LINK_CLOSE) {
    TsClose(*t, "camera-close");
    return;
  }
  if (len == LINK_HANDLE_LEN) {
    RelayEvent("link rx from=%s handle=%08x error=empty", g_links[li].name, handle);
    return;
  }
  FromCamera(*t, type == LINK_MEDIA, body + LINK_HANDLE_LEN, len - LINK_HANDLE_LEN);
}

// Handles every complete frame in the input buffer and leaves a partial one for the next read.
// Registration is tested first because it is the one frame an unregistered link may send; anything
// else before it closes the link.
void OnFrames(int li) {
  Link& l = g_links[li];
  for (;;) {
    Frame f{};
    const int used = ParseFrame(l.io.in, l.io.inLen, false, LINK_MAX_BODY, &f);
    if (used == FRAME_MORE) return;
    if (used == FRAME_TOO_LONG) {
      CloseLink(li, "too-long");
      return;
    }
    l.lastRxMs = TsNowMs();
    if (f.code == LINK_REGISTER) {
      OnRegister(li, f.payload, f.len);
    } else if (!l.registered) {
      CloseLink(li, "not-registered");
    } else if (f.code == LINK_PING) {
      Queue(li, LINK_PONG, nullptr, 0);
    } else if (f.code == LINK_MEDIA || f.code == LINK_CONTROL || f.code == LINK_CLOSE) {
      OnTunnelFrame(li, f.code, f.payload, f.len);
    } else {
      char why[40];
      snprintf(why, sizeof why, "protocol-error type=0x%02x", f.code);
      CloseLink(li, why);
    }
    // Any handler above may have closed the link, and its buffer must then not be touched. The
    // frame is consumed only after it was handled.
    if (!l.used) return;
    ScConsume(l.io, used);
  }
}

void Accept() {
  for (;;) {
    sockaddr_in peer{};
    const int fd = AcceptTcp(g_listener, &peer);
    if (fd < 0) return;
    char name[32];
    PeerFormatAddr(peer, name, sizeof name);
    int li = 0;
    while (li < LINK_TABLE_MAX && g_links[li].used) ++li;
    // With a full table the connection is still accepted and closed at once; left waiting, it
    // would keep the listener readable and wake the poll loop again and again.
    if (li == LINK_TABLE_MAX) {
      RelayEvent("link error from=%s why=table-full", name);
      close(fd);
      continue;
    }
    Link& l = g_links[li];
    // Clears what the slot's last user left, the registration included.
    l = Link{};
    l.used = true;
    l.lastRxMs = TsNowMs();
    memcpy(l.name, name, sizeof name);
    ScOpen(l.io, fd, peer);
    int one = 1;
    // Small frames go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    RelayEvent("link accept from=%s", name);
  }
}

}  // namespace

int LinksStart(uint32_t addrNet, uint16_t port) {
  for (Link& l : g_links) {
    l.used = false;
    // Static storage starts at 0, which is a valid descriptor, so free slots are marked with -1.
    l.io.fd = -1;
  }
  g_listener = ListenTcp(addrNet, port);
  return g_listener >= 0 ? 0 : -1;
}

void LinksStop() {
  for (int i = 0; i < LINK_TABLE_MAX; ++i) CloseLink(i, "stop");
  if (g_listener >= 0) close(g_listener);
  g_listener = -1;
}

int LinksPollFds(pollfd* fds, int max) {
  auto at = [](int i) -> const StreamConn* { return g_links[i].used ? &g_links[i].io : nullptr; };
  return ScPollFds(g_listener, LINK_TABLE_MAX, at, fds, g_pollLink, max);
}

namespace {
void OnLinkReady(int li, const pollfd& entry) {
  Link& l = g_links[li];
  // The slot may have been closed after poll returned, for instance when another link took over
  // its camera id, and even reused by a new connection; the descriptor tells whether the event
  // still belongs to it.
  if (!l.used || l.io.fd != entry.fd) return;
  if ((entry.revents & POLLOUT) && ScFlush(l.io, 0) != SC_OK) {
    CloseLink(li, "socket-error");
    return;
  }
  if (!(entry.revents & (POLLIN | POLLHUP | POLLERR))) return;
  int rv = ScRead(l.io);
  OnFrames(li);
  // A full buffer may hide more data in the socket, so parsing makes room and reading goes on. The
  // end of the stream is acted on last, so frames that came just before it are still handled.
  while (l.used && rv == SC_FULL) {
    rv = ScRead(l.io);
    OnFrames(li);
  }
  if (l.used && rv != SC_OK) CloseLink(li, rv == SC_EOF ? "eof" : "socket-error");
}
}  // namespace

void LinksOnPoll(const pollfd* fds, int count) { ScOnPoll(fds, count, g_pollLink, Accept, OnLinkReady); }

int LinksTick(int64_t nowMs) {
  for (int i = 0; i < LINK_TABLE_MAX; ++i) {
    if (g_links[i].used && nowMs - g_links[i].lastRxMs > LINK_IDLE_S * 1000) CloseLink(i, "idle");
  }
  return 1000;
}

int LinkOfCamera(const uint8_t camId[3]) {
  for (int i = 0; i < LINK_TABLE_MAX; ++i) {
    if (g_links[i].used && g_links[i].registered && memcmp(g_links[i].camId, camId, 3) == 0) return i;
  }
  return -1;
}

const char* LinkName(int link) {
  return link >= 0 && link < LINK_TABLE_MAX && g_links[link].used ? g_links[link].name : "-";
}

// The length check keeps handle and payload within body. A false result can also mean that this
// call closed the link, which ends its tunnels too.
bool LinkSend(int link, uint8_t type, uint32_t handle, const uint8_t* payload, int len) {
  if (link < 0 || link >= LINK_TABLE_MAX || !g_links[link].used || len > TF_MAX_PAYLOAD) return false;
  uint8_t body[LINK_MAX_BODY];
  PutHandle(handle, body);
  if (len > 0) memcpy(body + LINK_HANDLE_LEN, payload, static_cast<size_t>(len));
  return Queue(link, type, body, LINK_HANDLE_LEN + len);
}
