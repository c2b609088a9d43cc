/*
 * Writes the simulator's log lines, flushing after each. SimEvent, SimNote and SimError differ
 * only in stream, prefix and whether g_simQuiet silences them; they hand their va_list to one
 * shared helper. FormatText prints nothing: it fills the caller's buffer with a quoted field.
 */
#include "sim_log.h"

#include <cstdarg>
#include <cstdio>


bool g_simQuiet = false;

namespace {

void PrintLine(FILE* to, const char* prefix, const char* fmt, va_list ap) {
  if (prefix) fputs(prefix, to);
  vfprintf(to, fmt, ap);
  fputc('\n', to);
  fflush(to);
}

}  // namespace

void FormatText(const uint8_t* bytes, size_t len, char* out, size_t size) {
  // Two quotes and the terminator need 3 bytes; a smaller buffer gets an empty string.
  if (size < 3) {
    if (size) out[0] = '\0';
    return;
  }
  size_t pos = 0;
  out[pos++] = '"';
  for (size_t i = 0; i < len && bytes[i] != 0; ++i) {
    const uint8_t c = bytes[i];
    const bool plain = c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    const size_t need = plain ? 1 : 4;
    // With size 8 and pos 3, an escape would need 3 + 4 + 2 = 9, so the text ends here, never
    // inside an escape.
    if (pos + need + 2 > size) break;  // keep room for the closing quote
    if (plain) {
      out[pos++] = static_cast<char>(c);
    } else {
      snprintf(out + pos, 5, "\\x%02x", c);
      pos += 4;
    }
  }
  out[pos++] = '"';
  out[pos] = '\0';
}

void SimEvent(const char* fmt, ...) {
  if (g_simQuiet) return;
  va_list ap;
  va_start(ap, fmt);
  PrintLine(stdout, nullptr, fmt, ap);
  va_end(ap);
}

void SimNote(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  PrintLine(stdout, nullptr, fmt, ap);
  va_end(ap);
}

void SimError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  PrintLine(stderr, "p2pd-sim: ", fmt, ap);
  va_end(ap);
}
