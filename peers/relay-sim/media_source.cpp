#include "media_source.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../shared/frames.h"
#include "../shared/tunnel_server.h"
#include "relay_log.h"

namespace {

int g_sock = -1;
uint32_t g_fromNet = 0;  // the one sender taken besides 127.0.0.0/8
// Counted per tunnel once a datagram is accepted: three joined tunnels, one of them full, add 2
// passed and 1 dropped. A refused datagram adds one drop, and one that finds no joined tunnel adds
// nothing.
uint32_t g_passed = 0, g_dropped = 0;
constexpr int BATCH = 32;

bool FromSender(const sockaddr_in& a) {
  return (ntohl(a.sin_addr.s_addr) >> 24) == 127 || (g_fromNet != 0 && a.sin_addr.s_addr == g_fromNet);
}

// A sender faster than the service reads the tunnel loses datagrams here, as a full
// UDP buffer would, instead of closing the tunnel for a full queue.
void Pass(const uint8_t* p, int len) {
  for (int i = 0; ServedTunnel* t = TsTunnelAt(i); ++i) {
    if (!t->used || !t->open || !t->connected) continue;
    if (!TsHasRoom(*t, len))
      ++g_dropped;
    else if (TsSend(*t, TF_MEDIA, p, len))
      ++g_passed;
  }
}

}  // namespace

int SourceStart(uint32_t addrNet, uint16_t port, uint32_t fromNet) {
  g_fromNet = fromNet;
  g_sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (g_sock < 0) return -1;
  const int big = 4 << 20;
  setsockopt(g_sock, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = addrNet;
  if (bind(g_sock, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0) {
    const int e = errno;
    close(g_sock);
    g_sock = -1;
    errno = e;
    return -1;
  }
  return 0;
}

void SourceStop() {
  if (g_sock < 0) return;
  RelayEvent("source stop passed=%u dropped=%u", g_passed, g_dropped);
  close(g_sock);
  g_sock = -1;
}

int SourcePollFds(pollfd* fds, int max) {
  if (g_sock < 0 || max < 1) return 0;
  fds[0] = pollfd{g_sock, POLLIN, 0};
  return 1;
}

void SourceOnPoll(const pollfd* fds, int count) {
  if (count < 1 || !(fds[0].revents & POLLIN)) return;
  static uint8_t bufs[BATCH][TF_MAX_PAYLOAD];
  sockaddr_in from[BATCH];
  iovec iov[BATCH];
  mmsghdr msgs[BATCH];
  for (int i = 0; i < BATCH; ++i) {
    iov[i] = iovec{bufs[i], sizeof bufs[i]};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int n = recvmmsg(g_sock, msgs, BATCH, MSG_DONTWAIT, nullptr);
  for (int i = 0; i < n; ++i) {
    const int len = static_cast<int>(msgs[i].msg_len);
    // Only a sender on this host or the one named; a truncated datagram is not passed on cut.
    if (!FromSender(from[i]) || len <= 0 || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) {
      ++g_dropped;
      continue;
    }
    Pass(bufs[i], len);
  }
}
