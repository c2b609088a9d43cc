/*
 * Runs the server: one loop polls the UDP sockets together with the tunnel server's. A datagram
 * goes from DrainSocket to HandleDatagram, which unscrambles and logs it and picks a handler by
 * opcode. Handlers that answer build a clear packet and pass it to SendAnswer, which applies the
 * port's faults and either sends it or parks it in g_pending. FlushPending, called at the top of
 * each round, sends what has fallen due and tells poll how long it may sleep. Listeners, waiting
 * answers and options are plain globals, used without locks.
 */
#include "server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../shared/camera_link.h"
#include "../shared/peer_signals.h"
#include "../shared/tunnel_server.h"
#include "broker.h"
#include "camera_table.h"
#include "core/packet.h"
#include "relay_request.h"
#include "replies.h"
#include "settings_link.h"
#include "sim_clock.h"
#include "sim_io.h"
#include "sim_log.h"

namespace {

constexpr int RX_BUF_SIZE = 2048;     // the largest datagram the service sends or reads
constexpr int PENDING_MAX = 1024;     // delayed answers waiting at once
constexpr int HEADER_MIN_LEN = 8;     // header bytes 0..5 survive unscrambling only from 8 on
// The smallest lengths count pad and checksum too: bytes 0..8 plus 2 make 11, and for the
// authentication request below bytes 0..83 plus 2 make 86.
constexpr int LOCATE_MIN_LEN = 11;    // cam_id at 6..8
constexpr int AUTH_MIN_LEN = 86;      // texts up to byte 83



// An answer held back by a delay. It keeps the scrambled bytes and the finished log line, so
// nothing is computed again when it goes out and the tx line appears at the real time of sending.
struct PendingReply {
  int64_t dueMs;
  // Points into g_listeners, whose entries stay in place while the loop runs.
  const Listener* from;
  sockaddr_in to;
  uint8_t bytes[SIM_MAX_REPLY];
  int len;
  char logLine[320];
};

// One more than the rendezvous ports, for the authentication port.
Listener g_listeners[SIM_MAX_PORTS + 1];
int g_listenerCount = 0;
PendingReply g_pending[PENDING_MAX];
int g_pendingCount = 0;
const SimOptions* g_opts = nullptr;

void FaultText(const PortFaults& f, char* out, size_t size) {
  out[0] = '\0';
  const struct {
    bool on;
    const char* name;
  } items[] = {{f.badChecksum, "bad-checksum"},
               {f.staleSeq, "stale-seq"},
               {f.wrongOp, "wrong-op"},
               {f.wrongMagic, "wrong-magic"}};
  size_t pos = 0;
  for (const auto& it : items) {
    if (!it.on) continue;
    // The first name gets the " faults=" prefix and later ones a comma, giving for example "
    // faults=stale-seq,wrong-op". With no fault on, the text stays empty and the tx line shows
    // nothing.
    const int n = snprintf(out + pos, size - pos, "%s%s", pos ? "," : " faults=", it.name);
    if (n < 0 || static_cast<size_t>(n) >= size - pos) break;
    pos += static_cast<size_t>(n);
  }
}

void SendNow(const Listener& l, const sockaddr_in& to, const uint8_t* bytes, int len,
             const char* logLine) {
  const ssize_t sent = sendto(l.fd, bytes, static_cast<size_t>(len), 0,
                              reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // The tx line is written only after a complete send; a failed answer is reported and not tried
  // again.
  if (sent != len) {
    char addr[32];
    PeerFormatAddr(to, addr, sizeof addr);
    SimError("send from port %u to %s failed: %s", l.port, addr, strerror(errno));
    return;
  }
  SimEvent("%s", logLine);
}

// An answer to the sender of rx, with the faults of the port it came to.
void SendReply(const Rx& rx, uint8_t* pkt, int len, const char* detail) {
  SendAnswer(*rx.on, rx.from, rx.pkt[PKT_OP], pkt, len, detail);
}

}  // namespace

// Skips the authentication listener, so the result is a rendezvous socket, or nullptr when the
// port is not served as one.
const Listener* ListenerOfPort(uint16_t port) {
  for (int i = 0; i < g_listenerCount; ++i) {
    if (!g_listeners[i].auth && g_listeners[i].port == port) return &g_listeners[i];
  }
  return nullptr;
}

// Works on pkt in place: afterwards it holds the faulty, scrambled packet and must not be read as
// clear or sent again. len may be at most SIM_MAX_REPLY, the room in a PendingReply.
void SendAnswer(const Listener& l, const sockaddr_in& to, uint8_t reqOp, uint8_t* pkt, int len,
                const char* detail) {
  ApplyFaults(pkt, reqOp, l.faults);

  // The tx line shows the header as it goes out, faults included.
  char addr[32], op[48], faults[80], delay[24] = "";
  PeerFormatAddr(to, addr, sizeof addr);
  PeerFormatOp(pkt[PKT_OP], op, sizeof op);
  FaultText(l.faults, faults, sizeof faults);
  if (l.delayMs > 0) snprintf(delay, sizeof delay, " delay=%d", l.delayMs);
  char line[320];
  snprintf(line, sizeof line, "tx port=%u to=%s %s seq=%u len=%d magic=0x%02x%s%s%s", l.port, addr, op,
           pkt[PKT_SEQNO], len, pkt[PKT_MAGIC], detail, faults, delay);

  // Must follow the formatting of the line above, which reads the opcode, seqno and magic from the
  // clear packet.
  ScrambleReply(pkt, len, l.faults);

  if (l.delayMs <= 0) {
    SendNow(l, to, pkt, len, line);
    return;
  }
  // With the table full the new answer is dropped and those already waiting are kept.
  if (g_pendingCount >= PENDING_MAX) {
    SimError("too many delayed answers waiting (%d); answer to %s dropped", PENDING_MAX, addr);
    return;
  }
  PendingReply& p = g_pending[g_pendingCount++];
  p.dueMs = SimNowMs() + l.delayMs;
  p.from = &l;
  p.to = to;
  memcpy(p.bytes, pkt, static_cast<size_t>(len));
  p.len = len;
  snprintf(p.logLine, sizeof p.logLine, "%s", line);
}

// Like SendAnswer but without the port's faults and delay: the packet is scrambled with an all-off
// PortFaults and sent at once. It changes pkt in place as well.
void SendPlain(const Listener& l, const sockaddr_in& to, uint8_t* pkt, int len, const char* detail) {
  char addr[32], op[48], line[320];
  PeerFormatAddr(to, addr, sizeof addr);
  PeerFormatOp(pkt[PKT_OP], op, sizeof op);
  snprintf(line, sizeof line, "tx port=%u to=%s %s seq=%u len=%d magic=0x%02x%s", l.port, addr, op,
           pkt[PKT_SEQNO], len, pkt[PKT_MAGIC], detail);
  ScrambleReply(pkt, len, PortFaults{});
  SendNow(l, to, pkt, len, line);
}

namespace {

// WAN_INFO_REQ_OP: the sender's address and port as this socket saw them.
void AnswerWanInfo(const Rx& rx) {
  uint8_t pkt[SIM_MAX_REPLY];
  const int len = BuildWanInfoResp(rx.pkt[PKT_SEQNO], rx.from, pkt);
  char addr[32], detail[48];
  PeerFormatAddr(rx.from, addr, sizeof addr);
  snprintf(detail, sizeof detail, " wan=%s", addr);
  SendReply(rx, pkt, len, detail);
}

// LOCATE_CAM_REQ_OP: the registration of the queried camera, or an answer with a zero
// address, which the service reads as "not registered on this server".
void AnswerLocateCam(const Rx& rx) {
  // Too short to hold a cam_id; the request has been logged and gets no answer.
  if (rx.len < LOCATE_MIN_LEN) return;
  const uint8_t* camId = rx.pkt + PKT_BODY;
  const CameraRecord* cam = CameraTableFind(camId);
  const uint32_t age = cam ? CameraAge(*cam, SimNowMs()) : 0;
  uint8_t pkt[SIM_MAX_REPLY];
  const int len = BuildLocateCamResp(rx.pkt[PKT_SEQNO], camId, cam, age, pkt);

  char id[10], detail[160];
  PeerFormatCamId9(camId, id);
  if (cam) {
    char ip[20];
    PeerFormatIp(cam->ipNet, ip, sizeof ip);
    snprintf(detail, sizeof detail,
             " cam=%s registered=1 cam_ip=%s cam_port=%u update=%u nat=%u model=%u upnp=%u fver=0x%02x",
             id, ip, ntohs(cam->portNet), age, cam->natType, cam->modelId, cam->upnp,
             cam->functionVersion);
  } else {
    snprintf(detail, sizeof detail, " cam=%s registered=0", id);
  }
  SendReply(rx, pkt, len, detail);
}

// STUN_LIST_REQ_OP: the list of --stun-list, whatever its length; without the flag
// the request is only logged.
void AnswerStunList(const Rx& rx) {
  // Tests the flag and not the count, so an empty list is still answered, with count 0.
  if (!g_opts->stunList) return;
  uint8_t pkt[SIM_MAX_REPLY];
  const int len = BuildStunListResp(rx.pkt[PKT_SEQNO], g_opts->stunIp, g_opts->stunCount, pkt);
  char detail[32];
  snprintf(detail, sizeof detail, " count=%d", g_opts->stunCount);
  SendReply(rx, pkt, len, detail);
}

// Requests the rendezvous ports answer, and the camera link (broker.h). Requests of
// other opcodes are logged and dropped.
struct OpHandler {
  uint8_t op;
  void (*answer)(const Rx& rx);
};
// Searched from the top by HandleDatagram. Both settings requests share one handler, and their
// four outcomes share another that takes them on the way back. To serve a new opcode, add a row
// here.
constexpr OpHandler kRendezvousHandlers[] = {
    {WAN_INFO_REQ_OP, AnswerWanInfo},
    {LOCATE_CAM_REQ_OP, AnswerLocateCam},
    {STUN_LIST_REQ_OP, AnswerStunList},
    {CAM_REGISTER_REQ_OP, AnswerRegister},
    {PORT_INFO_REQ_OP, BrokerPortInfoReq},
    {PORT_INFO_RESP_OP, BrokerPortInfoResp},
    {SET_3GPP_SETTINGS_OP, BrokerSettingsReq},
    {GET_3GPP_SETTINGS_OP, BrokerSettingsReq},
    {SET_3GPP_SETTINGS_OK_OP, BrokerSettingsResp},
    {SET_3GPP_SETTINGS_FAIL_OP, BrokerSettingsResp},
    {GET_3GPP_SETTINGS_OK_OP, BrokerSettingsResp},
    {GET_3GPP_SETTINGS_FAIL_OP, BrokerSettingsResp},
    {HTTP_TUNNEL_REQ_OP, AnswerHttpTunnelReq},
};

// VTL_AUTH_REQ_OP on 27537: logged, not answered.
void LogAuthRequest(const Rx& rx) {
  char addr[32];
  PeerFormatAddr(rx.from, addr, sizeof addr);
  // The fixed offsets below reach byte 83, so a shorter request is logged by its header only.
  if (rx.len < AUTH_MIN_LEN) {
    SimEvent("auth port=%u from=%s seq=%u len=%d error=short", rx.on->port, addr, rx.pkt[PKT_SEQNO],
             rx.len);
    return;
  }
  char auth[70], c1[90], c2[90], c3[90], hex[2 * RX_BUF_SIZE + 4];
  // The four texts lie back to back: 8..23, 24..43, 44..63 and 64..83.
  FormatText(rx.pkt + 8, 16, auth, sizeof auth);
  FormatText(rx.pkt + 24, 20, c1, sizeof c1);
  FormatText(rx.pkt + 44, 20, c2, sizeof c2);
  FormatText(rx.pkt + 64, 20, c3, sizeof c3);
  PeerFormatHex(rx.pkt, static_cast<size_t>(rx.len - 2), hex, sizeof hex);  // without pad, checksum
  SimEvent("auth port=%u from=%s seq=%u len=%d ver=%u magic=0x%02x auth=%s c1=%s c2=%s c3=%s hex=%s",
           rx.on->port, addr, rx.pkt[PKT_SEQNO], rx.len, rx.pkt[PKT_VERSION], rx.pkt[PKT_MAGIC], auth,
           c1, c2, c3, hex);
}

// Requests whose cam_id (bytes 6..8) the rx line shows.
bool CarriesCamId(uint8_t op) {
  // The relay request is left out on purpose of layout: its cam_id starts at byte 7, not 6, and
  // would be shown wrongly here.
  return op == LOCATE_CAM_REQ_OP || op == PORT_INFO_REQ_OP || op == PORT_INFO_RESP_OP ||
         op == CAM_REGISTER_REQ_OP;
}

void HandleDatagram(const Listener& l, uint8_t* buf, int n, const sockaddr_in& from) {
  char addr[32];
  PeerFormatAddr(from, addr, sizeof addr);
  // Tested before unscrambling, since the header cannot be recovered from fewer bytes.
  if (n < HEADER_MIN_LEN) {
    SimEvent("rx port=%u from=%s op=? seq=? len=%d error=short", l.port, addr, n);
    return;
  }
  // Unscrambles buf in place; the log line and the handlers below all read the clear bytes.
  if (DecryptPkt(buf, static_cast<uint16_t>(n)) != 0) {
    SimEvent("rx port=%u from=%s op=? seq=? len=%d error=bad-checksum", l.port, addr, n);
    return;
  }
  char op[48], extra[48] = "";
  PeerFormatOp(buf[PKT_OP], op, sizeof op);
  if (CarriesCamId(buf[PKT_OP]) && n >= LOCATE_MIN_LEN) {
    char id[10];
    PeerFormatCamId9(buf + PKT_BODY, id);
    snprintf(extra, sizeof extra, " cam=%s", id);
  }
  SimEvent("rx port=%u from=%s %s seq=%u len=%d magic=0x%02x ver=%u%s", l.port, addr, op, buf[PKT_SEQNO],
           n, buf[PKT_MAGIC], buf[PKT_VERSION], extra);

  const Rx rx{&l, from, buf, n};
  // The authentication port never reaches the handler table, so a rendezvous request sent there is
  // logged and dropped.
  if (l.auth) {
    if (buf[PKT_OP] == VTL_AUTH_REQ_OP) LogAuthRequest(rx);
    return;
  }
  // Comes after the rx line, so a test can still see that a query reached a silent port.
  if (l.faults.silent) return;
  for (const OpHandler& h : kRendezvousHandlers) {
    if (h.op == buf[PKT_OP]) {
      h.answer(rx);
      return;
    }
  }
}

void DrainSocket(const Listener& l) {
  // Reads until the non-blocking socket is empty, so one wake-up handles all waiting datagrams.
  for (;;) {
    uint8_t buf[RX_BUF_SIZE];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // With MSG_TRUNC recvfrom returns the datagram's real length even when it did not fit. One of
    // 3000 bytes gives n = 3000, which exposes the cut-off copy to the check below.
    const ssize_t n = recvfrom(l.fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                               &fromLen);
    // An empty socket or an interrupted call ends the loop quietly; if data remains, the next poll
    // reports it again.
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        SimError("receive on port %u failed: %s", l.port, strerror(errno));
      }
      return;
    }
    if (n > RX_BUF_SIZE) {
      char addr[32];
      PeerFormatAddr(from, addr, sizeof addr);
      SimEvent("rx port=%u from=%s op=? seq=? len=%zd error=too-long", l.port, addr, n);
      continue;
    }
    HandleDatagram(l, buf, static_cast<int>(n), from);
  }
}

// Sends the delayed answers that are due; returns the ms until the next, or -1.
int FlushPending() {
  const int64_t now = SimNowMs();
  int64_t next = -1;
  int kept = 0;
  // Ports may have different delays, so the table is not sorted by due time and is scanned whole,
  // closing gaps on the way. With due times 5, 20 and 9 at time 9, the first and third are sent,
  // the second moves to slot 0 and the result is 11.
  for (int i = 0; i < g_pendingCount; ++i) {
    PendingReply& p = g_pending[i];
    if (p.dueMs <= now) {
      SendNow(*p.from, p.to, p.bytes, p.len, p.logLine);
      continue;
    }
    // Delays are at most 600000 ms, so the wait fits the int returned.
    if (next < 0 || p.dueMs - now < next) next = p.dueMs - now;
    if (kept != i) g_pending[kept] = p;  // keep arrival order
    ++kept;
  }
  g_pendingCount = kept;
  return static_cast<int>(next);
}

int BindListener(uint32_t addrNet, uint16_t port, bool auth, const SimOptions& opts) {
  char ip[20];
  PeerFormatIp(addrNet, ip, sizeof ip);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SimError("cannot make a UDP socket for port %u: %s", port, strerror(errno));
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addrNet;
  sa.sin_port = htons(port);
  // No SO_REUSEADDR: a second server on the same port must fail, not share it.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    SimError("cannot bind UDP port %u on %s: %s", port, ip, strerror(errno));
    close(fd);
    return -1;
  }
  // An entry is taken only once the bind has succeeded, so CloseListeners meets only open sockets.
  Listener& l = g_listeners[g_listenerCount++];
  l.fd = fd;
  l.port = port;
  l.auth = auth;
  l.faults = auth ? PortFaults{} : FaultsOf(opts, port);
  // A port's own delay wins even when it is 0: with --delay-ms 500 and --delay 123:0, port 123
  // answers at once while the others wait. Only -1 falls back to the global value.
  l.delayMs = l.faults.delayMs >= 0 ? l.faults.delayMs : opts.delayMs;
  if (auth) l.delayMs = 0;
  return 0;
}

void CloseListeners() {
  for (int i = 0; i < g_listenerCount; ++i) close(g_listeners[i].fd);
  g_listenerCount = 0;
}

void LogStartup(const SimOptions& opts) {
  // A port takes at most five digits and a comma, so 7 bytes for each leaves the list uncut and
  // pos inside the buffer.
  char ip[20], ports[SIM_MAX_PORTS * 7 + 1] = "";
  PeerFormatIp(opts.addrNet, ip, sizeof ip);
  size_t pos = 0;
  for (int i = 0; i < opts.portCount; ++i) {
    pos += static_cast<size_t>(snprintf(ports + pos, sizeof ports - pos, "%s%u", i ? "," : "", opts.ports[i]));
  }
  char tunnel[8] = "off";
  if (opts.tunnelPort) snprintf(tunnel, sizeof tunnel, "%u", opts.tunnelPort);
  SimNote("ready addr=%s ports=%s auth=%s cameras=%d tunnel=%s", ip, ports, opts.authPort ? "27537" : "off",
          CameraTableCount(), tunnel);
}

}  // namespace

int RunServer(const SimOptions& opts) {
  g_opts = &opts;
  // Installed before the sockets are opened, so that a stop during startup is also noticed, at the
  // first test of the loop.
  PeerCatchStopSignals();

  for (int i = 0; i < opts.portCount; ++i) {
    if (BindListener(opts.addrNet, opts.ports[i], false, opts) != 0) {
      CloseListeners();
      return SIM_EXIT_BIND;
    }
  }
  if (opts.authPort && BindListener(opts.addrNet, SIM_AUTH_PORT, true, opts) != 0) {
    CloseListeners();
    return SIM_EXIT_BIND;
  }
  // Needed even with the tunnel off, because it also hands the options to the relay request
  // handler for UDP.
  if (StartTunnelServer(opts) != 0) {
    CloseListeners();
    return SIM_EXIT_BIND;
  }
  // Written when every socket is bound, so whoever waits for the "ready" line can send at once.
  LogStartup(opts);

  // The listeners come first and the tunnel server's sockets right after them; the sizes are the
  // most each part can use.
  pollfd fds[SIM_MAX_PORTS + 1 + TS_MAX_CONNS + 1];
  while (!g_peerStopSignal) {
    int timeout = FlushPending();
    const int tunnelTimeout = TsTick(TsNowMs());
    // Takes the shorter wait, where a negative value means none: -1 and 200 give 200, 50 and 200
    // give 50. If both are negative, poll waits until a socket or a signal wakes it.
    if (tunnelTimeout >= 0 && (timeout < 0 || tunnelTimeout < timeout)) timeout = tunnelTimeout;
    for (int i = 0; i < g_listenerCount; ++i) fds[i] = {g_listeners[i].fd, POLLIN, 0};
    const int tunnelFds = TsPollFds(fds + g_listenerCount, TS_MAX_CONNS + 1);
    const int ready = poll(fds, static_cast<nfds_t>(g_listenerCount + tunnelFds), timeout);
    if (ready < 0) {
      // A caught signal interrupts poll; going back to the loop condition lets a stop signal end
      // the loop.
      if (errno == EINTR) continue;
      SimError("poll failed: %s", strerror(errno));
      break;
    }
    for (int i = 0; i < g_listenerCount && !g_peerStopSignal; ++i) {
      // POLLERR is drained too, because reading the socket fetches and clears its error; left
      // there, it would make poll return again and again.
      if (fds[i].revents & (POLLIN | POLLERR)) DrainSocket(g_listeners[i]);
    }
    if (!g_peerStopSignal) TsOnPoll(fds + g_listenerCount, tunnelFds);
  }
  TsStop();
  CloseListeners();
  // Without a stop signal the loop can only have ended through a poll failure.
  if (!g_peerStopSignal) return SIM_EXIT_RUNTIME;
  // Answers still waiting are not sent at shutdown; their number is only reported.
  SimNote("stopped signal=%d pending=%d", static_cast<int>(g_peerStopSignal), g_pendingCount);
  return SIM_EXIT_OK;
}
