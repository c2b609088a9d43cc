// One line per event on standard output, flushed at once, so a test can grep while the
// camera runs: "rx from=127.0.0.1:40000 op=HELLO_OP seq=7 len=32 magic=0x88 vtl=...".
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "../shared/peer_text.h"  // the shared formats (addresses, opcodes, ids, hex)

// With on, every event line ends in " t=SECONDS.mmm", the time since 1970 (--log-time).
void SetCamLogTime(bool on);
// Prints one event line (adds the line feed) and flushes.
void CamEvent(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints "ipcam-sim: ..." on standard error.
void CamError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
