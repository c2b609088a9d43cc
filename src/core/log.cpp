/*
 * Formats a message and sends it to the console, the log file or both, as the sink bits say. Both
 * masks start at zero, so LogMessage and LogCat stay silent until they are set. The three print
 * functions ignore the masks and write straight to a standard stream.
 */
#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/system.h"

uint32_t logSinks = 0;
uint32_t logCategories = 0;

namespace {
int LogV(const char* fmt, va_list ap) {
  char text[4096];
  // A longer message is cut to 4095 characters, which leaves room for the terminator.
  vsnprintf(text, sizeof(text), fmt, ap);
  if (logSinks & LOG_SINK_CONSOLE) {
    fputs(text, stdout);
    fflush(stdout);
  }
  if (!(logSinks & LOG_SINK_FILE)) return 0;
  // The file is opened and closed for every message, so no handle outlives a line.
  std::string path = std::string(ProgramFilesDir()) + "/" + LOG_FILE_NAME;
  FILE* f = fopen(path.c_str(), "a");
  if (!f) f = fopen(path.c_str(), "a");
  if (!f) {
    fputs("Can not open log file!\n\n", stdout);
    fflush(stdout);
    return -1;
  }
  int n = fputs(text, f) == EOF ? -1 : static_cast<int>(std::string(text).size());
  // fputs may only fill the stream's buffer, so a full disk can first show up at fclose; that
  // failure also turns the count into -1.
  if (fclose(f) != 0) n = -1;
  if (n < 0) {
    fputs("Can not write to log file!\n\n", stdout);
    fflush(stdout);
  }
  return n;
}
}  // namespace

int LogMessage(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = LogV(fmt, ap);
  va_end(ap);
  return r;
}

int LogCat(uint32_t cat, const char* fmt, ...) {
  if (!(logCategories & cat)) return 0;
  va_list ap;
  va_start(ap, fmt);
  int r = LogV(fmt, ap);
  va_end(ap);
  return r;
}

void LogConsoleLine(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
  fputc('\n', stdout);
  fflush(stdout);
}

void ConsolePrint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
  fflush(stdout);
}

void ErrorPrint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}
