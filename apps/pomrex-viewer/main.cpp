// pomrex-viewer: speaks the viewer protocol to the service as an outside peer would and
// prints what comes back. See UsageText() in options.cpp for the command line.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"
#include "names.h"
#include "options.h"
#include "print.h"
#include "requests.h"
#include "udp.h"

namespace {

constexpr int kExitRan = 0;
constexpr int kExitSocket = 1;
constexpr int kExitUsage = 2;
constexpr size_t kRecvBuffer = 65536;  // any UDP datagram, so oversized replies show too

using Clock = std::chrono::steady_clock;

void PrintArrival(const viewer::Options& opt, const uint8_t* data, size_t len,
                  const sockaddr_in& from, const char* via) {
  const viewer::Message m = viewer::DecodeMessage(data, len);
  const viewer::Arrival a{data, len, viewer::AddressText(from), via};
  const std::string text = opt.json ? viewer::FormatJson(a, m) : viewer::FormatHuman(a, m, opt.hex);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);  // scripts read the lines while the program still runs
}

// Reads what arrives on the two sockets until the deadline (none: forever) or until
// `count` messages have arrived.
void ReceiveLoop(const viewer::Options& opt, int replyFd, int listenFd, bool forever) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(opt.waitMs);
  std::vector<uint8_t> buf(kRecvBuffer);
  int received = 0;
  pollfd fds[2];
  int nfds = 0;
  const char* via[2];
  if (replyFd >= 0) {
    fds[nfds] = {replyFd, POLLIN, 0};
    via[nfds++] = "reply";
  }
  if (listenFd >= 0) {
    fds[nfds] = {listenFd, POLLIN, 0};
    via[nfds++] = "viewer_port";
  }
  if (nfds == 0) return;
  for (;;) {
    int timeout = -1;
    if (!forever) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      timeout = static_cast<int>(left);
    }
    const int r = poll(fds, nfds, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "pomrex-viewer: poll: %s\n", std::strerror(errno));
      return;
    }
    for (int i = 0; i < nfds; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) continue;  // a pending ICMP error, or nothing after all
      PrintArrival(opt, buf.data(), static_cast<size_t>(n), from, via[i]);
      if (opt.count > 0 && ++received >= opt.count) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  viewer::Options opt;
  std::string err;
  if (!viewer::ParseOptions(argc, argv, &opt, &err)) {
    std::fprintf(stderr, "pomrex-viewer: %s (see --help)\n", err.c_str());
    return kExitUsage;
  }
  if (opt.help) {
    std::fputs(viewer::UsageText(), stdout);
    return kExitRan;
  }
  std::vector<uint8_t> request;
  if (!viewer::BuildRequest(opt, &request, &err)) {
    std::fprintf(stderr, "pomrex-viewer: %s (see --help)\n", err.c_str());
    return kExitUsage;
  }
  in_addr serviceAddr{};
  if (!viewer::ResolveIPv4(opt.serviceHost, &serviceAddr)) {
    std::fprintf(stderr, "pomrex-viewer: no IPv4 address for '%s'\n", opt.serviceHost.c_str());
    return kExitUsage;
  }

  // Both sockets are bound before the request goes out, so that an indication the
  // service sends at once (the address indication after a hello) is not missed.
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  int listenFd = -1;
  if (opt.viewerPort != 0) {
    listenFd = viewer::OpenBoundUdp(loopback, opt.viewerPort, &err);
    if (listenFd < 0) {
      std::fprintf(stderr, "pomrex-viewer: viewer port: %s\n", err.c_str());
      return kExitSocket;
    }
  }
  int replyFd = -1;
  if (!request.empty()) {
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    replyFd = viewer::OpenBoundUdp(any, 0, &err);
    if (replyFd < 0) {
      std::fprintf(stderr, "pomrex-viewer: sending socket: %s\n", err.c_str());
      if (listenFd >= 0) close(listenFd);
      return kExitSocket;
    }
    if (!opt.json) {
      std::printf("-> %s to %s:%u (%zu bytes): %s\n",
                  opt.command == "raw" ? "raw bytes" : viewer::TypeName(request[5]),
                  opt.serviceHost.c_str(), opt.servicePort, request.size(),
                  viewer::ToHex(request.data(), request.size()).c_str());
      std::fflush(stdout);
    }
    if (!viewer::SendTo(replyFd, request.data(), request.size(), serviceAddr, opt.servicePort,
                        &err)) {
      std::fprintf(stderr, "pomrex-viewer: %s\n", err.c_str());
      close(replyFd);
      if (listenFd >= 0) close(listenFd);
      return kExitSocket;
    }
  }

  const bool forever = opt.command == "listen" && !opt.waitGiven;
  ReceiveLoop(opt, replyFd, listenFd, forever);
  if (replyFd >= 0) close(replyFd);
  if (listenFd >= 0) close(listenFd);
  return kExitRan;
}
