#include "media_source.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cam_log.h"
#include "../shared/camera_wire.h"

namespace {

constexpr int RTP_PACKET_SIZE = 1200;  // below the service's 1496-byte relay budget
constexpr int64_t STOP_GRACE_MS = 2000;

// Indexed like g_ports and kTypes: video RTP, video RTCP, audio RTP, audio RTCP; -1 means not
// open.
int g_fds[MEDIA_SOCKETS] = {-1, -1, -1, -1};
uint16_t g_ports[MEDIA_SOCKETS];
pid_t g_pid = -1;
// Stays true once set, even if the encoder exits later.
bool g_ready = false;
int g_tracks = 1;
std::string g_sdp;
std::string g_sdpPath;

// The relay type of each socket.
constexpr uint8_t kTypes[MEDIA_SOCKETS] = {RELAY_TYPE_VIDEO_RTP, RELAY_TYPE_VIDEO_RTCP, RELAY_TYPE_AUDIO_RTP,
                                           RELAY_TYPE_AUDIO_RTCP};

int BindLoopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port was left at 0, so bind picks a free one and getsockname writes it back into sa.
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  // Video frames come in bursts of packets.
  const int rcvbuf = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  *port = ntohs(sa.sin_port);
  return fd;
}

std::string RtpUrl(uint16_t rtp, uint16_t rtcp) {
  return "rtp://127.0.0.1:" + std::to_string(rtp) + "?rtcpport=" + std::to_string(rtcp) +
         "&pkt_size=" + std::to_string(RTP_PACKET_SIZE);
}

// The SDP the camera announces: ffmpeg's, with port 0, address 0.0.0.0 and the track
// controls the service's proxy and the player go by.
std::string RewriteSdp(const std::string& in) {
  std::string out;
  int track = 0;
  size_t pos = 0;
  // A track's control line closes its media section, so it is written when the next m= line
  // arrives or the input ends. Track 0 means the session part, which has none to close.
  auto closeTrack = [&]() {
    if (track > 0) out += "a=control:trackID=" + std::to_string(track) + "\r\n";
  };
  while (pos < in.size()) {
    size_t eol = in.find('\n', pos);
    // A last line without a line feed still counts; pos then lands past the end and stops the
    // loop.
    if (eol == std::string::npos) eol = in.size();
    std::string line = in.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.rfind("a=tool:", 0) == 0) continue;
    if (line.rfind("s=", 0) == 0) {
      out += "s=ipcam-sim\r\n";
    } else if (line.rfind("c=", 0) == 0) {
      out += "c=IN IP4 0.0.0.0\r\n";
    } else if (line.rfind("m=", 0) == 0) {
      // The session-level control has to stand before the first media section.
      if (track == 0) out += "a=control:*\r\n";
      closeTrack();
      // The number follows the media type, not the position: audio is 2 even when it comes first.
      track = line.rfind("m=audio", 0) == 0 ? 2 : 1;
      // "m=video 40000 RTP/AVP 96" -> "m=video 0 RTP/AVP 96"
      const size_t sp1 = line.find(' ');
      // In the example above sp1 is 7 and sp2 is 13, so the port between them is replaced by 0. A
      // line without two spaces is copied unchanged.
      const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
      out += sp2 == std::string::npos ? line + "\r\n" : line.substr(0, sp1) + " 0" + line.substr(sp2) + "\r\n";
    } else {
      out += line + "\r\n";
    }
  }
  closeTrack();
  return out;
}

std::string FixedSdp(bool audio) {
  std::string s =
      "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=ipcam-sim\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
      "a=control:trackID=1\r\n";
  if (audio) s += "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=2\r\n";
  return s;
}

// Reads the encoder's SDP file when it is complete: one media line per track.
bool TakeSdpFile() {
  FILE* f = fopen(g_sdpPath.c_str(), "r");
  // No file yet is normal; MediaTick tries again on its next call.
  if (!f) return false;
  std::string text;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  int media = 0;
  for (size_t at = 0; (at = text.find("m=", at)) != std::string::npos; at += 2) {
    // Counts m= at the start of a line only, not inside an attribute's text.
    if (at == 0 || text[at - 1] == '\n') ++media;
  }
  // The encoder may still be writing. With audio, a file that has only its video section is
  // refused, and it stays in place for the next try.
  if (media < g_tracks || text.empty() || text.back() != '\n') return false;
  g_sdp = RewriteSdp(text);
  unlink(g_sdpPath.c_str());
  return true;
}

// Runs in the forked child and never returns.
void Exec(const CamOptions& o) {
  // args keeps bare pointers into these strings, so both must live until execv.
  std::string v = RtpUrl(g_ports[0], g_ports[1]);
  std::string a = RtpUrl(g_ports[2], g_ports[3]);
  std::vector<const char*> args = {o.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error",
                                   "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25"};
  if (o.audio) {
    for (const char* x : {"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000"}) args.push_back(x);
  }
  // One key frame a second, parameter sets in the SDP and in front of every key frame,
  // so a player that joins late starts within a second.
  for (const char* x : {"-map", "0:v", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
                        "-pix_fmt", "yuv420p", "-flags:v", "+global_header", "-bsf:v", "dump_extra=freq=keyframe",
                        "-f", "rtp", "-payload_type", "96"})
    args.push_back(x);
  args.push_back(v.c_str());
  if (o.audio) {
    for (const char* x : {"-map", "1:a", "-c:a", "pcm_mulaw", "-ar", "8000", "-ac", "1", "-f", "rtp"}) args.push_back(x);
    args.push_back(a.c_str());
  }
  args.push_back("-sdp_file");
  args.push_back(g_sdpPath.c_str());
  args.push_back(nullptr);

  prctl(PR_SET_PDEATHSIG, SIGKILL);  // the encoder never outlives the camera
  // An ignored signal stays ignored across exec, so the default is restored for ffmpeg.
  signal(SIGPIPE, SIG_DFL);
  const int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    // Keeps the encoder's output out of the event lines; standard error stays open for its
    // messages.
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
  }
  // execv does not search PATH, so the option must hold a path to the program.
  execv(o.ffmpeg, const_cast<char* const*>(args.data()));
  fprintf(stderr, "ipcam-sim: cannot run %s: %s\n", o.ffmpeg, strerror(errno));
  // _exit skips the exit handlers and stdio buffers inherited from the camera; MediaTick then logs
  // status=127.
  _exit(127);
}

}  // namespace

int MediaStart(const CamOptions& o) {
  g_tracks = o.audio ? 2 : 1;
  if (!o.media) {
    g_sdp = FixedSdp(o.audio);
    g_ready = true;
    CamEvent("media encoder=none tracks=%d", g_tracks);
    return 0;
  }
  // Two sockets a track: video alone opens slots 0 and 1, and the audio slots stay -1.
  for (int i = 0; i < 2 * g_tracks; ++i) {
    g_fds[i] = BindLoopback(&g_ports[i]);
    if (g_fds[i] < 0) {
      CamError("cannot bind a UDP socket on 127.0.0.1 for the encoder: %s", strerror(errno));
      return -1;
    }
  }
  const char* tmp = getenv("TMPDIR");
  g_sdpPath = std::string(tmp && *tmp ? tmp : "/tmp") + "/ipcam-sim-" + std::to_string(getpid()) + ".sdp";
  // A file left by an earlier process with the same pid would be taken for this encoder's SDP.
  unlink(g_sdpPath.c_str());

  // Text still buffered at the fork would exist in both processes and could be printed twice.
  fflush(nullptr);
  const pid_t parent = getpid();
  g_pid = fork();
  if (g_pid < 0) {
    CamError("cannot start the encoder: %s", strerror(errno));
    return -1;
  }
  if (g_pid == 0) {
    if (getppid() != parent) _exit(1);  // the camera is already gone
    Exec(o);
  }
  const std::string audio =
      o.audio ? " audio=127.0.0.1:" + std::to_string(g_ports[2]) + "," + std::to_string(g_ports[3]) : "";
  CamEvent("media encoder=ffmpeg pid=%d video=127.0.0.1:%u,%u%s tracks=%d", static_cast<int>(g_pid), g_ports[0],
           g_ports[1], audio.c_str(), g_tracks);
  return 0;
}

bool MediaReady() { return g_ready; }

const char* MediaSdp() { return g_ready ? g_sdp.c_str() : ""; }

// Packs the open sockets together, so a position here need not match the index in g_fds;
// MediaOnReadable therefore looks the descriptor up again.
int MediaPollFds(int* fds, int max) {
  int n = 0;
  for (int fd : g_fds) {
    if (fd >= 0 && n < max) fds[n++] = fd;
  }
  return n;
}

void MediaOnReadable(CamContext& cam, int fd, MediaSink sink) {
  int which = -1;
  for (int i = 0; i < MEDIA_SOCKETS; ++i) {
    if (g_fds[i] == fd) which = i;
  }
  if (which < 0) return;
  for (;;) {
    uint8_t buf[2048];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    sink(cam, kTypes[which], buf, static_cast<int>(n));
  }
}

int MediaTick() {
  if (g_pid > 0) {
    int status = 0;
    // WNOHANG gives 0 while the child runs. A child killed by signal 9 is logged as 128 + 9 = 137.
    if (waitpid(g_pid, &status, WNOHANG) == g_pid) {
      CamEvent("media encoder=ffmpeg pid=%d exited status=%d", static_cast<int>(g_pid),
               WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      g_pid = -1;
      // Without an SDP the camera can't serve, so the caller must stop. An exit after the SDP was
      // taken is only logged.
      if (!g_ready) {
        unlink(g_sdpPath.c_str());
        return -1;
      }
    }
  }
  if (!g_ready && g_pid > 0 && TakeSdpFile()) {
    g_ready = true;
    CamEvent("media sdp tracks=%d bytes=%zu", g_tracks, g_sdp.size());
  }
  return 0;
}

void MediaStop() {
  if (g_pid > 0) {
    kill(g_pid, SIGTERM);
    int status = 0;
    pid_t got = 0;
    // Gives the encoder up to two seconds to end, checked every 20 ms; after that SIGKILL and a
    // blocking wait make sure it is reaped.
    const int64_t deadline = CamNowMs() + STOP_GRACE_MS;
    while ((got = waitpid(g_pid, &status, WNOHANG)) == 0 && CamNowMs() < deadline) usleep(20000);
    if (got == 0) {
      kill(g_pid, SIGKILL);
      waitpid(g_pid, &status, 0);
    }
    CamEvent("media encoder=ffmpeg pid=%d stopped", static_cast<int>(g_pid));
    g_pid = -1;
  }
  // The encoder may have been stopped before TakeSdpFile removed the file.
  if (!g_sdpPath.empty()) unlink(g_sdpPath.c_str());
  for (int& fd : g_fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}
