#include "server_link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../shared/relay_link.h"
#include "../shared/stream_conn.h"
#include "cam_log.h"
#include "session.h"

namespace {

constexpr int64_t RETRY_MS = 1000;   // after a failed connect or a broken link
constexpr int64_t REFUSED_MS = 5000; // after a refused registration

// Down waits for g_dueMs, Connecting for the socket to become writable, Registering for the
// relay's answer; only in Up are tunnels and packets accepted.
enum class LinkState : uint8_t { Off, Down, Connecting, Registering, Up };

LinkState g_state = LinkState::Off;
StreamConn g_io;
int64_t g_dueMs = 0;       // the next connect attempt
int64_t g_lastRxMs = 0;
int64_t g_lastPingMs = 0;
bool g_everUp = false;

void Name(const CamContext& cam, char* out, size_t size) { FormatAddr(cam, cam.opts->relayServer, out, size); }

// A tunnel ended: its channels end with it, so that a slot used again starts afresh.
void CloseSlot(CamContext& cam, int slot, const char* why) {
  RelaySlot& s = cam.slots[slot];
  if (!s.used) return;
  CamEvent("relay-link close handle=%08x slot=%d why=%s", s.handle, slot, why);
  const sockaddr_in media = SlotAddr(slot, false), control = SlotAddr(slot, true);
  for (int i = 0; Session* x = SessionAt(cam.sessions, i); ++i) {
    if (!x->used || !x->peerKnown) continue;
    if (x->peer.sin_addr.s_addr == 0 &&
        (x->peer.sin_port == media.sin_port || x->peer.sin_port == control.sin_port))
      EndSession(*x, "tunnel-closed");
  }
  s.used = false;
}

void Drop(CamContext& cam, const char* why, int64_t retryMs) {
  char name[32];
  Name(cam, name, sizeof name);
  CamEvent("relay-link down relay=%s why=%s", name, why);
  for (int i = 0; i < LINK_SLOTS; ++i) CloseSlot(cam, i, "link-down");
  ScClose(g_io);
  g_state = LinkState::Down;
  g_dueMs = CamNowMs() + retryMs;
}

bool Queue(CamContext& cam, uint8_t type, const uint8_t* body, int len) {
  uint8_t frame[TF_HEADER + LINK_MAX_BODY];
  const int n = BuildFrame(type, body, len, frame);
  if (!ScQueue(g_io, frame, n)) {
    Drop(cam, "queue-full", RETRY_MS);
    return false;
  }
  if (ScFlush(g_io, 0) != SC_OK) {
    Drop(cam, "socket-error", RETRY_MS);
    return false;
  }
  return true;
}

void Connect(CamContext& cam, int64_t now) {
  char name[32];
  Name(cam, name, sizeof name);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    CamError("cannot make a TCP socket: %s", strerror(errno));
    g_dueMs = now + RETRY_MS;
    return;
  }
  // From the camera's LAN address, as its other traffic.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = cam.opts->lanIpNet;
  bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in& to = cam.opts->relayServer;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    CamEvent("relay-link down relay=%s why=connect-failed error=%s", name, strerror(errno));
    close(fd);
    g_dueMs = now + RETRY_MS;
    return;
  }
  ScOpen(g_io, fd, to);
  g_state = LinkState::Connecting;
  g_lastRxMs = now;
}

void OnConnected(CamContext& cam) {
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(g_io.fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    Drop(cam, strerror(err), RETRY_MS);
    return;
  }
  g_state = LinkState::Registering;
  char name[32], id[10];
  Name(cam, name, sizeof name);
  PeerFormatCamId9(cam.opts->camId, id);
  CamEvent("relay-link connect relay=%s cam=%s", name, id);
  Queue(cam, LINK_REGISTER, cam.opts->camId, 3);
}

void OnRegistered(CamContext& cam, const uint8_t* body, int len) {
  char name[32];
  Name(cam, name, sizeof name);
  if (len < 4 || memcmp(body, cam.opts->camId, 3) != 0) {
    Drop(cam, "bad-registered", RETRY_MS);
    return;
  }
  if (body[3] != LINK_STATUS_OK) {
    CamEvent("relay-link refused relay=%s status=%u", name, body[3]);
    Drop(cam, "refused", REFUSED_MS);
    return;
  }
  g_state = LinkState::Up;
  g_everUp = true;
  g_lastPingMs = CamNowMs();
  CamEvent("relay-link registered relay=%s", name);
}

void OnOpen(CamContext& cam, const uint8_t* body, int len) {
  if (len < LINK_HANDLE_LEN + 4) {
    Drop(cam, "short-open", RETRY_MS);
    return;
  }
  int slot = 0;
  while (slot < LINK_SLOTS && cam.slots[slot].used) ++slot;
  const uint32_t handle = GetHandle(body);
  char vtl[9];
  PeerFormatHex(body + LINK_HANDLE_LEN, 4, vtl, sizeof vtl);
  if (slot == LINK_SLOTS) {
    CamEvent("relay-link open handle=%08x vtl=%s error=no-slot", handle, vtl);
    Queue(cam, LINK_CLOSE, body, LINK_HANDLE_LEN);
    return;
  }
  cam.slots[slot] = RelaySlot{true, handle, {}};
  memcpy(cam.slots[slot].vtlId, body + LINK_HANDLE_LEN, 4);
  CamEvent("relay-link open handle=%08x vtl=%s slot=%d", handle, vtl, slot);
}

int FindSlot(CamContext& cam, uint32_t handle) {
  for (int i = 0; i < LINK_SLOTS; ++i) {
    if (cam.slots[i].used && cam.slots[i].handle == handle) return i;
  }
  return -1;
}

void OnPacket(CamContext& cam, uint8_t type, const uint8_t* body, int len) {
  if (len <= LINK_HANDLE_LEN) {
    Drop(cam, "short-packet", RETRY_MS);
    return;
  }
  const uint32_t handle = GetHandle(body);
  const int slot = FindSlot(cam, handle);
  if (slot < 0) {
    CamEvent("relay-link rx handle=%08x len=%d error=unknown-handle", handle, len);
    return;
  }
  uint8_t buf[TF_MAX_PAYLOAD];
  const int n = len - LINK_HANDLE_LEN;
  memcpy(buf, body + LINK_HANDLE_LEN, static_cast<size_t>(n));
  cam.deliver(cam, buf, n, SlotAddr(slot, type == LINK_CONTROL));
}

void OnFrames(CamContext& cam) {
  for (;;) {
    Frame f{};
    const int used = ParseFrame(g_io.in, g_io.inLen, false, LINK_MAX_BODY, &f);
    if (used == FRAME_MORE) return;
    if (used == FRAME_TOO_LONG) {
      Drop(cam, "too-long", RETRY_MS);
      return;
    }
    g_lastRxMs = CamNowMs();
    if (f.code == LINK_REGISTERED) {
      OnRegistered(cam, f.payload, f.len);
    } else if (g_state != LinkState::Up) {
      Drop(cam, "not-registered", RETRY_MS);
    } else if (f.code == LINK_OPEN) {
      OnOpen(cam, f.payload, f.len);
    } else if (f.code == LINK_CLOSE) {
      const int slot = f.len >= LINK_HANDLE_LEN ? FindSlot(cam, GetHandle(f.payload)) : -1;
      if (slot >= 0) CloseSlot(cam, slot, "relay");
    } else if (f.code == LINK_MEDIA || f.code == LINK_CONTROL) {
      OnPacket(cam, f.code, f.payload, f.len);
    } else if (f.code != LINK_PONG) {
      char why[40];
      snprintf(why, sizeof why, "protocol-error type=0x%02x", f.code);
      Drop(cam, why, RETRY_MS);
    }
    if (g_io.fd < 0) return;
    ScConsume(g_io, used);
  }
}

// Sends one packet to a relay slot's tunnel as media or control, as the address says;
// false when the slot's tunnel is gone.
bool ServerLinkSend(CamContext& cam, const sockaddr_in& to, const uint8_t* bytes, int len) {
  bool control = false;
  const int slot = SlotOf(to, &control);
  if (g_state != LinkState::Up || slot < 0 || slot >= LINK_SLOTS || !cam.slots[slot].used || len > TF_MAX_PAYLOAD)
    return false;
  uint8_t body[LINK_MAX_BODY];
  PutHandle(cam.slots[slot].handle, body);
  memcpy(body + LINK_HANDLE_LEN, bytes, static_cast<size_t>(len));
  return Queue(cam, control ? LINK_CONTROL : LINK_MEDIA, body, LINK_HANDLE_LEN + len);
}

}  // namespace

void ServerLinkStart(CamContext& cam) {
  cam.linkSend = ServerLinkSend;
  g_io.fd = -1;
  g_state = cam.opts->relay ? LinkState::Down : LinkState::Off;
  g_dueMs = 0;
}

void ServerLinkTick(CamContext& cam, int64_t nowMs) {
  switch (g_state) {
    case LinkState::Off:
      return;
    case LinkState::Down:
      if (nowMs >= g_dueMs) Connect(cam, nowMs);
      return;
    default:
      break;
  }
  if (nowMs - g_lastRxMs > LINK_IDLE_S * 1000) {
    Drop(cam, "silent", RETRY_MS);
    return;
  }
  if (g_state == LinkState::Up && nowMs - g_lastPingMs >= LINK_PING_S * 1000) {
    g_lastPingMs = nowMs;
    Queue(cam, LINK_PING, nullptr, 0);
  }
}

bool ServerLinkPollFd(pollfd* fd) {
  if (g_io.fd < 0) return false;
  // POLLOUT is asked for only when needed, since an idle socket is nearly always writable and
  // would wake the loop without end.
  const bool write = g_state == LinkState::Connecting || ScWantsWrite(g_io);
  *fd = {g_io.fd, static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0};
  return true;
}

void ServerLinkOnPoll(CamContext& cam, short revents) {
  if (g_io.fd < 0) return;
  if (g_state == LinkState::Connecting) {
    if (revents & (POLLOUT | POLLERR | POLLHUP)) OnConnected(cam);
    return;
  }
  if ((revents & POLLOUT) && ScFlush(g_io, 0) != SC_OK) {
    Drop(cam, "socket-error", RETRY_MS);
    return;
  }
  if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
  int rv = ScRead(g_io);
  OnFrames(cam);
  while (g_io.fd >= 0 && rv == SC_FULL) {
    rv = ScRead(g_io);
    OnFrames(cam);
  }
  if (g_io.fd >= 0 && rv != SC_OK) Drop(cam, rv == SC_EOF ? "eof" : "socket-error", RETRY_MS);
}

bool ServerLinkReady(CamContext& cam) { return !cam.opts->relay || g_everUp; }
