// Writing and reading tunnel frames. Both sockets are non-blocking once a tunnel is
// open: a full output buffer shows up as a partial send. Reading takes what the input
// holds in one receive and parses the frames out of it; a frame cut by the receive
// waits in the buffer for the rest, so no frame costs receives of its own.
#include <cstring>
#include <type_traits>

#include "core/log.h"
#include "transport/tunnel.h"

static_assert(std::is_standard_layout_v<TunnelRecord>, "TunnelIo relies on the list record coming first");

int (*tunnelSend)(SOCKET s, const void* buf, int len) = SockSend;

namespace {
int Send(TunnelTransport* io, const void* buf, int len) {
  int n = tunnelSend(io->out_fd, buf, len);
  if (n > 0) io->bytes += n;
  return n;
}

// A body filled to the byte is complete: the relay answers and closes it and waits for
// the next POST, so that one is started now rather than with the next frame, which may
// be a keep-alive's time away.
void ReopenWhenFull(Tunnel* tunnel) {
  TunnelTransport* io = TunnelIo(tunnel);
  if (io->out_fd >= 0 && io->pending_len == 0 && io->bytes >= io->content_length) tunnel_out_reopen(tunnel);
}

// Body bytes of the GET's answer: a count, 0 when none are there yet, -1 when the
// tunnel is finished (closed, or a chunked body that is malformed).
int Recv(TunnelTransport* io, uint8_t* out, int want) {
  const int n = tunnel_body_recv(&io->body, io->in_fd, out, want);
  if (n == BODY_MALFORMED) ErrorPrint("tunnel_read: protocol error: malformed chunked answer");
  return n >= 0 ? n : -1;
}

bool Joining(const TunnelTransport* io) { return io->join_fd >= 0; }

// The rest of an earlier frame: 1 when nothing is pending (any more), 0 while some still
// is, -1 on an error.
int SendPending(Tunnel* tunnel) {
  TunnelTransport* io = TunnelIo(tunnel);
  if (io->pending_len == 0) return 1;
  const int n = Send(io, io->pending_pos, io->pending_len);
  if (n < 0) return -1;
  if (n < io->pending_len) {
    io->pending_pos += n;
    io->pending_len -= n;
    return 0;
  }
  io->pending_len = 0;
  io->pending_pos = nullptr;
  ReopenWhenFull(tunnel);
  return 1;
}

// Why a frame was not taken by the output at once.
enum class Busy : uint8_t { NO, PENDING, JOINING };

// The frame onto the current output connection, as tunnel_write_request describes;
// *busy says when it was not taken because the rest of an earlier frame is pending or a
// new POST is joining (the result is then 0).
int WriteNow(Tunnel* tunnel, int req, const void* payload, int length, Busy* busy) {
  TunnelTransport* io = TunnelIo(tunnel);
  *busy = Busy::NO;
  if (Joining(io)) {
    *busy = Busy::JOINING;
    return 0;
  }
  if (io->out_fd < 0) return -1;
  const int rest = SendPending(tunnel);
  if (rest < 0) return -1;
  if (rest == 0 || Joining(io)) {
    *busy = rest == 0 ? Busy::PENDING : Busy::JOINING;
    return 0;
  }
  if (io->out_fd < 0) return -1;
  if (req & REQ_NO_PAYLOAD) {
    // Only the close request and filler go without payload, and filler always fits: a
    // close request past the body's end is not worth a connection of its own.
    if (io->bytes + 1 > io->content_length) return -1;
    const uint8_t code = static_cast<uint8_t>(req);
    if (Send(io, &code, 1) == 1) return 0;
    if (SockLastError() == PLATFORM_EPIPE) {
      tunnel_out_disconnect(tunnel);
      LogCat(LOG_CAT_RELAY, "\n yyy tunnel_write_request: couldn't write request: output is disconnected");
    }
    return -1;
  }
  // A frame never crosses the declared end of a body: it goes on the next connection.
  if (io->bytes + length + TUNNEL_FRAME_HEAD > io->content_length) {
    const int r = tunnel_out_reopen(tunnel);
    if (r == TUNNEL_REOPEN_JOINING) {
      *busy = Busy::JOINING;
      return 0;
    }
    if (r == 0) *busy = Busy::PENDING;  // the filler still waits on the old one
    if (r <= 0) return r;
  }
  const int frame = WriteTunnelFrame(io->out_frame, sizeof io->out_frame, static_cast<uint8_t>(req), payload, length);
  if (frame < 0) return -1;
  if (req != REQ_FILL) io->frames_out++;  // data frames: what the relay counts
  int n = Send(io, io->out_frame, frame);
  if (n == frame) {
    ReopenWhenFull(tunnel);
    return 1;
  }
  const int sent = n < 0 ? 0 : n;
  io->pending_pos = io->out_frame + sent;
  io->pending_len = frame - sent;
  LogMessage("\n send failed , err code = %d\n", SockLastError());
  return n;
}

void CountDropped(TunnelTransport* io, int req) {
  if (req != REQ_FILL && !(req & REQ_NO_PAYLOAD)) io->frames_dropped++;
}

// Keeps the frame, whole, behind the ones held already; false when it does not fit.
bool Hold(TunnelTransport* io, int req, const void* payload, int length) {
  const int size = WriteTunnelFrame(io->held + io->held_len, static_cast<size_t>(TUNNEL_HOLD_SIZE - io->held_len),
                                    static_cast<uint8_t>(req), payload, length);
  if (size < 0) return false;
  io->held_len += size;
  return true;
}
}  // namespace

void tunnel_out_drain(Tunnel* tunnel) {
  TunnelTransport* io = TunnelIo(tunnel);
  ByteReader held(io->held, static_cast<size_t>(io->held_len));  // whole frames only (Hold)
  int at = 0;
  while (held.Remaining() > 0) {
    TunnelFrameHead h;
    if (!ReadTunnelFrameHead(held, &h)) break;
    const uint8_t* payload = held.View(h.length);
    if (!payload) break;
    Busy busy;
    const int r = WriteNow(tunnel, h.code, TunnelFrameBare(h.code) ? nullptr : payload, h.length, &busy);
    if (busy != Busy::NO) break;  // it stays first in line
    if (r < 0 && io->out_fd < 0 && !Joining(io)) {
      at = io->held_len;  // the output is gone: nothing held can go any more
      break;
    }
    at = static_cast<int>(held.Offset());
  }
  if (at > 0) {
    io->held_len -= at;
    if (io->held_len > 0) memmove(io->held, io->held + at, static_cast<size_t>(io->held_len));
  }
}

void tunnel_write_filler(Tunnel* tunnel, int count) {
  static const uint8_t zeros[TUNNEL_PAYLOAD_MAX] = {};
  // Filler completes the body of the current connection: it never waits in the hold.
  Busy busy;
  while (count > TUNNEL_FRAME_HEAD) {
    const int chunk = count - TUNNEL_FRAME_HEAD < TUNNEL_PAYLOAD_MAX ? count - TUNNEL_FRAME_HEAD : TUNNEL_PAYLOAD_MAX;
    if (WriteNow(tunnel, REQ_FILL, zeros, chunk, &busy) != 1) return;
    count -= chunk + TUNNEL_FRAME_HEAD;
  }
  for (; count > 0; count--)
    if (WriteNow(tunnel, REQ_FILL_BYTE, nullptr, 0, &busy) != 0 || busy != Busy::NO) return;
}

int tunnel_write_request(Tunnel* tunnel, int req, const void* payload, int length) {
  TunnelTransport* io = TunnelIo(tunnel);
  if (io->out_fd < 0 && !Joining(io)) return -1;
  if (!(req & REQ_NO_PAYLOAD) && (length < 0 || length > TUNNEL_PAYLOAD_MAX || (length > 0 && !payload))) return -1;
  // Frames already waiting go first, so the relay gets them in the order written.
  if (io->held_len > 0 && !Joining(io)) tunnel_out_drain(tunnel);
  Busy busy = Busy::JOINING;
  int r = 0;
  if (io->held_len == 0) r = WriteNow(tunnel, req, payload, length, &busy);
  if (busy == Busy::NO) return r;
  if (busy == Busy::PENDING) {
    CountDropped(io, req);  // the output is full: the frame is dropped, as ever
    return 0;
  }
  if (!Hold(io, req, payload, length)) {
    CountDropped(io, req);
    return 0;
  }
  return req & REQ_NO_PAYLOAD ? 0 : 1;
}

int tunnel_write_media_data(Tunnel* tunnel, const void* payload, int length) {
  return tunnel_write_request(tunnel, REQ_MEDIA_DATA, payload, length);
}
int tunnel_write_control_data(Tunnel* tunnel, const void* payload, int length) {
  return tunnel_write_request(tunnel, REQ_CONTROL_DATA, payload, length);
}
int tunnel_write_connect_data(Tunnel* tunnel, const void* payload, int length) {
  return tunnel_write_request(tunnel, REQ_CONNECT_DATA, payload, length);
}

namespace {
static_assert(TUNNEL_RX_SIZE > TUNNEL_FRAME_HEAD + TUNNEL_BUF_SIZE, "a whole frame always fits behind a partial one");

// Bytes of the buffered frame at the head: 0 while it is not all there, -1 for a length
// beyond the payload buffer.
int BufferedFrameSize(const TunnelBody& b) {
  ByteReader r(b.rx + b.rx_head, static_cast<size_t>(b.rx_tail - b.rx_head));
  TunnelFrameHead h;
  if (!ReadTunnelFrameHead(r, &h)) return 0;
  if (h.length > TUNNEL_BUF_SIZE) return -1;
  return r.Remaining() < h.length ? 0 : TunnelFrameHeadLen(h.code) + h.length;
}

// Takes the buffered frame at the head (code in req, payload in buf and total): 1, 0
// when none is all there, -1 for a length beyond the buffer.
int TakeFrame(TunnelTransport* io) {
  TunnelBody& b = io->body;
  const int size = BufferedFrameSize(b);
  if (size < 0) {
    ConsolePrint("!!!! Tunnel buffer size %d error !!!! req = %d~", TUNNEL_BUF_SIZE, b.rx[b.rx_head]);
    return -1;
  }
  if (size == 0) return 0;
  ByteReader r(b.rx + b.rx_head, static_cast<size_t>(size));
  TunnelFrameHead h;
  ReadTunnelFrameHead(r, &h);
  io->req = h.code;
  io->total = h.length;
  r.Bytes(io->buf, h.length);
  b.rx_head += size;
  return 1;
}

// One receive into the buffer's free end, the partial frame moved to its start first:
// the count, 0 when nothing is there yet, -1 when the tunnel is finished.
int Receive(TunnelTransport* io) {
  TunnelBody& b = io->body;
  if (b.rx_head > 0) {
    const int rest = b.rx_tail - b.rx_head;
    if (rest > 0) memmove(b.rx, b.rx + b.rx_head, static_cast<size_t>(rest));
    b.rx_head = 0;
    b.rx_tail = rest;
  }
  const int n = Recv(io, b.rx + b.rx_tail, TUNNEL_RX_SIZE - b.rx_tail);
  if (n > 0) b.rx_tail += n;
  return n;
}

// The next data frame's payload length, receiving once at most (when received is
// false and no whole frame is buffered).
int ReadFrame(Tunnel* tunnel, bool received) {
  TunnelTransport* io = TunnelIo(tunnel);
  for (int skipped = 0; skipped < TUNNEL_SKIP_MAX;) {
    const int r = TakeFrame(io);
    if (r < 0) return -1;
    if (r == 0) {
      if (received) return 0;
      received = true;
      const int n = Receive(io);
      if (n <= 0) return n;
      continue;
    }
    switch (io->req) {
      case REQ_IGNORED:
      case REQ_FILL:
      case REQ_FILL_BYTE:
        skipped++;
        continue;
      case REQ_MEDIA_DATA:
      case REQ_CONNECT_DATA:
      case REQ_CONTROL_DATA:
        return io->total;
      case REQ_ERROR:
      case REQ_CLOSE:
      case REQ_END:
        ConsolePrint("\n return -1, req = 0x%x\n", io->req);
        return -1;
      default:
        ErrorPrint("tunnel_read: protocol error: unknown request 0x%02x", io->req);
        return -1;
    }
  }
  return 0;  // a flood of filler: the rest waits for the next call
}
}  // namespace

int tunnel_read(Tunnel* tunnel) { return ReadFrame(tunnel, false); }

int tunnel_read_buffered(Tunnel* tunnel) { return ReadFrame(tunnel, true); }

bool tunnel_frame_buffered(Tunnel* tunnel) { return BufferedFrameSize(TunnelIo(tunnel)->body) != 0; }
