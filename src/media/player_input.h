// The player's RTSP connection as a byte stream: RTSP messages (head, then a body of
// Content-Length bytes) and, between them, interleaved frames ('$', channel, 16-bit
// big-endian length, packet; interleaved_frame.h). A read may end anywhere, inside a
// head or a frame included; the parser keeps its place across reads.
//
// Text is passed on as it comes, except the start of a message whose head has not
// ended yet: that waits for the rest of the head, so that a request's head always goes
// to the camera whole (the proxy reads and rewrites SETUP heads). Each message starts a
// piece of text of its own (blank lines between messages go with the one before), so a
// head is always at the start of its piece. Frames are passed on whole, one call each.
#pragma once
#include <cstdint>

#include "media/interleaved_frame.h"
#include "media/rtsp_context.h"

constexpr int PLAYER_TEXT_MAX = RTSP_DATA_SIZE;  // text held for one relay packet
constexpr int PLAYER_LINE_MAX = 64;              // of a head line, enough to know Content-Length
constexpr int PLAYER_FRAME_MAX = RTSP_DATA_SIZE; // a longer frame cannot be relayed

// What the parser hands on.
enum PlayerInputKind : uint8_t {
  PLAYER_IN_TEXT = 0,       // RTSP text, in order (channel 0)
  PLAYER_IN_FRAME = 1,      // one whole interleaved frame's packet on channel
  PLAYER_IN_FRAME_LONG = 2, // a frame longer than PLAYER_FRAME_MAX was skipped (no data)
};

using PlayerInputSink = void (*)(void* ctx, PlayerInputKind kind, uint8_t channel, const uint8_t* data, int len);

struct PlayerInput {
  uint8_t mode;                   // where the stream is (player_input.cpp)
  uint8_t text[PLAYER_TEXT_MAX];  // text not handed on yet
  int textLen;
  int headAt;                     // where the unfinished head starts in text; -1 none
  char line[PLAYER_LINE_MAX];     // the head line being read (its start)
  int lineLen;
  int64_t contentLength;          // of the head being read
  int64_t bodyLeft;
  uint8_t frameHead[INTERLEAVED_HEADER_LEN];  // the '$' and what of the head has come
  int frameHeadLen;
  uint8_t frameChannel;
  int frameLen;
  int frameGot;
  uint8_t frame[PLAYER_FRAME_MAX];
};

// A fresh stream: the next byte starts a message or a frame.
void PlayerInputReset(PlayerInput* p);
// Takes n more bytes of the stream. Complete frames go to sink at once; text goes to
// sink once, at the end, as far as it may be handed on (see above), or earlier in
// pieces of at most PLAYER_TEXT_MAX when more than that is waiting.
void PlayerInputFeed(PlayerInput* p, const uint8_t* in, int n, PlayerInputSink sink, void* ctx);
