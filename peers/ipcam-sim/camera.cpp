#include "camera.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../shared/camera_link.h"
#include "../shared/camera_wire.h"
#include "../shared/peer_signals.h"
#include "cam_log.h"
#include "core/packet.h"
#include "media_source.h"
#include "registrar.h"
#include "relay.h"
#include "server_link.h"
#include "session.h"
#include "settings_store.h"

namespace {

constexpr int RX_BUF_SIZE = 2048;
constexpr int TICK_MS = 100;        // timers are checked at least this often
constexpr int MIN_P2P_LEN = 8;      // header bytes 0..5 survive unscrambling only from 8 on



// Returns a descriptor the caller must close, or -1 with nothing left open. It has to be
// non-blocking, because DrainSocket reads until the kernel has no more.
int BindCameraSocket(const CamOptions& o) {
  char ip[20];
  PeerFormatIp(o.lanIpNet, ip, sizeof ip);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    CamError("cannot make a UDP socket: %s", strerror(errno));
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = o.lanIpNet;
  sa.sin_port = htons(o.lanPort);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    CamError("cannot bind UDP port %u on %s: %s", o.lanPort, ip, strerror(errno));
    close(fd);
    return -1;
  }
  const int rcvbuf = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  return fd;
}

// A scrambled P2P packet from the service (magic 0x88) or a rendezvous server (0x99):
// it unscrambles with a good checksum and its length byte is the datagram's size.
bool AsP2P(const uint8_t* buf, int n, uint8_t* clear) {
  if (n < MIN_P2P_LEN) return false;
  // Decrypts a copy, so that after a false return the caller still has the untouched bytes to pass
  // on as a relay packet.
  memcpy(clear, buf, static_cast<size_t>(n));
  if (DecryptPkt(clear, static_cast<uint16_t>(n)) != 0) return false;
  // The length is a single byte, so a datagram over 255 bytes can never pass as P2P, whatever its
  // checksum.
  return clear[PKT_LENGTH] == n && (clear[PKT_MAGIC] == P2PC_MAGIC_ID || clear[PKT_MAGIC] == P2PD_MAGIC_ID);
}

}  // namespace

void CameraOnDatagram(CamContext& cam, uint8_t* buf, int n, const sockaddr_in& from) {
  uint8_t clear[RX_BUF_SIZE];
  const bool marker = n >= MEDIA_CONTROL_MARKER_LEN + MIN_P2P_LEN && HasMediaControlMarker(buf, n);
  if (marker) {
    // A control request over the media channel: only the packet behind the marker is scrambled.
    if (AsP2P(buf + MEDIA_CONTROL_MARKER_LEN, n - MEDIA_CONTROL_MARKER_LEN, clear)) {
      OnServiceRequest(cam, from, clear, n - MEDIA_CONTROL_MARKER_LEN, true);
    } else {
      char addr[32];
      FormatAddr(cam, from, addr, sizeof addr);
      CamEvent("rx from=%s len=%d via=media error=bad-checksum", addr, n);
    }
    return;
  }
  if (AsP2P(buf, n, clear)) {
    const uint8_t op = clear[PKT_OP];
    if (op == CAM_REGISTER_RESP_OP) {
      RegistrarOnAnswer(cam, from, clear, n);
    } else if (op == PORT_INFO_REQ_OP) {
      OnPortInfoRequest(cam, from, clear, n);
    } else if (op == SET_3GPP_SETTINGS_OP || op == GET_3GPP_SETTINGS_OP) {
      OnSettingsRequest(cam, from, clear, n);
    } else {
      OnServiceRequest(cam, from, clear, n, false);
    }
    return;
  }
  OnRelayPacket(cam, from, buf, n);
}

namespace {

void DrainSocket(CamContext& cam) {
  for (;;) {
    uint8_t buf[RX_BUF_SIZE];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        recvfrom(cam.fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) CamError("receive failed: %s", strerror(errno));
      return;
    }
    if (n > RX_BUF_SIZE) {
      char addr[32];
      FormatAddr(cam, from, addr, sizeof addr);
      CamEvent("rx from=%s len=%zd error=too-long", addr, n);
      continue;
    }
    // 0.0.0.0 stands for the relay link's tunnels: never taken from the network.
    if (from.sin_addr.s_addr == 0) {
      CamEvent("rx from=0.0.0.0:%u len=%zd error=unspecified-source", ntohs(from.sin_port), n);
      continue;
    }
    CameraOnDatagram(cam, buf, static_cast<int>(n), from);
  }
}

void LogReady(CamContext& cam) {
  const CamOptions& o = *cam.opts;
  char id[10], lan[20], wan[20], p2pd[32];
  PeerFormatCamId9(o.camId, id);
  PeerFormatIp(o.lanIpNet, lan, sizeof lan);
  PeerFormatIp(cam.wanIpNet, wan, sizeof wan);
  FormatAddr(cam, o.p2pd[0], p2pd, sizeof p2pd);
  char relay[48] = "";
  if (o.relay) {
    char r[32];
    FormatAddr(cam, o.relayServer, r, sizeof r);
    snprintf(relay, sizeof relay, " relay=%s", r);
  }
  CamEvent("ready cam=%s lan=%s:%u wan=%s:%u p2pd=%s fver=0x%02x nat=%u media=%s tracks=%d%s", id, lan, o.lanPort, wan,
           ntohs(cam.wanPortNet), p2pd, o.functionVersion, o.natType, o.media ? "ffmpeg" : "none",
           o.audio ? 2 : 1, relay);
}

}  // namespace

int RunCamera(const CamOptions& opts) {
  // The one owner of the shared state (the channel table is large for the stack).
  const std::unique_ptr<CamContext> owner = std::make_unique<CamContext>();
  CamContext& cam = *owner;
  cam.opts = &opts;
  cam.deliver = CameraOnDatagram;
  PeerCatchStopSignals();

  cam.fd = BindCameraSocket(opts);
  if (cam.fd < 0) return CAM_EXIT_BIND;
  if (MediaStart(opts) != 0) {
    MediaStop();
    close(cam.fd);
    return CAM_EXIT_MEDIA;
  }
  if (!SettingsLoad(cam)) {  // a settings file that exists but cannot be read
    MediaStop();
    close(cam.fd);
    return CAM_EXIT_USAGE;
  }
  RegistrarStart(cam);
  ServerLinkStart(cam);

  int status = CAM_EXIT_OK;
  bool ready = false;
  while (!g_peerStopSignal) {
    const int64_t now = CamNowMs();
    RegistrarTick(cam, now);
    ServerLinkTick(cam, now);
    SessionTimers(cam, now);
    if (MediaTick() != 0) {
      CamError("the encoder ended before it wrote its SDP");
      status = CAM_EXIT_MEDIA;
      break;
    }
    if (!ready && Registered() && MediaReady() && ServerLinkReady(cam)) {
      ready = true;
      LogReady(cam);
    }

    pollfd fds[1 + MEDIA_SOCKETS + 1];
    fds[0] = {cam.fd, POLLIN, 0};
    int media[MEDIA_SOCKETS];
    const int mediaCount = MediaPollFds(media, MEDIA_SOCKETS);
    for (int i = 0; i < mediaCount; ++i) fds[1 + i] = {media[i], POLLIN, 0};
    const bool link = ServerLinkPollFd(&fds[1 + mediaCount]);
    const int nfds = 1 + mediaCount + (link ? 1 : 0);
    const int got = poll(fds, static_cast<nfds_t>(nfds), TICK_MS);
    if (got < 0) {
      if (errno == EINTR) continue;
      CamError("poll failed: %s", strerror(errno));
      status = CAM_EXIT_RUNTIME;
      break;
    }
    if (fds[0].revents & (POLLIN | POLLERR)) DrainSocket(cam);
    for (int i = 1; i < 1 + mediaCount && !g_peerStopSignal; ++i) {
      if (fds[i].revents & POLLIN) MediaOnReadable(cam, fds[i].fd, ForwardMedia);
    }
    if (link && !g_peerStopSignal) ServerLinkOnPoll(cam, fds[1 + mediaCount].revents);
  }
  for (int i = 0; Session* s = SessionAt(cam.sessions, i); ++i) EndSession(*s, "stop");
  MediaStop();
  close(cam.fd);
  if (g_peerStopSignal) CamEvent("stopped signal=%d", static_cast<int>(g_peerStopSignal));
  return status;
}
