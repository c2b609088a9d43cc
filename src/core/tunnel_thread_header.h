// The tunnel-thread header: how the main thread's tunnel channel entries talk to the
// tunnel thread, one UDP datagram on the loopback address each. Every packet towards the
// tunnel thread starts with it; towards the main thread the tunnel thread sends bare P2P
// packets (no header).
//
//   0      1    2         3   4              8      9    10
//   +------+----+---------+---+--------------+------+----+--------------------------
//   | 0x22 | op | ch_type | 0 | tunnelID(LE) | kind | fc | P2P packet or relay packet
//   +------+----+---------+---+--------------+------+----+--------------------------
//
// kind is the tunnel server's magic (0x99 rendezvous tunnel server, 0xAA relay); fc is
// the channel's fast-connect flag. RTSP_DATA_OP packets carry a relay packet (core/relay_packet.h)
// unscrambled, with kind and fc zero.
#pragma once
#include <cstddef>
#include <cstdint>

#include "wire/byte_reader.h"
#include "wire/byte_writer.h"

constexpr uint8_t TUNNEL_THREAD_ID = 0x22;  // byte 0 of every packet to the tunnel thread
constexpr int TUNNEL_THREAD_HEADER_LEN = 10;
constexpr uint8_t RTSP_DATA_OP = 2;  // op of a packet that carries the RTSP proxy's relay packet

// A control request on the media channel goes behind four plain marker bytes, which tell
// it from media: 99 99 99 99, then the long request.
constexpr uint8_t CONTROL_OVER_MEDIA_MARKER = 0x99;
constexpr int CONTROL_OVER_MEDIA_MARKER_LEN = 4;

// Whether the len bytes at p start as a control request on the media channel does: a
// peer tells it from media by its first byte.
inline bool StartsWithControlMarker(const uint8_t* p, size_t len) {
  ByteReader r(p, len);
  return r.U8() == CONTROL_OVER_MEDIA_MARKER && r.Ok();
}

struct TunnelThreadHeader {
  uint8_t op;
  uint8_t chType;
  uint32_t tunnelID;
  uint8_t kind;
  uint8_t fc;
};

// Results of ReadTunnelThreadHeader.
enum : int { TTH_OK = 0, TTH_SHORT = -1, TTH_NOT_TUNNEL_THREAD = -2 };

// Reads the ten header bytes; the reserved byte is not looked at. TTH_SHORT (the cursor
// failed) when fewer are left, TTH_NOT_TUNNEL_THREAD when byte 0 is not 0x22.
int ReadTunnelThreadHeader(ByteReader& r, TunnelThreadHeader* h);
int ReadTunnelThreadHeader(const uint8_t* b, size_t len, TunnelThreadHeader* h);
// Writes the ten header bytes; false (the writer failed) when they do not fit.
bool WriteTunnelThreadHeader(ByteWriter& w, const TunnelThreadHeader& h);
// The same at the start of b (cap bytes): TUNNEL_THREAD_HEADER_LEN, or -1 when cap is
// too small.
int WriteTunnelThreadHeader(uint8_t* b, size_t cap, const TunnelThreadHeader& h);
