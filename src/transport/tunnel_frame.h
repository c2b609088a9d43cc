// One frame of the HTTP tunnel, both ways (big-endian):
//
//   0      1 .. 2               3 ...
//   +------+--------------------+---------------------------+
//   | code | length             | payload (length bytes)    |
//   +------+--------------------+---------------------------+
//
// A code with bit 0x40 (REQ_NO_PAYLOAD) is a frame of that byte alone: no length and no
// payload follow it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "wire/byte_reader.h"
#include "wire/byte_writer.h"

// Request codes.
enum : uint8_t {
  REQ_IGNORED = 0x01,       // read and dropped
  REQ_MEDIA_DATA = 0x02,    // P2P packets of the media channel
  REQ_FILL = 0x03,          // close-time filler, dropped
  REQ_ERROR = 0x04,         // payload read, then the read fails
  REQ_CONNECT_DATA = 0x08,  // the connect request to a relay server
  REQ_CONTROL_DATA = 0x09,  // P2P packets of the control channel
  REQ_NO_PAYLOAD = 0x40,    // bit: a frame of the code byte alone
  REQ_FILL_BYTE = 0x45,     // one-byte filler, ignored
  REQ_CLOSE = 0x46,         // the read fails
  REQ_END = 0x47,           // the read fails
};

constexpr int TUNNEL_FRAME_HEAD = 3;  // code and length
constexpr int TUNNEL_BARE_FRAME = 1;  // the code alone

struct TunnelFrameHead {
  uint8_t code;
  uint16_t length;  // 0 for a code without payload
};

constexpr bool TunnelFrameBare(uint8_t code) { return (code & REQ_NO_PAYLOAD) != 0; }
// Bytes of the head a frame with this code starts with.
constexpr int TunnelFrameHeadLen(uint8_t code) { return TunnelFrameBare(code) ? TUNNEL_BARE_FRAME : TUNNEL_FRAME_HEAD; }

// Reads a frame's head (the code, and the length unless the code is bare); false (the
// cursor failed, *h cleared) when the bytes are not all there.
bool ReadTunnelFrameHead(ByteReader& r, TunnelFrameHead* h);
// Writes a frame's head (the length only for a code that has one); false (the writer
// failed, nothing written) when it does not fit.
bool WriteTunnelFrameHead(ByteWriter& w, const TunnelFrameHead& h);
// The whole frame at b: its head and length bytes of payload; the frame's size, or -1
// when cap is too small (nothing written).
int WriteTunnelFrame(uint8_t* b, size_t cap, uint8_t code, const void* payload, int length);
