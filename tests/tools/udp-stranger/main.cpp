// udp-stranger: an attacker on the network, for the end-to-end tests. From an address
// that is neither camera nor rendezvous server it sprays forged datagrams of every kind
// the service acts on at every UDP port a running pomrexd has open, over and over, so a
// test can show that none of them is acted on.
//
//   udp-stranger --pid PID [--from ADDR] [--cam ID9] [--seconds S] [--interval-ms N]
//
// The ports are read from /proc (the sockets of PID and the namespace's UDP table) and
// read again before every round, so sockets the service opens later are reached too.
// Injected media carries the marker "STRANGE!" first in its payload, so a packet filter
// can tell whether any of it reached the player. Exit status: 0 after S seconds, or when
// PID ends; 1 when the source socket cannot be made; 2 for a bad command line.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/cam_id.h"
#include "common/flags.h"
#include "core/packet.h"
#include "platform/random.h"

namespace {
const char* kUsage =
    "Usage: udp-stranger --pid PID [--from ADDR] [--cam ID9] [--seconds S] [--interval-ms N]\n"
    "Sprays forged P2P, rendezvous and relay datagrams at every UDP port of process PID.\n"
    "  --from ADDR       source address (default 127.0.0.66)\n"
    "  --cam ID9         camera id put into forged location and port answers (default 001002003)\n"
    "  --seconds S       how long to spray (default 30)\n"
    "  --interval-ms N   pause between rounds (default 20)\n"
    "--flag=value works as --flag value.\n";

struct Options {
  int pid = 0;
  uint32_t from = 0;
  uint8_t cam[3] = {0, 1, 2};
  int seconds = 30;
  int intervalMs = 20;
};

// FLAGS_OK, FLAGS_HELP or FLAGS_ERROR.
int ParseArgs(int argc, char** argv, Options* o) {
  inet_pton(AF_INET, "127.0.0.66", &o->from);
  cli::Flags f("udp-stranger", [] { fputs(kUsage, stdout); });
  f.Number("--pid", 1, 0x7FFFFFFF, [o](long v) { o->pid = static_cast<int>(v); });
  f.Number("--seconds", 1, 86400, [o](long v) { o->seconds = static_cast<int>(v); });
  f.Number("--interval-ms", 0, 60000, [o](long v) { o->intervalMs = static_cast<int>(v); });
  f.Value("--from", [&](const char* v) {
    return inet_pton(AF_INET, v, &o->from) == 1 || f.Fail(std::string("--from ") + v + ": not an IPv4 address");
  });
  f.Value("--cam", [&](const char* v) {
    return cli::ParseCamId9(v, o->cam) == 0 || f.Fail(std::string("--cam ") + v + ": want nine digits, groups 001..256");
  });
  const int rv = f.Parse(argc, argv);
  if (rv == cli::FLAGS_OK && o->pid == 0) return f.Fail("--pid is required"), cli::FLAGS_ERROR;
  return rv;
}

// The UDP sockets of pid: socket inodes from its descriptors, matched to the
// namespace's UDP table (local address and port, network order).
std::vector<sockaddr_in> TargetsOf(int pid) {
  std::set<std::string> inodes;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fdDir.c_str())) {
    while (dirent* de = readdir(d)) {
      char link[64] = {};
      std::string p = fdDir + "/" + de->d_name;
      ssize_t n = readlink(p.c_str(), link, sizeof(link) - 1);
      if (n > 9 && strncmp(link, "socket:[", 8) == 0) inodes.insert(std::string(link + 8, strlen(link) - 9));
    }
    closedir(d);
  }
  std::vector<sockaddr_in> out;
  std::ifstream udp("/proc/" + std::to_string(pid) + "/net/udp");
  std::string line;
  std::getline(udp, line);  // heading
  while (std::getline(udp, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (!inodes.count(inode)) continue;
    unsigned ip = 0, port = 0;
    if (sscanf(local.c_str(), "%8X:%4X", &ip, &port) != 2) continue;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The table prints the address as the host reads the network-order word.
    a.sin_addr.s_addr = ip == 0 ? htonl(INADDR_LOOPBACK) : ip;
    a.sin_port = htons(static_cast<uint16_t>(port));
    out.push_back(a);
  }
  return out;
}

using Datagram = std::vector<uint8_t>;

// A P2P packet of len bytes, scrambled with a random key; fill writes the body.
template <typename Fill>
Datagram Packet(int len, uint8_t op, uint8_t magic, Fill fill) {
  Datagram d(static_cast<size_t>(len));
  RandomBytes(d.data(), d.size());
  d[PKT_LENGTH] = static_cast<uint8_t>(len);
  d[PKT_OP] = op;
  d[PKT_VERSION] = 1;
  d[PKT_MAGIC] = magic;
  fill(d.data());
  EncryptPkt(d.data(), static_cast<uint16_t>(len));
  return d;
}

Datagram Relay(uint8_t type, uint8_t kind, const std::string& body) {
  Datagram d(4 + body.size());
  d[0] = type;
  d[1] = kind;
  d[2] = RandomU8();
  std::copy(body.begin(), body.end(), d.begin() + 4);
  return d;
}

// One round of forgeries. Identities and sequence numbers are random (or zero where
// zero is the attack); addresses named inside point at the stranger.
std::vector<Datagram> Forgeries(const Options& o, uint16_t myPortNet) {
  const uint8_t* cam = o.cam;
  const uint32_t me = o.from;
  auto camPacket = [&](uint8_t op, bool zeroId) {
    return Packet(32, op, IPC_MAGIC_ID, [&](uint8_t* p) {
      memcpy(p + 6, cam, 3);
      if (zeroId) memset(p + 9, 0, 4);
    });
  };
  std::vector<Datagram> v;
  for (uint8_t op : {Error_OP, CONTROL_NOTICE_OP, CLOSE_OP, CONF_OP, FAIL_OP, CHALLENGE_OP, LOGIN_OK_OP,
                     LOGIN_FAIL_OP, KEEP_ALIVE_RESP_OP, CONTROL_CONF_OP}) {
    v.push_back(camPacket(op, false));
  }
  v.push_back(camPacket(CLOSE_OP, true));
  // A greeting that would take the channel over (fast-connect version).
  v.push_back(Packet(32, HELLO_OP, IPC_MAGIC_ID, [&](uint8_t* p) {
    memcpy(p + 6, cam, 3);
    p[PKT_VERSION] = 0x22;
  }));
  // Rendezvous answers: our public address, the camera's location and its ports, all
  // naming the stranger.
  v.push_back(Packet(20, WAN_INFO_RESP_OP, P2PD_MAGIC_ID, [&](uint8_t* p) {
    memcpy(p + 6, &me, 4);
    memcpy(p + 10, &myPortNet, 2);
  }));
  v.push_back(Packet(36, LOCATE_CAM_REQ_OP, P2PD_MAGIC_ID, [&](uint8_t* p) {
    memcpy(p + 6, cam, 3);
    memcpy(p + 9, &me, 4);
    memset(p + 16, 0, 4);  // the freshest registration there can be
    p[24] = 10;
  }));
  for (uint8_t magic : {P2PD_MAGIC_ID, IPC_MAGIC_ID}) {
    v.push_back(Packet(44, PORT_INFO_RESP_OP, magic, [&](uint8_t* p) {
      memcpy(p + 6, cam, 3);
      memcpy(p + 9, &me, 4);
      memcpy(p + 13, &myPortNet, 2);
      memcpy(p + 15, &me, 4);
      memcpy(p + 19, &myPortNet, 2);
      p[27] = 10;
    }));
  }
  // Relay packets on a streaming channel.
  const std::string marker = "STRANGE!";
  v.push_back(Relay(2, 2, marker + std::string(40, 'x')));
  v.push_back(Relay(3, 2, marker + std::string(20, 'y')));
  v.push_back(Relay(1, 2,
                    "RTSP/1.0 200 OK\r\nCSeq: 0\r\nTransport: RTP/AVP;unicast;client_port=200-201;"
                    "server_port=300-301\r\n\r\n"));
  v.push_back(Datagram{0x01, 0x03});
  Datagram c = camPacket(CLOSE_OP, false);
  Datagram close(4 + c.size(), 0x99);
  std::copy(c.begin(), c.end(), close.begin() + 4);
  v.push_back(close);
  // What the service would take for media already flowing.
  v.push_back(Datagram{0x47});
  v.push_back(Datagram{0x21, 0x43, 0x65, 0x87});
  return v;
}

volatile sig_atomic_t stop = 0;
void OnSignal(int) { stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int rv = ParseArgs(argc, argv, &o);
  if (rv == cli::FLAGS_HELP) return 0;
  if (rv != cli::FLAGS_OK) return 2;
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = o.from;
  socklen_t len = sizeof(me);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&me), sizeof(me)) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&me), &len) != 0) {
    fprintf(stderr, "udp-stranger: cannot bind a socket on the source address: %s\n", strerror(errno));
    return 1;
  }
  char from[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &me.sin_addr, from, sizeof(from));
  printf("spraying from=%s:%u pid=%d\n", from, ntohs(me.sin_port), o.pid);
  fflush(stdout);

  const time_t end = time(nullptr) + o.seconds;
  unsigned long long sent = 0, rounds = 0;
  std::set<unsigned> seen;
  while (!stop && time(nullptr) < end && kill(o.pid, 0) == 0) {
    std::vector<sockaddr_in> targets = TargetsOf(o.pid);
    for (const sockaddr_in& t : targets) {
      if (seen.insert(ntohs(t.sin_port)).second) {
        printf("target port=%u\n", ntohs(t.sin_port));
        fflush(stdout);
      }
      for (const Datagram& d : Forgeries(o, me.sin_port)) {
        if (sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&t), sizeof(t)) > 0) sent++;
      }
    }
    rounds++;
    if (o.intervalMs > 0) usleep(static_cast<useconds_t>(o.intervalMs) * 1000);
  }
  printf("done rounds=%llu sent=%llu ports=%zu\n", rounds, sent, seen.size());
  return 0;
}
