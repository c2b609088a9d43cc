// The media-relay benchmark's own programs, one binary:
//
//   relay-bench forward LISTEN_IP:PORT TO_IP:PORT
//       the bare forwarder: recvfrom, strip the 4-byte relay header, sendto; the baseline.
//   relay-bench run CAMERA_IP:PORT FORWARDER_IP:PORT SERVICE_PID SIZE
//       the player and the camera stand-in: sets up RTP through the RTSP proxy on
//       127.0.0.1:554 with a UDP sink on the player's port, prints "rtsp ready port=N",
//       reads "go SERVICE_IP:PORT FORWARDER_PID" (the service's media socket and the
//       forwarder sending to the sink) from standard input, takes the camera's
//       address and sends relay packets of SIZE bytes through the service, then through
//       the forwarder. Prints "result PATH SIZE FIGURE VALUE" lines. FORWARDER "-": the
//       service only (FORWARDER_PID then 0); CAMERA_IP:PORT is then only the sender's own
//       address (port 0: any), as when the service's media socket is a relay's source port.
//
// Every packet carries the step it belongs to, its number and its send time, so the sink
// counts losses per step and the latency of each packet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>

namespace {

uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

bool ParseAddr(const std::string& text, sockaddr_in* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(atoi(text.c_str() + colon + 1)));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

int UdpBound(const sockaddr_in& at) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  const int big = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  if (bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int Forward(const std::string& listen, const std::string& to) {
  sockaddr_in at{}, dest{};
  if (!ParseAddr(listen, &at) || !ParseAddr(to, &dest)) return 2;
  const int s = UdpBound(at);
  if (s < 0) return 1;
  printf("ready\n");
  fflush(stdout);
  uint8_t buf[2048];
  for (;;) {
    const ssize_t n = recvfrom(s, buf, sizeof(buf), 0, nullptr, nullptr);
    if (n <= 4) continue;
    sendto(s, buf + 4, static_cast<size_t>(n - 4), 0, reinterpret_cast<sockaddr*>(&dest), sizeof(dest));
  }
}

// One RTSP exchange on a connected socket: the answer's head and body.
std::string Rtsp(int fd, const std::string& request) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string in;
  char buf[4096];
  for (;;) {
    const size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t body = 0;
      const size_t cl = in.find("Content-Length:");
      if (cl != std::string::npos && cl < end) body = strtoul(in.c_str() + cl + 15, nullptr, 10);
      if (in.size() >= end + 4 + body) return in;
    }
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return in;
    in.append(buf, static_cast<size_t>(n));
  }
}

// What the sink heard: per step the count, and the latency of every packet in ns.
struct Sink {
  int sock = -1;
  std::atomic<uint32_t> step{0};
  std::atomic<uint64_t> count{0};
  uint64_t latency[4096];  // only while recordLatency
  std::atomic<size_t> latencyCount{0};
  std::atomic<bool> recordLatency{false};
  std::atomic<bool> stop{false};
};

// The payload after the 12-byte RTP header: step, number, send time.
constexpr int RTP_HEADER = 12;
constexpr int MARK_LEN = 16;

void SinkLoop(Sink* sink) {
  uint8_t buf[2048];
  timeval tv{0, 100000};
  setsockopt(sink->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  while (!sink->stop) {
    const ssize_t n = recv(sink->sock, buf, sizeof(buf), 0);
    if (n < RTP_HEADER + MARK_LEN) continue;
    const uint64_t now = NowNs();
    uint32_t step;
    uint64_t sent;
    memcpy(&step, buf + RTP_HEADER, 4);
    memcpy(&sent, buf + RTP_HEADER + 8, 8);
    if (step != sink->step.load()) continue;
    sink->count++;
    const size_t at = sink->latencyCount.load();
    if (sink->recordLatency && at < sizeof(sink->latency) / sizeof(sink->latency[0])) {
      sink->latency[at] = now - sent;
      sink->latencyCount.store(at + 1);
    }
  }
}

long CpuTicks(int pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char text[1024] = {};
  const size_t n = fread(text, 1, sizeof(text) - 1, f);
  fclose(f);
  text[n] = 0;
  const char* p = strrchr(text, ')');
  if (!p) return -1;
  long utime = 0, stime = 0;
  // Fields after the name: state is field 3, utime 14, stime 15.
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2) return -1;
  return utime + stime;
}

struct Sender {
  int sock;
  sockaddr_in to;
  uint8_t seq = 0;
  uint16_t rtpSeq = 0;
};

// Sends `count` packets of `size` bytes (relay header included) at `rate` per second for
// step `step`; returns how many the socket took.
uint64_t SendStep(Sender* s, uint32_t step, int size, uint64_t rate, uint64_t count) {
  uint8_t pkt[2048] = {};
  pkt[0] = 2;  // video RTP
  pkt[1] = 2;  // data
  uint8_t* rtp = pkt + 4;
  rtp[0] = 0x80;
  rtp[1] = 96;
  const uint64_t start = NowNs();
  const uint64_t gap = 1000000000ULL / rate;
  uint64_t sent = 0;
  for (uint64_t i = 0; i < count; i++) {
    const uint64_t due = start + i * gap;
    while (NowNs() < due) {
    }
    pkt[2] = s->seq++;
    rtp[2] = static_cast<uint8_t>(s->rtpSeq >> 8);
    rtp[3] = static_cast<uint8_t>(s->rtpSeq++);
    const uint64_t now = NowNs();
    memcpy(rtp + RTP_HEADER, &step, 4);
    memcpy(rtp + RTP_HEADER + 4, &i, 4);
    memcpy(rtp + RTP_HEADER + 8, &now, 8);
    if (sendto(s->sock, pkt, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&s->to), sizeof(s->to)) ==
        size)
      sent++;
  }
  return sent;
}

void Result(const char* path, int size, const char* figure, double value) {
  printf("result %s %d %s %.3f\n", path, size, figure, value);
  fflush(stdout);
}

constexpr uint64_t CPU_RATE_LOW = 20000, CPU_RATE_HIGH = 50000;

// The sweep, the CPU figure and the latency figure of one path and one size.
void MeasurePath(const char* path, Sender* s, Sink* sink, int size, int pid, uint32_t* step) {
  const uint64_t rates[] = {5000, 10000, 20000, 30000, 40000, 50000, 60000, 70000, 80000, 90000, 100000, 120000,
                            140000, 160000, 200000, 250000};
  uint64_t best = 0;
  int failures = 0;
  for (uint64_t rate : rates) {
    const uint64_t count = rate / 4;  // a quarter of a second a step
    sink->count = 0;
    sink->step = ++*step;
    SendStep(s, *step, size, rate, count);
    usleep(150000);
    const double loss = 1.0 - static_cast<double>(sink->count.load()) / static_cast<double>(count);
    if (loss <= 0.001) {
      best = rate;
      failures = 0;
    } else if (++failures == 2) {
      break;  // two lossy steps in a row: the top is passed
    }
  }
  Result(path, size, "lossless_rate", static_cast<double>(best));

  // CPU per datagram at rates both paths carry: a moderate one, where a datagram mostly
  // arrives alone, and a high one, where they queue.
  for (const uint64_t cpuRate : {CPU_RATE_LOW, CPU_RATE_HIGH}) {
    const uint64_t cpuCount = cpuRate;  // a second each: the window lives about 14 s
    sink->count = 0;
    sink->step = ++*step;
    const long t0 = CpuTicks(pid);
    SendStep(s, *step, size, cpuRate, cpuCount);
    usleep(200000);
    const long t1 = CpuTicks(pid);
    const double us = static_cast<double>(t1 - t0) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
    char figure[48];
    snprintf(figure, sizeof figure, "cpu_us_per_datagram_at_%llu", static_cast<unsigned long long>(cpuRate));
    Result(path, size, figure, us / static_cast<double>(cpuCount));
  }

  // Latency at 1000 datagrams/s.
  sink->count = 0;
  sink->latencyCount = 0;
  sink->recordLatency = true;
  sink->step = ++*step;
  SendStep(s, *step, size, 1000, 2000);
  usleep(200000);
  sink->recordLatency = false;
  uint64_t* l = sink->latency;
  const size_t n = sink->latencyCount.load();
  if (n == 0) return;
  std::sort(l, l + n);
  Result(path, size, "latency_p50_us", static_cast<double>(l[n / 2]) / 1000.0);
  Result(path, size, "latency_p99_us", static_cast<double>(l[n * 99 / 100]) / 1000.0);
}

int Run(const std::string& camera, const std::string& forwarder, int svcPid, int size) {
  sockaddr_in camAt{}, fwdAt{};
  const bool withForwarder = forwarder != "-";
  if (!ParseAddr(camera, &camAt) || (withForwarder && !ParseAddr(forwarder, &fwdAt))) return 2;
  Sink sink;
  uint16_t rtpPort = 0;
  int rtcp = -1;
  for (uint16_t p = 40000; p < 41000 && sink.sock < 0; p += 2) {
    // Any address: the service sends the player's media to its own binding address.
    sockaddr_in a{AF_INET, htons(p), {htonl(INADDR_ANY)}, {}};
    sockaddr_in b{AF_INET, htons(static_cast<uint16_t>(p + 1)), {htonl(INADDR_ANY)}, {}};
    const int s = UdpBound(a);
    if (s < 0) continue;
    rtcp = UdpBound(b);
    if (rtcp < 0) {
      close(s);
      continue;
    }
    sink.sock = s;
    rtpPort = p;
  }
  if (sink.sock < 0) return 1;

  const int rtsp = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in proxy{AF_INET, htons(554), {htonl(INADDR_LOOPBACK)}, {}};
  if (connect(rtsp, reinterpret_cast<sockaddr*>(&proxy), sizeof(proxy)) != 0) return 1;
  const std::string url = "rtsp://127.0.0.1:554/live";
  std::string a = Rtsp(rtsp, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
  a = Rtsp(rtsp, "SETUP " + url + "/trackID=1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/UDP;unicast;client_port=" +
                     std::to_string(rtpPort) + "-" + std::to_string(rtpPort + 1) + "\r\n\r\n");
  const size_t sp = a.find("Session:");
  if (sp == std::string::npos) {
    fprintf(stderr, "SETUP has no session: %s\n", a.c_str());
    return 1;
  }
  std::string session = a.substr(sp + 8, a.find_first_of(";\r", sp) - sp - 8);
  session.erase(0, session.find_first_not_of(' '));
  a = Rtsp(rtsp, "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n");
  if (a.find(" 200 ") == std::string::npos) {
    fprintf(stderr, "PLAY: %s\n", a.c_str());
    return 1;
  }
  printf("rtsp ready port=%u\n", rtpPort);
  fflush(stdout);

  std::string word, service;
  int fwdPid = 0;
  std::cin >> word >> service >> fwdPid;
  sockaddr_in svcAt{};
  if (word != "go" || !ParseAddr(service, &svcAt)) return 2;
  int cam = -1;
  for (int i = 0; i < 100 && cam < 0; i++) {  // the camera's socket may linger a moment
    cam = UdpBound(camAt);
    if (cam < 0) usleep(50000);
  }
  if (cam < 0) {
    fprintf(stderr, "cannot bind the camera's address: %s\n", strerror(errno));
    return 1;
  }
  std::thread sinkThread(SinkLoop, &sink);
  uint32_t step = 0;
  // The service first: with the camera gone its keep-alives go unanswered, and the
  // window closes some 14 s after the play.
  Sender viaService{cam, svcAt};
  MeasurePath("service", &viaService, &sink, size, svcPid, &step);
  if (withForwarder) {
    Sender viaForwarder{cam, fwdAt};
    MeasurePath("forwarder", &viaForwarder, &sink, size, fwdPid, &step);
  }
  sink.stop = true;
  sinkThread.join();
  close(rtsp);
  close(rtcp);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "forward" && argc == 4) return Forward(argv[2], argv[3]);
  if (mode == "run" && argc == 6) return Run(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]));
  fprintf(stderr,
          "usage: relay-bench forward LISTEN_IP:PORT TO_IP:PORT\n"
          "       relay-bench run CAMERA_IP:PORT FORWARDER_IP:PORT SERVICE_PID SIZE\n");
  return 2;
}
