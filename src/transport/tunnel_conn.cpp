// A tunnel's life: creation, the two connects, options, close and destroy.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/log.h"
#include "core/timeouts.h"
#include "platform/random.h"
#include "platform/readset.h"
#include "transport/http_connect.h"
#include "transport/http_response.h"
#include "transport/tunnel.h"

namespace {

void FreeSecret(char* text) {
  if (!text) return;
  explicit_bzero(text, strlen(text));
  free(text);
}

void FreeDest(TunnelDest* d) {
  free(d->host_name);
  free(d->proxy_name);
  FreeSecret(d->proxy_authorization);
  free(d->user_agent);
  *d = TunnelDest{};
}

// Replaces a text option with a copy of value (nullptr clears it).
int SetText(char** slot, const void* value, bool secret) {
  char* copy = nullptr;
  if (value && !(copy = strdup(static_cast<const char*>(value)))) return -1;
  secret ? FreeSecret(*slot) : free(*slot);
  *slot = copy;
  return 0;
}

int* IntOption(TunnelTransport* io, const char* name) {
  if (strcmp(name, "strict_content_length") == 0) return &io->strict_content_length;
  if (strcmp(name, "keep_alive") == 0) return &io->keep_alive;
  if (strcmp(name, "max_connection_age") == 0) return &io->max_connection_age;
  return nullptr;
}

char** TextOption(TunnelTransport* io, const char* name) {
  if (strcmp(name, "proxy_authorization") == 0) return &io->dest.proxy_authorization;
  if (strcmp(name, "user_agent") == 0) return &io->dest.user_agent;
  return nullptr;
}

// A new output connection: the socket options and the POST head with the given
// request-target number; 0, or -1 (the connection, if made, is the tunnel's to close).
int OpenOutput(Tunnel* tunnel, uint32_t number) {
  TunnelTransport* io = TunnelIo(tunnel);
  SOCKET s = do_connect(&io->address);
  if (s < 0) {
    tunnel_log_connect_error(tunnel, false, SockLastError());
    return -1;
  }
  return tunnel_out_head(tunnel, s, number);
}

void CloseRetired(TunnelTransport* io) {
  if (io->retired_fd >= 0) SockClose(io->retired_fd);
  io->retired_fd = INVALID_SOCKET;
}
}  // namespace

Tunnel* tunnel_new_client(const char* host, int port, const char* proxy, int proxy_port, int content_length) {
  LogCat(LOG_CAT_RELAY, "\n tunnel_new_client (\"%s\", %d, \"%s\", %d, %d)", host ? host : "(null)", port,
         proxy ? proxy : "(null)", proxy_port, content_length);
  TunnelRecord* record = static_cast<TunnelRecord*>(calloc(1, sizeof(TunnelRecord)));
  if (!record) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n tunnel_new_client: out of memory");
    return nullptr;
  }
  Tunnel* tunnel = &record->list;
  TunnelTransport* io = &record->io;
  io->in_fd = io->out_fd = io->retired_fd = io->join_fd = INVALID_SOCKET;
  io->content_length = content_length - 1;
  io->dest.post_length = io->content_length;
  io->dest.host_name = host ? strdup(host) : nullptr;
  io->dest.host_port = port;
  // An empty proxy name is no proxy: the heads then use the relay's own form.
  const bool viaProxy = proxy && proxy[0];
  io->dest.proxy_name = viaProxy ? strdup(proxy) : nullptr;
  io->dest.proxy_port = proxy_port;
  const bool copied = io->dest.host_name && (!viaProxy || io->dest.proxy_name);
  if (!copied || set_address(&io->address, viaProxy ? proxy : host, viaProxy ? proxy_port : port) != 0) {
    FreeDest(&io->dest);
    free(record);
    return nullptr;
  }
  return tunnel;
}

void tunnel_log_connect_error(Tunnel* tunnel, bool input, int error) {
  char dotted[INET_ADDRSTRLEN];
  DottedIp(TunnelIo(tunnel)->address.sin_addr.s_addr, dotted);
  if (input)
    LogMessage(" tunnel_in_connect: do_connect(%s) error: %d!", dotted, error);
  else
    LogMessage(" tunnel_out_connect: do_connect(%s) error: %d", dotted, error);
}

uint32_t tunnel_new_target_number(Tunnel* tunnel) {
  TunnelTransport* io = TunnelIo(tunnel);
  if (io->out_fd >= 0) {
    LogCat(LOG_CAT_RELAY, "\n yyy tunnel_out_connect, tunnel is connected already, so disconect it first\n");
    tunnel_out_disconnect(tunnel);
  }
  // A POST opens a tunnel: a new number the relay pairs it by, one an outsider cannot guess.
  httpRequestTargetNumber = RandomU32();
  io->target_number = httpRequestTargetNumber;
  return io->target_number;
}

int tunnel_out_head(Tunnel* tunnel, SOCKET s, uint32_t number) {
  TunnelTransport* io = TunnelIo(tunnel);
  io->out_fd = s;
  // Refusals are harmless: the defaults carry a tunnel as well.
  SockSetOpt(s, IPPROTO_TCP, TCP_NODELAY, 1);
  SockSetOpt(s, SOL_SOCKET, SO_SNDBUF, 32768);
  SockSetOpt(s, SOL_SOCKET, SO_KEEPALIVE, 1);
  if (http_method_numbered(s, &io->dest, HTTP_POST, number) < 0) return -1;
  io->posts++;
  return 0;
}

void tunnel_out_connected(Tunnel* tunnel) {
  TunnelTransport* io = TunnelIo(tunnel);
  io->pending_pos = nullptr;
  io->pending_len = 0;
  io->bytes = 0;
  io->total = 0;
  LogCat(LOG_CAT_RELAY, "\n tunnel_out_connect: output connected, tunnel = %p", static_cast<void*>(tunnel));
}

int tunnel_out_connect(Tunnel* tunnel) {
  if (OpenOutput(tunnel, tunnel_new_target_number(tunnel)) != 0) return -1;
  tunnel_out_connected(tunnel);
  return 0;
}

int tunnel_out_reopen(Tunnel* tunnel) {
  TunnelTransport* io = TunnelIo(tunnel);
  if (io->join_fd >= 0) return TUNNEL_REOPEN_JOINING;
  if (io->out_fd < 0) return -1;
  // The old body is completed first, so the proxy passes every frame of it on. The
  // filler frame that completes it starts the next POST itself (a full body always does).
  if (io->pending_len == 0 && io->bytes < io->content_length) tunnel_write_filler(tunnel, io->content_length - io->bytes);
  if (io->join_fd >= 0) return TUNNEL_REOPEN_JOINING;
  if (io->out_fd < 0) return -1;
  if (io->pending_len > 0 || io->bytes < io->content_length) return 0;
  CloseRetired(io);
  io->retired_fd = io->out_fd;
  io->out_fd = INVALID_SOCKET;
  io->bytes = 0;
  const SOCKET s = do_connect_start(&io->address);
  if (s < 0) {
    tunnel_log_connect_error(tunnel, false, SockLastError());
    LogMessage("\n tunnel_out_reopen: the next output connection failed, tunnel = %p\n", static_cast<void*>(tunnel));
    return -1;
  }
  io->join_fd = s;
  io->join_deadline = NowMs() + TUNNEL_CONNECT_TIMEOUT_MS;
  return TUNNEL_REOPEN_JOINING;
}

int tunnel_out_join_step(Tunnel* tunnel, bool ready) {
  TunnelTransport* io = TunnelIo(tunnel);
  if (io->join_fd < 0) return io->out_fd >= 0 ? 1 : -1;
  int error;
  if (ready) {
    if (SockConnectResult(io->join_fd) == 0) {
      const SOCKET s = io->join_fd;
      io->join_fd = INVALID_SOCKET;
      // A head this size fits the empty send buffer of a new connection whole.
      if (tunnel_out_head(tunnel, s, io->target_number) != 0) {
        LogMessage("\n tunnel_out_reopen: the next output connection failed, tunnel = %p\n",
                   static_cast<void*>(tunnel));
        tunnel_out_disconnect(tunnel);
        return -1;
      }
      LogCat(LOG_CAT_RELAY, "\n tunnel_out_reopen: output connection %u joined, tunnel = %p\n", io->posts,
             static_cast<void*>(tunnel));
      tunnel_out_drain(tunnel);
      return tunnel_out_lost(tunnel) ? -1 : 1;
    }
    error = SockLastError();
  } else if (NowMs() < io->join_deadline) {
    return 0;
  } else {
    error = WSAETIMEDOUT;
  }
  tunnel_log_connect_error(tunnel, false, error);
  LogMessage("\n tunnel_out_reopen: the next output connection failed, tunnel = %p\n", static_cast<void*>(tunnel));
  tunnel_out_disconnect(tunnel);
  return -1;
}

bool tunnel_out_lost(const Tunnel* tunnel) {
  const TunnelTransport* io = &reinterpret_cast<const TunnelRecord*>(tunnel)->io;
  return io->out_fd < 0 && io->join_fd < 0;
}

int tunnel_out_answer(Tunnel* tunnel, SOCKET fd) {
  TunnelTransport* io = TunnelIo(tunnel);
  uint8_t buf[TUNNEL_BUF_SIZE];
  const int n = SockRecv(fd, buf, sizeof buf);
  if (n < 0 && SockLastError() == WSAEWOULDBLOCK) return 0;
  if (fd != io->out_fd) {
    if (n <= 0) CloseRetired(io);  // its answer has come (or it failed): it is done
    return 0;
  }
  if (n <= 0) {
    LogCat(LOG_CAT_RELAY, "\n tunnel %p: the output connection ended (%d, error %d)\n", static_cast<void*>(tunnel), n,
           SockLastError());
    return -1;
  }
  // Only the start of an answer begins with the status line; what follows it is dropped.
  const char* text = reinterpret_cast<const char*>(buf);
  if (http_status_refused(text, n)) {
    LogCat(LOG_CAT_RELAY, "\n tunnel %p: the POST was refused: %.*s\n", static_cast<void*>(tunnel), HTTP_STATUS_LINE_MIN,
           text);
    return -1;
  }
  return 0;
}

void tunnel_out_disconnect(Tunnel* tunnel) {
  TunnelTransport* io = TunnelIo(tunnel);
  if (io->out_fd >= 0) SockClose(io->out_fd);
  io->out_fd = INVALID_SOCKET;
  if (io->join_fd >= 0) SockClose(io->join_fd);
  io->join_fd = INVALID_SOCKET;
  io->held_len = 0;  // what waited for it goes with the output
  CloseRetired(io);
  io->bytes = 0;
  io->total = 0;
  io->pending_pos = nullptr;
  io->pending_len = 0;
  LogCat(LOG_CAT_RELAY, "\n\t\tXXX tunnel_out_disconnect: output disconnected XXX. tunnel = %p\n", static_cast<void*>(tunnel));
}

void tunnel_in_disconnect(Tunnel* tunnel) {
  TunnelTransport* io = TunnelIo(tunnel);
  if (io->in_fd < 0) return;
  SockClose(io->in_fd);
  io->in_fd = INVALID_SOCKET;
  LogCat(LOG_CAT_RELAY, "\n\t\tXXX tunnel_in_disconnect: input disconnected XXX, tunnel = %p\n", static_cast<void*>(tunnel));
}

bool tunnel_out_join_decided(const Tunnel* tunnel) {
  const SOCKET s = reinterpret_cast<const TunnelRecord*>(tunnel)->io.join_fd;
  if (s < 0) return false;
  ReadSet set;
  ReadSetZero(&set);
  ReadSetAddConnect(&set, s);
  return SockSelect(0, &set, 0) > 0 && ReadSetConnectDone(&set, s);
}

int tunnel_close(Tunnel* tunnel) {
  TunnelTransport* io = TunnelIo(tunnel);
  // The next POST's connect decided by now is taken, so that what was held for it and the
  // close request go out; the tunnel thread lets a released tunnel linger until it is.
  if (io->join_fd >= 0) tunnel_out_join_step(tunnel, tunnel_out_join_decided(tunnel));
  if (io->strict_content_length && io->out_fd >= 0) {
    // The rest still pending goes out first and counts towards the body too.
    const int count = io->content_length - io->bytes - io->pending_len - 1;
    LogConsoleLine("tunnel_close: write padding (%d bytes)", count);
    tunnel_write_filler(tunnel, count);
  }
  tunnel_write_request(tunnel, REQ_CLOSE, nullptr, 0);
  LogCat(LOG_CAT_RELAY, "\n yyy tunnel %p close\n", static_cast<void*>(tunnel));
  if (io->posts > 0)
    LogCat(LOG_CAT_RELAY, "\n tunnel %p to %s:%d wrote %u frames on %u output connections, dropped %u\n",
           static_cast<void*>(tunnel), io->dest.host_name ? io->dest.host_name : "?", io->dest.host_port,
           io->frames_out, io->posts, io->frames_dropped);
  tunnel_out_disconnect(tunnel);
  tunnel_in_disconnect(tunnel);
  tunnel->tunnelID = 0;
  memset(tunnel->camid, 0, sizeof tunnel->camid);
  memset(tunnel->mediaVtlId, 0, sizeof tunnel->mediaVtlId);
  io->total = 0;
  return 0;
}

int tunnel_destroy(Tunnel* tunnel) {
  if (!tunnel) return 0;
  TunnelTransport* io = TunnelIo(tunnel);
  if (io->in_fd >= 0 || io->out_fd >= 0 || io->join_fd >= 0) {
    LogMessage("\n tunnel close %p", static_cast<void*>(tunnel));
    tunnel_close(tunnel);
  }
  FreeDest(&io->dest);
  free(reinterpret_cast<TunnelRecord*>(tunnel));
  return 1;
}

int set_tunnel_option(Tunnel* tunnel, const char* name, const void* value) {
  TunnelTransport* io = TunnelIo(tunnel);
  if (int* slot = IntOption(io, name)) {
    if (!value) return -1;
    memcpy(slot, value, sizeof(int));
    return 0;
  }
  if (char** slot = TextOption(io, name))
    return SetText(slot, value, slot == &io->dest.proxy_authorization);
  return -1;
}

int get_tunnel_option(Tunnel* tunnel, const char* name, void* value) {
  TunnelTransport* io = TunnelIo(tunnel);
  if (!value) return -1;
  if (int* slot = IntOption(io, name)) {
    memcpy(value, slot, sizeof(int));
    return 0;
  }
  if (char** slot = TextOption(io, name)) {
    char* copy = *slot ? strdup(*slot) : nullptr;
    if (*slot && !copy) return -1;
    memcpy(value, &copy, sizeof copy);
    return 0;
  }
  return -1;
}
