#include "transport/tunnel_direct.h"

#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/media_arrival.h"
#include "core/relay_packet.h"
#include "platform/system.h"
#include "transport/player_route_table.h"
#include "transport/tunnel.h"
#include "transport/tunnel_handoff.h"

namespace {
struct Held {
  uint32_t tunnelID;
  uint16_t entryPort;    // where the tunnel hands over: the route must name the same entry
  SOCKET handOffFd;
  sockaddr_in handOffTo;
  int len;
};

const char* const TRACK_NAMES[PLAYER_ROUTE_TRACKS] = {"Video RTP", "Video RTCP", "Audio RTP", "Audio RTCP"};

int count = 0;
uint8_t bufs[DIRECT_MAX][TUNNEL_BUF_SIZE];
Held held[DIRECT_MAX];
TxSlot slots[DIRECT_MAX];
SOCKET fds[DIRECT_MAX];
int types[DIRECT_MAX];

// The track of a held packet, which IsRoutableMedia let in: its relay type from 2 on.
int TrackOf(const uint8_t* pkt) {
  RelayHeader h;
  ReadRelayHeader(pkt, RELAY_HEADER_LEN, &h);
  return h.type - RELAY_VIDEO_RTP;
}

// Runs of the same socket in one call each; a packet refused is logged, the rest go on.
void SendRuns(int n) {
  for (int i = 0; i < n;) {
    int run = 1;
    while (i + run < n && fds[i + run] == fds[i]) run++;
    int sent = SockSendBatch(fds[i], &slots[i], run);
    if (sent < 0) sent = 0;
    i += sent;
    if (sent < run) {
      LogMessage("\n FAIELD to send %s to player!\n", TRACK_NAMES[types[i]]);
      i++;
    }
  }
}
}  // namespace

bool DirectHold(const Tunnel* t, const uint8_t* buf, int n) {
  if (n > TUNNEL_BUF_SIZE || !IsRoutableMedia(buf, n)) return false;
  const uint32_t id = PlayerRouteTunnel();
  if (id == 0 || id != t->tunnelID) return false;
  if (count == DIRECT_MAX) {
    DirectFlush();
    HandOffFlush();
  }
  memcpy(bufs[count], buf, static_cast<size_t>(n));
  held[count] = {t->tunnelID, t->mediaAddr.sin_port, t->mediaSock, t->mediaAddr, n};
  count++;
  return true;
}

void DirectFlush() {
  if (count == 0) return;
  bool handBack[DIRECT_MAX] = {};
  {
    // The mutex keeps the route, and so its sockets, as they are until the sends are done.
    std::lock_guard<std::mutex> lock(ServiceMutex());
    const PlayerRoute* r = PlayerRouteLocked();
    int m = 0;
    for (int i = 0; i < count; i++) {
      const Held& h = held[i];
      const int track = TrackOf(bufs[i]);
      if (!r || r->tunnelID != h.tunnelID || r->entryPort != h.entryPort || r->fd[track] <= 0) {
        handBack[i] = true;
        continue;
      }
      slots[m] = {bufs[i] + RELAY_HEADER_LEN, h.len - RELAY_HEADER_LEN, &r->to[track]};
      fds[m] = r->fd[track];
      types[m] = track;
      m++;
    }
    SendRuns(m);
  }
  // The route is window 0's; its media arrived even though the main loop never sees it.
  if (count > 0) NoteMediaArrived(0);
  for (int i = 0; i < count; i++)
    if (handBack[i]) HandOffHold(held[i].handOffFd, bufs[i], held[i].len, &held[i].handOffTo);
  count = 0;
}
