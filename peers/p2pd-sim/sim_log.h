// One line per event on standard output, flushed, so a test can grep while the
// server runs: "rx port=27540 from=1.2.3.4:5 op=WAN_INFO_REQ_OP seq=7 len=20 ...".
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

extern bool g_simQuiet;  // --quiet: no per-datagram lines

// The name of an opcode ("WAN_INFO_REQ_OP"), or nullptr when it has none.
const char* OpName(uint8_t op);
// Writes "op=NAME", or "op=0xNN" for an opcode without a name, at out.
void FormatOp(uint8_t op, char* out, size_t size);
// "a.b.c.d:port" of a socket address.
void FormatAddr(const sockaddr_in& addr, char* out, size_t size);
// "a.b.c.d" of an address in network order.
void FormatIp(uint32_t ipNet, char* out, size_t size);
// Lower-case hex of len bytes, no separators; cut (and ended with "..") when out is short.
void FormatHex(const uint8_t* bytes, size_t len, char* out, size_t size);
// A text field of at most len bytes, up to its first zero byte, quoted, with
// quotes, backslashes and unprintable bytes written as \xNN.
void FormatText(const uint8_t* bytes, size_t len, char* out, size_t size);

// Prints one event line (adds the line feed) unless --quiet; flushes.
void SimEvent(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints one line always (start-up and shutdown notes); flushes.
void SimNote(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints "p2pd-sim: ..." on standard error.
void SimError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
