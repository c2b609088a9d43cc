// Settings a host program may give the service before Run (linked statically; the
// shared library exports Run alone and runs on these defaults). Every default points at
// this machine: nothing leaves it unless configured.
#pragma once
#include <cstdint>

constexpr int POMREX_MAX_P2PD = 2;   // rendezvous host name and fallback slots
constexpr int POMREX_MAX_STUN = 8;   // STUN servers tried in order
constexpr int POMREX_NAME_LEN = 256;

struct PomrexSettings {
  char p2pdHosts[POMREX_MAX_P2PD][POMREX_NAME_LEN];  // rendezvous host names, "" = unused slot
  uint32_t p2pdFallback[POMREX_MAX_P2PD];            // fallback IPv4 per slot, network order, 0 = none
  char stunServers[POMREX_MAX_STUN][POMREX_NAME_LEN];  // "host" or "host:port"
  int stunServerCount;
  uint16_t rtspPort;                     // RTSP proxy port on 127.0.0.1 (554)
  uint32_t logSinks;                     // 0x1 console, 0x2 "3g_debug.txt"
  uint32_t logCategories;                // category mask of the log lines
  char programFilesDir[POMREX_NAME_LEN];  // the folder that stands for "\Program Files"
  int tunnelContentLength;  // a tunnel POST's declared body size plus one (102400); a new POST follows when it is used up
};

// The built-in defaults: rendezvous "localhost" with fallback 127.0.0.1, STUN on
// 127.0.0.1, RTSP on 554, logging off, "\Program Files" = the working directory.
PomrexSettings PomrexDefaultSettings();
// Copies the settings for the next Run.
void PomrexConfigure(const PomrexSettings& settings);
// The settings in force.
const PomrexSettings& PomrexCurrentSettings();

// What the service tells its host once the main loop has bound the viewer link and
// started the RTSP proxy, before it handles the first request.
struct PomrexStarted {
  uint16_t viewerLinkPort;       // bound on 127.0.0.1
  uint16_t askedViewerLinkPort;  // the one asked for; another was taken when it was busy
  uint16_t rtspPort;             // the RTSP proxy's port on 127.0.0.1
  bool rtspListening;            // false when the proxy could not bind or listen
};
// Sets the function called with it, once, on the main loop's thread (nullptr: none).
void PomrexOnStarted(void (*hook)(const PomrexStarted& started));
