// The relay packet, the form everything takes on the media channel (never scrambled):
//
//   0      1      2          3          4 ...
//   +------+------+----------+----------+------------------------------------+
//   | type | kind | sequence | reserved | RTSP text or one RTP/RTCP datagram |
//   +------+------+----------+----------+------------------------------------+
//
// On an HTTP tunnel channel it travels behind the tunnel-thread header
// (core/tunnel_thread_header.h). A camera's acknowledgement may end after its kind or
// its sequence.
#pragma once
#include <cstdint>

#include "core/tunnel_thread_header.h"
#include "wire/byte_writer.h"

// Relay packet types and kinds.
enum : uint8_t {
  RELAY_RTSP = 1,
  RELAY_VIDEO_RTP = 2,
  RELAY_VIDEO_RTCP = 3,
  RELAY_AUDIO_RTP = 4,
  RELAY_AUDIO_RTCP = 5,
  RELAY_CONTROL = CONTROL_OVER_MEDIA_MARKER,  // a control message over the media channel
};
enum : uint8_t { RELAY_KIND_DATA = 2, RELAY_KIND_ACK = 3 };
constexpr int RELAY_HEADER_LEN = 4;

struct RelayHeader {
  uint8_t type;
  uint8_t kind;
  uint8_t seq;
  int have;  // how many header bytes the datagram holds (0..RELAY_HEADER_LEN)
};

// Reads the header at the start of the len bytes at p; fields past the end read as zero
// and have says how far it reached. True when the whole header is there.
bool ReadRelayHeader(const uint8_t* p, int len, RelayHeader* h);
// Writes the four header bytes (reserved zero); false, the writer failed, when they do
// not fit.
bool WriteRelayHeader(ByteWriter& w, const RelayHeader& h);
// Raw media from a camera that streams without relay packets: an MPEG-TS sync byte first.
bool StartsAsMpegTs(const uint8_t* p, int len);
// The camera's RTP or RTCP in a relay packet, as a streaming channel carries it.
bool IsRelayMedia(const uint8_t* p, int len);
