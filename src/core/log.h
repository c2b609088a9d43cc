// The debug logger: console and/or "\Program Files\3g_debug.txt", as logSinks says,
// with a category mask. The logger adds nothing: messages carry their own "\n".
#pragma once
#include <cstdint>

constexpr uint32_t LOG_SINK_CONSOLE = 0x1;
constexpr uint32_t LOG_SINK_FILE = 0x2;
constexpr const char* LOG_FILE_NAME = "3g_debug.txt";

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
