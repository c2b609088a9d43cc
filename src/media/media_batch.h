// RTP and RTCP for the player, held while the main loop drains a streaming channel and
// then sent with one call per proxy socket (or one write on the player's connection)
// instead of one call per datagram.
#pragma once
#include <cstdint>

#include "platform/net.h"

// From now on media datagrams are held; their bytes must stay put until the flush.
void MediaBatchBegin();
// Holds one datagram; false when no batch is open or it is full (send it yourself).
// failText is logged if the datagram cannot be sent.
bool MediaBatchHold(SOCKET fd, const uint8_t* buf, int len, const sockaddr_in* to, const char* failText);
// True between MediaBatchBegin and MediaBatchFlush.
bool MediaBatchOpen();
// Sends what is held, in order, writes the frames queued for the player's connection
// meanwhile, and closes the batch.
void MediaBatchFlush();
