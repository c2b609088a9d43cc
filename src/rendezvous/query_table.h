// The rendezvous queries the main loop has under way, and its pauses that wait on no
// server. Each entry holds one step, the socket it listens on and what runs when it
// ends; the main loop adds the sockets to its read set, hands them their datagrams and
// checks their deadlines every turn, so other windows and the viewer link never wait on
// a silent server or a pause.
#pragma once
#include <cstdint>

#include "core/tables.h"
#include "platform/net.h"
#include "platform/readset.h"
#include "rendezvous/rendezvous.h"

// What an ended query found. rv is a LOCATE_* or WAN_* result.
struct QueryResult {
  int rv;
  CamLocation location;  // a location query on LOCATE_OK
  WanInfo wan;           // a public-address query
};
// Runs on the main thread when a query ends; ctx is what the starter gave.
using QueryDone = void (*)(uintptr_t ctx, const QueryResult& result);

// A query under way; 0 is none.
using QueryTicket = uint32_t;

// Starts a camera-location query (sock 0: a socket of its own). again_on_silence: when
// no server answered at all, the query runs once more on a new socket. Returns a ticket
// while it runs; 0 when it ended at once, with *now filled.
QueryTicket StartLocateQuery(const uint8_t* cam_id, int two_ports, SOCKET sock, bool again_on_silence,
                             QueryDone done, uintptr_t ctx, QueryResult* now);
// Starts a public-address query (sock 0: a socket of its own bound to bind_port).
QueryTicket StartWanQuery(uint16_t bind_port, SOCKET sock, QueryDone done, uintptr_t ctx, QueryResult* now);
// A pause of the main loop's own that waits on no server: done runs (rv 0) once ms have
// passed on the main loop's clock, and the loop serves everything else meanwhile. 0
// when the table is full (the caller acts at once).
QueryTicket StartQueryWait(uint32_t ms, QueryDone done, uintptr_t ctx);
// Drops a query under way: it ends without calling its done. A ticket that already
// ended is ignored.
void CancelRendezvousQuery(QueryTicket ticket);

// Main loop: the queries' sockets go into the read set; after select, the readable ones
// are read (one datagram each); then the deadlines are checked.
void AddRendezvousQuerySockets(ReadSet* set, SOCKET* maxFd);
void HandleRendezvousQuerySockets(const ReadSet* set);
void RendezvousQueryTimers();
// The earliest deadline of the queries under way on the millisecond clock, -1 when none.
int64_t RendezvousQueryDeadlineMs();
