// One non-blocking TCP connection of a peer: what has arrived and not been parsed yet,
// and what waits to be sent. Senders queue whole frames; the queue leaves as the socket
// takes it, so a slow reader never blocks the peer's poll loop.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>

constexpr int SC_IN_MAX = 8192;         // a frame (3 + 2,052 bytes) fits several times
constexpr int SC_OUT_MAX = 128 * 1024;  // ~ 0.4 s of the camera's stream

struct StreamConn {
  int fd;
  sockaddr_in peer;
  uint8_t in[SC_IN_MAX];
  int inLen;
  uint8_t out[SC_OUT_MAX];
  int outLen;
};

enum : int {
  SC_OK = 0,
  SC_EOF = -1,      // the peer closed
  SC_ERROR = -2,    // a socket error
  SC_FULL = -3,     // the input buffer is full without a complete frame
};

// Adopts fd (made non-blocking here) with its peer; buffers empty.
void ScOpen(StreamConn& c, int fd, const sockaddr_in& peer);
// Closes the socket (if any) and empties the buffers.
void ScClose(StreamConn& c);
// Reads what the socket has into the input buffer: SC_OK (also when nothing was there),
// SC_EOF, SC_ERROR or SC_FULL.
int ScRead(StreamConn& c);
// Drops n parsed bytes from the front of the input.
void ScConsume(StreamConn& c, int n);
// Queues bytes; false (nothing queued) when they do not fit.
bool ScQueue(StreamConn& c, const uint8_t* bytes, int n);
// Sends queued bytes while the socket takes them, each send at most piece bytes (0: no
// limit). SC_OK or SC_ERROR.
int ScFlush(StreamConn& c, int piece);
inline bool ScWantsWrite(const StreamConn& c) { return c.outLen > 0; }

// The poll entries of a listener and the connections of a table of count slots: the
// listener first (slot -1), then every connection that at(i) gives (null: a free slot),
// with POLLOUT too while it has bytes queued. slots[k] names the slot of entry k. At most
// max entries; their number, 0 without a listener.
int ScPollFds(int listener, int count, const StreamConn* (*at)(int i), pollfd* fds, int* slots, int max);
// Hands the poll entries ScPollFds laid out back, in order: accept() for a ready
// listener, ready(slot, entry) for each connection with something to report.
void ScOnPoll(const pollfd* fds, int count, const int* slots, void (*accept)(),
              void (*ready)(int slot, const pollfd& entry));

// A non-blocking TCP listener on addr:port (network / host order), or -1 (errno set).
int ListenTcp(uint32_t addrNet, uint16_t port);
// The next connection waiting on listener, non-blocking, with its peer; -1 when none waits.
int AcceptTcp(int listener, sockaddr_in* peer);
