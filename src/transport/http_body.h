// The body of the GET's answer, on which the relay's frames arrive. A relay answers
// without a length and sends until it closes; a proxy may pass that on as it is, with
// a Content-Length, or (to an HTTP/1.1 client) with Transfer-Encoding: chunked. The
// frame reader takes its bytes through here, so it never sees the chunk framing.
//
// Chunked framing (RFC 9112, 7.1), read a byte at a time by a small state machine
// whose progress lives in ChunkReader, so a size line may be cut anywhere:
//   chunk-size [ ";" ext ] CRLF  data  CRLF  ...  "0" CRLF (the last chunk ends the body)
#pragma once
#include <cstdint>

#include "platform/net.h"

// What a body read or a framing byte comes to.
enum : int {
  BODY_MORE = 0,        // need more bytes (nothing else is wrong)
  BODY_CLOSED = -1,     // the body ended: the peer closed, the length is used up, the last chunk
  BODY_MALFORMED = -2,  // bad chunk framing: bad hex, an absurd size, a missing CRLF
};

enum : uint8_t {
  BODY_UNTIL_CLOSE = 0,  // no length: the body runs until the connection closes
  BODY_LENGTH = 1,       // Content-Length: the body ends when it is used up
  BODY_CHUNKED = 2,      // Transfer-Encoding: chunked
};

// A chunk size above this is taken for garbage rather than for a chunk to wait for.
constexpr uint32_t CHUNK_SIZE_MAX = 0x1000000;  // 16 MiB
constexpr int CHUNK_LINE_MAX = 256;              // size, extensions and blanks of one size line

struct ChunkReader {
  uint8_t state;   // where in the framing the next byte falls
  uint32_t size;   // size read so far on the size line
  uint16_t line;   // bytes of the size line so far
  uint32_t left;   // data bytes of the current chunk still to come (state CHUNK_DATA)
};

// Body bytes one receive may bring: many frames at once, and always room for a whole
// frame (its head and the largest payload) behind a partial one.
constexpr int TUNNEL_RX_SIZE = 32768;

struct TunnelBody {
  uint8_t mode;       // BODY_UNTIL_CLOSE, BODY_LENGTH, BODY_CHUNKED
  bool ended;         // the answer is over (BODY_CLOSED reported, or its length used up): every later read reports BODY_CLOSED
  int64_t left;       // BODY_LENGTH: body bytes still to come
  ChunkReader chunk;  // BODY_CHUNKED
  // Body bytes received and not yet taken as frames: rx[rx_head, rx_tail).
  int rx_head;
  int rx_tail;
  uint8_t rx[TUNNEL_RX_SIZE];
};

// Starts a body of the given mode (length: for BODY_LENGTH), with nothing received.
void tunnel_body_start(TunnelBody* body, uint8_t mode, int64_t length);
// Takes one framing byte. BODY_MORE while the framing goes on; 1 when the byte ends a
// size line and the chunk's data follows (chunk->left bytes); BODY_CLOSED on the last
// chunk; BODY_MALFORMED on bad framing (and on every byte after it).
int chunk_feed(ChunkReader* chunk, uint8_t c);
// Whether the reader is inside a chunk's data.
bool chunk_in_data(const ChunkReader* chunk);
// Reads at most want (> 0) body bytes from s into out: the count read, BODY_MORE when
// the socket would block, BODY_CLOSED or BODY_MALFORMED. A socket error other than
// would-block is printed and reported as BODY_CLOSED.
int tunnel_body_recv(TunnelBody* body, SOCKET s, uint8_t* out, int want);
