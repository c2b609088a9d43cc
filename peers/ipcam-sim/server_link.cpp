/*
 * Keeps one TCP connection to the relay and carries many tunnels over it, each in a slot that the
 * rest of the camera sees as a pair of UDP-like addresses. ServerLinkTick starts connects and
 * watches the time, while ServerLinkOnPoll finishes the connect, flushes output and reads frames.
 * Incoming packets go to CameraOnDatagram with a slot address as sender, and ServerLinkSend turns
 * such an address back into a handle. Every failure of an open link ends in Drop, which closes the
 * slots and sets the time of the next attempt. ServerLinkStart must run first, as a negative fd
 * stands for no socket.
 */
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
#include "camera.h"
#include "session.h"

namespace {

constexpr int64_t RETRY_MS = 1000;   // after a failed connect or a broken link
constexpr int64_t REFUSED_MS = 5000; // after a refused registration
constexpr uint16_t SLOT_PORT_BASE = 1;

// Down waits for g_dueMs, Connecting for the socket to become writable, Registering for the
// relay's answer; only in Up are tunnels and packets accepted.
enum class LinkState : uint8_t { Off, Down, Connecting, Registering, Up };

struct Slot {
  bool used;
  uint32_t handle;
  uint8_t vtlId[4];
};

LinkState g_state = LinkState::Off;
StreamConn g_io;
int64_t g_dueMs = 0;       // the next connect attempt
int64_t g_lastRxMs = 0;
int64_t g_lastPingMs = 0;
// Stays true after a later break, so readiness means registered at least once, not connected now.
bool g_everUp = false;
Slot g_slots[LINK_SLOTS];

void Name(char* out, size_t size) { FormatAddr(g_cam.opts->relayServer, out, size); }

sockaddr_in SlotAddr(int slot, bool control) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = 0;
  // Two ports per slot, media then control: slot 0 has 1 and 2, slot 3 has 7 and 8, slot 15 has 31
  // and 32.
  a.sin_port = htons(static_cast<uint16_t>(SLOT_PORT_BASE + 2 * slot + (control ? 1 : 0)));
  return a;
}

int SlotOf(const sockaddr_in& a, bool* control) {
  // The reverse of SlotAddr: port 8 gives 7, which is odd, so control, and 7 / 2 is slot 3. The
  // slot is not checked against LINK_SLOTS here; callers do that.
  const int v = ntohs(a.sin_port) - SLOT_PORT_BASE;
  *control = v % 2 == 1;
  return v / 2;
}

// A tunnel ended: its channels end with it, so that a slot used again starts afresh.
void CloseSlot(int slot, const char* why) {
  Slot& s = g_slots[slot];
  // Free slots are passed over, so Drop can call this for the whole table.
  if (!s.used) return;
  CamEvent("relay-link close handle=%08x slot=%d why=%s", s.handle, slot, why);
  const sockaddr_in media = SlotAddr(slot, false), control = SlotAddr(slot, true);
  for (int i = 0; Session* x = SessionAt(i); ++i) {
    if (!x->used || !x->peerKnown) continue;
    // A channel belongs to the tunnel if its last known peer is either of the slot's two
    // addresses.
    if (x->peer.sin_addr.s_addr == 0 &&
        (x->peer.sin_port == media.sin_port || x->peer.sin_port == control.sin_port))
      EndSession(*x, "tunnel-closed");
  }
  s.used = false;
}

// Puts the link back to Down from any state with an open socket. It can run deep inside a handler,
// so callers must look at g_io.fd or a returned false before they go on using the link.
void Drop(const char* why, int64_t retryMs) {
  char name[32];
  Name(name, sizeof name);
  CamEvent("relay-link down relay=%s why=%s", name, why);
  for (int i = 0; i < LINK_SLOTS; ++i) CloseSlot(i, "link-down");
  ScClose(g_io);
  g_state = LinkState::Down;
  g_dueMs = CamNowMs() + retryMs;
}

// Sends one frame, with len at most LINK_MAX_BODY. On false the link has already been dropped, so
// the caller must not drop it again.
bool Queue(uint8_t type, const uint8_t* body, int len) {
  uint8_t frame[TF_HEADER + LINK_MAX_BODY];
  const int n = BuildFrame(type, body, len, frame);
  if (!ScQueue(g_io, frame, n)) {
    Drop("queue-full", RETRY_MS);
    return false;
  }
  // Tries to send at once; output still waiting makes ServerLinkPollFd ask for POLLOUT.
  if (ScFlush(g_io, 0) != SC_OK) {
    Drop("socket-error", RETRY_MS);
    return false;
  }
  return true;
}

void Connect(int64_t now) {
  char name[32];
  Name(name, sizeof name);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    CamError("cannot make a TCP socket: %s", strerror(errno));
    g_dueMs = now + RETRY_MS;
    return;
  }
  // From the camera's LAN address, as its other traffic.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = g_cam.opts->lanIpNet;
  bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  int one = 1;
  // Sends small frames without waiting to gather more data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in& to = g_cam.opts->relayServer;
  // A non-blocking connect normally reports EINPROGRESS; its outcome is read in OnConnected. On a
  // real error the state stays Down and only the due time moves.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    CamEvent("relay-link down relay=%s why=connect-failed error=%s", name, strerror(errno));
    close(fd);
    g_dueMs = now + RETRY_MS;
    return;
  }
  ScOpen(g_io, fd, to);
  g_state = LinkState::Connecting;
  // Starts the idle clock here, so that a connect or registration that hangs also ends as silent.
  g_lastRxMs = now;
}

void OnConnected() {
  int err = 0;
  socklen_t len = sizeof err;
  // Being writable does not mean connected: SO_ERROR tells whether the connect succeeded.
  getsockopt(g_io.fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    Drop(strerror(err), RETRY_MS);
    return;
  }
  g_state = LinkState::Registering;
  char name[32], id[10];
  Name(name, sizeof name);
  PeerFormatCamId9(g_cam.opts->camId, id);
  CamEvent("relay-link connect relay=%s cam=%s", name, id);
  Queue(LINK_REGISTER, g_cam.opts->camId, 3);
}

void OnRegistered(const uint8_t* body, int len) {
  char name[32];
  Name(name, sizeof name);
  // The answer must repeat the three bytes of the camera's id, followed by the status byte.
  if (len < 4 || memcmp(body, g_cam.opts->camId, 3) != 0) {
    Drop("bad-registered", RETRY_MS);
    return;
  }
  if (body[3] != LINK_STATUS_OK) {
    CamEvent("relay-link refused relay=%s status=%u", name, body[3]);
    // A refusal waits 5 s rather than 1 s before the next attempt.
    Drop("refused", REFUSED_MS);
    return;
  }
  g_state = LinkState::Up;
  g_everUp = true;
  // The first ping is due a full interval after registration.
  g_lastPingMs = CamNowMs();
  CamEvent("relay-link registered relay=%s", name);
}

void OnOpen(const uint8_t* body, int len) {
  if (len < LINK_HANDLE_LEN + 4) {
    Drop("short-open", RETRY_MS);
    return;
  }
  int slot = 0;
  while (slot < LINK_SLOTS && g_slots[slot].used) ++slot;
  const uint32_t handle = GetHandle(body);
  char vtl[9];
  PeerFormatHex(body + LINK_HANDLE_LEN, 4, vtl, sizeof vtl);
  if (slot == LINK_SLOTS) {
    CamEvent("relay-link open handle=%08x vtl=%s error=no-slot", handle, vtl);
    // With the table full, the tunnel is refused by sending its own handle back in a close; the
    // link and the other tunnels go on.
    Queue(LINK_CLOSE, body, LINK_HANDLE_LEN);
    return;
  }
  g_slots[slot] = Slot{true, handle, {}};
  memcpy(g_slots[slot].vtlId, body + LINK_HANDLE_LEN, 4);
  CamEvent("relay-link open handle=%08x vtl=%s slot=%d", handle, vtl, slot);
}

int FindSlot(uint32_t handle) {
  for (int i = 0; i < LINK_SLOTS; ++i) {
    if (g_slots[i].used && g_slots[i].handle == handle) return i;
  }
  return -1;
}

void OnPacket(uint8_t type, const uint8_t* body, int len) {
  // A packet must hold at least one byte after the handle.
  if (len <= LINK_HANDLE_LEN) {
    Drop("short-packet", RETRY_MS);
    return;
  }
  const uint32_t handle = GetHandle(body);
  const int slot = FindSlot(handle);
  if (slot < 0) {
    // An unknown handle costs only this packet, not the link.
    CamEvent("relay-link rx handle=%08x len=%d error=unknown-handle", handle, len);
    return;
  }
  uint8_t buf[TF_MAX_PAYLOAD];
  const int n = len - LINK_HANDLE_LEN;
  memcpy(buf, body + LINK_HANDLE_LEN, static_cast<size_t>(n));
  // The frame type picks the media or control address, and the answer to that address returns with
  // the same type.
  CameraOnDatagram(buf, n, SlotAddr(slot, type == LINK_CONTROL));
}

void OnFrames() {
  for (;;) {
    // Takes whole frames one by one until the buffer holds only part of one, which waits for the
    // next read.
    Frame f{};
    const int used = ParseFrame(g_io.in, g_io.inLen, false, LINK_MAX_BODY, &f);
    if (used == FRAME_MORE) return;
    if (used == FRAME_TOO_LONG) {
      Drop("too-long", RETRY_MS);
      return;
    }
    // Any whole frame counts as a sign of life, which is all a pong is needed for.
    g_lastRxMs = CamNowMs();
    if (f.code == LINK_REGISTERED) {
      OnRegistered(f.payload, f.len);
    } else if (g_state != LinkState::Up) {
      // Until the registration is accepted, any other frame breaks the protocol and drops the
      // link.
      Drop("not-registered", RETRY_MS);
    } else if (f.code == LINK_OPEN) {
      OnOpen(f.payload, f.len);
    } else if (f.code == LINK_CLOSE) {
      const int slot = f.len >= LINK_HANDLE_LEN ? FindSlot(GetHandle(f.payload)) : -1;
      if (slot >= 0) CloseSlot(slot, "relay");
    } else if (f.code == LINK_MEDIA || f.code == LINK_CONTROL) {
      OnPacket(f.code, f.payload, f.len);
    } else if (f.code != LINK_PONG) {
      char why[40];
      snprintf(why, sizeof why, "protocol-error type=0x%02x", f.code);
      Drop(why, RETRY_MS);
    }
    // The handler may have dropped the link, and then there is no input left to consume.
    if (g_io.fd < 0) return;
    ScConsume(g_io, used);
  }
}

}  // namespace

void ServerLinkStart() {
  g_io.fd = -1;
  g_state = g_cam.opts->relay ? LinkState::Down : LinkState::Off;
  // A due time of 0 lets the first tick connect at once.
  g_dueMs = 0;
}

void ServerLinkTick(int64_t nowMs) {
  switch (g_state) {
    case LinkState::Off:
      return;
    case LinkState::Down:
      if (nowMs >= g_dueMs) Connect(nowMs);
      return;
    default:
      break;
  }
  // Applies while connecting and registering as well as when up.
  if (nowMs - g_lastRxMs > LINK_IDLE_S * 1000) {
    Drop("silent", RETRY_MS);
    return;
  }
  if (g_state == LinkState::Up && nowMs - g_lastPingMs >= LINK_PING_S * 1000) {
    g_lastPingMs = nowMs;
    Queue(LINK_PING, nullptr, 0);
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

void ServerLinkOnPoll(short revents) {
  if (g_io.fd < 0) return;
  if (g_state == LinkState::Connecting) {
    if (revents & (POLLOUT | POLLERR | POLLHUP)) OnConnected();
    return;
  }
  if ((revents & POLLOUT) && ScFlush(g_io, 0) != SC_OK) {
    Drop("socket-error", RETRY_MS);
    return;
  }
  if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
  int rv = ScRead(g_io);
  OnFrames();
  // SC_FULL means there may be more to read than the buffer could take; parsing frees room, so
  // reading goes on until another result comes or the link drops.
  while (g_io.fd >= 0 && rv == SC_FULL) {
    rv = ScRead(g_io);
    OnFrames();
  }
  // Checked after OnFrames, so that frames received just before the end of the stream are still
  // handled. The fd test avoids a second Drop.
  if (g_io.fd >= 0 && rv != SC_OK) Drop(rv == SC_EOF ? "eof" : "socket-error", RETRY_MS);
}

bool ServerLinkReady() { return !g_cam.opts->relay || g_everUp; }

bool IsRelayAddr(const sockaddr_in& addr) {
  const int port = ntohs(addr.sin_port);
  // With 16 slots the valid ports are 1 to 32.
  return addr.sin_addr.s_addr == 0 && port >= SLOT_PORT_BASE && port < SLOT_PORT_BASE + 2 * LINK_SLOTS;
}

bool ServerLinkSend(const sockaddr_in& to, const uint8_t* bytes, int len) {
  bool control = false;
  const int slot = SlotOf(to, &control);
  // The slot bounds are tested before the table is read, and the length before the copy into body.
  if (g_state != LinkState::Up || slot < 0 || slot >= LINK_SLOTS || !g_slots[slot].used || len > TF_MAX_PAYLOAD)
    return false;
  uint8_t body[LINK_MAX_BODY];
  PutHandle(g_slots[slot].handle, body);
  memcpy(body + LINK_HANDLE_LEN, bytes, static_cast<size_t>(len));
  return Queue(control ? LINK_CONTROL : LINK_MEDIA, body, LINK_HANDLE_LEN + len);
}

void FormatRelayAddr(const sockaddr_in& addr, char* out, size_t size) {
  bool control = false;
  const int slot = SlotOf(addr, &control);
  // A closed slot keeps its handle until it is used again, so late log lines still name the
  // tunnel; a slot outside the table shows as 0.
  const uint32_t handle = slot >= 0 && slot < LINK_SLOTS ? g_slots[slot].handle : 0;
  snprintf(out, size, "relay:%08x/%s", handle, control ? "control" : "media");
}
