// Opens one HTTP tunnel the way the service does and sends a frame around it: a test
// tool for the end-to-end scripts. With --serve it also plays the tunnel server on that
// address: every POST is answered at once (a proxy relays the streamed body only after
// that), the GET with 200, and each data frame that arrives on the POST goes back on
// the GET. Proxy credentials come from the environment (POMREX_PROXY_CREDENTIALS,
// "user:password"), never from the command line.
//
// Output: "tunnel open", then "echo ok" (exit 0); "tunnel refused" (exit 3); any other
// failure exits 1. Every log line of the transport goes to the console.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/flags.h"
#include "core/log.h"
#include "platform/net.h"
#include "platform/readset.h"
#include "platform/system.h"
#include "transport/tunnel.h"

namespace {

// Reads a request head; true when it is complete, its text in head.
bool ReadHead(int fd, std::string* head) {
  char c;
  while (head->size() < 8192 && recv(fd, &c, 1, 0) == 1) {
    *head += c;
    if (head->size() >= 4 && head->compare(head->size() - 4, 4, "\r\n\r\n") == 0) return true;
  }
  return false;
}

bool RecvAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The tunnel server: one tunnel, echoing data frames from the POST onto the GET.
void Serve(int listener) {
  const char ok[] = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
  // A proxy opens its two upstream connections side by side: either may come first.
  int post = -1, get = -1;
  for (int i = 0; i < 2; i++) {
    const int fd = accept(listener, nullptr, nullptr);
    std::string head;
    if (fd < 0 || !ReadHead(fd, &head)) return;
    (head.compare(0, 5, "POST ") == 0 ? post : get) = fd;
  }
  if (post < 0 || get < 0) return;
  send(post, ok, sizeof ok - 1, MSG_NOSIGNAL);
  send(get, ok, sizeof ok - 1, MSG_NOSIGNAL);
  for (;;) {
    uint8_t frame[TUNNEL_FRAME_HEAD + UINT16_MAX];
    if (!RecvAll(post, frame, TUNNEL_BARE_FRAME)) break;
    if (TunnelFrameBare(frame[0])) {
      if (frame[0] == REQ_CLOSE) break;
      continue;
    }
    if (!RecvAll(post, frame + TUNNEL_BARE_FRAME, TUNNEL_FRAME_HEAD - TUNNEL_BARE_FRAME)) break;
    ByteReader r(frame, TUNNEL_FRAME_HEAD);
    TunnelFrameHead h;
    ReadTunnelFrameHead(r, &h);
    if (!RecvAll(post, frame + TUNNEL_FRAME_HEAD, h.length)) break;
    if (send(get, frame, TUNNEL_FRAME_HEAD + h.length, MSG_NOSIGNAL) < 0) break;
  }
  close(get);
  close(post);
}

int Listen(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  uint32_t ip = 0;
  if (ParseDottedIp(host.c_str(), &ip) != 0) return -1;
  sockaddr_in a = MakeAddr(ip, htons(static_cast<uint16_t>(port)));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) return -1;
  return fd;
}

void PrintUsage() { fputs("usage: tunnel-probe --relay IP:PORT [--serve] [--proxy HOST:PORT]\n", stdout); }

}  // namespace

int main(int argc, char** argv) {
  std::string relay, proxy;
  int relayPort = 0, proxyPort = 0;
  bool serve = false;
  cli::Flags f("tunnel-probe", PrintUsage);
  f.Value("--relay", [&](const char* v) {
    std::string why;
    return cli::ParseHostPort(v, &relay, &relayPort, &why) || f.Fail("--relay: " + why);
  });
  f.Value("--proxy", [&](const char* v) {
    std::string why;
    return cli::ParseHostPort(v, &proxy, &proxyPort, &why) || f.Fail("--proxy: " + why);
  });
  f.Switch("--serve", [&] { serve = true; });
  const int rv = f.Parse(argc, argv);
  if (rv == cli::FLAGS_HELP) return 0;
  if (rv != cli::FLAGS_OK) return 2;
  if (relay.empty()) return f.Fail("--relay is required"), 2;
  logSinks = LOG_SINK_CONSOLE;
  logCategories = 0xFFFFFFFFu;

  if (serve) {
    int listener = Listen(relay, relayPort);
    if (listener < 0) {
      perror("tunnel-probe: listen");
      return 1;
    }
    std::thread(Serve, listener).detach();
  }
  const char* credentials = getenv("POMREX_PROXY_CREDENTIALS");
  Tunnel* t = open_http_tunnel(relay.c_str(), relayPort, proxy.empty() ? nullptr : proxy.c_str(), proxyPort,
                               proxy.empty() ? nullptr : credentials, proxy.empty() ? nullptr : "Pelkor-P2Pc");
  if (!t) {
    printf("\ntunnel refused\n");
    return 3;
  }
  printf("\ntunnel open\n");
  const char ping[] = "ping through the tunnel";
  int rc = 1;
  if (tunnel_write_media_data(t, ping, sizeof ping) == 1) {
    TunnelTransport* io = TunnelIo(t);
    for (int turn = 0; turn < 50 && rc != 0; turn++) {
      ReadSet set;
      ReadSetZero(&set);
      ReadSetAdd(&set, io->in_fd);
      // A frame may already wait in the reader's buffer, behind the one read last.
      if (!tunnel_frame_buffered(t) && SockSelect(io->in_fd + 1, &set, 200000) != 1) continue;
      const int n = tunnel_read(t);
      if (n < 0) break;
      if (n == static_cast<int>(sizeof ping) && memcmp(io->buf, ping, sizeof ping) == 0) rc = 0;
    }
  }
  printf(rc == 0 ? "\necho ok\n" : "\necho failed\n");
  {
    std::lock_guard<std::mutex> lock(ServiceMutex());
    UnlinkTunnel(t);
  }
  tunnel_destroy(t);
  return rc;
}
