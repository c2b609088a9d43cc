// Text of the peers' log lines and flags: addresses, opcodes, camera ids, hex.
// (Numbers on the command line: cli::ParseLong, common/flags.h; camera ids typed in:
// cli::ParseCamId9, common/cam_id.h.)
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
// "a.b.c.d" of an address in network order.
void PeerFormatIp(uint32_t ipNet, char* out, size_t size);
// Lower-case hex of n bytes, no separators; cut and ended with ".." when out is short.
void PeerFormatHex(const uint8_t* bytes, size_t n, char* out, size_t size);
// "a.b.c.d:port" into addr; false when it does not parse (port 1..65535).
bool PeerParseAddrPort(const char* text, sockaddr_in* addr);
