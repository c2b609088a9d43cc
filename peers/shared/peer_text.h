// Text of the peers' log lines and flags: addresses, opcodes, camera ids, numbers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// "a.b.c.d:port".
void PeerFormatAddr(const sockaddr_in& addr, char* out, size_t size);
// The name of a P2P opcode ("HELLO_OP"), or nullptr.
const char* PeerOpName(uint8_t op);
// "op=NAME", or "op=0xNN".
void PeerFormatOp(uint8_t op, char* out, size_t size);
// Camera id text: nine digits, three per byte, each group the byte value plus one.
void PeerFormatCamId9(const uint8_t camId[3], char out[10]);
// Lower-case hex of n bytes (out holds 2 n + 1).
void PeerFormatHex(const uint8_t* bytes, size_t n, char* out);
// "a.b.c.d:port" into addr; false when it does not parse (port 1..65535).
bool PeerParseAddrPort(const char* text, sockaddr_in* addr);
// A decimal number within min..max; false otherwise.
bool PeerParseInt(const char* text, long min, long max, long* out);
