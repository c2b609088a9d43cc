// One line per event on standard output, flushed at once, so a test can grep while the
// camera runs: "rx from=127.0.0.1:40000 op=HELLO_OP seq=7 len=32 magic=0x88 vtl=...".
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// The name of an opcode ("HELLO_OP"), or nullptr when it has none here.
const char* CamOpName(uint8_t op);
// "op=NAME", or "op=0xNN" for an opcode without a name.
void FormatCamOp(uint8_t op, char* out, size_t size);
// "a.b.c.d:port" of a socket address.
void FormatAddr(const sockaddr_in& addr, char* out, size_t size);
// "a.b.c.d" of an address in network order.
void FormatIp(uint32_t ipNet, char* out, size_t size);
// Lower-case hex of len bytes, no separators (out must hold 2 * len + 1).
void FormatHex(const uint8_t* bytes, size_t len, char* out);
// Camera id text form: nine digits, three per byte, each group the byte value plus one.
void FormatCamId9(const uint8_t camId[3], char out[10]);
// 0, or -1 when text is not nine digits in groups 001..256.
int ParseCamId9(const char* text, uint8_t out[3]);

// With on, every event line ends in " t=SECONDS.mmm", the time since 1970 (--log-time).
void SetCamLogTime(bool on);
// Prints one event line (adds the line feed) and flushes.
void CamEvent(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints "ipcam-sim: ..." on standard error.
void CamError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
