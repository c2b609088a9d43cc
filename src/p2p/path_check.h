// A streaming channel's camera whose NAT gives it a new public address or port: the
// channel follows it only once the new source has shown it is the camera. A datagram
// from another source than the channel's peer is never acted on; when it carries the
// channel's identity (a control packet behind the media marker that unscrambles, from
// the camera, with the channel's vtl_id and camera id) it starts a check: a keep-alive
// with the channel's identity and a fresh sequence byte from the random source, sent
// from the channel's socket to that source. Only the camera's keep-alive answer from
// that very source, with the identity and the check's sequence byte, moves the
// channel's peer there. At most one check per channel is under way, and a new one
// starts at most once every PATH_CHECK_INTERVAL_MS.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "core/tables.h"
#include "core/timeouts.h"

// What a datagram from another source did to the channel.
enum PathCheckVerdict : int {
  PATH_IGNORED = 0,     // nothing: the caller drops and counts it
  PATH_CHECK_SENT = 1,  // it started a check (it is still dropped and counted)
  PATH_MOVED = 2,       // the check's answer: the channel's peer is now its source
};

// A datagram (not changed) on streaming direct channel e from `from`, which is not e's
// peer.
PathCheckVerdict PathCheckTake(SockInfo* e, const uint8_t* datagram, int len, const sockaddr_in& from);

// Checks sent and peers moved since start (or PathCheckReset).
uint64_t PathChecksSent();
uint64_t PathPeerMoves();
// Forgets every check under way and the counts.
void PathCheckReset();
