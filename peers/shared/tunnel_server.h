// The server side of the service's HTTP tunnel, for the peers that play a tunnel server
// (p2pd-sim on port 80, relay-sim on its relay port). A tunnel is a pair of TCP
// connections: the service's POST, whose body is its stream of frames to us, and its
// GET, on whose response body we send frames back. Both request targets end in
// "crap=N" with the same N, which pairs them; the GET must also come from the POST's
// address (a proxy's, when the service goes through one). Either may come first: a
// proxy opens its two upstream connections side by side.
//
// A POST without a length is answered with its response head at once: a proxy relays
// such a streamed body only after the upstream's response head. A POST with a
// Content-Length is taken as an HTTP server takes it: its body ends after that many
// bytes (a frame that would cross the end ends the tunnel), then it is answered
// (Content-Length: 0) and closed, and a new POST with the same "crap=N" from the same
// address carries the tunnel's frames on; one that comes while the current body is still
// arriving waits unread, so frames keep their order. No new POST within TS_PAIR_MS of
// a body's end ends the tunnel. When the GET closes while the POST is open, the POST is
// read to its end (at most TS_PAIR_MS) before the tunnel closes: through a proxy the
// service's last frames may come after the GET's close. The GET is answered with the
// status line of the faults (200, HTTP/1.1 unless told otherwise) and the tunnel opens.
// A head delay holds both answers back that long (a slow server), a drip sends the
// GET's answer head a byte at a time; the GET's pairing is done at once, the tunnel
// opens when its head has left. Either may spare the first tunnels made.
// Frames are checked as they come: a payload above 2,048 bytes or an unknown code ends
// the tunnel, REQ_CLOSE / REQ_END / REQ_ERROR end it, filler is skipped.
//
// One server per program, a fixed table, driven by the program's poll loop.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>

constexpr int TS_MAX_TUNNELS = 32;
constexpr int TS_MAX_CONNS = 64;      // ~ 136 KB each
constexpr int TS_HEAD_MS = 5000;      // a request head must be complete within this
constexpr int TS_PAIR_MS = 5000;      // a POST waits this long for its GET, a GET for its POST

// Misbehaviour on purpose (relay-sim's flags); all off by default (TsDefaultFaults).
struct TunnelFaults {
  int closeAfterS;   // close every tunnel (REQ_CLOSE, then both connections) this long after it opened; -1 off
  int stallAfterS;   // this long after it opened, stop forwarding either way (frames read and dropped); -1 off
  int fillBytes;     // before every frame sent: one REQ_FILL_BYTE and one REQ_FILL of this many zero bytes; -1 off
  int splitBytes;    // frames leave in sends of at most this many bytes (TCP no-delay); 0 off
  int getStatus;     // status of the GET's answer (200)
  int getMajor;      // its HTTP version (1.1)
  int getMinor;
  int headDelayS;    // the POST's and the GET's response heads leave this long after the request heads; 0 at once
  int dripMs;        // the GET's response head leaves one byte every this many ms; 0 at once
  int headFaultsFrom;  // the head delay and the drip apply from the Nth tunnel made on (1: all)
};
TunnelFaults TsDefaultFaults();

struct ServedTunnel {
  bool used;
  bool open;         // the GET got 200: frames flow
  bool stalled;
  uint32_t id;       // random, for the log and the relay link
  uint32_t crap;
  int post, get;     // connection slots, -1 none
  int nextPost = -1;  // a joined POST waiting for the current body's end, -1 none
  bool sized;        // the first POST declared its body: later POSTs may join
  uint32_t peerAddr;  // the POST's address (network order): the GET and later POSTs come from it
  uint32_t posts;    // POST connections the tunnel has had
  int64_t postGoneMs;  // when the last body ended with no next POST waiting; 0 none
  int64_t getGoneMs;   // when the GET closed while the POST was still open; 0 none
  int64_t madeMs, openMs;
  int64_t postHeadMs, getHeadMs;  // with a head delay: when the POST's / GET's response head is due; 0 sent
  bool headFaults;   // the head delay and the drip apply to this tunnel
  int64_t dripMs;    // with a drip: when the GET head's next byte is due; 0 none
  int dripSent;      // bytes of it sent
  uint32_t framesIn, framesOut, dropped;
  // Free for the program (relay-sim: the camera link of the tunnel).
  int link;
  bool connected;
  uint8_t camId[3];
  uint8_t vtlId[4];
  uint32_t rawIn, rawOut;
};

struct TunnelHandlers {
  void (*onOpen)(ServedTunnel& t);   // may be null
  // A data frame (media, connect, control) of an open, not stalled tunnel.
  void (*onFrame)(ServedTunnel& t, uint8_t code, const uint8_t* payload, int len);
  void (*onClose)(ServedTunnel& t, const char* why);  // before the slot is freed; may be null
};

// Where the server's event lines go (one line, no line end); none: not logged.
void TsSetLog(void (*line)(const char* text));
// Listens on addr:port (network / host order). 0, or -1 (errno set, nothing bound).
int TsStart(uint32_t addrNet, uint16_t port, const TunnelHandlers& handlers, const TunnelFaults& faults);
void TsStop();
bool TsRunning();
// Fills at most max pollfds; returns the count. Hand the same array back to TsOnPoll.
int TsPollFds(pollfd* fds, int max);
void TsOnPoll(const pollfd* fds, int count);
// Timers (head and pairing time-outs, the faults' close and stall); the ms until the
// next one is due, or -1.
int TsTick(int64_t nowMs);
// Queues one frame to the service on the tunnel's GET (filler first with the fault).
// False when the tunnel is not open, is stalled (counted as dropped), or its queue is
// full (then the tunnel is closed).
bool TsSend(ServedTunnel& t, uint8_t code, const uint8_t* payload, int len);
// Whether a frame of len payload bytes (and its filler) fits on the tunnel's queue now.
bool TsHasRoom(const ServedTunnel& t, int len);
// Ends a tunnel: REQ_CLOSE on the GET when it is open, both connections closed.
void TsClose(ServedTunnel& t, const char* why);
// The table, for the program's lookups: nullptr past the end.
ServedTunnel* TsTunnelAt(int i);
ServedTunnel* TsFindTunnel(uint32_t id);
// Monotonic milliseconds.
int64_t TsNowMs();
