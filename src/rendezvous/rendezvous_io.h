// Pieces the rendezvous queries share: the public-address query and its reply, the set
// of servers a query went to, and bounded waits on one socket.
#pragma once
#include <cstdint>

#include "platform/net.h"
#include "rendezvous/p2pd_state.h"

// Builds the 20-byte public-address query with seqno into buf and scrambles it.
void BuildWanInfoQuery(uint8_t* buf, uint8_t seqno);
// The shortest public-address reply: fields up to the port (byte 11) and the trailer.
constexpr int WAN_INFO_REPLY_MIN_LEN = 14;
// True when buf (len bytes, unscrambled in place) is a good public-address reply to
// the query with seqno.
bool IsWanInfoReply(uint8_t* buf, int len, uint8_t seqno);

// The servers and ports a query was sent to: only they may answer it.
struct AskedServers {
  sockaddr_in to[P2PD_MAX * P2PD_PORT_CNT];
  int count;
};
// Adds a destination a send went to (once; a full set keeps what it has).
void AskedAdd(AskedServers* asked, const sockaddr_in& to);
// True when from is a destination of the set, address and port alike.
bool AskedIncludes(const AskedServers& asked, const sockaddr_in& from);

// Reads and drops, without blocking, what is already queued on a socket that is used
// again for a new query, so that nothing sent before the query is taken as its answer.
// Each datagram is counted as a rendezvous drop. Returns the number dropped.
int DrainQueued(SOCKET sock);

// Waits up to ms for sock to become readable: 1 readable, 0 time-out, SOCKET_ERROR
// when the wait failed.
int WaitReadable(SOCKET sock, uint32_t ms);
// A rendezvous wait in milliseconds, after the test divisor.
uint32_t RendezvousWaitMs(uint32_t ms);
