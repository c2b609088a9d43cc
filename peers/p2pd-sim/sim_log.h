// One line per event on standard output, flushed, so a test can grep while the
// server runs: "rx port=27540 from=1.2.3.4:5 op=WAN_INFO_REQ_OP seq=7 len=20 ...".
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "../shared/peer_text.h"  // the shared formats (addresses, opcodes, ids, hex)

extern bool g_simQuiet;  // --quiet: no per-datagram lines

// A text field of at most len bytes, up to its first zero byte, quoted, with
// quotes, backslashes and unprintable bytes written as \xNN.
void FormatText(const uint8_t* bytes, size_t len, char* out, size_t size);

// Prints one event line (adds the line feed) unless --quiet; flushes.
void SimEvent(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints one line always (start-up and shutdown notes); flushes.
void SimNote(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints "p2pd-sim: ..." on standard error.
void SimError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
