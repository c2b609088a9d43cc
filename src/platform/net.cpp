#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Success does not clear this, so it means something only right after a call that reported
// failure.
thread_local int lastError = 0;

// Remembers the failure of a call that returned r and passes r on.
int Track(int r) {
  // errno must be read before any other library call can change it.
  if (r < 0) lastError = SockErrorFromErrno(errno);
  return r;
}

// Handle 0 means "no socket" to the service, and a host that closed its standard
// streams would otherwise get them back as sockets: such a handle moves above 2.
int AboveStdStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // With fd 1 the duplicate gets the lowest free number from 3 up, and the original is closed. If
  // duplication fails, the original is closed all the same and -1 goes back, so no handle leaks.
  int moved = Track(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  // close may overwrite errno, so the value left by fcntl is put back afterwards.
  int keep = errno;
  ::close(fd);
  errno = keep;
  return moved;
}

// Calls on handle 0 are refused: it is never one of our sockets (see above).
bool NoSocket(SOCKET s) {
  // Negative handles are refused here too, so an INVALID_SOCKET from a failed open never reaches
  // the kernel.
  if (s > 0) return false;
  lastError = WSAENOTSOCK;
  return true;
}
}  // namespace

int SockErrorFromErrno(int err) {
  switch (err) {
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEWOULDBLOCK;  // a non-blocking connect in progress
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case EPIPE: return PLATFORM_EPIPE;
    // An errno without a counterpart above passes through with its Linux number.
    default: return err;
  }
}

int SockLastError() { return lastError; }
void SockSetLastError(int code) { lastError = code; }

int SockStartup(uint16_t wanted, uint16_t* granted) {
  // Linux sockets need no start-up; the only version offered is 2.2.
  (void)wanted;
  if (granted) *granted = 0x0202;
  return 0;
}

void SockCleanup() {}

SOCKET SockUdp() {
  // Track sits inside so that a failed socket call is recorded; AboveStdStreams then passes the
  // negative value straight through.
  int s = AboveStdStreams(Track(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
  return s < 0 ? INVALID_SOCKET : s;
}

SOCKET SockTcp() {
  int s = AboveStdStreams(Track(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  return s < 0 ? INVALID_SOCKET : s;
}

int SockShutdown(SOCKET s) { return s > 0 ? shutdown(s, SHUT_RDWR) : -1; }

int SockClose(SOCKET s) {
  if (NoSocket(s)) return SOCKET_ERROR;
  return Track(::close(s));
}

int SockBind(SOCKET s, uint32_t ipNet, uint16_t portHost) {
  // The port comes in host order and is swapped here, while SockBindAddr expects an address
  // already in network order: port 80 is stored as the bytes 0x00 0x50.
  sockaddr_in a = MakeAddr(ipNet, htons(portHost));
  return SockBindAddr(s, &a);
}

int SockBindAddr(SOCKET s, const sockaddr_in* addr) {
  return Track(::bind(s, reinterpret_cast<const sockaddr*>(addr), sizeof(*addr)));
}

int SockSetNonBlocking(SOCKET s, bool on) {
  int flags = Track(::fcntl(s, F_GETFL, 0));
  if (flags < 0) return SOCKET_ERROR;
  // Only O_NONBLOCK changes; the other status flags are written back as read.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return Track(::fcntl(s, F_SETFL, flags)) < 0 ? SOCKET_ERROR : 0;
}

int SockSetOpt(SOCKET s, int level, int name, int value) {
  return Track(::setsockopt(s, level, name, &value, sizeof(value)));
}

int SockLocalAddr(SOCKET s, sockaddr_in* out) {
  socklen_t len = sizeof(*out);
  return Track(::getsockname(s, reinterpret_cast<sockaddr*>(out), &len));
}

int SockSendTo(SOCKET s, const void* buf, int len, const sockaddr_in* to) {
  if (NoSocket(s)) return SOCKET_ERROR;
  // Address 0 is no destination: Linux would deliver it to this host instead.
  if (to->sin_family == AF_INET && to->sin_addr.s_addr == INADDR_ANY) {
    lastError = WSAEADDRNOTAVAIL;
    return SOCKET_ERROR;
  }
  // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a SIGPIPE, which by
  // default ends the process.
  return Track(static_cast<int>(::sendto(s, buf, static_cast<size_t>(len), MSG_NOSIGNAL,
                                         reinterpret_cast<const sockaddr*>(to), sizeof(*to))));
}

int SockRecvFrom(SOCKET s, void* buf, int len, sockaddr_in* from, int* fromLen) {
  sockaddr_in src{};
  socklen_t slen = sizeof(src);
  // MSG_TRUNC makes recvfrom return the datagram's real length even if the buffer is smaller: 1500
  // bytes arriving for a len of 1024 give r = 1500, which the check below catches. from and
  // fromLen are written only on success.
  ssize_t r = ::recvfrom(s, buf, static_cast<size_t>(len), MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&src), &slen);
  if (r < 0) return Track(-1);
  if (r > len) {  // cut datagram: drop it, as a failed read
    lastError = WSAEMSGSIZE;
    return SOCKET_ERROR;
  }
  if (from) *from = src;
  if (fromLen) *fromLen = static_cast<int>(slen);
  return static_cast<int>(r);
}

// Returns how many slots were filled, 0 when nothing is waiting. A datagram too big for its slot
// still counts but gets len -1, so the caller must check each slot's len.
int SockRecvBatch(SOCKET s, RxSlot* slots, int count) {
  if (NoSocket(s)) return SOCKET_ERROR;
  if (count > RX_BATCH_MAX) count = RX_BATCH_MAX;
  if (count <= 0) return 0;
  mmsghdr msgs[RX_BATCH_MAX];
  iovec iov[RX_BATCH_MAX];
  memset(msgs, 0, sizeof(mmsghdr) * static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    iov[i] = {slots[i].buf, static_cast<size_t>(slots[i].size)};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    // The kernel writes the sender straight into the slot, so the slots must stay in place during
    // the call.
    msgs[i].msg_hdr.msg_name = &slots[i].from;
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  }
  int n = ::recvmmsg(s, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return Track(-1);
  }
  for (int i = 0; i < n; i++)
    slots[i].len = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? -1 : static_cast<int>(msgs[i].msg_len);
  return n;
}

// Sends the leading run of slots that have a destination and returns how many went out, which can
// be fewer than count. With five slots and address 0 in the third, at most two are sent; a call
// starting at that third slot fails with WSAEADDRNOTAVAIL.
int SockSendBatch(SOCKET s, const TxSlot* slots, int count) {
  if (NoSocket(s)) return SOCKET_ERROR;
  if (count > TX_BATCH_MAX) count = TX_BATCH_MAX;
  mmsghdr msgs[TX_BATCH_MAX];
  iovec iov[TX_BATCH_MAX];
  int n = 0;
  for (; n < count; n++) {
    const sockaddr_in* to = slots[n].to;
    if (to->sin_family == AF_INET && to->sin_addr.s_addr == INADDR_ANY) break;
    iov[n] = {const_cast<uint8_t*>(slots[n].buf), static_cast<size_t>(slots[n].len)};
    msgs[n] = {};
    msgs[n].msg_hdr.msg_iov = &iov[n];
    msgs[n].msg_hdr.msg_iovlen = 1;
    msgs[n].msg_hdr.msg_name = const_cast<sockaddr_in*>(to);
    msgs[n].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  }
  if (n == 0) {
    // An empty batch is no error; otherwise n is 0 because the very first slot has no destination.
    if (count <= 0) return 0;
    lastError = WSAEADDRNOTAVAIL;
    return SOCKET_ERROR;
  }
  // sendmmsg reports an error only if the first message fails; a later failure just shortens the
  // count.
  return Track(::sendmmsg(s, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL));
}

int SockSend(SOCKET s, const void* buf, int len) {
  if (NoSocket(s)) return SOCKET_ERROR;
  return Track(static_cast<int>(::send(s, buf, static_cast<size_t>(len), MSG_NOSIGNAL)));
}

int SockRecv(SOCKET s, void* buf, int len) {
  // On a stream, 0 means the peer has closed its side; it is not recorded as an error.
  return Track(static_cast<int>(::recv(s, buf, static_cast<size_t>(len), 0)));
}

int SockConnect(SOCKET s, const sockaddr_in* to) {
  return Track(::connect(s, reinterpret_cast<const sockaddr*>(to), sizeof(*to)));
}

// Bounds a connect by switching the socket to non-blocking and polling it. The original flags are
// restored on both outcomes, and after a failure the socket is still open and the caller's to
// close.
int SockConnectTimeout(SOCKET s, const sockaddr_in* to, int timeoutMs) {
  if (NoSocket(s)) return SOCKET_ERROR;
  int flags = Track(::fcntl(s, F_GETFL, 0));
  if (flags < 0) return SOCKET_ERROR;
  if (Track(::fcntl(s, F_SETFL, flags | O_NONBLOCK)) < 0) return SOCKET_ERROR;
  int r = ::connect(s, reinterpret_cast<const sockaddr*>(to), sizeof(*to));
  // err carries the outcome from here on, since the later calls may change errno.
  int err = r == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, timeoutMs); while (n < 0 && errno == EINTR);  // a signal is no time-out
    if (n == 0) {
      err = ETIMEDOUT;
    } else if (n < 0) {
      err = errno;
    } else {
      socklen_t len = sizeof(err);
      // Writable means only that the attempt has ended. SO_ERROR replaces EINPROGRESS in err with
      // the result: 0 when connected, otherwise the reason, such as ECONNREFUSED.
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    }
  }
  ::fcntl(s, F_SETFL, flags);
  if (err == 0) return 0;
  lastError = SockErrorFromErrno(err);
  return SOCKET_ERROR;
}

int SockConnectStart(SOCKET s, const sockaddr_in* to) {
  if (NoSocket(s)) return SOCKET_ERROR;
  if (::connect(s, reinterpret_cast<const sockaddr*>(to), sizeof(*to)) == 0) return 0;
  if (errno == EINPROGRESS) return 1;
  lastError = SockErrorFromErrno(errno);
  return SOCKET_ERROR;
}

int SockConnectResult(SOCKET s) {
  if (NoSocket(s)) return SOCKET_ERROR;
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  if (err == 0) return 0;
  lastError = SockErrorFromErrno(err);
  return SOCKET_ERROR;
}

int SockPeek(SOCKET s, void* buf, int len) {
  // MSG_PEEK leaves the data queued, so the next read returns the same bytes again.
  return Track(static_cast<int>(::recv(s, buf, static_cast<size_t>(len), MSG_PEEK)));
}

int SockListen(SOCKET s, int backlog) { return Track(::listen(s, backlog)); }

SOCKET SockAccept(SOCKET s, sockaddr_in* from) {
  sockaddr_in src{};
  socklen_t slen = sizeof(src);
  // The accepted connection needs the same move as a new socket, because accept4 also hands out
  // the lowest free number.
  int c = AboveStdStreams(Track(::accept4(s, reinterpret_cast<sockaddr*>(&src), &slen, SOCK_CLOEXEC)));
  if (c < 0) return INVALID_SOCKET;
  if (from) *from = src;
  return c;
}

// Both values must already be in network order; nothing is swapped here.
sockaddr_in MakeAddr(uint32_t ipNet, uint16_t portNet) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ipNet;
  a.sin_port = portNet;
  return a;
}

const char* DottedIp(uint32_t ipNet, char* out) {
  in_addr a{};
  a.s_addr = ipNet;
  if (!inet_ntop(AF_INET, &a, out, INET_ADDRSTRLEN)) *out = '\0';
  return out;
}

int ParseDottedIp(const char* text, uint32_t* ipNet) {
  in_addr a{};
  // inet_pton returns 1 only for a complete dotted address; for other text *ipNet stays untouched.
  if (!text || inet_pton(AF_INET, text, &a) != 1) return -1;
  *ipNet = a.s_addr;
  return 0;
}

int ResolveHostIPv4(const char* name, uint32_t* out, int max) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (!name || getaddrinfo(name, nullptr, &hints, &res) != 0) {
    lastError = WSAHOST_NOT_FOUND;
    return -1;
  }
  int n = 0;
  for (addrinfo* p = res; p && n < max; p = p->ai_next) {
    uint32_t ip = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
    bool seen = false;
    // Repeated addresses are skipped, so max limits distinct ones and the first occurrence sets
    // the order.
    for (int i = 0; i < n; i++) seen = seen || out[i] == ip;
    if (!seen) out[n++] = ip;
  }
  freeaddrinfo(res);
  return n;
}
