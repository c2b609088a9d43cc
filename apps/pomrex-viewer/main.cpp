// pomrex-viewer: speaks the viewer protocol to the service as an outside peer would and
// prints what comes back. See UsageText() in options.cpp for the command line.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/flags.h"
#include "frame.h"
#include "names.h"
#include "options.h"
#include "print.h"
#include "requests.h"
#include "settings_cmd.h"
#include "udp.h"

namespace {

constexpr size_t kRecvBuffer = 65536;  // any UDP datagram, so oversized replies show too

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopRequested = 0;

void OnStopSignal(int) { stopRequested = 1; }

// SIGINT and SIGTERM end the wait (poll returns EINTR) rather than the process, so that
// a listener stopped by a script still reports by its exit status.
void CatchStopSignals() {
  struct sigaction sa{};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// What the wait saw.
struct Outcome {
  bool timed = true;  // false: the wait had no deadline (a listen ended by a signal)
  int received = 0;
  std::vector<bool> expectSeen;  // one per Options::expect entry
  std::string unreachable;       // the closed address, when an ICMP error came back
};

bool AllExpectedSeen(const Outcome& o) {
  for (bool seen : o.expectSeen)
    if (!seen) return false;
  return true;
}

void Note(const viewer::Options& opt, Outcome* o, const viewer::Message& m) {
  ++o->received;
  for (size_t i = 0; i < opt.expect.size(); ++i)
    if (m.type == opt.expect[i]) o->expectSeen[i] = true;
}

// --expect and --count each end the wait; whichever is met first.
bool Done(const viewer::Options& opt, const Outcome& o) {
  return (!opt.expect.empty() && AllExpectedSeen(o)) ||
         (opt.count > 0 && o.received >= opt.count);
}

void PrintArrival(const viewer::Options& opt, const uint8_t* data, size_t len,
                  const sockaddr_in& from, const char* via, const viewer::Message& m) {
  const viewer::Arrival a{data, len, viewer::AddressText(from), via};
  const std::string text = opt.json ? viewer::FormatJson(a, m) : viewer::FormatHuman(a, m, opt.hex);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);  // scripts read the lines while the program still runs
}

// Reads what arrives on the two sockets until the deadline (none: forever), a stop
// signal, a closed service port, or what --count / --expect wait for.
Outcome ReceiveLoop(const viewer::Options& opt, int replyFd, int listenFd, bool forever) {
  Outcome o;
  o.expectSeen.assign(opt.expect.size(), false);
  o.timed = !forever;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(opt.waitMs);
  std::vector<uint8_t> buf(kRecvBuffer);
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
  if (nfds == 0) return o;
  while (!stopRequested) {
    int timeout = -1;
    if (!forever) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(left);
    }
    const int r = poll(fds, nfds, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "pomrex-viewer: poll: %s\n", std::strerror(errno));
      break;
    }
    for (int i = 0; i < nfds; ++i) {
      if ((fds[i].revents & POLLERR) && viewer::TakePortUnreachable(fds[i].fd, &o.unreachable))
        return o;
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) continue;  // nothing after all
      const viewer::Message m = viewer::DecodeMessage(buf.data(), static_cast<size_t>(n));
      PrintArrival(opt, buf.data(), static_cast<size_t>(n), from, via[i], m);
      Note(opt, &o, m);
      if (Done(opt, o)) return o;
    }
  }
  return o;
}

// The exit status for what the wait saw, with a note on stderr when it fell short.
int Judge(const viewer::Options& opt, const Outcome& o) {
  const std::string within = o.timed ? " within " + std::to_string(opt.waitMs) + " ms" : "";
  if (!o.unreachable.empty()) {
    std::fprintf(stderr, "pomrex-viewer: nothing listens on %s (ICMP port unreachable)\n",
                 o.unreachable.c_str());
    return viewer::kExitUnreachable;
  }
  if (!opt.expect.empty()) {
    if (AllExpectedSeen(o)) return viewer::kExitOk;
    std::string missing;
    for (size_t i = 0; i < opt.expect.size(); ++i) {
      if (o.expectSeen[i]) continue;
      if (!missing.empty()) missing += ", ";
      missing += std::string(viewer::TypeName(opt.expect[i])) + " (" +
                 std::to_string(opt.expect[i]) + ")";
    }
    std::fprintf(stderr, "pomrex-viewer: no %s%s\n", missing.c_str(), within.c_str());
    return viewer::kExitNothing;
  }
  if (opt.count > 0 && o.received < opt.count) {
    std::fprintf(stderr, "pomrex-viewer: %d of %d messages%s\n", o.received, opt.count,
                 within.c_str());
    return viewer::kExitNothing;
  }
  if (o.received == 0) {
    std::fprintf(stderr, "pomrex-viewer: nothing arrived%s\n", within.c_str());
    return viewer::kExitNothing;
  }
  return viewer::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  viewer::Options opt;
  const int parsed = viewer::ParseOptions(argc, argv, &opt);
  if (parsed == cli::FLAGS_HELP) return viewer::kExitOk;
  if (parsed != cli::FLAGS_OK) return viewer::kExitUsage;
  std::string err;
  if (opt.command == "settings") return viewer::RunSettings(opt);
  std::vector<uint8_t> request;
  if (!viewer::BuildRequest(opt, &request, &err)) {
    std::fprintf(stderr, "pomrex-viewer: %s (try --help)\n", err.c_str());
    return viewer::kExitUsage;
  }
  if (request.empty() && opt.viewerPort == 0) {
    std::fprintf(stderr, "pomrex-viewer: listen needs a viewer port (not --port 0)\n");
    return viewer::kExitUsage;
  }
  in_addr serviceAddr{};
  if (!viewer::ResolveIPv4(opt.serviceHost, &serviceAddr)) {
    std::fprintf(stderr, "pomrex-viewer: no IPv4 address for '%s'\n", opt.serviceHost.c_str());
    return viewer::kExitUsage;
  }
  CatchStopSignals();

  // Both sockets are bound before the request goes out, so that an indication the
  // service sends at once (the address indication after a hello) is not missed.
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  int listenFd = -1;
  if (opt.viewerPort != 0) {
    listenFd = viewer::OpenBoundUdp(loopback, opt.viewerPort, &err);
    if (listenFd < 0) {
      std::fprintf(stderr, "pomrex-viewer: viewer port: %s\n", err.c_str());
      return viewer::kExitSocket;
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
      return viewer::kExitSocket;
    }
    viewer::ReportIcmpErrors(replyFd);  // without it a closed port just looks silent
    if (!opt.json && opt.proxyGiven && opt.proxyUser.empty() && !opt.passwordGiven) {
      std::printf("-> %s to %s:%u (%zu bytes, proxy without credentials)\n", viewer::TypeName(request[5]),
                  opt.serviceHost.c_str(), opt.servicePort, request.size());
      std::fflush(stdout);
    } else if (!opt.json && (opt.proxyGiven || opt.passwordGiven)) {
      // The request carries a password (the camera's or the proxy's): its bytes are not shown.
      std::printf("-> %s to %s:%u (%zu bytes, %s)\n", viewer::TypeName(request[5]), opt.serviceHost.c_str(),
                  opt.servicePort, request.size(), opt.proxyGiven && !opt.proxyUser.empty() ? "proxy credentials set" : "password not shown");
      std::fflush(stdout);
    } else if (!opt.json) {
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
      return viewer::kExitSocket;
    }
  }

  int status = viewer::kExitOk;
  if (!request.empty() && opt.waitMs == 0 && opt.waitGiven) {
    // Send only: nothing is waited for.
  } else {
    const bool forever = opt.command == "listen" && !opt.waitGiven;
    status = Judge(opt, ReceiveLoop(opt, replyFd, listenFd, forever));
  }
  if (replyFd >= 0) close(replyFd);
  if (listenFd >= 0) close(listenFd);
  return status;
}
