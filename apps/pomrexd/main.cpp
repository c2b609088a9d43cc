// pomrexd: the host process of the service. It hands its flags to the service as
// settings, calls Run and then waits, as the viewer application does. The process ends
// through the viewer's exit request (status 240), when the viewer link cannot be bound
// (status 5), or on SIGTERM or SIGINT (status 0).
#include <arpa/inet.h>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/flags.h"
#include "common/std_handles.h"
#include "pomrex/pomrex.h"
#include "pomrex/settings.h"

namespace {
const char* kUsage =
    "Usage: pomrexd [flags]\n"
    "Runs the Pomrex connection service until a viewer sends the exit request, or\n"
    "until SIGTERM or SIGINT.\n"
    "\n"
    "  --port N               viewer-link port on 127.0.0.1, 1025..65534 (default 6037;\n"
    "                         +100 for each port that is busy)\n"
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
    "  --tunnel-content-length N\n"
    "                         body size each tunnel POST declares, plus one, 4096..102400\n"
    "                         (default 102400); a new POST joins the tunnel when it is used up\n"
    "  --help                 this text\n"
    "\n"
    "MASK and N are decimal or 0x hexadecimal; --flag=value works as --flag value.\n"
    "Exit status: 240 after the viewer's exit request, 0 on SIGTERM or SIGINT, 5 when no\n"
    "viewer-link port can be bound, 2 for bad flags, 1 when the service cannot start.\n";

// A text flag copied into a settings field; false after the message when too long.
bool CopyName(const cli::Flags& f, char* dst, const char* flag, const char* text) {
  if (strlen(text) >= POMREX_NAME_LEN) return f.Fail(std::string(flag) + " value is too long");
  strcpy(dst, text);
  return true;
}

// The log file as the service will open it, tried once here: the service would say it
// cannot open it on every line, so a file that cannot be opened is said once and the
// file sink is switched off.
void CheckLogFile(PomrexSettings* s) {
  if (!(s->logSinks & 0x2)) return;
  const std::string dir = s->programFilesDir[0] ? s->programFilesDir : ".";
  const std::string path = dir + "/3g_debug.txt";
  FILE* f = fopen(path.c_str(), "a");
  if (f) {
    fclose(f);
    return;
  }
  fprintf(stderr, "pomrexd: cannot open the log file %s (%s); logging to the file is off\n", path.c_str(),
          strerror(errno));
  s->logSinks &= ~0x2u;
}

// The flags into s and port; FLAGS_OK, FLAGS_HELP or FLAGS_ERROR.
int ParseFlags(int argc, char** argv, PomrexSettings* s, uint32_t* port) {
  cli::Flags f("pomrexd", [] { fputs(kUsage, stdout); });
  int hosts = 0, fallbacks = 0, stuns = 0;
  // On the command line a port the service would not take is a mistake, not a wish
  // for the default.
  f.Number("--port", 1025, 65534, [port](long v) { *port = static_cast<uint32_t>(v); });
  f.Text("--p2pd-host", [&](const char* v) {
        if (hosts == 0) memset(s->p2pdHosts, 0, sizeof(s->p2pdHosts));
        return CopyName(f, s->p2pdHosts[hosts++], "--p2pd-host", v);
      }, POMREX_MAX_P2PD);
  f.Value("--p2pd-fallback", [&](const char* v) {
        if (fallbacks == 0) memset(s->p2pdFallback, 0, sizeof(s->p2pdFallback));
        in_addr a{};
        if (inet_pton(AF_INET, v, &a) != 1) return f.Fail(std::string("--p2pd-fallback ") + v + ": not an IPv4 address");
        s->p2pdFallback[fallbacks++] = a.s_addr;
        return true;
      }, POMREX_MAX_P2PD);
  f.Text("--stun-server", [&](const char* v) {
        std::string why;
        if (!cli::CheckHostPort(v, &why)) return f.Fail("--stun-server: " + why);
        if (!CopyName(f, s->stunServers[stuns++], "--stun-server", v)) return false;
        s->stunServerCount = stuns;
        return true;
      }, POMREX_MAX_STUN);
  f.Number("--rtsp-port", 1, 65535, [s](long v) { s->rtspPort = static_cast<uint16_t>(v); });
  f.Number("--tunnel-content-length", 4096, 102400, [s](long v) { s->tunnelContentLength = static_cast<int>(v); });
  f.Number("--log-sinks", 0, 0xFFFFFFFFl, [s](long v) { s->logSinks = static_cast<uint32_t>(v); });
  f.Number("--log-categories", 0, 0xFFFFFFFFl, [s](long v) { s->logCategories = static_cast<uint32_t>(v); });
  f.Text("--program-files", [&](const char* v) {
    struct stat st{};
    if (stat(v, &st) != 0 || !S_ISDIR(st.st_mode))
      fprintf(stderr, "pomrexd: warning: %s is not a folder; the log file cannot be written\n", v);
    return CopyName(f, s->programFilesDir, "--program-files", v);
  });
  return f.Parse(argc, argv);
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
  cli::KeepStandardHandles();
  signal(SIGPIPE, SIG_IGN);
  PomrexSettings s = PomrexDefaultSettings();
  uint32_t port = 6037;
  const int rv = ParseFlags(argc, argv, &s, &port);
  if (rv == cli::FLAGS_HELP) return 0;
  if (rv != cli::FLAGS_OK) return 2;
  CheckLogFile(&s);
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
