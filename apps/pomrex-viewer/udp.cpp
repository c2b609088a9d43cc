/*
 * Wraps the IPv4 UDP calls the viewer needs: opening and binding a socket, resolving a host,
 * sending a datagram and learning that a port is closed. ReportIcmpErrors has to be called on a
 * socket before the send whose failure matters; TakePortUnreachable can then fetch the queued
 * error after poll signals POLLERR.
 */
#include "udp.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace viewer {

// Port 0 asks the kernel for a free port. On success the caller owns the descriptor and must close
// it.
int OpenBoundUdp(in_addr addr, uint16_t port, std::string* err) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *err = "bind " + AddressText(sa) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

bool ResolveIPv4(const std::string& host, in_addr* out) {
  // A dotted address is taken as it is, without a name lookup.
  if (inet_pton(AF_INET, host.c_str(), out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // For a name with several addresses only the first result is used.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

std::string AddressText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

bool ReportIcmpErrors(int fd) {
  const int on = 1;
  return setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
}

bool TakePortUnreachable(int fd, std::string* where) {
  char data[256];
  char control[512];
  sockaddr_in offender{};
  // The returned payload is not looked at, so it does not matter if a long datagram is cut to 256
  // bytes.
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_name = &offender;
  msg.msg_namelen = sizeof offender;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // An empty queue fails at once instead of blocking. Each call removes one error, even when it
  // turns out to be of another kind and the result is false.
  if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
    sock_extended_err ee;
    // Copied out because the control buffer is a plain char array with no promised alignment for
    // the struct.
    std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
    if (ee.ee_origin == SO_EE_ORIGIN_ICMP && ee.ee_type == ICMP_DEST_UNREACH &&
        ee.ee_code == ICMP_PORT_UNREACH) {
      // msg_name holds the destination of the datagram that bounced.
      *where = AddressText(offender);
      return true;
    }
  }
  return false;
}

bool SendTo(int fd, const uint8_t* data, size_t len, in_addr addr, uint16_t port,
            std::string* err) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = addr;
  to.sin_port = htons(port);
  const ssize_t n = sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (n == static_cast<ssize_t>(len)) return true;
  *err = "send to " + AddressText(to) + ": " +
         (n < 0 ? std::strerror(errno) : "sent " + std::to_string(n) + " bytes only");
  return false;
}

}  // namespace viewer
