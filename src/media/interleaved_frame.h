// RTP and RTCP inside the player's RTSP connection: one interleaved frame per packet.
//   0     1         2 .. 3                4 ...
//   +-----+---------+---------------------+-------------------------------+
//   | '$' | channel | length (big-endian) | one RTP or RTCP packet, whole |
//   +-----+---------+---------------------+-------------------------------+
// The player's SETUP names a track's two channels (interleaved=A-B): A for RTP, B for RTCP.
#pragma once
#include <cstdint>

constexpr uint8_t INTERLEAVED_MAGIC = '$';
constexpr int INTERLEAVED_HEADER_LEN = 4;
constexpr int INTERLEAVED_MAX_LEN = UINT16_MAX;
