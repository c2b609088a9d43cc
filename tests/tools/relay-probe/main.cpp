// Plays the service's side of the relay set-up against the test peers, one exchange at a
// time, with the service's own tunnel transport and packets laid out as the service
// lays them out:
//
//   relay-probe ask --server IP:PORT --cam ID9 [--udp] [--proxy HOST:PORT]
//       HTTP_TUNNEL_REQ_OP through a tunnel to a rendezvous server's tunnel server (or,
//       with --udp, as a datagram to its rendezvous port); prints the answer.
//   relay-probe connect --server IP:PORT --cam ID9 [--proxy HOST:PORT] [--port-info] [--hello]
//       TUNNEL_CONNECT_REQ_OP through a tunnel to a relay server; then the port-information
//       request in tunnel form, then HELLO_OP, each to the camera behind the relay.
//   relay-probe connect ... --fast
//       after the greeting, fast connect: TRY_OP with the digest of the greeting's nonce,
//       then a keep-alive behind 99 99 99 99 on the media channel, answered the same way.
//   relay-probe connect ... --play
//       after the greeting, the whole dialogue through the relay as the service runs it:
//       the login of the media channel, a control channel on the same tunnel (control
//       frames) with its login, CONTROL_OP and a keep-alive, TRY_OP, then RTSP DESCRIBE,
//       SETUP and PLAY in relay packets and the camera's H.264 RTP coming back. The camera
//       password comes from POMREX_CAMERA_PASSWORD.
//   Any of them with --hold MS: afterwards the tunnel is read for MS more milliseconds,
//   and the far end closing it is reported (status 5).
//   relay-probe oversize --server IP:PORT
//       a frame of 2,049 payload bytes, which a tunnel server must refuse by ending the tunnel.
//
// Result lines start with "result ". Exit status: 0 every answer came, 3 the tunnel did not
// open, 4 an answer did not come in time, 5 the far end closed the tunnel, 2 bad flags,
// 1 anything else. Proxy credentials come from POMREX_PROXY_CREDENTIALS ("user:password").
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "../../../peers/shared/peer_packet.h"
#include "common/cam_id.h"
#include "common/flags.h"
#include "core/log.h"
#include "core/packet.h"
#include "p2p/digest.h"
#include "platform/net.h"
#include "platform/random.h"
#include "platform/readset.h"
#include "platform/system.h"
#include "transport/tunnel.h"
#include "transport/tunnel_list.h"

namespace {

enum : int { RC_OK = 0, RC_OTHER = 1, RC_USAGE = 2, RC_REFUSED = 3, RC_NO_ANSWER = 4, RC_CLOSED = 5 };
constexpr int WAIT_MS = 3000;

struct Args {
  std::string cmd, server, proxy;
  int serverPort = 0, proxyPort = 0;
  uint8_t cam[3] = {};
  bool udp = false, portInfo = false, hello = false, play = false, fast = false;
  int holdMs = 0;
};

// Monotonic milliseconds, for the waits (a busy tunnel must not shorten them).
int64_t MonoMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Whether a frame can be read: one waits in the reader's buffer, or the input turns
// readable within 100 ms.
bool Readable(Tunnel* t) {
  if (tunnel_frame_buffered(t)) return true;
  TunnelTransport* io = TunnelIo(t);
  ReadSet set;
  ReadSetZero(&set);
  ReadSetAdd(&set, io->in_fd);
  return SockSelect(io->in_fd + 1, &set, 100000) == 1;
}

uint8_t g_vtl[4];
uint8_t g_seq = 0;
int g_rawShown = 0;  // raw payloads printed (only the first few)

void Hex(const uint8_t* p, int n, char* out) {
  for (int i = 0; i < n; ++i) snprintf(out + 2 * i, 3, "%02x", p[i]);
}

// A clear request of the service's kind: length, a fresh seqno, op, version 1, magic 0x88.
void StartPacket(uint8_t* p, int len, uint8_t op) {
  memset(p, 0, static_cast<size_t>(len));
  PeerPacketHead(p, len, ++g_seq, op, P2PC_MAGIC_ID);
}

void Scramble(uint8_t* p, int len) { PeerScramble(p, len); }

// PORT_INFO_REQ_OP in tunnel form, scrambled: 6..8 cam_id, 27 = 9, 30..33 vtl_id, 38 =
// 0x11, no addresses. Returns its length.
int PortInfoRequest(const Args& a, const uint8_t* vtl, uint8_t* p) {
  StartPacket(p, LONG_REQ_LEN, PORT_INFO_REQ_OP);
  memcpy(p + 6, a.cam, 3);
  p[27] = 9;
  memcpy(p + 30, vtl, 4);
  p[38] = 0x11;
  Scramble(p, LONG_REQ_LEN);
  return LONG_REQ_LEN;
}

// HTTP_TUNNEL_REQ_OP: 6 0x11, 7..9 cam_id, 10..13 vtl_id, 14..19 the tunnel server (tunnelled form).
int BuildRelayRequest(const Args& a, uint8_t* p, bool tunnelled) {
  StartPacket(p, HTTP_TUNNEL_REQ_LEN, HTTP_TUNNEL_REQ_OP);
  p[6] = 0x11;
  memcpy(p + 7, a.cam, 3);
  memcpy(p + 10, g_vtl, 4);
  if (tunnelled) {
    uint32_t ip = 0;
    ParseDottedIp(a.server.c_str(), &ip);
    const uint16_t port = htons(static_cast<uint16_t>(a.serverPort));
    memcpy(p + 14, &ip, 4);
    memcpy(p + 18, &port, 2);
  }
  return HTTP_TUNNEL_REQ_LEN;
}

void PrintRelayAnswer(const uint8_t* p, int len) {
  char cam[7] = {}, ip[INET_ADDRSTRLEN] = "?";
  Hex(p + 7, 3, cam);
  inet_ntop(AF_INET, p + 14, ip, sizeof ip);
  uint16_t port;
  memcpy(&port, p + 18, 2);
  const bool unregistered = p[7] == 0 && p[8] == 0 && p[9] == 0;
  const char* kind = unregistered ? "unregistered" : (port == 0 || memcmp(p + 14, "\0\0\0\0", 4) == 0) ? "none" : "relay";
  printf("result relay-answer op=%u len=%d magic=0x%02x seq_match=%d vtl_match=%d cam=%s fver=0x%02x relay=%s:%u kind=%s\n",
         p[PKT_OP], len, p[PKT_MAGIC], p[PKT_SEQNO] == g_seq, memcmp(p + 10, g_vtl, 4) == 0, cam, p[6], ip, ntohs(port),
         kind);
}

// Reads data frames until one unscrambles to op (the rest are printed and skipped).
// RC_OK with the clear packet in out, RC_NO_ANSWER, or RC_CLOSED.
int Await(Tunnel* t, uint8_t op, uint8_t* out, int* outLen, int waitMs = WAIT_MS, int code = 0) {
  TunnelTransport* io = TunnelIo(t);
  for (const int64_t end = MonoMs() + waitMs; MonoMs() < end;) {
    if (!Readable(t)) continue;
    for (;;) {
      const int n = tunnel_read(t);
      if (n < 0) {
        printf("result tunnel-closed\n");
        return RC_CLOSED;
      }
      if (n == 0) break;
      memcpy(out, io->buf, static_cast<size_t>(n));
      if (n < 8 || DecryptPkt(out, static_cast<uint16_t>(n)) != 0) {
        if (g_rawShown++ < 5) printf("result frame code=0x%02x len=%d raw=1\n", io->req, n);
        continue;
      }
      if (out[PKT_OP] != op || (code && io->req != code)) {
        printf("result frame code=0x%02x len=%d op=%u skipped=1\n", io->req, n, out[PKT_OP]);
        continue;
      }
      printf("result frame code=0x%02x len=%d op=%u\n", io->req, n, op);
      *outLen = n;
      return RC_OK;
    }
  }
  if (op != 0xFF) printf("result no-answer op=%u\n", op);
  return RC_NO_ANSWER;
}

int AskOverUdp(const Args& a) {
  uint32_t ip = 0;
  if (ParseDottedIp(a.server.c_str(), &ip) != 0) return RC_USAGE;
  const sockaddr_in to = MakeAddr(ip, htons(static_cast<uint16_t>(a.serverPort)));
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  uint8_t p[2048];
  const int len = BuildRelayRequest(a, p, false);
  Scramble(p, len);
  sendto(fd, p, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  timeval tv{WAIT_MS / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = recvfrom(fd, p, sizeof p, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
      printf("result no-answer op=%u\n", HTTP_TUNNEL_REP_OP);
      close(fd);
      return RC_NO_ANSWER;
    }
    // Only the server asked, on the port asked, is heard.
    if (from.sin_addr.s_addr != to.sin_addr.s_addr || from.sin_port != to.sin_port) continue;
    if (n < 22 || DecryptPkt(p, static_cast<uint16_t>(n)) != 0 || p[PKT_OP] != HTTP_TUNNEL_REP_OP) continue;
    PrintRelayAnswer(p, static_cast<int>(n));
    close(fd);
    return RC_OK;
  }
}

int Ask(const Args& a, Tunnel* t) {
  uint8_t p[2048];
  int len = BuildRelayRequest(a, p, true);
  Scramble(p, len);
  tunnel_write_media_data(t, p, len);
  const int rc = Await(t, HTTP_TUNNEL_REP_OP, p, &len);
  if (rc == RC_OK) PrintRelayAnswer(p, len);
  return rc;
}

int Play(Tunnel* t, const Args& a);
int Fast(Tunnel* t, const Args& a, const uint8_t* nonce);

int Connect(const Args& a, Tunnel* t) {
  uint8_t p[2048];
  StartPacket(p, HTTP_TUNNEL_REQ_LEN, TUNNEL_CONNECT_REQ_OP);
  p[6] = 0x11;
  memcpy(p + 7, a.cam, 3);
  memcpy(p + 10, g_vtl, 4);
  Scramble(p, HTTP_TUNNEL_REQ_LEN);
  tunnel_write_connect_data(t, p, HTTP_TUNNEL_REQ_LEN);
  int len = 0;
  int rc = Await(t, TUNNEL_CONNECT_RESP_OP, p, &len);
  if (rc != RC_OK) return rc;
  char cam[7] = {};
  Hex(p + 7, 3, cam);
  printf("result connect-answer len=%d magic=0x%02x seq_match=%d vtl_match=%d cam=%s\n", len, p[PKT_MAGIC],
         p[PKT_SEQNO] == g_seq, memcmp(p + 10, g_vtl, 4) == 0, cam);
  if (!a.portInfo) return RC_OK;

  tunnel_write_media_data(t, p, PortInfoRequest(a, g_vtl, p));
  rc = Await(t, PORT_INFO_RESP_OP, p, &len);
  if (rc != RC_OK) return rc;
  Hex(p + 6, 3, cam);
  char lan[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, p + 9, lan, sizeof lan);
  printf("result port-info-answer len=%d magic=0x%02x seq_match=%d vtl_match=%d cam=%s lan=%s order=%u\n", len,
         p[PKT_MAGIC], p[PKT_SEQNO] == g_seq, memcmp(p + 30, g_vtl, 4) == 0, cam, lan, p[27]);
  if (!a.hello) return RC_OK;

  StartPacket(p, SHORT_REQ_LEN, HELLO_OP);
  memcpy(p + 6, a.cam, 3);
  memcpy(p + 9, g_vtl, 4);
  Scramble(p, SHORT_REQ_LEN);
  tunnel_write_media_data(t, p, SHORT_REQ_LEN);
  rc = Await(t, HELLO_OP, p, &len);
  if (rc != RC_OK) return rc;
  printf("result hello-answer len=%d magic=0x%02x seq_match=%d vtl_match=%d fver=0x%02x\n", len, p[PKT_MAGIC],
         p[PKT_SEQNO] == g_seq, memcmp(p + 9, g_vtl, 4) == 0, p[PKT_VERSION]);
  if (a.fast) return Fast(t, a, p + DIGEST_OFFSET);
  return a.play ? Play(t, a) : RC_OK;
}

// Reads (and prints) what comes for ms more milliseconds: RC_OK, or RC_CLOSED.
int Hold(Tunnel* t, int ms) {
  uint8_t p[2048];
  int len = 0;
  const int rc = Await(t, 0xFF, p, &len, ms);
  if (rc == RC_CLOSED) return rc;
  printf("result held ms=%d\n", ms);
  return RC_OK;
}

// One request of the service on a channel (the short or long form: cam_id 6..8, vtl_id
// 9..12, body at 13 when given), its answer awaited on the same channel's frames.
int Request(Tunnel* t, const Args& a, bool control, uint8_t op, const uint8_t* vtl, const uint8_t* body, int bodyLen,
            uint8_t want, uint8_t* ans) {
  uint8_t p[64];
  const int len = op < STOP_OP ? SHORT_REQ_LEN : LONG_REQ_LEN;
  StartPacket(p, len, op);
  memcpy(p + 6, a.cam, 3);
  memcpy(p + 9, vtl, 4);
  if (body) memcpy(p + 13, body, static_cast<size_t>(bodyLen));
  Scramble(p, len);
  if (control)
    tunnel_write_control_data(t, p, len);
  else
    tunnel_write_media_data(t, p, len);
  int n = 0;
  const int rc = Await(t, want, ans, &n, WAIT_MS, control ? 0x09 : 0x02);
  if (rc == RC_OK && (ans[PKT_SEQNO] != g_seq || memcmp(ans + 9, vtl, 4) != 0)) {
    printf("result mismatch op=%u seq_match=%d vtl_match=%d\n", want, ans[PKT_SEQNO] == g_seq,
           memcmp(ans + 9, vtl, 4) == 0);
    return RC_OTHER;
  }
  return rc;
}

// The login of one channel after its greeting: USE_OP, LOGIN_OP, DIGEST_OP.
int Login(Tunnel* t, const Args& a, bool control, const uint8_t* vtl, const char* password) {
  uint8_t ans[2048], digest[16];
  int rc = Request(t, a, control, USE_OP, vtl, nullptr, 0, CONF_OP, ans);
  if (rc == RC_OK) rc = Request(t, a, control, LOGIN_OP, vtl, nullptr, 0, CHALLENGE_OP, ans);
  if (rc != RC_OK) return rc;
  AuthDigest(ans + DIGEST_OFFSET, password, digest);
  return Request(t, a, control, DIGEST_OP, vtl, digest, 16, LOGIN_OK_OP, ans);
}

// One RTSP request in a relay packet (type 1, kind 2) on the media channel; the camera's
// answer (a relay packet of type 1, kind 2) in text. Acknowledgements are skipped.
int Rtsp(Tunnel* t, uint8_t seq, const char* request, char* text, int size) {
  uint8_t pkt[2048] = {1, 2, seq, 0};
  const int len = static_cast<int>(strlen(request));
  memcpy(pkt + 4, request, static_cast<size_t>(len));
  tunnel_write_media_data(t, pkt, 4 + len);
  TunnelTransport* io = TunnelIo(t);
  for (const int64_t end = MonoMs() + WAIT_MS; MonoMs() < end;) {
    if (!Readable(t)) continue;
    for (int n; (n = tunnel_read(t)) != 0;) {
      if (n < 0) return RC_CLOSED;
      if (n > 4 && io->buf[0] == 1 && io->buf[1] == 2) {
        const int m = n - 4 < size - 1 ? n - 4 : size - 1;
        memcpy(text, io->buf + 4, static_cast<size_t>(m));
        text[m] = '\0';
        return RC_OK;
      }
    }
  }
  printf("result no-answer rtsp=%u\n", seq);
  return RC_NO_ANSWER;
}

// The camera's RTP in relay packets of type 2 (video): counts packets and the H.264 NAL
// units a player needs to start (SPS 7, alone or in an aggregation packet, and an IDR
// slice 5, whole or as the start of a fragmentation unit).
void CountVideo(Tunnel* t, int wantPackets) {
  TunnelTransport* io = TunnelIo(t);
  int packets = 0, pt96 = 0, sps = 0, idr = 0;
  for (const int64_t end = MonoMs() + 15000; MonoMs() < end && packets < wantPackets;) {
    if (!Readable(t)) continue;
    for (int n; (n = tunnel_read(t)) > 0;) {
      const uint8_t* r = io->buf + 4;
      if (n < 4 + 14 || io->buf[0] != 2 || io->buf[1] != 2 || (r[0] >> 6) != 2) continue;
      ++packets;
      if ((r[1] & 0x7F) == 96) ++pt96;
      const int cc = r[0] & 0x0F;
      const uint8_t* nal = r + 12 + 4 * cc;
      if (nal >= io->buf + n) continue;
      const uint8_t* end = io->buf + n;
      const int type = nal[0] & 0x1F;
      if (type == 7) ++sps;
      // An aggregation packet (STAP-A, RFC 6184): 16-bit sizes, each before its unit.
      for (const uint8_t* u = nal + 1; type == 24 && u + 2 < end; u += 2 + (u[0] << 8 | u[1])) {
        if ((u[2] & 0x1F) == 7) ++sps;
      }
      if (type == 5 || (type == 28 && nal + 1 < io->buf + n && (nal[1] & 0x80) && (nal[1] & 0x1F) == 5)) ++idr;
    }
  }
  printf("result video rtp=%d pt96=%d sps=%d idr=%d\n", packets, pt96, sps, idr);
}

// After the greeting of the media channel: the dialogue and the stream, as the service
// runs them through a relay.
int Play(Tunnel* t, const Args& a) {
  const char* password = getenv("POMREX_CAMERA_PASSWORD");
  if (!password) password = "";
  int rc = Login(t, a, false, g_vtl, password);
  if (rc != RC_OK) return rc;
  printf("result media-login ok=1\n");

  // The control channel registers on the same tunnel with the port exchange in tunnel form.
  uint8_t vtl2[4], p[2048];
  RandomBytes(vtl2, 4);
  tunnel_write_control_data(t, p, PortInfoRequest(a, vtl2, p));
  int len = 0;
  rc = Await(t, PORT_INFO_RESP_OP, p, &len, WAIT_MS, 0x09);
  if (rc == RC_OK) rc = Request(t, a, true, HELLO_OP, vtl2, nullptr, 0, HELLO_OP, p);
  if (rc == RC_OK) rc = Login(t, a, true, vtl2, password);
  if (rc == RC_OK) rc = Request(t, a, true, CONTROL_OP, vtl2, nullptr, 0, CONF_OP, p);
  if (rc == RC_OK) rc = Request(t, a, true, KEEP_ALIVE_REQ_OP, vtl2, g_vtl, 4, KEEP_ALIVE_RESP_OP, p);
  if (rc != RC_OK) return rc;
  printf("result control ok=1 keepalive=1\n");
  rc = Request(t, a, false, TRY_OP, g_vtl, nullptr, 0, CONF_OP, p);
  if (rc != RC_OK) return rc;
  printf("result try ok=1\n");

  char text[2048];
  rc = Rtsp(t, 1, "DESCRIBE rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n", text,
            sizeof text);
  if (rc != RC_OK) return rc;
  printf("result describe status_ok=%d video=%d\n", strncmp(text, "RTSP/1.0 200", 12) == 0,
         strstr(text, "m=video") != nullptr);
  rc = Rtsp(t, 2,
            "SETUP rtsp://127.0.0.1:554/live/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
            "Transport: RTP/AVP/UDP;unicast;client_port=40000-40001\r\n\r\n",
            text, sizeof text);
  if (rc != RC_OK) return rc;
  const char* session = strstr(text, "Session: ");
  char id[32] = "";
  if (session) sscanf(session + 9, "%31[^;\r]", id);
  printf("result setup status_ok=%d session=%d\n", strncmp(text, "RTSP/1.0 200", 12) == 0, id[0] != 0);
  char play[256];
  snprintf(play, sizeof play, "PLAY rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 4\r\nSession: %s\r\n\r\n", id);
  rc = Rtsp(t, 3, play, text, sizeof text);
  if (rc != RC_OK) return rc;
  printf("result play status_ok=%d\n", strncmp(text, "RTSP/1.0 200", 12) == 0);
  CountVideo(t, 100);
  return RC_OK;
}

// Fast connect after the greeting: the digest of its nonce in TRY_OP stands for the
// login; control then travels over the media channel behind the marker 99 99 99 99.
int Fast(Tunnel* t, const Args& a, const uint8_t* nonce) {
  const char* password = getenv("POMREX_CAMERA_PASSWORD");
  uint8_t digest[16], ans[2048];
  AuthDigest(nonce, password ? password : "", digest);
  int rc = Request(t, a, false, TRY_OP, g_vtl, digest, 16, CONF_OP, ans);
  if (rc != RC_OK) return rc;
  printf("result fast-try ok=1\n");

  uint8_t p[4 + LONG_REQ_LEN];
  memset(p, 0x99, 4);
  uint8_t* k = p + 4;
  StartPacket(k, LONG_REQ_LEN, KEEP_ALIVE_REQ_OP);
  memcpy(k + 6, a.cam, 3);
  memcpy(k + 9, g_vtl, 4);
  memcpy(k + 13, g_vtl, 4);
  Scramble(k, LONG_REQ_LEN);
  tunnel_write_media_data(t, p, sizeof p);
  TunnelTransport* io = TunnelIo(t);
  for (const int64_t end = MonoMs() + WAIT_MS; MonoMs() < end;) {
    if (!Readable(t)) continue;
    for (int n; (n = tunnel_read(t)) != 0;) {
      if (n < 0) return RC_CLOSED;
      uint8_t* b = io->buf;
      if (n != 4 + LONG_REQ_LEN || memcmp(b, "\x99\x99\x99\x99", 4) != 0) continue;
      if (DecryptPkt(b + 4, LONG_REQ_LEN) != 0 || b[4 + PKT_OP] != KEEP_ALIVE_RESP_OP) continue;
      printf("result fast-keepalive code=0x%02x marker=1 seq_match=%d vtl_match=%d\n", io->req,
             b[4 + PKT_SEQNO] == g_seq, memcmp(b + 4 + 9, g_vtl, 4) == 0);
      return RC_OK;
    }
  }
  printf("result no-answer op=%u marker=1\n", KEEP_ALIVE_RESP_OP);
  return RC_NO_ANSWER;
}

// A frame one byte longer than the service's reader takes, written raw.
int Oversize(Tunnel* t) {
  static uint8_t frame[3 + 2049];
  frame[0] = 0x02;
  frame[1] = 2049 >> 8;
  frame[2] = 2049 & 0xFF;
  send(TunnelIo(t)->out_fd, frame, sizeof frame, MSG_NOSIGNAL);
  uint8_t p[2048];
  int len = 0;
  return Await(t, 0xFF, p, &len);
}

void PrintUsage() {
  fputs("usage: relay-probe ask|connect|oversize --server IP:PORT [--cam ID9] [--udp] [--proxy HOST:PORT]\n"
        "                   [--port-info] [--hello] [--fast | --play] [--hold MS]\n"
        "--flag=value works as --flag value.\n",
        stdout);
}

// The flags every command takes.
void DefineFlags(cli::Flags& f, Args* a, bool* camGiven) {
  auto hostPort = [&f](const char* name, std::string* host, int* port) {
    f.Value(name, [&f, name, host, port](const char* v) {
      std::string why;
      return cli::ParseHostPort(v, host, port, &why) || f.Fail(std::string(name) + ": " + why);
    });
  };
  hostPort("--server", &a->server, &a->serverPort);
  hostPort("--proxy", &a->proxy, &a->proxyPort);
  f.Value("--cam", [&f, a, camGiven](const char* v) {
    if (cli::ParseCamId9(v, a->cam) != 0) return f.Fail(std::string("--cam ") + v + ": want nine digits, groups 001..256");
    *camGiven = true;
    return true;
  });
  f.Number("--hold", 1, 3600000, [a](long v) { a->holdMs = static_cast<int>(v); });
  f.Switch("--udp", [a] { a->udp = true; });
  f.Switch("--port-info", [a] { a->portInfo = true; });
  f.Switch("--hello", [a] { a->portInfo = a->hello = true; });
  f.Switch("--fast", [a] { a->portInfo = a->hello = a->fast = true; });
  f.Switch("--play", [a] { a->portInfo = a->hello = a->play = true; });
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  bool camGiven = false;
  cli::Flags f("relay-probe", PrintUsage);
  for (const char* cmd : {"ask", "connect", "oversize"})
    f.Command(cmd, [&](cli::Flags& sub) { DefineFlags(sub, &a, &camGiven); });
  const int rv = f.Parse(argc, argv);
  if (rv == cli::FLAGS_HELP) return RC_OK;
  if (rv != cli::FLAGS_OK) return RC_USAGE;
  a.cmd = f.ChosenCommand();
  if (a.cmd.empty()) return f.Fail("give a command: ask, connect or oversize"), RC_USAGE;
  if (a.server.empty()) return f.Fail("--server is required"), RC_USAGE;
  if (a.cmd != "oversize" && !camGiven) return f.Fail(a.cmd + " needs --cam"), RC_USAGE;
  logSinks = LOG_SINK_CONSOLE;
  logCategories = 0xFFFFFFFFu;
  RandomBytes(g_vtl, sizeof g_vtl);
  g_seq = RandomU8();
  char vtl[9] = {};
  Hex(g_vtl, 4, vtl);
  printf("result vtl=%s\n", vtl);
  if (a.cmd == "ask" && a.udp) return AskOverUdp(a);

  const bool proxied = !a.proxy.empty();
  Tunnel* t = open_http_tunnel(a.server.c_str(), a.serverPort, proxied ? a.proxy.c_str() : nullptr, a.proxyPort,
                               proxied ? getenv("POMREX_PROXY_CREDENTIALS") : nullptr,
                               proxied ? "Pelkor-P2Pc" : nullptr);
  if (!t) {
    printf("\nresult tunnel-refused\n");
    return RC_REFUSED;
  }
  printf("\nresult tunnel-open\n");
  int rc = a.cmd == "ask" ? Ask(a, t) : a.cmd == "connect" ? Connect(a, t) : Oversize(t);
  if (rc == RC_OK && a.holdMs > 0) rc = Hold(t, a.holdMs);
  {
    std::lock_guard<std::mutex> lock(ServiceMutex());
    UnlinkTunnel(t);
  }
  tunnel_destroy(t);
  return rc;
}
