// Any byte stream from a relay on a tunnel's input connection, cut into pieces as TCP
// may cut it. The first byte's low seven bits choose the piece size (0: the whole
// stream at once); its top bit reads the stream as a chunked answer, as a proxy passes
// one on.
// After each piece the reader runs until it wants more; at the end the relay hangs up.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "core/log.h"
#include "platform/net.h"
#include "record_checks.h"
#include "transport/tunnel.h"

namespace {
// Reads until the reader wants more bytes (0) or the tunnel ends (-1): what is buffered
// first, as the tunnel thread takes it, then with a receive.
int Drain(Tunnel* t) {
  TunnelTransport* io = TunnelIo(t);
  for (int i = 0; i < 100000; i++) {
    const bool buffered = tunnel_frame_buffered(t);
    const int r = buffered ? tunnel_read_buffered(t) : tunnel_read(t);
    const TunnelBody& b = io->body;
    if (b.rx_head < 0 || b.rx_head > b.rx_tail || b.rx_tail > TUNNEL_RX_SIZE) __builtin_trap();
    if (r < 0 || r > TUNNEL_BUF_SIZE) return r < 0 ? -1 : (__builtin_trap(), -1);
    if (r > 0) {
      if (io->req != REQ_MEDIA_DATA && io->req != REQ_CONNECT_DATA && io->req != REQ_CONTROL_DATA) __builtin_trap();
      if (io->total != r) __builtin_trap();
      continue;
    }
    // 0 also follows an empty data frame or a run of filler: go on while whole frames
    // wait in the buffer or bytes (or the hang-up) in the socket.
    if (tunnel_frame_buffered(t)) continue;
    char c;
    if (recv(io->in_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0) return 0;
  }
  __builtin_trap();  // the reader never stops by itself
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;  // within one socket buffer
  logSinks = 0;
  record_checks::TunnelFrameHeadRecord(data + 1, size - 1);  // the stream's first frame head
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  Tunnel* t = tunnel_new_client("127.0.0.1", 80, nullptr, 0, TUNNEL_CONTENT_LENGTH);
  if (!t) __builtin_trap();
  TunnelIo(t)->in_fd = sv[0];
  SockSetNonBlocking(sv[0], true);

  if (data[0] & 0x80) tunnel_body_start(&TunnelIo(t)->body, BODY_CHUNKED, -1);
  const size_t piece = (data[0] & 0x7F) == 0 ? size : (data[0] & 0x7F);
  bool ended = false;
  for (size_t at = 1; at < size && !ended; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    if (write(sv[1], data + at, n) != static_cast<ssize_t>(n)) __builtin_trap();
    ended = Drain(t) < 0;
  }
  close(sv[1]);
  if (!ended && Drain(t) != -1) __builtin_trap();  // a hang-up always ends the tunnel

  TunnelIo(t)->in_fd = INVALID_SOCKET;
  close(sv[0]);
  tunnel_destroy(t);
  return 0;
}
