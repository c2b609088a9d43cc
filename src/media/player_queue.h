// What the proxy writes to the player's RTSP connection: the camera's RTSP texts and,
// for a player that takes RTP inside the connection, its RTP and RTCP as interleaved
// frames (interleaved_frame.h). Everything goes through one fixed-size queue, in order, so a text never lands inside
// a frame. The connection is non-blocking: what the socket does not take now waits in
// the queue, and a player that stops reading loses whole messages once the queue is
// full, counted as drops, never the service's memory or the main loop's time.
#pragma once
#include <cstdint>

#include "media/interleaved_frame.h"
#include "platform/readset.h"

constexpr int PLAYER_QUEUE_SIZE = 128 * 1024;  // about a second of a camera's stream

// Results of the queueing calls.
enum : int {
  PLAYER_QUEUED = 0,
  PLAYER_NO_CONNECTION = -1,  // no player connected: nothing kept
  PLAYER_QUEUE_FULL = -2,     // it does not fit whole: dropped and counted
  PLAYER_TOO_LONG = -3,       // a frame over 65535 bytes cannot be said
};

// Queues an RTSP text for the player and writes what the socket takes.
int PlayerQueueText(const uint8_t* text, int len);
// Queues one packet as a '$' frame on channel and writes what the socket takes; inside
// a media batch it waits for the batch's flush (one write for the batch).
int PlayerQueueFrame(uint8_t channel, const uint8_t* data, int len);
// Writes what the socket takes now; what is left waits for room. A failed connection
// loses its queue (the read side sees the close and ends the play).
void PlayerQueueFlush();
// Bytes waiting for the player.
int PlayerQueuePending();
// Asks the main loop's wait for write readiness while bytes are waiting.
void PlayerQueueWantWrite(ReadSet* set);
// Forgets what waits (the context is reset: a new player starts clean).
void PlayerQueueReset();
