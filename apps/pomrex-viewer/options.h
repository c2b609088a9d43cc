// Command line of pomrex-viewer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace viewer {

// An extra variable given with --var ID=FORM:VALUE.
struct ExtraVar {
  uint8_t id = 0;
  char form = 'b';  // b byte, w 16-bit (most significant byte first), t text, x raw hex
  std::vector<uint8_t> value;
};

struct Options {
  std::string command;
  std::string serviceHost = "127.0.0.1";
  uint16_t servicePort = 6037;
  uint16_t viewerPort = 6038;  // 0: no viewer port (and a hello without variable 13)
  int waitMs = 2000;
  bool waitGiven = false;
  int count = 0;  // 0: no limit
  bool json = false;
  bool hex = false;

  int window = -1;  // -1: not given
  std::string cam;
  bool camGiven = false;
  std::string password;
  bool passwordGiven = false;
  int control = -1;
  int param = -1;
  int param2 = -1;
  // 3GPP settings values, -1 / not given when absent.
  int v4 = -1, v5 = -1, v6 = -1, v7 = -1, v18 = -1, v19 = -1, v69 = -1;
  std::string text14, text15;
  bool text14Given = false, text15Given = false;
  std::string authValue;
  bool authGiven = false;
  bool shortExit = false;
  // The HTTP proxy of a relayed play (variables 26..29). The password comes from a file
  // or the environment, never from the command line.
  std::string proxyHost, proxyPort, proxyUser, proxyPassword;
  bool proxyGiven = false;
  std::string proxyPasswordFile;

  std::vector<int> expect;  // message types that end the wait once all have arrived

  std::vector<ExtraVar> extra;
  std::vector<std::string> positional;
};

// Exit statuses, documented in UsageText().
enum ExitStatus : int {
  kExitOk = 0,           // what was waited for arrived (or nothing was waited for)
  kExitSocket = 1,       // a socket cannot be made or bound, or the request cannot be sent
  kExitUsage = 2,        // bad command line
  kExitNothing = 3,      // the wait ended without what was waited for
  kExitUnreachable = 4,  // the service's port is closed (ICMP port unreachable)
  kExitRefused = 5,      // settings: the service answered with a failure code
};

// Fills `opt` from argv with the shared parser (common/flags.h): cli::FLAGS_OK,
// cli::FLAGS_HELP (the usage was printed) or cli::FLAGS_ERROR (the problem was printed).
int ParseOptions(int argc, char** argv, Options* opt);
// The text of --help.
const char* UsageText();

}  // namespace viewer
