// RTP and RTCP inside the player's RTSP connection: one interleaved frame per packet.
//   0     1         2 .. 3                4 ...
//   +-----+---------+---------------------+-------------------------------+
//   | '$' | channel | length (big-endian) | one RTP or RTCP packet, whole |
//   +-----+---------+---------------------+-------------------------------+
// The player's SETUP names a track's two channels (interleaved=A-B): A for RTP, B for RTCP.
#pragma once
#include <cstddef>
#include <cstdint>

#include "wire/byte_reader.h"
#include "wire/byte_writer.h"

constexpr uint8_t INTERLEAVED_MAGIC = '$';
constexpr int INTERLEAVED_HEADER_LEN = 4;
constexpr int INTERLEAVED_MAX_LEN = UINT16_MAX;

struct InterleavedFrameHead {
  uint8_t channel;
  uint16_t length;  // of the packet behind the head
};

// Results of ReadInterleavedFrameHead.
enum : int { INTERLEAVED_OK = 0, INTERLEAVED_SHORT = -1, INTERLEAVED_NOT_FRAME = -2 };

// Reads the four head bytes: INTERLEAVED_SHORT (the cursor failed, *h cleared) when fewer
// are left, INTERLEAVED_NOT_FRAME when the first is not '$'.
int ReadInterleavedFrameHead(ByteReader& r, InterleavedFrameHead* h);
// Writes the four head bytes; false (the writer failed, nothing written) when they do
// not fit.
bool WriteInterleavedFrameHead(ByteWriter& w, const InterleavedFrameHead& h);
