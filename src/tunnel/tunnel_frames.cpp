// Writing and reading tunnel frames. Both sockets are non-blocking once a tunnel is
// open: a full output buffer shows up as a partial send, and reading goes one step at a
// time, so a frame split over many segments never blocks the thread.
#include <cstring>
#include <type_traits>

#include "core/log.h"
#include "tunnel/tunnel.h"

static_assert(std::is_standard_layout_v<TunnelRecord>, "TunnelIo relies on the list record coming first");

int (*tunnelSend)(SOCKET s, const void* buf, int len) = SockSend;

namespace {
int Send(TunnelTransport* io, const void* buf, int len) {
  int n = tunnelSend(io->out_fd, buf, len);
  if (n > 0) io->bytes += n;
  return n;
}

// A body filled to the byte is complete: the relay answers and closes it and waits for
// the next POST, so that one is opened now rather than with the next frame, which may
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
}  // namespace

int tunnel_write_request(Tunnel* tunnel, int req, const void* payload, int length) {
  TunnelTransport* io = TunnelIo(tunnel);
  if (io->out_fd < 0) return -1;
  if (io->pending_len > 0) {
    int n = Send(io, io->pending_pos, io->pending_len);
    if (n < 0) return -1;
    if (n < io->pending_len) {
      // The rest of the earlier frame comes first; this frame is dropped.
      io->pending_pos += n;
      io->pending_len -= n;
      return 0;
    }
    io->pending_len = 0;
    io->pending_pos = nullptr;
    ReopenWhenFull(tunnel);
    if (io->out_fd < 0) return -1;
  }
  if (req & REQ_NO_PAYLOAD) {
    // Only the close request and filler go without payload, and filler always fits: a
    // close request past the body's end is not worth a connection of its own.
    if (io->bytes + 1 > io->content_length) return -1;
    const uint8_t code = static_cast<uint8_t>(req);
    if (Send(io, &code, 1) == 1) return 0;
    if (SockLastError() == PLATFORM_EPIPE) {
      tunnel_out_disconnect(tunnel);
      LogCat(0x100, "\n yyy tunnel_write_request: couldn't write request: output is disconnected");
    }
    return -1;
  }
  if (length < 0 || length > TUNNEL_PAYLOAD_MAX || (length > 0 && !payload)) return -1;
  // A frame never crosses the declared end of a body: it opens the next connection.
  if (io->bytes + length + TUNNEL_FRAME_HEAD > io->content_length) {
    const int r = tunnel_out_reopen(tunnel);
    if (r <= 0) return r;
  }
  if (req != REQ_FILL) io->frames_out++;  // data frames: what the relay counts
  io->out_frame[0] = static_cast<uint8_t>(req);
  io->out_frame[1] = static_cast<uint8_t>(length >> 8);
  io->out_frame[2] = static_cast<uint8_t>(length);
  if (length > 0) memcpy(io->out_frame + TUNNEL_FRAME_HEAD, payload, static_cast<size_t>(length));
  const int frame = length + TUNNEL_FRAME_HEAD;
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

int tunnel_write_media_data(Tunnel* tunnel, const void* payload, int length) {
  return tunnel_write_request(tunnel, REQ_MEDIA_DATA, payload, length);
}
int tunnel_write_control_data(Tunnel* tunnel, const void* payload, int length) {
  return tunnel_write_request(tunnel, REQ_CONTROL_DATA, payload, length);
}
int tunnel_write_connect_data(Tunnel* tunnel, const void* payload, int length) {
  return tunnel_write_request(tunnel, REQ_CONNECT_DATA, payload, length);
}

int tunnel_read_request(Tunnel* tunnel) {
  TunnelTransport* io = TunnelIo(tunnel);
  int n;
  switch (io->read_state) {
    case READ_REQ: {
      uint8_t code = 0;
      n = Recv(io, &code, 1);
      if (n <= 0) return n;
      io->req = code;
      if (code & REQ_NO_PAYLOAD) return 1;
      io->wait_len = 2;
      io->read_state = READ_LEN;
      [[fallthrough]];
    }
    case READ_LEN: {
      n = Recv(io, io->len_field + (2 - io->wait_len), io->wait_len);
      if (n <= 0) return n;
      if (n < io->wait_len) {
        ConsolePrint("\n n(%d) != tunnel->wait_len(%d)\n", n, io->wait_len);
        io->wait_len -= n;
        return 0;
      }
      const int length = (io->len_field[0] << 8) | io->len_field[1];
      if (length > TUNNEL_BUF_SIZE) {
        ConsolePrint("!!!! Tunnel buffer size %d error !!!! req = %d~", TUNNEL_BUF_SIZE, io->req);
        Recv(io, io->buf, 20);
        return -1;
      }
      io->read_state = READ_DATA;
      io->buf_pos = io->buf;
      io->total = 0;
      io->wait_len = length;
      [[fallthrough]];
    }
    case READ_DATA:
      // An empty payload is complete at once: a receive of 0 bytes would read as a close.
      if (io->wait_len > 0) {
        n = Recv(io, io->buf_pos, io->wait_len);
        if (n <= 0) return n;
        io->buf_pos += n;
        io->total += n;
        io->wait_len -= n;
        if (io->wait_len > 0) return 0;
      }
      io->read_state = READ_REQ;
      return 1;
    default:
      ConsolePrint("\n Err - tunnel_read_request(), unknown state = %d\n", io->read_state);
      return 0;
  }
}

int tunnel_read(Tunnel* tunnel) {
  TunnelTransport* io = TunnelIo(tunnel);
  for (int skipped = 0; skipped < TUNNEL_SKIP_MAX; skipped++) {
    const int r = tunnel_read_request(tunnel);
    if (r != 1) return r;
    switch (io->req) {
      case REQ_IGNORED:
      case REQ_FILL:
      case REQ_FILL_BYTE:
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
  return 0;  // a flood of filler: the rest waits for the next readable turn
}
