#include "transport/http_body.h"

#include "core/log.h"

namespace {
enum : uint8_t {
  CHUNK_SIZE_FIRST = 0,  // the first hex digit of a size line
  CHUNK_SIZE,            // more hex digits
  CHUNK_BLANK,           // blanks after the digits: ";" or CR must follow
  CHUNK_EXT,             // an extension, up to CR
  CHUNK_SIZE_LF,         // the LF of the size line
  CHUNK_DATA,            // left data bytes
  CHUNK_DATA_CR,         // the CRLF behind the data
  CHUNK_DATA_LF,
  CHUNK_LAST,            // the last chunk was read
  CHUNK_BAD,
};

constexpr int PEEK_MAX = 32;  // framing bytes looked at per receive

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Bad(ChunkReader* chunk) {
  chunk->state = CHUNK_BAD;
  return BODY_MALFORMED;
}

// A receive's result that is not a count: the end of the body, or nothing yet.
int RecvEnded(int n) {
  if (n == 0) return BODY_CLOSED;  // the relay or the proxy closed the connection
  const int err = SockLastError();
  if (err == WSAEWOULDBLOCK) return BODY_MORE;
  ConsolePrint("\n read result = -1, errno = %d\n", err);
  return BODY_CLOSED;
}

int RecvChunked(ChunkReader* chunk, SOCKET s, uint8_t* out, int want) {
  int got = 0;
  while (got < want) {
    if (chunk->state == CHUNK_DATA) {
      const int64_t room = want - got;
      const int ask = static_cast<int>(room < chunk->left ? room : chunk->left);
      const int n = SockRecv(s, out + got, ask);
      if (n <= 0) return got > 0 ? got : RecvEnded(n);
      got += n;
      chunk->left -= static_cast<uint32_t>(n);
      if (chunk->left == 0) chunk->state = CHUNK_DATA_CR;
      if (n < ask) break;  // the socket is drained for now
      continue;
    }
    if (chunk->state == CHUNK_LAST) return got > 0 ? got : BODY_CLOSED;
    if (chunk->state == CHUNK_BAD) return got > 0 ? got : BODY_MALFORMED;
    // Framing: look at what is there, take exactly the bytes that belong to it.
    uint8_t peek[PEEK_MAX];
    const int n = SockPeek(s, peek, PEEK_MAX);
    if (n <= 0) return got > 0 ? got : RecvEnded(n);
    int used = 0, r = BODY_MORE;
    while (used < n && r == BODY_MORE) r = chunk_feed(chunk, peek[used++]);
    if (SockRecv(s, peek, used) != used) return got > 0 ? got : BODY_CLOSED;
    if (r == BODY_MORE && used == n && n < PEEK_MAX) break;  // the rest of the line is still on its way
  }
  return got > 0 ? got : BODY_MORE;
}
}  // namespace

void tunnel_body_start(TunnelBody* body, uint8_t mode, int64_t length) {
  // Field by field: the receive buffer needs no clearing.
  body->mode = mode;
  body->ended = false;
  body->chunk = ChunkReader{};
  body->rx_head = body->rx_tail = 0;
  body->left = mode == BODY_LENGTH ? length : 0;
}

bool chunk_in_data(const ChunkReader* chunk) { return chunk->state == CHUNK_DATA; }

int chunk_feed(ChunkReader* chunk, uint8_t c) {
  switch (chunk->state) {
    case CHUNK_SIZE_FIRST:
    case CHUNK_SIZE: {
      if (++chunk->line > CHUNK_LINE_MAX) return Bad(chunk);
      const int v = HexValue(c);
      if (v >= 0) {
        // Checked before the shift, so no size wraps round to a small one.
        if (chunk->size > (CHUNK_SIZE_MAX >> 4)) return Bad(chunk);
        chunk->size = chunk->size << 4 | static_cast<uint32_t>(v);
        if (chunk->size > CHUNK_SIZE_MAX) return Bad(chunk);
        chunk->state = CHUNK_SIZE;
        return BODY_MORE;
      }
      if (chunk->state == CHUNK_SIZE_FIRST) return Bad(chunk);
      [[fallthrough]];
    }
    case CHUNK_BLANK:
      if (chunk->state == CHUNK_BLANK && ++chunk->line > CHUNK_LINE_MAX) return Bad(chunk);
      if (c == ' ' || c == '\t') chunk->state = CHUNK_BLANK;
      else if (c == ';') chunk->state = CHUNK_EXT;
      else if (c == '\r') chunk->state = CHUNK_SIZE_LF;
      else return Bad(chunk);
      return BODY_MORE;
    case CHUNK_EXT:
      if (++chunk->line > CHUNK_LINE_MAX) return Bad(chunk);
      if (c == '\r') chunk->state = CHUNK_SIZE_LF;
      else if ((c < 0x20 && c != '\t') || c == 0x7F) return Bad(chunk);
      return BODY_MORE;
    case CHUNK_SIZE_LF:
      if (c != '\n') return Bad(chunk);
      chunk->line = 0;
      if (chunk->size == 0) {
        chunk->state = CHUNK_LAST;
        return BODY_CLOSED;
      }
      chunk->left = chunk->size;
      chunk->size = 0;
      chunk->state = CHUNK_DATA;
      return 1;
    case CHUNK_DATA_CR:
      if (c != '\r') return Bad(chunk);
      chunk->state = CHUNK_DATA_LF;
      return BODY_MORE;
    case CHUNK_DATA_LF:
      if (c != '\n') return Bad(chunk);
      chunk->state = CHUNK_SIZE_FIRST;
      return BODY_MORE;
    case CHUNK_LAST:
      return BODY_CLOSED;
    case CHUNK_DATA:  // data bytes are not framing: the caller reads them itself
    default:
      return Bad(chunk);
  }
}

int tunnel_body_recv(TunnelBody* body, SOCKET s, uint8_t* out, int want) {
  if (body->ended) return BODY_CLOSED;
  if (want <= 0) return BODY_MORE;
  int r;
  switch (body->mode) {
    case BODY_LENGTH: {
      if (body->left <= 0) {
        r = BODY_CLOSED;
        break;
      }
      const int ask = want < body->left ? want : static_cast<int>(body->left);
      const int n = SockRecv(s, out, ask);
      if (n > 0) body->left -= n;
      r = n > 0 ? n : RecvEnded(n);
      // Used up: the answer is over now, whether or not the proxy ever closes or sends
      // again (the caller ends the tunnel once it has the frames these bytes hold).
      if (body->left <= 0) body->ended = true;
      break;
    }
    case BODY_CHUNKED:
      r = RecvChunked(&body->chunk, s, out, want);
      break;
    default: {
      const int n = SockRecv(s, out, want);
      r = n > 0 ? n : RecvEnded(n);
      break;
    }
  }
  if (r == BODY_CLOSED) body->ended = true;
  return r;
}
