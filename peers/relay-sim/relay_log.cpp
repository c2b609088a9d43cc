#include "relay_log.h"

#include <cstdarg>
#include <cstdio>

bool g_relayQuiet = false;

void RelayEvent(const char* fmt, ...) {
  if (g_relayQuiet) return;
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

void RelayNote(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

void RelayError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("relay-sim: ", stderr);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
}
