#include "media/player_input.h"

#include <cstring>
#include <strings.h>

namespace {
enum : uint8_t {
  AT_START = 0,  // between messages: '$' starts a frame, anything else a message
  IN_HEAD,       // in a message's head, up to its empty line
  IN_BODY,       // in its body
  IN_FRAME_HEAD, // after a '$': channel and length
  IN_FRAME,      // in a frame's packet
};

constexpr char CONTENT_LENGTH[] = "Content-Length:";
constexpr int64_t BODY_MAX = 1LL << 40;  // a bigger Content-Length is not believed further

// Hands on the text before at and keeps the rest at the front.
void EmitText(PlayerInput* p, int at, PlayerInputSink sink, void* ctx) {
  if (at <= 0) return;
  sink(ctx, PLAYER_IN_TEXT, 0, p->text, at);
  memmove(p->text, p->text + at, static_cast<size_t>(p->textLen - at));
  p->textLen -= at;
  if (p->headAt >= 0) p->headAt -= at;  // at never passes a held head
}

void PutText(PlayerInput* p, uint8_t b, PlayerInputSink sink, void* ctx) {
  if (p->textLen == PLAYER_TEXT_MAX) {
    if (p->headAt > 0) {
      EmitText(p, p->headAt, sink, ctx);  // what comes before the held head
    } else {
      // A head longer than a relay packet cannot go whole: it goes in pieces.
      bool inHead = p->headAt == 0;
      p->headAt = -1;
      EmitText(p, p->textLen, sink, ctx);
      if (inHead) p->headAt = 0;
    }
  }
  p->text[p->textLen++] = b;
}

int64_t ContentLengthOf(const char* line, int len) {
  constexpr int keyLen = sizeof(CONTENT_LENGTH) - 1;
  if (len < keyLen || strncasecmp(line, CONTENT_LENGTH, keyLen) != 0) return -1;
  int64_t v = 0;
  bool digits = false;
  for (int i = keyLen; i < len; i++) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      if (digits) break;
      continue;
    }
    if (c < '0' || c > '9') break;
    digits = true;
    if (v < BODY_MAX) v = v * 10 + (c - '0');
  }
  return digits ? (v < BODY_MAX ? v : BODY_MAX) : -1;
}

// One byte of a head: lines end in LF (a CR before it is part of the ending); an empty
// line ends the head.
void HeadByte(PlayerInput* p, uint8_t b) {
  if (b != '\n') {
    if (p->lineLen < PLAYER_LINE_MAX) p->line[p->lineLen] = static_cast<char>(b);
    p->lineLen++;
    return;
  }
  int len = p->lineLen < PLAYER_LINE_MAX ? p->lineLen : PLAYER_LINE_MAX;
  bool empty = p->lineLen == 0 || (p->lineLen == 1 && p->line[0] == '\r');
  p->lineLen = 0;
  if (!empty) {
    int64_t cl = ContentLengthOf(p->line, len);
    if (cl >= 0) p->contentLength = cl;
    return;
  }
  p->headAt = -1;  // the head is whole: it may go
  p->bodyLeft = p->contentLength;
  p->mode = p->bodyLeft > 0 ? IN_BODY : AT_START;
}

void FrameByte(PlayerInput* p, uint8_t b, PlayerInputSink sink, void* ctx) {
  if (p->mode == IN_FRAME_HEAD) {
    p->frameHead[p->frameHeadLen++] = b;
    if (p->frameHeadLen < INTERLEAVED_HEADER_LEN) return;
    ByteReader r(p->frameHead, sizeof p->frameHead);
    InterleavedFrameHead h;
    ReadInterleavedFrameHead(r, &h);  // whole, and '$' first (PlayerInputFeed)
    p->frameChannel = h.channel;
    p->frameLen = h.length;
    p->frameGot = 0;
    p->mode = IN_FRAME;
  } else {
    if (p->frameGot < PLAYER_FRAME_MAX) p->frame[p->frameGot] = b;
    p->frameGot++;
  }
  if (p->mode != IN_FRAME || p->frameGot < p->frameLen) return;
  if (p->frameLen <= PLAYER_FRAME_MAX)
    sink(ctx, PLAYER_IN_FRAME, p->frameChannel, p->frame, p->frameLen);
  else
    sink(ctx, PLAYER_IN_FRAME_LONG, p->frameChannel, nullptr, 0);
  p->mode = AT_START;
}
}  // namespace

void PlayerInputReset(PlayerInput* p) {
  p->mode = AT_START;
  p->textLen = 0;
  p->headAt = -1;
  p->lineLen = 0;
  p->contentLength = 0;
  p->bodyLeft = 0;
  p->frameHeadLen = 0;
  p->frameLen = 0;
  p->frameGot = 0;
}

void PlayerInputFeed(PlayerInput* p, const uint8_t* in, int n, PlayerInputSink sink, void* ctx) {
  for (int i = 0; i < n; i++) {
    uint8_t b = in[i];
    switch (p->mode) {
      case AT_START:
        if (b == INTERLEAVED_MAGIC) {
          p->mode = IN_FRAME_HEAD;
          p->frameHead[0] = b;
          p->frameHeadLen = 1;
          break;
        }
        // Blank lines between messages are passed on as they are.
        if (b == '\r' || b == '\n') {
          PutText(p, b, sink, ctx);
          break;
        }
        // A new request starts its own piece of text, so the proxy sees its head at
        // the start (it rewrites SETUP heads): what came before goes on now.
        EmitText(p, p->textLen, sink, ctx);
        p->mode = IN_HEAD;
        p->lineLen = 0;
        p->contentLength = 0;
        PutText(p, b, sink, ctx);
        p->headAt = p->textLen - 1;
        HeadByte(p, b);
        break;
      case IN_HEAD:
        PutText(p, b, sink, ctx);
        HeadByte(p, b);
        break;
      case IN_BODY:
        PutText(p, b, sink, ctx);
        if (--p->bodyLeft == 0) p->mode = AT_START;
        break;
      default:
        FrameByte(p, b, sink, ctx);
        break;
    }
  }
  EmitText(p, p->headAt >= 0 ? p->headAt : p->textLen, sink, ctx);
}
