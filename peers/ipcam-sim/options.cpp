#include "options.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "../shared/peer_text.h"
#include "cam_log.h"
#include "common/cam_id.h"
#include "common/flags.h"

namespace {

struct StepEntry {
  Step step;
  const char* name;
};
// Step::None has no row on purpose: StepName falls through to "none" for it, and --silent-after
// can use None to mean that no name matched. A new step needs a row here as well as a mention in
// the usage text and in the --silent-after message, which list the names by hand.
constexpr StepEntry kSteps[] = {
    {Step::Register, "register"}, {Step::PortInfo, "port-info"}, {Step::Hello, "hello"},
    {Step::Use, "use"},           {Step::Login, "login"},        {Step::Digest, "digest"},
    {Step::Control, "control"},   {Step::Try, "try"},            {Step::KeepAlive, "keep-alive"},
};

// "OP[:N]" for --lose: OP an opcode name of the log ("HELLO_OP") or a byte, N 1..1000.
bool ParseLoseRule(const char* text, LoseRule* rule) {
  char op[32];
  const char* colon = strchr(text, ':');
  // The opcode is the text before the colon, or the whole text without one: "HELLO_OP:3" gives n =
  // 8 and leaves "3" for the channel count.
  const size_t n = colon ? static_cast<size_t>(colon - text) : strlen(text);
  // Refuses an empty name and one over 31 characters, so that the copy and its terminator fit in
  // op.
  if (n == 0 || n >= sizeof op) return false;
  memcpy(op, text, n);
  op[n] = '\0';
  // Stays 0 without ":N", which stands for every channel. An explicit 0 is refused because the
  // parsed range starts at 1, so "HELLO_OP:0" is an error.
  long channels = 0;
  if (colon && !cli::ParseLong(colon + 1, 1, 1000, &channels)) return false;
  rule->channels = static_cast<int>(channels);
  // Finds the opcode by asking for the name of each byte value in turn. The counter is an int
  // because a uint8_t would wrap from 255 to 0 and the loop would not end on an unknown name.
  for (int v = 0; v < 256; ++v) {
    const char* name = PeerOpName(static_cast<uint8_t>(v));
    if (name && strcmp(name, op) == 0) {
      rule->op = static_cast<uint8_t>(v);
      return true;
    }
  }
  // No opcode has this name, so the text must be a number from 0 to 255. On failure rule->channels
  // has already been written; the caller ignores the slot because it does not count it.
  long byte = 0;
  if (!cli::ParseLong(op, 0, 255, &byte)) return false;
  rule->op = static_cast<uint8_t>(byte);
  return true;
}

}  // namespace

const char* StepName(Step s) {
  for (const StepEntry& e : kSteps) {
    if (e.step == s) return e.name;
  }
  return "none";
}

void PrintCamUsage() {
  printf(
      "usage: ipcam-sim --id ID9 [flags]\n"
      "A camera for tests and demos: registers with p2pd-sim, answers the port exchange,\n"
      "the greeting, the digest login, the control channel and its keep-alive, and serves\n"
      "RTSP with real H.264 (ffmpeg) over the media channel's relay packets.\n"
      "\n"
      "  --id ID9                 camera id, nine digits, each group a byte plus one (001002003)\n"
      "  --password P             camera password (default empty; at most %d characters)\n"
      "  --p2pd A:PORT            rendezvous server to register with (default 127.0.0.1:27540);\n"
      "                           repeatable, up to %d\n"
      "  --relay A:PORT           relay server (relay-sim) to keep a link open to, so that the\n"
      "                           service can reach the camera through it (its link port)\n"
      "  --lan-addr A             the camera's LAN address: its socket is bound there and it is\n"
      "                           reported in the registration and the port exchange\n"
      "                           (default 127.0.0.1)\n"
      "  --port P                 the camera's UDP port (default %u, where the service asks a\n"
      "                           camera on its LAN directly)\n"
      "  --fver V                 function version byte (default 0x11; 0x22..0xFF with equal\n"
      "                           nibbles: fast connect); any byte is accepted\n"
      "  --nat N                  NAT type byte registered and sent in the port exchange\n"
      "                           (default 10, no NAT; 0 makes the service give up the direct path)\n"
      "  --model N                model byte (default 1)\n"
      "  --upnp N                 UPnP byte (default 0)\n"
      "\n"
      "  --wrong-password-answer  answer every login with LOGIN_FAIL_OP\n"
      "  --fail-op                answer USE_OP with FAIL_OP\n"
      "  --error-op               answer USE_OP (or a fast-connect TRY_OP) with Error_OP\n"
      "  --no-conf                answer TRY_OP with media instead of CONF_OP\n"
      "  --open-first             on a forwarded port exchange, greet the address it\n"
      "                           announces first, as a camera behind a NAT does\n"
      "  --close-after S          send CLOSE_OP S seconds after the stream started\n"
      "  --close-reason N         the reason byte of that CLOSE_OP (default 0)\n"
      "  --keep-alive S           while a media channel without a control channel streams,\n"
      "                           send KEEP_ALIVE_REQ_OP over it every S seconds, as a\n"
      "                           camera that keeps its NAT's mapping open does\n"
      "  --silent-after STEP      stop answering after STEP: register, port-info, hello, use,\n"
      "                           login, digest, control, try, keep-alive\n"
      "  --lose OP[:N]            drop every request of opcode OP (a name such as HELLO_OP,\n"
      "                           or a byte) on the first N channels, on all without N;\n"
      "                           repeatable, up to %d\n"
      "\n"
      "  --no-media               no encoder: a fixed SDP and no RTP\n"
      "  --audio                  add an audio track (trackID=2, PCMU 8 kHz)\n"
      "  --ffmpeg PATH            the encoder (default /usr/bin/ffmpeg)\n"
      "  --server-port P          server_port of SETUP answers: P-P+1 video, P+2-P+3 audio\n"
      "                           (default %u)\n"
      "  --log-media              a line for every RTP/RTCP relay packet\n"
      "  --log-time               end every log line with t=SECONDS (since 1970, to the ms)\n"
      "  --settings FILE          keep the 3GPP settings in FILE (name=value lines), read at\n"
      "                           start, replaced atomically on every write\n"
      "  --refuse-settings-write  answer writes with SET_3GPP_SETTINGS_FAIL_OP\n"
      "  --refuse-settings-read   answer reads with GET_3GPP_SETTINGS_FAIL_OP\n"
      "  --silent-settings        answer no settings request\n"
      "  --help                   this text\n"
      "\n"
      "Flags may also be written --flag=value. Stops on SIGTERM or SIGINT (exit 0);\n"
      "exit 1 when the socket cannot be bound, 2 on bad flags, 3 when the loop fails,\n"
      "4 when the encoder cannot be started.\n",
      CAM_PASSWORD_MAX, CAM_MAX_P2PD, CAM_DEFAULT_PORT, CAM_MAX_LOSE, CAM_DEFAULT_SERVER_PORT);
  fflush(stdout);
}

int ParseCamOptions(int argc, char** argv, CamOptions* opts) {
  *opts = CamOptions{};
  opts->functionVersion = 0x11;
  opts->natType = 10;
  opts->modelId = 1;
  inet_pton(AF_INET, "127.0.0.1", &opts->lanIpNet);
  opts->lanPort = CAM_DEFAULT_PORT;
  opts->closeAfterS = -1;
  opts->keepAliveS = -1;
  opts->media = true;
  opts->ffmpeg = "/usr/bin/ffmpeg";
  opts->serverPort = CAM_DEFAULT_SERVER_PORT;
  bool idGiven = false;

  cli::Flags f("ipcam-sim", PrintCamUsage);
  // Switches, each a bool field.
  const struct {
    const char* name;
    bool CamOptions::*field;
    bool set;
  } kSwitches[] = {
      {"--wrong-password-answer", &CamOptions::wrongPasswordAnswer, true},
      {"--fail-op", &CamOptions::failOp, true},
      {"--error-op", &CamOptions::errorOp, true},
      {"--no-conf", &CamOptions::noConf, true},
      {"--open-first", &CamOptions::openFirst, true},
      {"--no-media", &CamOptions::media, false},
      {"--audio", &CamOptions::audio, true},
      {"--log-media", &CamOptions::logMedia, true},
      {"--log-time", &CamOptions::logTime, true},
      {"--refuse-settings-write", &CamOptions::refuseSettingsWrite, true},
      {"--refuse-settings-read", &CamOptions::refuseSettingsRead, true},
      {"--silent-settings", &CamOptions::silentSettings, true},
  };
  for (const auto& sw : kSwitches) f.Switch(sw.name, [opts, sw] { opts->*(sw.field) = sw.set; });
  // Byte-valued flags.
  const struct {
    const char* name;
    uint8_t CamOptions::*field;
  } kBytes[] = {
      {"--fver", &CamOptions::functionVersion}, {"--nat", &CamOptions::natType},
      {"--model", &CamOptions::modelId},        {"--upnp", &CamOptions::upnp},
      {"--close-reason", &CamOptions::closeReason},
  };
  for (const auto& b : kBytes)
    f.Number(b.name, 0, 255, [opts, b](long v) { opts->*(b.field) = static_cast<uint8_t>(v); });

  f.Value("--id", [&](const char* v) {
    if (cli::ParseCamId9(v, opts->camId) != 0) return f.Fail(std::string("--id ") + v + ": want nine digits, groups 001..256");
    idGiven = true;
    return true;
  });
  f.Value("--password", [&](const char* v) {
    if (strlen(v) > CAM_PASSWORD_MAX) return f.Fail("--password: at most " + std::to_string(CAM_PASSWORD_MAX) + " characters");
    snprintf(opts->password, sizeof opts->password, "%s", v);
    return true;
  });
  f.Value("--p2pd", [&](const char* v) {
        if (!PeerParseAddrPort(v, &opts->p2pd[opts->p2pdCount]))
          return f.Fail(std::string("--p2pd ") + v + ": want a.b.c.d:port");
        opts->p2pdCount++;
        return true;
      }, CAM_MAX_P2PD);
  f.Value("--relay", [&](const char* v) {
    if (!PeerParseAddrPort(v, &opts->relayServer) || opts->relayServer.sin_addr.s_addr == 0)
      return f.Fail(std::string("--relay ") + v + ": want a.b.c.d:port");
    opts->relay = true;
    return true;
  });
  f.Value("--lan-addr", [&](const char* v) {
    if (inet_pton(AF_INET, v, &opts->lanIpNet) != 1 || opts->lanIpNet == 0)
      return f.Fail(std::string("--lan-addr ") + v + ": want an IPv4 address other than 0.0.0.0");
    return true;
  });
  f.Number("--port", 1, 65535, [opts](long v) { opts->lanPort = static_cast<uint16_t>(v); });
  f.Number("--server-port", 1, 65532, [opts](long v) { opts->serverPort = static_cast<uint16_t>(v); });
  f.Number("--close-after", 0, 86400, [opts](long v) { opts->closeAfterS = static_cast<int>(v); });
  f.Number("--keep-alive", 1, 3600, [opts](long v) { opts->keepAliveS = static_cast<int>(v); });
  f.Value("--silent-after", [&](const char* v) {
    opts->silentAfter = Step::None;
    for (const StepEntry& e : kSteps) {
      if (strcmp(v, e.name) == 0) opts->silentAfter = e.step;
    }
    if (opts->silentAfter == Step::None)
      return f.Fail(std::string("--silent-after ") + v +
                    ": want register, port-info, hello, use, login, digest, control, try or keep-alive");
    return true;
  });
  f.Value("--lose", [&](const char* v) {
        if (!ParseLoseRule(v, &opts->lose[opts->loseCount]))
          return f.Fail(std::string("--lose ") + v + ": want OP[:N], OP an opcode name or byte, N 1..1000");
        opts->loseCount++;
        return true;
      }, CAM_MAX_LOSE);
  f.Text("--settings", [opts](const char* v) { return opts->settingsFile = v, true; });
  f.Text("--ffmpeg", [opts](const char* v) { return opts->ffmpeg = v, true; });
  const int rv = f.Parse(argc, argv);
  if (rv == cli::FLAGS_HELP) return CAM_OPT_HELP;
  if (rv != cli::FLAGS_OK) return CAM_OPT_ERROR;

  if (!idGiven) {
    CamError("--id is required (try --help)");
    return CAM_OPT_ERROR;
  }
  if (opts->p2pdCount == 0) {
    opts->p2pd[0].sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &opts->p2pd[0].sin_addr);
    opts->p2pd[0].sin_port = htons(27540);
    opts->p2pdCount = 1;
  }
  return CAM_OPT_OK;
}

int P2pdIndex(const CamOptions& o, const sockaddr_in& from) {
  int i = 0;
  for (; i < o.p2pdCount; ++i) {
    const sockaddr_in& a = o.p2pd[i];
    if (a.sin_addr.s_addr == from.sin_addr.s_addr && a.sin_port == from.sin_port) break;
  }
  return i;
}
