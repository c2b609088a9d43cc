// Framed byte streams of the peers: the HTTP tunnel's frames (request code, 16-bit
// big-endian length, payload; a code with bit 0x40 is a frame of that one byte) and the
// relay link between relay-sim and a camera (type, length, body: the same layout, every
// type with a length). Written here from the wire format, apart from the service's
// reader, so that the peers check what the service sends instead of sharing its code.
//
//   0      1 ........ 2   3 ............ 3+len-1
//   +------+------------+------------------+
//   | code | length (BE) | payload (length) |     only code for bit 0x40 (tunnel frames)
//   +------+------------+------------------+
#pragma once
#include <cstdint>

// Tunnel request codes.
enum : uint8_t {
  TF_IGNORED = 0x01,
  TF_MEDIA = 0x02,
  TF_FILL = 0x03,
  TF_ERROR = 0x04,
  TF_CONNECT = 0x08,
  TF_CONTROL = 0x09,
  TF_NO_PAYLOAD = 0x40,
  TF_FILL_BYTE = 0x45,
  TF_CLOSE = 0x46,
  TF_END = 0x47,
};

// The longest payload the service's reader takes (its buffer); a longer one is refused.
constexpr int TF_MAX_PAYLOAD = 2048;
constexpr int TF_HEADER = 3;

// True for a code of the tunnel's table.
bool TunnelCodeKnown(uint8_t code);
// "media", "connect", "fill-byte", ... or "0xNN".
const char* TunnelCodeName(uint8_t code, char* spare, int spareSize);

struct Frame {
  uint8_t code;
  const uint8_t* payload;  // into the buffer parsed
  int len;
};

enum : int {
  FRAME_MORE = 0,       // not complete yet
  FRAME_TOO_LONG = -1,  // the length field is above maxLen
};

// Takes one frame from the front of buf (n bytes). noPayloadBit: tunnel frames, where
// bit 0x40 marks a one-byte frame. Returns the bytes the frame takes, FRAME_MORE or
// FRAME_TOO_LONG.
int ParseFrame(const uint8_t* buf, int n, bool noPayloadBit, int maxLen, Frame* out);
// Writes code, length and payload at out (room for TF_HEADER + len); returns the size.
int BuildFrame(uint8_t code, const uint8_t* payload, int len, uint8_t* out);
