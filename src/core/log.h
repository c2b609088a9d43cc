// The debug logger: console and/or "\Program Files\3g_debug.txt", as logSinks says,
// with a category mask. The logger adds nothing: messages carry their own "\n".
#pragma once
#include <cstdint>

constexpr uint32_t LOG_SINK_CONSOLE = 0x1;
constexpr uint32_t LOG_SINK_FILE = 0x2;
constexpr const char* LOG_FILE_NAME = "3g_debug.txt";

// Category bits, by the lines they gate (a line of two bits is on when either is set).
constexpr uint32_t LOG_CAT_STOP = 0x1;       // failures that stop a feature (no entry, a send that fails)
constexpr uint32_t LOG_CAT_SOCKET = 0x2;     // sockets not created or bound, resend and keep-alive time-outs
constexpr uint32_t LOG_CAT_ERROR = 0x4;      // errors in general
constexpr uint32_t LOG_CAT_NOTICE = 0x8;     // undecodable viewer messages, bind retries, port predictions, second tries
constexpr uint32_t LOG_CAT_LIFE = 0x10;      // socket entries and windows taken and freed, viewer messages, identities
constexpr uint32_t LOG_CAT_P2P = 0x20;       // camera packet trace, rendezvous list, window closed
constexpr uint32_t LOG_CAT_SENT = 0x40;      // what is sent to the viewer and the camera, local addresses
constexpr uint32_t LOG_CAT_PLAY = 0x80;      // play requests and replies, disconnections, tunnel keep-alive
constexpr uint32_t LOG_CAT_RELAY = 0x100;    // the HTTP relay and its tunnels
constexpr uint32_t LOG_CAT_REGISTRY = 0x400;  // where a camera is registered
constexpr uint32_t LOG_CAT_DIRECT = 0x800;   // keep-alive and disconnection of direct channels
constexpr uint32_t LOG_CAT_FIRMWARE = 0x2000;  // firmware upgrade reports
constexpr uint32_t LOG_CAT_DROPS = 0x4000;   // each datagram dropped, with its path, reason and sender

extern uint32_t logSinks;       // set by Run only, before the threads start
extern uint32_t logCategories;

// Writes to the sinks that are on. Returns 0 when the file sink is off, the count
// written to the file, or -1 when the file cannot be opened or written.
int LogMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same, only when one of the bits of cat is set in logCategories.
int LogCat(uint32_t cat, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline bool LogOn(uint32_t cat) { return (logCategories & cat) != 0; }
// Always writes the text and a line feed to the console.
void LogConsoleLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Always writes the text to the console (no line feed added).
void ConsolePrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Always writes the text to the standard error stream.
void ErrorPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
