// The open of a tunnel as steps of the tunnel thread's loop: output connect, POST head,
// input connect, GET head, the GET's response head. Each connect has the platform's
// connect time, the head its deadline from the moment the GET went out.
#include "transport/tunnel_opening.h"

#include "core/clock.h"
#include "core/log.h"
#include "platform/readset.h"
#include "transport/http_connect.h"

namespace {
int Fail(TunnelOpening* o, bool input) {
  if (input) ConsolePrint("tunnel_in_connect failed ");
  o->step = OpenStep::FAILED;
  return -1;
}

SOCKET& FdOf(TunnelOpening* o, bool input) {
  TunnelTransport* io = TunnelIo(o->tunnel);
  return input ? io->in_fd : io->out_fd;
}

// Starts the connect of one connection; 0, or -1 (logged).
int StartConnect(TunnelOpening* o, bool input) {
  const SOCKET s = do_connect_start(&TunnelIo(o->tunnel)->address);
  if (s < 0) {
    tunnel_log_connect_error(o->tunnel, input, SockLastError());
    return -1;
  }
  FdOf(o, input) = s;
  o->step = input ? OpenStep::IN_CONNECTING : OpenStep::OUT_CONNECTING;
  o->deadline = NowMs() + TUNNEL_CONNECT_TIMEOUT_MS;
  return 0;
}

// The output connection is up: its POST head, then the input connect.
int OutputUp(TunnelOpening* o) {
  Tunnel* t = o->tunnel;
  // A head this size fits the empty send buffer of a new connection whole.
  if (tunnel_out_head(t, TunnelIo(t)->out_fd, TunnelIo(t)->target_number) != 0) return Fail(o, false);
  o->step = OpenStep::POST_WRITTEN;
  tunnel_out_connected(t);
  if (StartConnect(o, true) != 0) return Fail(o, true);
  return 0;
}

// The input connection is up: its GET head, then the wait for the answer's head.
int InputUp(TunnelOpening* o) {
  TunnelTransport* io = TunnelIo(o->tunnel);
  if (http_method_numbered(io->in_fd, &io->dest, HTTP_GET, io->target_number) < 0) return Fail(o, true);
  o->step = OpenStep::GET_WRITTEN;
  http_head_start(&o->head);
  o->step = OpenStep::AWAIT_HEAD;
  o->deadline = NowMs() + HTTP_RESPONSE_DEADLINE_MS;
  return 0;
}

// The GET's response head is complete: only HTTP/1.0 or 1.1 with 200 opens the tunnel.
int HeadCame(TunnelOpening* o) {
  TunnelTransport* io = TunnelIo(o->tunnel);
  HttpResponse* response = nullptr;
  if (http_head_response(&o->head, &response) < 0) return Fail(o, true);
  const int major = response->major_version, minor = response->minor_version, status = response->status_code;
  const uint8_t mode = response->body_mode;
  const int64_t length = response->content_length;
  http_free_response(response);
  if (major != 1 || (minor != 0 && minor != 1)) {
    LogConsoleLine("tunnel_in_connect: unknown HTTP version: %d.%d", major, minor);
    return Fail(o, true);
  }
  if (status != 200) {
    LogConsoleLine("tunnel_in_connect: HTTP error %d", status);
    http_error_to_errno(-status);
    return Fail(o, true);
  }
  tunnel_body_start(&io->body, mode, length);
  LogCat(LOG_CAT_RELAY, "\n tunnel_in_connect: input connected, tunnel = %p", static_cast<void*>(o->tunnel));
  o->step = OpenStep::OPEN;
  return 1;
}

int ConnectStep(TunnelOpening* o, bool input, bool ready) {
  SOCKET& s = FdOf(o, input);
  int error;
  if (ready) {
    if (SockConnectResult(s) == 0) return input ? InputUp(o) : OutputUp(o);
    error = SockLastError();
  } else if (NowMs() < o->deadline) {
    return 0;
  } else {
    error = WSAETIMEDOUT;
  }
  tunnel_log_connect_error(o->tunnel, input, error);
  SockClose(s);
  s = INVALID_SOCKET;
  return Fail(o, input);
}
}  // namespace

int tunnel_open_start(TunnelOpening* o, Tunnel* tunnel) {
  o->tunnel = tunnel;
  o->step = OpenStep::OUT_CONNECTING;
  tunnel_new_target_number(tunnel);
  if (StartConnect(o, false) != 0) return Fail(o, false);
  return 0;
}

SOCKET tunnel_open_socket(const TunnelOpening* o, bool* connecting) {
  const TunnelTransport* io = TunnelIo(o->tunnel);
  *connecting = o->step == OpenStep::OUT_CONNECTING || o->step == OpenStep::IN_CONNECTING;
  switch (o->step) {
    case OpenStep::OUT_CONNECTING: return io->out_fd;
    case OpenStep::IN_CONNECTING:
    case OpenStep::AWAIT_HEAD: return io->in_fd;
    default: return INVALID_SOCKET;
  }
}

int tunnel_open_step(TunnelOpening* o, bool ready) {
  switch (o->step) {
    case OpenStep::OUT_CONNECTING: return ConnectStep(o, false, ready);
    case OpenStep::IN_CONNECTING: return ConnectStep(o, true, ready);
    case OpenStep::AWAIT_HEAD: {
      if (ready) {
        const int r = http_head_read(TunnelIo(o->tunnel)->in_fd, &o->head);
        if (r < 0) return Fail(o, true);
        if (r > 0) return HeadCame(o);
      }
      if (NowMs() > o->deadline) return Fail(o, true);
      return 0;
    }
    case OpenStep::OPEN: return 1;
    default: return -1;
  }
}

int tunnel_connect(Tunnel* tunnel) {
  if (TunnelIo(tunnel)->out_fd >= 0) {
    LogConsoleLine("tunnel_connect: already connected");
    return -1;
  }
  TunnelOpening o;
  int r = tunnel_open_start(&o, tunnel);
  while (r == 0) {
    bool connecting = false;
    const SOCKET s = tunnel_open_socket(&o, &connecting);
    ReadSet set;
    ReadSetZero(&set);
    if (connecting)
      ReadSetAddConnect(&set, s);
    else
      ReadSetAdd(&set, s);
    const int64_t left = o.deadline - NowMs();
    const long waitUs = left <= 0 ? 0 : static_cast<long>(left < HTTP_RESPONSE_WAIT_MS ? left : HTTP_RESPONSE_WAIT_MS) * 1000;
    const bool ready = SockSelect(0, &set, waitUs) > 0;
    r = tunnel_open_step(&o, ready);
  }
  return r == 1 ? 0 : -1;
}
