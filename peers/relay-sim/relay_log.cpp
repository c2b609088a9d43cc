/*
 * Printf-style lines go through one shared writer to standard output, where the quiet flag holds
 * back events but not notes; errors take a prefix and go to standard error instead.
 */
#include "relay_log.h"

#include <cstdarg>
#include <cstdio>

bool g_relayQuiet = false;

namespace {

void Line(const char* fmt, va_list ap) {
  vprintf(fmt, ap);
  putchar('\n');
  fflush(stdout);
}

}  // namespace

void RelayEvent(const char* fmt, ...) {
  if (g_relayQuiet) return;
  va_list ap;
  va_start(ap, fmt);
  Line(fmt, ap);
  va_end(ap);
}

void RelayNote(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Line(fmt, ap);
  va_end(ap);
}

void RelayError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("relay-sim: ", stderr);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
}
