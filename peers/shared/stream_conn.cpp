/*
 * Moves the bytes of non-blocking IPv4 TCP connections between their sockets and two fixed
 * buffers. ScRead appends arrivals to the input, from which the caller parses frames and drops
 * them with ScConsume; ScQueue appends to the output and ScFlush sends from its front. ScPollFds
 * and ScOnPoll belong together in one poll pass: the slots array that the first fills tells the
 * second whom to call.
 */
#include "stream_conn.h"

#include <cerrno>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

int ListenTcp(uint32_t addrNet, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addrNet;
  sa.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    // close may overwrite errno, and the caller needs the cause of the failed bind or listen.
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int AcceptTcp(int listener, sockaddr_in* peer) {
  socklen_t len = sizeof *peer;
  return accept4(listener, reinterpret_cast<sockaddr*>(peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void ScOpen(StreamConn& c, int fd, const sockaddr_in& peer) {
  c.fd = fd;
  c.peer = peer;
  c.inLen = 0;
  c.outLen = 0;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void ScClose(StreamConn& c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
  c.inLen = 0;
  c.outLen = 0;
}

int ScRead(StreamConn& c) {
  for (;;) {
    // Tested before recv, since a zero-length recv returns 0 and would make a full buffer look
    // like a closed peer.
    if (c.inLen == SC_IN_MAX) return SC_FULL;
    const ssize_t n = recv(c.fd, c.in + c.inLen, static_cast<size_t>(SC_IN_MAX - c.inLen), 0);
    if (n > 0) {
      c.inLen += static_cast<int>(n);
      continue;
    }
    if (n == 0) return SC_EOF;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? SC_OK : SC_ERROR;
  }
}

void ScConsume(StreamConn& c, int n) {
  // Asking for more than is there just empties the buffer.
  if (n >= c.inLen) {
    c.inLen = 0;
    return;
  }
  memmove(c.in, c.in + n, static_cast<size_t>(c.inLen - n));
  c.inLen -= n;
}

bool ScQueue(StreamConn& c, const uint8_t* bytes, int n) {
  if (n > SC_OUT_MAX - c.outLen) return false;
  memcpy(c.out + c.outLen, bytes, static_cast<size_t>(n));
  c.outLen += n;
  return true;
}

int ScFlush(StreamConn& c, int piece) {
  int sent = 0;
  while (sent < c.outLen) {
    int want = c.outLen - sent;
    // With piece 4, ten queued bytes leave in sends of 4, 4 and 2.
    if (piece > 0 && want > piece) want = piece;
    const ssize_t n = send(c.fd, c.out + sent, static_cast<size_t>(want), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return SC_ERROR;
  }
  // After a partial send the rest moves to the front, so the byte order holds for the next flush.
  if (sent > 0) {
    memmove(c.out, c.out + sent, static_cast<size_t>(c.outLen - sent));
    c.outLen -= sent;
  }
  return SC_OK;
}

int ScPollFds(int listener, int count, const StreamConn* (*at)(int i), pollfd* fds, int* slots, int max) {
  if (listener < 0 || max < 1) return 0;
  int n = 0;
  fds[n] = {listener, POLLIN, 0};
  slots[n++] = -1;
  for (int i = 0; i < count && n < max; ++i) {
    const StreamConn* c = at(i);
    if (!c) continue;
    fds[n] = {c->fd, static_cast<short>(POLLIN | (ScWantsWrite(*c) ? POLLOUT : 0)), 0};
    slots[n++] = i;
  }
  return n;
}

void ScOnPoll(const pollfd* fds, int count, const int* slots, void (*accept)(),
              void (*ready)(int slot, const pollfd& entry)) {
  for (int k = 0; k < count; ++k) {
    if (!fds[k].revents) continue;
    if (slots[k] < 0)
      accept();
    else
      ready(slots[k], fds[k]);
  }
}
