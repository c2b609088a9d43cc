// Command line of ipcam-sim.
#pragma once
#include <cstdint>
#include <netinet/in.h>

constexpr int CAM_MAX_P2PD = 4;
constexpr int CAM_PASSWORD_MAX = 63;
constexpr uint16_t CAM_DEFAULT_PORT = 11110;      // where a camera on the LAN is asked directly
constexpr uint16_t CAM_DEFAULT_SERVER_PORT = 6970;  // first RTP port named in SETUP answers
constexpr int CAM_MAX_LOSE = 8;

// --lose OP[:N]: requests of op are dropped on the first N channels (0: on every one).
struct LoseRule {
  uint8_t op;
  int channels;
};

// The steps after whose answer --silent-after stops answering, in dialogue order.
enum class Step : uint8_t {
  None,
  Register,   // the first registration answer from a rendezvous server
  PortInfo,   // PORT_INFO_RESP_OP
  Hello,      // HELLO_OP
  Use,        // CONF_OP to USE_OP
  Login,      // CHALLENGE_OP
  Digest,     // LOGIN_OK_OP
  Control,    // CONF_OP to CONTROL_OP
  Try,        // CONF_OP (or the first media) to TRY_OP
  KeepAlive,  // KEEP_ALIVE_RESP_OP
};

struct CamOptions {
  uint8_t camId[3];
  char password[CAM_PASSWORD_MAX + 1];
  uint8_t functionVersion;  // sent in HELLO_OP byte 4 and in the registration
  uint8_t natType;
  uint8_t modelId;
  uint8_t upnp;
  uint32_t lanIpNet;        // bound and reported as the camera's LAN address
  uint16_t lanPort;         // host order
  sockaddr_in p2pd[CAM_MAX_P2PD];
  int p2pdCount;
  bool relay;                // --relay: keep a link open to this relay server
  sockaddr_in relayServer;
  // Misbehaviour on demand.
  bool wrongPasswordAnswer;  // LOGIN_FAIL_OP whatever the digest
  bool failOp;               // FAIL_OP to USE_OP
  bool errorOp;              // Error_OP to USE_OP or to a fast-connect TRY_OP
  bool noConf;               // TRY_OP answered by media, without CONF_OP
  bool openFirst;            // greet the announced address before answering a forwarded port exchange
  int closeAfterS;           // CLOSE_OP this long after the stream started; -1: never
  int keepAliveS;            // a media channel without a control channel: the camera's own
                             // KEEP_ALIVE_REQ_OP over it this often while it streams; -1: never
  uint8_t closeReason;
  Step silentAfter;
  LoseRule lose[CAM_MAX_LOSE];
  int loseCount;
  bool logTime;              // every log line ends in t=<seconds since 1970>
  // 3GPP settings.
  const char* settingsFile;  // --settings: where they are kept (null: in memory only)
  bool refuseSettingsWrite;  // SET_3GPP_SETTINGS_FAIL_OP to every write
  bool refuseSettingsRead;   // GET_3GPP_SETTINGS_FAIL_OP to every read
  bool silentSettings;       // settings requests are not answered
  // Media.
  bool media;                // run ffmpeg (--no-media: no encoder, a fixed SDP, no RTP)
  bool audio;                // a second track, trackID=2
  const char* ffmpeg;
  uint16_t serverPort;       // server_port named in SETUP answers (video; audio + 2)
  bool logMedia;             // a line for every RTP/RTCP relay packet
};

enum : int {
  CAM_OPT_OK = 0,
  CAM_OPT_HELP = 1,    // --help was given and printed
  CAM_OPT_ERROR = -1,  // message already printed
};

int ParseCamOptions(int argc, char** argv, CamOptions* opts);
// The index in --p2pd of the rendezvous server at from (address and port), or the
// number of servers when from is none of them.
int P2pdIndex(const CamOptions& o, const sockaddr_in& from);
// The name of a step as --silent-after takes it.
const char* StepName(Step s);
void PrintCamUsage();
