// pomrexd: the host process of the service. It hands its flags to the service as
// settings, calls Run and then waits, as the viewer application does. The process ends
// through the viewer's exit request (status 240), when the viewer link cannot be bound
// (status 5), or on SIGTERM or SIGINT (status 0).
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "pomrex/pomrex.h"
#include "pomrex/settings.h"

namespace {
const char* kUsage =
    "Usage: pomrexd [flags]\n"
    "Runs the Pomrex connection service until a viewer sends the exit request, or\n"
    "until SIGTERM or SIGINT.\n"
    "\n"
    "  --port N               viewer-link port on 127.0.0.1 (default 6037; kept unless\n"
    "                         1024 < N < 65535; +100 for each port that is busy)\n"
    "  --p2pd-host NAME       rendezvous server host name; give it once or twice, in slot\n"
    "                         order (default: localhost)\n"
    "  --p2pd-fallback IPV4   address used when no host name resolves; once or twice, in\n"
    "                         slot order (default: 127.0.0.1)\n"
    "  --stun-server ADDR     STUN server (host or host:port), up to eight, tried in order\n"
    "                         (default: 127.0.0.1)\n"
    "  --rtsp-port N          RTSP proxy port on 127.0.0.1 for the streaming player\n"
    "                         (default 554)\n"
    "  --log-sinks MASK       0x1 console, 0x2 append to <program-files>/3g_debug.txt\n"
    "                         (default 0: no logging)\n"
    "  --log-categories MASK  which log lines are written (bit mask, default 0)\n"
    "  --program-files DIR    folder that stands for \"\\Program Files\" (default: .)\n"
    "  --help                 this text\n"
    "\n"
    "MASK and N are decimal or 0x hexadecimal. Exit status: 240 after the viewer's exit\n"
    "request, 0 on SIGTERM or SIGINT, 5 when no viewer-link port can be bound, 2 for bad\n"
    "flags, 1 when the service cannot start.\n";

[[noreturn]] void Usage(const char* problem) {
  fprintf(stderr, "pomrexd: %s\n\n%s", problem, kUsage);
  exit(2);
}

unsigned long ParseNumber(const char* flag, const char* text, unsigned long max) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 0);  // decimal, or 0x hexadecimal
  if (errno != 0 || end == text || *end != 0 || v > max || text[0] == '-')
    Usage((std::string("bad value for ") + flag + ": " + text).c_str());
  return v;
}

void CopyName(char* dst, const char* flag, const char* text) {
  if (strlen(text) >= POMREX_NAME_LEN) Usage((std::string(flag) + " value is too long").c_str());
  strcpy(dst, text);
}

// The service uses handle 0 for "no socket": keep 0..2 taken so no socket gets them.
void KeepStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int n = open("/dev/null", O_RDWR);
    if (n >= 0 && n != fd) {
      dup2(n, fd);
      close(n);
    }
  }
}

// The rendezvous servers as configured, for the start-up line: "name (fallback a.b.c.d)".
std::string RendezvousText(const PomrexSettings& s) {
  std::string text;
  for (int i = 0; i < POMREX_MAX_P2PD; i++) {
    const bool hasName = s.p2pdHosts[i][0] != 0;
    if (!hasName && s.p2pdFallback[i] == 0) continue;
    if (!text.empty()) text += ", ";
    if (hasName) text += s.p2pdHosts[i];
    if (s.p2pdFallback[i] != 0) {
      char ip[INET_ADDRSTRLEN] = {};
      in_addr a{};
      a.s_addr = s.p2pdFallback[i];
      inet_ntop(AF_INET, &a, ip, sizeof(ip));
      text += hasName ? std::string(" (fallback ") + ip + ")" : ip;
    }
  }
  return text.empty() ? "none" : text;
}

volatile sig_atomic_t started = 0;
uint16_t askedPort = 0;

// The one start-up line on the console, once the ports are bound.
void PrintStarted(const PomrexStarted& st) {
  started = 1;
  std::string line = "pomrexd: viewer link 127.0.0.1:" + std::to_string(st.viewerLinkPort);
  if (st.viewerLinkPort != st.askedViewerLinkPort)
    line += " (" + std::to_string(st.askedViewerLinkPort) + " was busy)";
  line += "; RTSP proxy 127.0.0.1:" + std::to_string(st.rtspPort);
  if (!st.rtspListening) line += " NOT listening (cannot bind it; see --rtsp-port)";
  line += "; rendezvous servers " + RendezvousText(PomrexCurrentSettings()) + "\n";
  fputs(line.c_str(), stdout);
  fflush(stdout);
}

// The only way out before the start-up line is the viewer link's give-up (status 5).
void SayWhyNotStarted() {
  if (!started)
    fprintf(stderr, "pomrexd: no viewer-link port could be bound (%u and the next 20, 100 apart, are busy)\n",
            askedPort);
}

// The viewer-link port Run will ask for: its argument when 1024 < port < 65535.
uint16_t AskedPort(uint32_t port) { return port > 1024 && port < 65535 ? static_cast<uint16_t>(port) : 6037; }
}  // namespace

int main(int argc, char** argv) {
  KeepStandardDescriptors();
  signal(SIGPIPE, SIG_IGN);
  PomrexSettings s = PomrexDefaultSettings();
  uint32_t port = 6037;
  int hosts = 0, fallbacks = 0, stuns = 0;
  for (int i = 1; i < argc; i++) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) Usage(("missing value for " + flag).c_str());
    const char* v = argv[++i];
    if (flag == "--port") {
      port = static_cast<uint32_t>(ParseNumber("--port", v, 0xFFFFFFFFul));
    } else if (flag == "--p2pd-host") {
      if (hosts == POMREX_MAX_P2PD) Usage("--p2pd-host may be given at most twice");
      if (hosts == 0) memset(s.p2pdHosts, 0, sizeof(s.p2pdHosts));
      CopyName(s.p2pdHosts[hosts++], "--p2pd-host", v);
    } else if (flag == "--p2pd-fallback") {
      if (fallbacks == POMREX_MAX_P2PD) Usage("--p2pd-fallback may be given at most twice");
      if (fallbacks == 0) memset(s.p2pdFallback, 0, sizeof(s.p2pdFallback));
      in_addr a{};
      if (inet_pton(AF_INET, v, &a) != 1) Usage((std::string("bad IPv4 address: ") + v).c_str());
      s.p2pdFallback[fallbacks++] = a.s_addr;
    } else if (flag == "--stun-server") {
      if (stuns == POMREX_MAX_STUN) Usage("--stun-server may be given at most eight times");
      CopyName(s.stunServers[stuns++], "--stun-server", v);
      s.stunServerCount = stuns;
    } else if (flag == "--rtsp-port") {
      s.rtspPort = static_cast<uint16_t>(ParseNumber("--rtsp-port", v, 65535));
      if (s.rtspPort == 0) Usage("--rtsp-port must not be 0");
    } else if (flag == "--log-sinks") {
      s.logSinks = static_cast<uint32_t>(ParseNumber("--log-sinks", v, 0xFFFFFFFFul));
    } else if (flag == "--log-categories") {
      s.logCategories = static_cast<uint32_t>(ParseNumber("--log-categories", v, 0xFFFFFFFFul));
    } else if (flag == "--program-files") {
      struct stat st{};
      if (stat(v, &st) != 0 || !S_ISDIR(st.st_mode))
        fprintf(stderr, "pomrexd: warning: %s is not a folder; the log file cannot be written\n", v);
      CopyName(s.programFilesDir, "--program-files", v);
    } else {
      Usage(("unknown flag " + flag).c_str());
    }
  }
  PomrexConfigure(s);
  PomrexOnStarted(PrintStarted);
  askedPort = AskedPort(port);
  atexit(SayWhyNotStarted);
  // SIGTERM and SIGINT are taken by this thread alone: the service's threads inherit
  // the blocked set, so none of them is interrupted in the middle of its work.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (Run(port) != 0) {
    fprintf(stderr, "pomrexd: the service could not start\n");
    return 1;
  }
  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  printf("pomrexd: stopping on %s\n", sig == SIGTERM ? "SIGTERM" : "SIGINT");
  // The service's threads never end: leave without running exit handlers under them.
  fflush(nullptr);
  _exit(0);
}
