// The HTTP tunnel transport: a pair of TCP connections to one relay endpoint, optionally
// through an HTTP proxy. The output connection carries a POST head and then an endless
// stream of frames; the input connection carries a GET head, its response head, and
// then frames from the relay (tunnel_frame.h draws a frame). Tunnel thread only, but for
// linking a new tunnel.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/net.h"
#include "transport/http_body.h"
#include "transport/http_request.h"
#include "transport/tunnel_frame.h"
#include "transport/tunnel_list.h"

constexpr int TUNNEL_BUF_SIZE = 2048;                       // one payload, received
constexpr int TUNNEL_PAYLOAD_MAX = TUNNEL_BUF_SIZE - TUNNEL_FRAME_HEAD;  // 2,045, sent
constexpr int TUNNEL_CONTENT_LENGTH = 102400;               // the POST body size the service declares
// Filler of exactly count bytes: REQ_FILL frames, the last few bytes as REQ_FILL_BYTE.
// Stops at the first frame the output does not take whole.
void tunnel_write_filler(Tunnel* tunnel, int count);

// Frames written while the output's next POST connects wait in the tunnel's own buffer
// of this size, whole and in order; what does not fit is dropped and counted.
constexpr int TUNNEL_HOLD_SIZE = 16384;

// Filler frames one tunnel_read skips before it returns.
constexpr int TUNNEL_SKIP_MAX = 256;

// The transport fields of a tunnel.
struct TunnelTransport {
  SOCKET in_fd;        // input connection (GET; relay to service), -1 = none
  SOCKET out_fd;       // output connection (POST; service to relay), -1 = none
  int req;             // code of the frame being read or just read
  TunnelDest dest;
  sockaddr_in address;  // what is connected: the proxy when one is set, else the relay
  int bytes;           // bytes the output socket took since it was connected
  int content_length;  // declared POST body size: the creation argument less one
  uint32_t target_number;  // the request-target number of the tunnel's first POST
  SOCKET retired_fd;   // the output connection before the last re-open, -1 = none
  SOCKET join_fd;      // the next output connection while its connect is under way, -1 = none
  int64_t join_deadline;  // of that connect, on the ms clock
  uint32_t frames_out;  // data frames written (sent or pending, filler not), for the close line
  uint32_t frames_dropped;  // data frames dropped: the output still busy with an earlier one, or the hold full
  uint32_t posts;       // output connections opened
  TunnelBody body;      // how the GET's answer delimits the relay's frames
  uint8_t buf[TUNNEL_BUF_SIZE];  // payload of the frame being read
  int total;           // payload bytes so far; the payload length once complete
  uint8_t out_frame[TUNNEL_BUF_SIZE];  // the frame being written
  uint8_t* pending_pos;  // the part of out_frame the socket has not taken yet
  int pending_len;
  uint8_t held[TUNNEL_HOLD_SIZE];  // whole frames waiting for the joining POST, oldest first
  int held_len;
  int strict_content_length;  // options
  int keep_alive;
  int max_connection_age;
};

// A tunnel as this layer allocates it. The list record comes first, so a Tunnel* taken
// from the list leads back to its transport.
struct TunnelRecord {
  Tunnel list;
  TunnelTransport io;
};

inline TunnelTransport* TunnelIo(Tunnel* tunnel) { return &reinterpret_cast<TunnelRecord*>(tunnel)->io; }

// The send the transport writes frames with; tests put a scripted one in its place.
extern int (*tunnelSend)(SOCKET s, const void* buf, int len);

// A disconnected tunnel to host:port, through proxy:proxy_port when a proxy name is
// given; nullptr when memory or the address cannot be had.
Tunnel* tunnel_new_client(const char* host, int port, const char* proxy, int proxy_port, int content_length);
// Opens the output connection, then the input connection, waiting for each step of
// the open; 0, or -1.
int tunnel_connect(Tunnel* tunnel);
// The output connect done in one blocking call (its steps below); 0, or -1.
int tunnel_out_connect(Tunnel* tunnel);
// The steps of an output connect: a new request-target number for the tunnel (an open
// output connection is closed first); the socket options and the POST head on the
// connected socket s, which becomes out_fd (0, or -1); the writer reset once it is up.
uint32_t tunnel_new_target_number(Tunnel* tunnel);
int tunnel_out_head(Tunnel* tunnel, SOCKET s, uint32_t number);
void tunnel_out_connected(Tunnel* tunnel);
// The line for a failed connect of the output or the input connection.
void tunnel_log_connect_error(Tunnel* tunnel, bool input, int error);
// The output connection's body is declared (Content-Length): when the next frame would
// pass it, the rest is filled with filler and a new POST with the tunnel's
// request-target number joins the tunnel, which the relay takes as the same tunnel. The
// old connection stays open until the next re-open or the close, so the proxy may finish
// its answer. The new connection's connect never waits: it is under way in join_fd
// (TUNNEL_REOPEN_JOINING) and tunnel_out_join_step finishes it, while frames written
// meanwhile wait in the tunnel's hold. 0 while the filler still waits on the old one
// (try again with the next frame), -1 when the new connection cannot be started.
constexpr int TUNNEL_REOPEN_JOINING = 2;
int tunnel_out_reopen(Tunnel* tunnel);
// Moves the joining POST on; ready says its connect was reported decided. Once it is
// connected its head goes out and the held frames follow in order. 1 joined (or nothing
// joining), 0 still connecting, -1 failed or timed out (the tunnel has no output left).
int tunnel_out_join_step(Tunnel* tunnel, bool ready);
// Whether the joining POST's connect is decided (connected or failed), asked without a
// wait; false with nothing joining.
bool tunnel_out_join_decided(const Tunnel* tunnel);
// Whether the tunnel has no output connection left, nor one joining: it cannot go on.
bool tunnel_out_lost(const Tunnel* tunnel);
// Writes the held frames in order while the output takes them (tunnel_out_join_step
// and every write do it).
void tunnel_out_drain(Tunnel* tunnel);
// Reads what arrived on one of the tunnel's output connections (fd: out_fd or
// retired_fd), so that nothing is left readable and unread: a server's early answer head
// and the answer to a finished body are dropped, the close of a finished body closes it.
// -1 when the tunnel is over: the current output connection was closed or failed, or a
// proxy refused the POST (a status other than 1xx or 2xx); 0 otherwise.
int tunnel_out_answer(Tunnel* tunnel, SOCKET fd);
void tunnel_out_disconnect(Tunnel* tunnel);
void tunnel_in_disconnect(Tunnel* tunnel);

// Writes one frame: 1 when a payload frame went out whole, 0 when a frame without
// payload went out or when the rest of an earlier frame was still pending (the new frame
// is then dropped and counted), -1 on an error; a partial send leaves its rest pending
// and returns the count sent. While a new POST joins (or frames still wait for the
// output) the frame is held instead: 1 for a payload frame, 0 without payload, and 0
// when the hold has no room for it (dropped and counted).
int tunnel_write_request(Tunnel* tunnel, int req, const void* payload, int length);
int tunnel_write_media_data(Tunnel* tunnel, const void* payload, int length);
int tunnel_write_control_data(Tunnel* tunnel, const void* payload, int length);
int tunnel_write_connect_data(Tunnel* tunnel, const void* payload, int length);

// The payload length of the next data frame (payload in buf, code in req), 0 when none
// is complete yet (an empty data frame reads as 0 too), -1 when the tunnel is finished.
// Filler is skipped. It receives once at most, and only when no whole frame is buffered.
int tunnel_read(Tunnel* tunnel);
// The same from what is buffered alone, without a receive.
int tunnel_read_buffered(Tunnel* tunnel);
// Whether a whole frame (or a length beyond the buffer, which ends the tunnel) waits in
// the buffer.
bool tunnel_frame_buffered(Tunnel* tunnel);

// Writes the close request and closes both connections; 0. A joining POST whose connect
// is decided right now is finished first (its head, the held frames, then the close go
// on it); one still connecting is given up without a wait.
int tunnel_close(Tunnel* tunnel);
// Closes an open tunnel and frees it with its texts; 1, or 0 for no tunnel.
int tunnel_destroy(Tunnel* tunnel);

// Options by name: "strict_content_length", "keep_alive", "max_connection_age" (int),
// "proxy_authorization", "user_agent" (text; set copies it, get hands out a copy to free,
// or nullptr when unset). 0, or -1 for an unknown name.
int set_tunnel_option(Tunnel* tunnel, const char* name, const void* value);
int get_tunnel_option(Tunnel* tunnel, const char* name, void* value);

// Creates, connects and lists a tunnel for the service, waiting for the open's steps
// (tunnel_opening.h) to finish; nullptr on any failure (nothing of it stays listed). Credentials are "user:password" and never appear in a log line.
Tunnel* open_http_tunnel(const char* relay_ip_text, int relay_port, const char* proxy, int proxy_port,
                         const char* proxy_credentials, const char* user_agent);

